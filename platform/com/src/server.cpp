/*
 * Writes and removes the registry entries by which a module's classes, type library and interfaces
 * are found, and hands out class factories by CLSID. server_register resolves the module's path
 * and runs register_all inside one WriteBatch: classes first, then the type library, then the
 * category. server_unregister goes through the same three stages without needing a path. The first
 * failing stage ends the run and decides the HRESULT: REGDB_E_WRITEREGDB for class keys,
 * SELFREG_E_TYPELIB for the library, SELFREG_E_CLASS for categories.
 */
#include "com/server.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <functional>
#include <memory>

#include "com/category.h"
#include "com/creation.h"
#include "hkcr.h"
#include "registry.h"

namespace com {

namespace {

// One text serves both as the version key's name under TypeLib and as the version stored with each
// interface, so the two agree; 1 and 0 give "1.0".
std::string version_text(const TypeLibEntry& lib) {
    return std::to_string(lib.major) + "." + std::to_string(lib.minor);
}

// Every write hangs on ok, so the first failure skips all that follow. lib may be null for a
// server without a type library.
bool register_class(const ClassEntry& c, const std::string& path, const TypeLibEntry* lib) {
    const std::string clsid = guid_text(*c.clsid);
    const std::string key = "CLSID\\" + clsid;
    // The class key is rewritten whole; the "CLSID" key above it stays.
    bool ok = hkcr::remove_tree(key);
    // The ProgID keys lie outside the class key, so the removal above does not reach them; they
    // are written over in place.
    ok = ok && hkcr::write(c.prog_id, "", c.description) &&
         hkcr::write(std::string(c.prog_id) + "\\CLSID", "", clsid);
    // The version-independent name leads to the same CLSID, and its CurVer names the versioned
    // ProgID, as Lib.Thing would name Lib.Thing.1.
    if (c.version_independent_prog_id) {
        const std::string vi = c.version_independent_prog_id;
        ok = ok && hkcr::write(vi, "", c.description) && hkcr::write(vi + "\\CLSID", "", clsid) &&
             hkcr::write(vi + "\\CurVer", "", c.prog_id);
    }
    ok = ok && hkcr::write(key, "", c.description) &&
         hkcr::write(key + "\\ProgID", "", c.prog_id) && hkcr::create_key(key + "\\Programmable") &&
         hkcr::write(key + "\\InprocServer32", "", path) &&
         hkcr::write(key + "\\InprocServer32", "ThreadingModel", c.threading_model);
    if (ok && c.version_independent_prog_id)
        ok = hkcr::write(key + "\\VersionIndependentProgID", "", c.version_independent_prog_id);
    if (ok && lib) ok = hkcr::write(key, "TypeLib", guid_text(*lib->libid));
    return ok;
}

bool register_typelib(const TypeLibEntry& lib, const std::string& path) {
    const std::string libid = guid_text(*lib.libid);
    const std::string key = "TypeLib\\" + libid + "\\" + version_text(lib);
    char locale[16];
    // The locale key is named in hex without a prefix or padding: an lcid of 0x409 gives "409",
    // and 0 gives "0".
    std::snprintf(locale, sizeof locale, "%x", lib.lcid);
    // HELPDIR is the module's folder, cut at the last slash: /opt/x/lib.so gives /opt/x.
    bool ok = hkcr::write(key, "", lib.help_string) &&
              hkcr::write(key + "\\" + locale + "\\linux64", "", path) &&
              hkcr::write(key + "\\FLAGS", "", "0") &&
              hkcr::write(key + "\\HELPDIR", "", path.substr(0, path.rfind('/')));
    // TypeLib holds just one library, the last one registered, while Libraries keeps a record for
    // each. unregister_typelib needs those records to find a successor.
    for (const DispatchTable* t : lib.interfaces) {
        const std::string ikey = "Interface\\" + guid_text(*t->iid);
        ok = ok && hkcr::write(ikey, "", t->name) && hkcr::write(ikey + "\\TypeLib", "", libid) &&
             hkcr::write(ikey + "\\TypeLib", "Version", version_text(lib)) &&
             hkcr::write(ikey + "\\Libraries\\" + libid, "", version_text(lib));
    }
    return ok;
}

bool unregister_typelib(const TypeLibEntry& lib) {
    const std::string libid = guid_text(*lib.libid);
    bool ok = hkcr::remove_tree("TypeLib\\" + libid + "\\" + version_text(lib));
    // Other versions may still be registered under the same libid, so its key goes only once it is
    // empty.
    if (ok && hkcr::is_empty("TypeLib\\" + libid)) ok = hkcr::remove_tree("TypeLib\\" + libid);
    // An interface shared with another registered library stays, and names that one.
    for (const DispatchTable* t : lib.interfaces) {
        const std::string ikey = "Interface\\" + guid_text(*t->iid);
        // The library's own record goes first, so that the lookup below finds a different library
        // or none.
        ok = ok && hkcr::remove_tree(ikey + "\\Libraries\\" + libid);
        const std::optional<std::string> other = hkcr::first_subkey(ikey + "\\Libraries");
        if (!other) {
            if (hkcr::read(ikey + "\\TypeLib") == libid) ok = ok && hkcr::remove_tree(ikey);
        } else if (hkcr::read(ikey + "\\TypeLib") == libid) {
            // With A and then B registered, TypeLib names B. Removing B hands the interface to A,
            // with the version taken from A's record; removing A instead leaves TypeLib as it is.
            ok = ok && hkcr::write(ikey + "\\TypeLib", "", *other) &&
                 hkcr::write(ikey + "\\TypeLib", "Version",
                             hkcr::read(ikey + "\\Libraries\\" + *other).value_or(""));
        }
    }
    return ok;
}

// Serves both directions. The category itself is registered on add but not removed afterwards,
// since classes of other servers may belong to it.
HRESULT with_categories(const ServerEntry& server, bool add) {
    if (!server.category) return S_OK;
    ComPtr<ICatRegister> manager;
    if (FAILED(CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER,
                                IID_ICatRegister, manager.put_void())))
        return SELFREG_E_CLASS;
    CATID catid = *server.category->catid;
    if (add) {
        CATEGORYINFO info{catid, 0x409, {}};
        const std::u16string text = u16_from_utf8(server.category->description);
        // szDescription has room for 128 units; stopping at 127 keeps the zero set by the
        // initializer as terminator.
        for (size_t i = 0; i < text.size() && i < 127; ++i) info.szDescription[i] = text[i];
        if (FAILED(manager->RegisterCategories(1, &info))) return SELFREG_E_CLASS;
    }
    for (const ClassEntry& c : server.classes) {
        const HRESULT hr = add ? manager->RegisterClassImplCategories(*c.clsid, 1, &catid)
                               : manager->UnRegisterClassImplCategories(*c.clsid, 1, &catid);
        if (FAILED(hr)) return SELFREG_E_CLASS;
    }
    return S_OK;
}

HRESULT register_all(const ServerEntry& server, const std::string& path) {
    for (const ClassEntry& c : server.classes)
        if (!register_class(c, path, server.typelib)) return REGDB_E_WRITEREGDB;
    if (server.typelib && !register_typelib(*server.typelib, path)) return SELFREG_E_TYPELIB;
    // Categories come last: COM records them under the class's CLSID key, which register_class
    // clears.
    return with_categories(server, true);
}

HRESULT unregister_all(const ServerEntry& server) {
    for (const ClassEntry& c : server.classes) {
        bool ok =
            hkcr::remove_tree("CLSID\\" + guid_text(*c.clsid)) && hkcr::remove_tree(c.prog_id);
        if (ok && c.version_independent_prog_id)
            ok = hkcr::remove_tree(c.version_independent_prog_id);
        if (!ok) return REGDB_E_WRITEREGDB;
    }
    if (server.typelib && !unregister_typelib(*server.typelib)) return SELFREG_E_TYPELIB;
    return with_categories(server, false);
}

// One registration is one write of each hive it changes, not one per value.
HRESULT in_one_write(const std::function<HRESULT()>& body) {
    registry::WriteBatch batch;
    const HRESULT hr = body();
    // Runs whatever body returned. A failure of the body wins over one of the commit, and a
    // success code passes unchanged once the commit succeeds.
    const LONG written = batch.commit();
    return FAILED(hr) || written == ERROR_SUCCESS ? hr : REGDB_E_WRITEREGDB;
}

}  // namespace

