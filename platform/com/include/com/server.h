// An in-process server's side: its classes, its type library's keys, registration and the
// four entry points.
//
// Registration writes under HKEY_CLASSES_ROOT, for each class: the ProgID (description,
// "CLSID"), the version-independent ProgID (description, "CLSID", "CurVer"), and
// "CLSID\{clsid}" (rewritten whole: description, "ProgID", "VersionIndependentProgID",
// "Programmable", "InprocServer32" = the module's absolute path with "ThreadingModel",
// value "TypeLib"); then the type library: "TypeLib\{libid}\<major.minor>" (help string,
// "0\linux64" = the module's path, "FLAGS", "HELPDIR") and "Interface\{iid}" for each of its
// interfaces (name, "TypeLib" with "Version"); then the category through the category
// manager. Unregistration removes those keys (an interface key only when it names this
// library) and the classes' category entries; the category stays.
#pragma once

#include <span>
#include <string>

#include "com/dispatch.h"
#include "com/object.h"
#include "com/types.h"

namespace com {

struct ClassEntry {
    const CLSID* clsid;
    const char* prog_id;
    const char* version_independent_prog_id;
    const char* description;
    const char* threading_model;
    IClassFactory* (*factory)();
};

struct TypeLibEntry {
    const GUID* libid;
    WORD major, minor;
    LCID lcid;
    const char* name;
    const char* help_string;
    const char* help_file;
    std::span<const DispatchTable* const> interfaces;
};

struct CategoryEntry {
    const CATID* catid;
    const char* description;  // at most 127 characters are registered
};

struct ServerEntry {
    std::span<const ClassEntry> classes;
    const TypeLibEntry* typelib;    // may be null
    const CategoryEntry* category;  // may be null
    const void* anchor;             // any address inside the module, to find its path
};

// The absolute, resolved path of the module holding `address`.
std::string module_path(const void* address);

// Keeps the module holding `address` mapped until the process ends, whatever its clients
// release: for a module whose code runs on threads it does not own (a library's handler
// threads), which could otherwise be unmapped under a call still returning into it.
void keep_module_loaded(const void* address);

HRESULT server_get_class_object(const ServerEntry& server, REFCLSID clsid, REFIID iid,
                                void** object);
// Failures of the class and library keys come back as they are; a category failure is
// SELFREG_E_CLASS.
HRESULT server_register(const ServerEntry& server);
HRESULT server_unregister(const ServerEntry& server);

}  // namespace com

// The four exported entry points of a server module over its ServerEntry.
#define COM_SERVER_ENTRY_POINTS(server)                                               \
    extern "C" __attribute__((visibility("default"))) HRESULT DllGetClassObject(      \
        REFCLSID clsid, REFIID iid, void** object) {                                  \
        return com::server_get_class_object(server, clsid, iid, object);              \
    }                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllCanUnloadNow() {     \
        return com::module_can_unload();                                              \
    }                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllRegisterServer() {   \
        return com::server_register(server);                                          \
    }                                                                                 \
    extern "C" __attribute__((visibility("default"))) HRESULT DllUnregisterServer() { \
        return com::server_unregister(server);                                        \
    }
