// QVGPIBInit and QVRS232Init: one class, told apart by the owner's BusName. It forwards its
// reference counts to the owner, so a client that holds only IInitialize keeps the owner.
#include <atomic>
#include <cstdio>

#include "gpib_object.h"
#include "ioservers/persistence.h"

namespace qvio {

namespace {

// Lets a client set up, open and close an I/O object from its stored properties. Initialize builds
// a connection name from the record's numbers and hands it to the owner's Connect; the property
// bag calls go to the owner's IPersistPropertyBag. The owner creates the object through
// make_init_object, then supplies its record with SetVorn and itself with SetOwner, and both must
// be in place before Initialize can work. The record is shared with the owner, so Close changes
// the very session state the owner uses.
class InitObject final : public com::DispatchImpl<IInitialize, ioservers::kIInitializeTable>,
                         public IQVIOInit,
                         public IOwnerLink,
                         public ISupportErrorInfo {
public:
    explicit InitObject(REFCLSID) { ++com::module_lock_count(); }
    ~InitObject() { --com::module_lock_count(); }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        // The bases have separate interface pointers, so each answer needs its own cast. IUnknown
        // goes through IInitialize every time, which keeps the object's COM identity stable.
        if (iid == IID_IOwnerLink) *object = static_cast<IOwnerLink*>(this);
        else if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IInitialize)
            *object = static_cast<IInitialize*>(this);
        else if (iid == IID_IQVIOInit) *object = static_cast<IQVIOInit*>(this);
        else if (iid == IID_ISupportErrorInfo) *object = static_cast<ISupportErrorInfo*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // References taken before SetOwner are not forwarded. The owner's own reference is one of
    // these, so it does not keep the owner alive in a cycle.
    ULONG AddRef() override {
        if (IIO* owner = owner_.load()) owner->AddRef();
        return ++count_;
    }
    ULONG Release() override {
        // If this was the owner's last reference, its final release unlinks itself and drops its
        // reference here, taking count_ from 2 to 1. The decrement below then removes the
        // client's.
        if (IIO* owner = owner_.load()) owner->Release();
        // Kept in a local because the members are gone after the delete.
        const ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }

    HRESULT SetVorn(LONG* record) override {
        // The LONG pointer must really point to a VornData, as the owner's link_init passes it.
        // The record stays the owner's.
        data_ = reinterpret_cast<VornData*>(record);
        return S_OK;
    }
    HRESULT SetOwner(IIO* owner) override {
        // Stored without AddRef, since the owner already holds this object. Null unlinks it and
        // stops the forwarding of counts.
        owner_ = owner;
        return S_OK;
    }
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override {
        return iid == IID_IInitialize ? S_OK : S_FALSE;
    }

    HRESULT Close() override {
        trace(u"Initialize->Close() called.\n");
        if (!data_) return S_OK;
        // The exchange takes the cookie in one step, so the owner's final release, which does the
        // same, cannot disconnect the log a second time.
        if (const LONG cookie = data_->Log.log_cookie.exchange(0); cookie && data_->IOUtils)
            data_->IOUtils->DisconnectLog(cookie);
        if (data_->Connected && data_->LibraryModule) {
            const VornEntries& v = data_->VornEntryTable;
            // Both handlers are removed while the session is still valid, before iclose ends it.
            v.ionintr(data_->Session, nullptr);
            v.ionsrq(data_->Session, nullptr);
            v.iclose(data_->Session);
        }
        data_->Session = 0;
        data_->Connected = 0;
        return S_OK;
    }

