// The free-threaded marshaler: answers IMarshal so clients of any apartment take the
// object's pointers directly; nothing is ever marshalled inside one process.
#include "com/creation.h"
#include "com/object.h"

namespace {

// The marshalling methods fail with E_NOTIMPL, so no caller can obtain a stream from this object.
// DisconnectObject succeeds because there is no connection state to drop.
class FreeThreadedMarshaler : public IMarshal, public com::ObjectRoot {
public:
    HRESULT GetUnmarshalClass(REFIID, void*, DWORD, void*, DWORD, CLSID*) override {
        return E_NOTIMPL;
    }
    HRESULT GetMarshalSizeMax(REFIID, void*, DWORD, void*, DWORD, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT MarshalInterface(void*, REFIID, void*, DWORD, void*, DWORD) override {
        return E_NOTIMPL;
    }
    HRESULT UnmarshalInterface(void*, REFIID, void**) override { return E_NOTIMPL; }
    HRESULT ReleaseMarshalData(void*) override { return E_NOTIMPL; }
    HRESULT DisconnectObject(DWORD) override { return S_OK; }

protected:
    void* find_interface(REFIID iid) override {
        // The cast picks the IMarshal base before the pointer becomes void*, as the class has two
        // bases.
        return iid == IID_IMarshal ? static_cast<IMarshal*>(this) : nullptr;
    }
};

}  // namespace

// Asks for IUnknown because COM allows no other interface when creating an object inside an
// aggregate, which is what a non-null outer requests.
extern "C" HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler) {
    if (!marshaler) return E_POINTER;
    return com::Object<FreeThreadedMarshaler>::create(outer, IID_IUnknown,
                                                      reinterpret_cast<void**>(marshaler));
}
