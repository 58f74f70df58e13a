// Creating objects by class identifier or ProgID.
//
// A class is found under HKEY_CLASSES_ROOT "CLSID\{clsid}\InprocServer32": its default
// value must be an absolute, resolved path (anything else is REGDB_E_CLASSNOTREG), loaded
// with dlopen; the module's DllGetClassObject gives the factory, which is cached per class,
// so later creations read no hive. CoFreeUnusedLibraries unloads a module only when its
// DllCanUnloadNow says S_OK. The layer's own classes (the category manager) need no
// registration.
#pragma once

#include "com/types.h"

constexpr DWORD CLSCTX_INPROC_SERVER = 0x1;
constexpr DWORD CLSCTX_INPROC_HANDLER = 0x2;
constexpr DWORD CLSCTX_LOCAL_SERVER = 0x4;
constexpr DWORD CLSCTX_INPROC = CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER;
constexpr DWORD CLSCTX_ALL = CLSCTX_INPROC | CLSCTX_LOCAL_SERVER;

extern "C" {
HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* reserved, REFIID iid, void** object);
HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** object);
// A version-independent ProgID is resolved through its "CurVer" key first.
HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid);
// The text is the caller's to free with CoTaskMemFree.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* prog_id);
void CoFreeUnusedLibraries();
// An inner object for aggregation that answers IMarshal; nothing is marshalled within one
// process, so its methods answer E_NOTIMPL.
HRESULT CoCreateFreeThreadedMarshaler(IUnknown* outer, IUnknown** marshaler);
}

struct IMarshal : IUnknown {
    virtual HRESULT GetUnmarshalClass(REFIID iid, void* object, DWORD dest_context, void* reserved,
                                      DWORD flags, CLSID* clsid) = 0;
    virtual HRESULT GetMarshalSizeMax(REFIID iid, void* object, DWORD dest_context, void* reserved,
                                      DWORD flags, DWORD* size) = 0;
    virtual HRESULT MarshalInterface(void* stream, REFIID iid, void* object, DWORD dest_context,
                                     void* reserved, DWORD flags) = 0;
    virtual HRESULT UnmarshalInterface(void* stream, REFIID iid, void** object) = 0;
    virtual HRESULT ReleaseMarshalData(void* stream) = 0;
    virtual HRESULT DisconnectObject(DWORD reserved) = 0;
};

namespace com {
// The ProgID or "{clsid}" text a script names a class by.
HRESULT clsid_from_name(const std::string& name, CLSID* clsid);
// How many modules the layer holds loaded (for tests of unloading).
size_t loaded_module_count();
}  // namespace com
