#include "nigpib_init.h"

#include <atomic>
#include <mutex>
#include <new>

#include "ni488_data.h"
#include "ioservers/persistence.h"

namespace qvni488 {
namespace {

class NIGPIBInit final : public com::DispatchImpl<IInitialize, ioservers::kIInitializeTable>,
                         public INI488IOInit,
                         public IOwnerLink,
                         public ISupportErrorInfo,
                         public com::ObjectRoot {
public:
    // Every reference is also one on the owner while it is linked.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IOwnerLink) *object = static_cast<IOwnerLink*>(this);
        if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IInitialize)
            *object = static_cast<IInitialize*>(this);
        if (iid == IID_INI488IOInit) *object = static_cast<INI488IOInit*>(this);
        if (iid == IID_ISupportErrorInfo) *object = static_cast<ISupportErrorInfo*>(this);
        if (!*object) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override {
        if (IIO* owner = owner_.load()) owner->AddRef();
        return ++count_;
    }
    ULONG Release() override {
        if (IIO* owner = owner_.load()) owner->Release();
        const ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }
    IUnknown* GetControllingUnknown() override { return static_cast<IInitialize*>(this); }

    HRESULT Close() override;
    HRESULT InitializationProperties(VARIANT* pVal) override;
    HRESULT Initialize() override;
    HRESULT LoadPropertyBag(IPropertyBag* pPropBag) override;
    HRESULT SavePropertyBag(IPropertyBag* pPropBag) override;

    HRESULT SetNI488(LONG* record) override {
        data_ = reinterpret_cast<NI488Data*>(record);
        return S_OK;
    }
    // Unlinked, it has no record either: the owner destroys it next, perhaps before this
    // object goes (when a client's release of this object was the owner's last).
    HRESULT SetOwner(IIO* owner) override {
        owner_ = owner;
        if (!owner) data_ = nullptr;
        return S_OK;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override {
        return iid == IID_IInitialize ? S_OK : S_FALSE;
    }

protected:
    void* find_interface(REFIID) override { return nullptr; }

private:
    ~NIGPIBInit() { Close(); }
    ioservers::PropertyMap Map() const {
        const NI488Data* record = data_.load();
        return {record->PropertyMap, static_cast<std::size_t>(record->PropertyCount)};
    }
    // The owner's IPersistPropertyBag, or null.
    com::ComPtr<IPersistPropertyBag> Persist() {
        com::ComPtr<IPersistPropertyBag> persist;
        if (IIO* owner = owner_.load())
            owner->QueryInterface(IID_IPersistPropertyBag, persist.put_void());
        return persist;
    }

    std::atomic<ULONG> count_{0};
    std::atomic<IIO*> owner_{nullptr};
    std::atomic<NI488Data*> data_{nullptr};
    std::mutex lock_;
};

HRESULT NIGPIBInit::Close() {
    NI488Data* record = data_.load();
    if (!record) return S_OK;
    NI488Data& data = *record;
    if (const LONG cookie = data.Log.log_cookie.exchange(0); cookie != 0 && data.IOUtils)
        data.IOUtils->DisconnectLog(cookie);
    if (data.Connected.exchange(0)) {
        const NI488Calls& t = data.Calls();
        t.ibonl(data.Device, 0);
        t.ibonl(data.BoardNumber, 0);
        data.Device = -1;
        data.BoardNumber = -1;
    }
    return S_OK;
}

HRESULT NIGPIBInit::InitializationProperties(VARIANT* pVal) {
    std::lock_guard lock(lock_);
    IIO* owner = owner_.load();
    if (!owner || !data_.load()) return E_FAIL;
    const HRESULT hr = ioservers::ListProperties(owner, Map(), pVal);
    if (hr == E_OUTOFMEMORY)
        return com::report_error(kIoError, IID_IInitialize, {}, u"Unable to allocate SafeArray!",
                                 ioservers::kHelpFile, 91);
    return hr;
}

HRESULT NIGPIBInit::Initialize() {
    std::lock_guard lock(lock_);
    IIO* owner = owner_.load();
    NI488Data* record = data_.load();
    if (!owner || !record) return E_FAIL;
    std::u16string name;
    if (record->BoardNumber == -1)
        return com::report_error(
            kIoError, IID_IInitialize, {},
            u"Must set Board Number and Primary Address befor Initiailze is called.",
            ioservers::kHelpFile, 92);
    record->ComposeConnectionName(&name);
    return owner->Connect(com::Variant::text(name));
}

HRESULT NIGPIBInit::LoadPropertyBag(IPropertyBag* pPropBag) {
    com::ComPtr<IPersistPropertyBag> persist = Persist();
    if (!persist) return E_NOINTERFACE;
    std::lock_guard lock(lock_);
    return persist->Load(pPropBag, nullptr);
}

HRESULT NIGPIBInit::SavePropertyBag(IPropertyBag* pPropBag) {
    com::ComPtr<IPersistPropertyBag> persist = Persist();
    if (!persist) return E_NOINTERFACE;
    std::lock_guard lock(lock_);
    return persist->Save(pPropBag, 1, 1);
}

}  // namespace

HRESULT CreateNIGPIBInit(IInitialize** init) {
    auto* made = new (std::nothrow) NIGPIBInit;
    if (!made) return E_OUTOFMEMORY;
    *init = made;
    made->AddRef();
    return S_OK;
}

}  // namespace qvni488
