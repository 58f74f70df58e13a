// What every I/O object of both servers answers alike, whatever its library: the fixed
// IComponent texts, the logging and instance-name getters, ISupportErrorInfo,
// IPersistPropertyBag over the class's property map, IConnectionPointContainer, the
// interfaces it answers with the aggregated free-threaded marshaler, and error info with the
// class's ProgID as source.
//
// The server's class derives from IoObjectBase<its bus interface, its table, its record
// store> and adds its own members; the record store is the session record itself or a
// std::unique_ptr to it (made with the object, dropped when the server's final release
// resets it). The record is built before the event source, which reads its LogState.
#pragma once

#include <memory>
#include <new>
#include <string_view>
#include <type_traits>

#include "com/com.h"
#include "ioservers/guarded.h"
#include "ioservers/object_model.h"
#include "ioservers/persistence.h"
#include "ioservers/trace.h"

namespace ioservers {

// What tells one I/O class from another.
struct IoIdentity {
    const CLSID* clsid;       // for ComponentProgID and GetClassID
    const IID* bus_iid;       // IIOGPIB or IIORS232
    const char16_t* prog_id;  // the source of the class's error info
    const char16_t* description;
    PropertyMap property_map;
};

template <class Store>
Store make_record() {
    if constexpr (requires { typename Store::element_type; })
        return std::make_unique<typename Store::element_type>();
    else return Store{};
}
template <class Store>
auto& record_of(Store& store) {
    if constexpr (requires { typename Store::element_type; }) return *store;
    else return store;
}

template <class Bus, const com::DispatchTable& Table, class Store>
class IoObjectBase : public com::DispatchImpl<Guarded<Bus>, Table>,
                     public Guarded<ISupportErrorInfo>,
                     public Guarded<IPersistPropertyBag>,
                     public Guarded<IConnectionPointContainer>,
                     public com::ObjectRoot {
public:
    // ---- IComponent -------------------------------------------------------------------------
    HRESULT do_get_ComponentManufacturer(BSTR* text) override {
        events_.LogMessage(LogType_Trace, u"Get ComponentManufacturer() called.\n");
        return copy(u"Quenvardt", text);
    }
    HRESULT do_get_ComponentDescription(BSTR* text) override {
        events_.LogMessage(LogType_Trace, u"Get ComponentDescription() called.\n");
        return copy(identity_.description, text);
    }
    HRESULT do_get_ComponentVersion(BSTR* text) override {
        events_.LogMessage(LogType_Trace, u"Get ComponentVersion() called.\n");
        return copy(u"Version String QZ051999A Build Date May 19 1999", text);
    }
    HRESULT do_get_LogInterface(VARIANT_BOOL* on) override {
        events_.LogMessage(LogType_Trace, u"Get LogInterface() called.\n");
        if (!on) return E_POINTER;
        *on = record_of(data_).Log.log_interface();
        return S_OK;
    }
    HRESULT do_get_InstanceName(BSTR* name) override {
        events_.LogMessage(LogType_Trace, u"Get InstanceName() called.\n");
        return copy(record_of(data_).Log.instance_name(), name);
    }

    // ---- ISupportErrorInfo, IPersistPropertyBag, IConnectionPointContainer ------------------
    HRESULT do_InterfaceSupportsErrorInfo(REFIID iid) override {
        return iid == IID_IIO || iid == *identity_.bus_iid ? S_OK : S_FALSE;
    }
    HRESULT do_GetClassID(CLSID* clsid) override {
        if (!clsid) return E_FAIL;
        *clsid = *identity_.clsid;
        return S_OK;
    }
    HRESULT do_InitNew() override { return S_OK; }
    HRESULT do_Load(IPropertyBag* bag, IErrorLog* log) override {
        return LoadProperties(this, identity_.property_map, bag, log);
    }
    HRESULT do_Save(IPropertyBag* bag, BOOL, BOOL) override {
        return SaveProperties(this, identity_.property_map, bag);
    }
    HRESULT do_EnumConnectionPoints(IEnumConnectionPoints** points) override {
        return events_.enumerate(points);
    }
    HRESULT do_FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        return events_.find(iid, point);
    }

protected:
    explicit IoObjectBase(const IoIdentity& identity) : identity_(identity) {}

    void* find_interface(REFIID iid) override {
        if (iid == IID_IDispatch || iid == IID_IComponent || iid == IID_IIO ||
            iid == *identity_.bus_iid)
            return static_cast<Bus*>(this);
        if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
        if (iid == IID_IPersistPropertyBag) return static_cast<IPersistPropertyBag*>(this);
        if (iid == IID_IConnectionPointContainer)
            return static_cast<IConnectionPointContainer*>(this);
        return nullptr;
    }
    HRESULT query_aggregate(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(iid, object);
        return E_NOINTERFACE;
    }
    // The object's IOUtils, also handed to its record; a failure has error info under `help`.
    HRESULT create_utils(com::ComPtr<IIOUtils>* utils, DWORD help) {
        if (const HRESULT hr = CoCreateInstance(CLSID_IOUtils, nullptr, CLSCTX_INPROC_SERVER,
                                                IID_IIOUtils, utils->put_void());
            FAILED(hr))
            return error(hr, IID_IIO, u"Could not create IOUtils object.", help);
        record_of(data_).IOUtils = utils->get();
        return S_OK;
    }
    HRESULT aggregate_marshaler() {
        return CoCreateFreeThreadedMarshaler(this->GetControllingUnknown(), marshaler_.put());
    }

    CallGuard call_guard() override {
        return {this->GetControllingUnknown(), identity_.prog_id, IID_IIO};
    }
    // The ProgID registered for the class, or null with the look-up's failure.
    HRESULT prog_id(BSTR* text) const {
        *text = nullptr;
        LPOLESTR id = nullptr;
        const HRESULT hr = ProgIDFromCLSID(*identity_.clsid, &id);
        if (FAILED(hr)) return hr;
        *text = SysAllocString(id);
        CoTaskMemFree(id);
        if (!*text) throw std::bad_alloc();  // the guard reports it with its text
        return S_OK;
    }
    // Error info with the class's ProgID as source and the servers' help file; returns `hr`.
    HRESULT error(HRESULT hr, REFIID iid, std::u16string_view text, DWORD help) const {
        return com::report_error(hr, iid, identity_.prog_id, text, kHelpFile, help);
    }
    static HRESULT copy(std::u16string_view text, BSTR* out) {
        if (!out) return E_POINTER;
        *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        if (!*out) throw std::bad_alloc();  // the guard reports it with its text
        return S_OK;
    }

    const IoIdentity& identity_;
    Store data_ = make_record<Store>();
    EventSource events_{this, record_of(data_).Log};
    com::ComPtr<IUnknown> marshaler_;
};

}  // namespace ioservers