    HRESULT Initialize() override {
        trace(u"Initialize->Initialize() called.\n");
        std::lock_guard lock(lock_);
        if (!data_ || !owner_) return E_FAIL;
        // Large enough for the longest GPIB form: even with three 11-character integers it needs 4
        // + 11 + 2 + 11 + 2 + 11 + 1 = 42 bytes.
        char name[64];
        if (data_->BusName == "GPIB") {
            if (data_->BoardNumber == -1)
                return error(
                    u"Must set Board Number and Primary Address before Initiailze is called.");
            // An address of -1 means none. Board 0 with primary 22 gives GPIB0::22, adding
            // secondary 1 gives GPIB0::22::1, and a secondary without a primary is ignored,
            // leaving GPIB0.
            if (data_->PrimaryAddress != -1 && data_->SecondaryAddress != -1)
                std::snprintf(name, sizeof name, "GPIB%d::%d::%d", data_->BoardNumber,
                              data_->PrimaryAddress, data_->SecondaryAddress);
            else if (data_->PrimaryAddress != -1)
                std::snprintf(name, sizeof name, "GPIB%d::%d", data_->BoardNumber,
                              data_->PrimaryAddress);
            else std::snprintf(name, sizeof name, "GPIB%d", data_->BoardNumber);
        } else if (data_->BusName == "ASRL") {
            if (data_->COMPort == -1)
                return error(u"Must set COMPort before Initiailze is called.");
            // The serial bus is called ASRL in the record, but its port is opened under a COM
            // name, such as COM3.
            std::snprintf(name, sizeof name, "COM%d", data_->COMPort);
        } else {
            return error(u"Unknown Bus Type!");
        }
        com::Variant v = com::Variant::latin1(name);
        return owner_.load()->Connect(v);
    }

    HRESULT LoadPropertyBag(IPropertyBag* bag) override {
        trace(u"Initialize->LoadPropertyBag() called.\n");
        com::ComPtr<IPersistPropertyBag> persist;
        if (HRESULT hr = owner_persist(&persist); FAILED(hr)) return hr;
        std::lock_guard lock(lock_);
        // The null second argument means no error log, so the client learns of a failure from the
        // HRESULT.
        return persist->Load(bag, nullptr);
    }
    HRESULT SavePropertyBag(IPropertyBag* bag) override {
        trace(u"Initialize->SavePropertyBag() called.\n");
        com::ComPtr<IPersistPropertyBag> persist;
        if (HRESULT hr = owner_persist(&persist); FAILED(hr)) return hr;
        std::lock_guard lock(lock_);
        // The two ones ask the owner to clear its dirty state and to save all properties, not just
        // changed ones.
        return persist->Save(bag, 1, 1);
    }

    HRESULT InitializationProperties(VARIANT* value) override {
        trace(u"Initialize->InitializationProperties() called.\n");
        IIO* owner = owner_.load();
        if (!value || !data_ || !owner) return E_POINTER;
        std::lock_guard lock(lock_);
        const HRESULT hr = ioservers::ListProperties(
            owner, {data_->PropertyMap, size_t(data_->PropertyCount)}, value);
        // Only running out of memory is turned into an I/O error with text; other results go back
        // unchanged.
        if (hr == E_OUTOFMEMORY)
            return com::report_error(kIOError, IID_IInitialize, u"",
                                     u"Unable to allocate SafeArray!", ioservers::kHelpFile, 91);
        return hr;
    }

private:
    // The initialize object's lines go out through the owner's events.
    void trace(const char16_t* line) {
        // Calls made before the record is linked, or without an event source, are simply not
        // traced.
        if (data_ && data_->Events) data_->Events->LogMessage(LogType_Trace, u"%s", line);
    }
    HRESULT error(const char16_t* text) {
        return com::report_error(kIOError, IID_IInitialize, u"", text, ioservers::kHelpFile, 92);
    }
    HRESULT owner_persist(com::ComPtr<IPersistPropertyBag>* persist) {
        IIO* owner = owner_.load();
        if (!owner) return E_FAIL;
        return owner->QueryInterface(IID_IPersistPropertyBag, persist->put_void());
    }

    // Starts at 0, so the creator must take the first reference, as make_init_object does.
    std::atomic<ULONG> count_{0};
    std::atomic<IIO*> owner_{nullptr};
    VornData* data_ = nullptr;
    std::recursive_mutex lock_;
};

}  // namespace

HRESULT make_init_object(REFCLSID clsid, IInitialize** init) {
    if (!init) return E_POINTER;
    auto* made = new (std::nothrow) InitObject(clsid);
    if (!made) return E_OUTOFMEMORY;
    // Taken while no owner is set, so this reference counts here alone.
    made->AddRef();
    *init = made;
    return S_OK;
}

}  // namespace qvio
