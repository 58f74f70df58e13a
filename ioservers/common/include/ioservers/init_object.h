// The initialize object of an I/O object, as both servers build it: it works on its owner's
// session record and forwards its reference counts to the owner, so a client holding only
// the IInitialize keeps the owner alive.
//
// A server's class derives from InitObject<itself, its record, its private set-up interface
// and that interface's identifier>, answers the set-up member by set_record, and supplies:
//   void trace(const char16_t* line)   its own trace lines (a server may write none)
//   void close_session(Record&)   the library part of Close: the owner's session, if any
//   HRESULT connection_name(const Record&, com::Variant* name)   what Initialize connects,
//       or a failure reported through initialize_error
// The record has PropertyMap, PropertyCount, Log (a LogState) and IOUtils.
#pragma once

#include <atomic>
#include <mutex>
#include <new>

#include "com/com.h"
#include "ioservers/object_model.h"
#include "ioservers/guarded.h"
#include "ioservers/persistence.h"

namespace ioservers {

template <class Server, class Record, class SetUp, const IID& kSetUpIid>
class InitObject : public com::DispatchImpl<Guarded<IInitialize>, kIInitializeTable>,
                   public Guarded<SetUp>,
                   public IOwnerLink,
                   public Guarded<ISupportErrorInfo> {
public:
    // A new object holding one reference, not yet linked to an owner.
    static HRESULT create(IInitialize** init) {
        if (!init) return E_POINTER;
        auto* made = new (std::nothrow) Server;
        if (!made) return E_OUTOFMEMORY;
        made->AddRef();
        *init = static_cast<IInitialize*>(made);
        return S_OK;
    }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (iid == IID_IOwnerLink) *object = static_cast<IOwnerLink*>(this);
        else if (iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IInitialize)
            *object = static_cast<IInitialize*>(this);
        else if (iid == kSetUpIid) *object = static_cast<SetUp*>(this);
        else if (iid == IID_ISupportErrorInfo) *object = static_cast<ISupportErrorInfo*>(this);
        else return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Every reference is also one on the owner while it is linked.
    ULONG AddRef() override {
        if (IIO* owner = owner_.load()) owner->AddRef();
        return ++count_;
    }
    ULONG Release() override {
        if (IIO* owner = owner_.load()) owner->Release();
        const ULONG left = --count_;
        if (left == 0) delete &server();
        return left;
    }

    // Unlinked, it has no record either: the owner destroys it next, perhaps before this
    // object goes.
    HRESULT SetOwner(IIO* owner) override {
        owner_ = owner;
        if (!owner) record_ = nullptr;
        return S_OK;
    }
    HRESULT do_InterfaceSupportsErrorInfo(REFIID iid) override {
        return iid == IID_IInitialize ? S_OK : S_FALSE;
    }

    HRESULT do_Close() override {
        server().trace(u"Initialize->Close() called.\n");
        Record* record = record_.load();
        if (!record) return S_OK;
        if (const LONG cookie = record->Log.log_cookie.exchange(0); cookie && record->IOUtils)
            record->IOUtils->DisconnectLog(cookie);
        server().close_session(*record);
        return S_OK;
    }
    HRESULT do_Initialize() override {
        server().trace(u"Initialize->Initialize() called.\n");
        std::lock_guard lock(lock_);
        IIO* owner = owner_.load();
        const Record* record = record_.load();
        if (!owner || !record) return E_FAIL;
        com::Variant name;
        if (const HRESULT hr = server().connection_name(*record, &name); FAILED(hr)) return hr;
        return owner->Connect(name);
    }
    HRESULT do_LoadPropertyBag(IPropertyBag* bag) override {
        server().trace(u"Initialize->LoadPropertyBag() called.\n");
        com::ComPtr<IPersistPropertyBag> persist;
        if (const HRESULT hr = owner_persist(&persist); FAILED(hr)) return hr;
        std::lock_guard lock(lock_);
        return persist->Load(bag, nullptr);
    }
    HRESULT do_SavePropertyBag(IPropertyBag* bag) override {
        server().trace(u"Initialize->SavePropertyBag() called.\n");
        com::ComPtr<IPersistPropertyBag> persist;
        if (const HRESULT hr = owner_persist(&persist); FAILED(hr)) return hr;
        std::lock_guard lock(lock_);
        return persist->Save(bag, 1, 1);
    }
    HRESULT do_InitializationProperties(VARIANT* value) override {
        server().trace(u"Initialize->InitializationProperties() called.\n");
        if (!value) return E_POINTER;
        value->vt = VT_EMPTY;  // [out]: whatever the client's memory held is never read
        std::lock_guard lock(lock_);
        IIO* owner = owner_.load();
        const Record* record = record_.load();
        if (!owner || !record) return E_FAIL;
        const PropertyMap map{record->PropertyMap, static_cast<size_t>(record->PropertyCount)};
        const HRESULT hr = ListProperties(owner, map, value);
        if (hr == E_OUTOFMEMORY)
            return com::report_error(hresult(0x80040500), IID_IInitialize, u"",
                                     u"Unable to allocate SafeArray!", kHelpFile, 91);
        return hr;
    }

protected:
    InitObject() { ++com::module_lock_count(); }
    ~InitObject() { --com::module_lock_count(); }

    void set_record(Record* record) { record_ = record; }
    Record* record() const { return record_.load(); }
    // Kept alive (and with it the owner) by a caller's reference; called from the server's
    // destructor there is none to keep.
    CallGuard call_guard() override {
        return {count_.load() > 0 ? static_cast<IInitialize*>(this) : nullptr, u"",
                IID_IInitialize};
    }
    // Initialize's refusal: source the initialize class, which has no ProgID.
    static HRESULT initialize_error(const char16_t* text) {
        return com::report_error(hresult(0x80040500), IID_IInitialize, u"", text, kHelpFile, 92);
    }

private:
    Server& server() { return static_cast<Server&>(*this); }
    HRESULT owner_persist(com::ComPtr<IPersistPropertyBag>* persist) {
        IIO* owner = owner_.load();
        if (!owner) return E_FAIL;
        return owner->QueryInterface(IID_IPersistPropertyBag, persist->put_void());
    }

    std::atomic<ULONG> count_{0};
    std::atomic<IIO*> owner_{nullptr};  // not counted
    std::atomic<Record*> record_{nullptr};
    // Re-entrant: a sink of the owner's trace events may call back on the same thread.
    std::recursive_mutex lock_;
};

}  // namespace ioservers