// Any address inside the module will do. realpath makes the loader's name absolute and resolves
// links; its buffer comes from malloc, hence free. Empty text means failure.
std::string module_path(const void* address) {
    Dl_info info{};
    if (!dladdr(address, &info) || !info.dli_fname) return {};
    std::unique_ptr<char, decltype(&free)> real(realpath(info.dli_fname, nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

// RTLD_NOLOAD loads nothing new: it reopens the module already in memory, so that RTLD_NODELETE is
// added to it and a later dlclose cannot unmap its code.
void keep_module_loaded(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) && info.dli_fname)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // never closed
}

// The output is null on each failure past the pointer check. If the class is known but its factory
// lacks iid, the caller gets the QueryInterface error, not CLASS_E_CLASSNOTAVAILABLE.
HRESULT server_get_class_object(const ServerEntry& server, REFCLSID clsid, REFIID iid,
                                void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    for (const ClassEntry& c : server.classes)
        if (*c.clsid == clsid) return c.factory()->QueryInterface(iid, object);
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT server_register(const ServerEntry& server) {
    // Resolved before the batch opens, so a module that cannot be located changes no entry.
    const std::string path = module_path(server.anchor);
    if (path.empty()) return E_UNEXPECTED;
    return in_one_write([&] { return register_all(server, path); });
}

HRESULT server_unregister(const ServerEntry& server) {
    return in_one_write([&] { return unregister_all(server); });
}

}  // namespace com
