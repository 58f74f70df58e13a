/*
 * Turns a CLSID or a ProgID into a class factory or an object made by one. The registry gives the
 * path of the class's library, which is loaded once and asked for its factory through
 * DllGetClassObject; both library and factory then stay in one process-wide cache, so later
 * requests skip the registry. One lock guards that cache, and CoFreeUnusedLibraries is the way
 * back out, dropping a library's factories before closing it. The ProgID functions only read
 * registry text and never load a library.
 */
#include "com/creation.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <new>

#include "com/bstr.h"
#include "com/category.h"
#include "com/object.h"
#include "com/ptr.h"
#include "hkcr.h"

namespace com {

IClassFactory* category_manager_factory();

namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

// Plain data with no destructor: copying it into the map or erasing it closes nothing, so whoever
// drops an entry must call dlclose first.
struct Module {
    void* handle = nullptr;
    GetClassObjectFn get_class_object = nullptr;
    CanUnloadNowFn can_unload_now = nullptr;
};

struct CachedFactory {
    // Same text as the key in ClassCache::modules, which is how an unload finds the factories
    // whose code is about to go.
    std::string module;  // empty for the layer's own classes
    ComPtr<IClassFactory> factory;
};

// Loaded modules and the factories they gave, for the whole process. Never destroyed:
// nothing runs module code while the process exits.
struct ClassCache {
    // Held while module code runs, and that code may create objects itself on the same thread; a
    // plain mutex would deadlock there.
    std::recursive_mutex lock;
    std::map<std::string, Module> modules;
    std::map<CLSID, CachedFactory> factories;
};

ClassCache& cache() {
    static ClassCache* c = new ClassCache;
    return *c;
}

// Only an absolute path that is its own resolved form is loaded: no search, no working
// folder, no links or ".." to be swapped.
bool is_resolved_absolute(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    // realpath returns malloc'ed memory, hence free, or null when the file does not exist.
    // "/opt/x/../a.so" resolves to "/opt/a.so", differs from the input and is refused.
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real && path == real.get();
}

// The caller holds the cache lock. The pointer handed back leads into a map node, which stays put
// while other modules are added, until that entry is erased.
HRESULT load_module(ClassCache& c, const std::string& path, Module** module) {
    if (auto it = c.modules.find(path); it != c.modules.end()) {
        *module = &it->second;
        return S_OK;
    }
    Module m;
    // RTLD_NOW makes an unresolved symbol fail here instead of at some later call. RTLD_LOCAL
    // keeps one module's exports out of the symbol lookup of others, as they all export the same
    // two names.
    m.handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!m.handle) return CO_E_DLLNOTFOUND;
    m.get_class_object = reinterpret_cast<GetClassObjectFn>(dlsym(m.handle, "DllGetClassObject"));
    m.can_unload_now = reinterpret_cast<CanUnloadNowFn>(dlsym(m.handle, "DllCanUnloadNow"));
    // Both exports are required, because later code calls the two pointers without testing them.
    if (!m.get_class_object || !m.can_unload_now) {
        dlclose(m.handle);
        return CO_E_ERRORINDLL;
    }
    *module = &c.modules.emplace(path, m).first->second;
    return S_OK;
}

// The cache and the registry's texts allocate: no exception leaves a creation.
HRESULT class_factory(REFCLSID clsid, ComPtr<IClassFactory>* factory) try {
    ClassCache& c = cache();
    // Held from the lookup to the store, so of two threads asking for one new class the second
    // waits and then finds the first one's factory.
    std::lock_guard lock(c.lock);
    if (auto it = c.factories.find(clsid); it != c.factories.end()) {
        *factory = it->second.factory;
        return S_OK;
    }
    // Answered before the registry is read, so no registry entry can replace this class. Its empty
    // module name never matches a loaded path, and unloading therefore leaves it cached.
    if (clsid == CLSID_StdComponentCategoriesMgr) {
        c.factories[clsid] = {"", ComPtr<IClassFactory>(category_manager_factory())};
        *factory = c.factories[clsid].factory;
        return S_OK;
    }
    const auto path = hkcr::read("CLSID\\" + guid_text(clsid) + "\\InprocServer32");
    if (!path || !is_resolved_absolute(*path)) return REGDB_E_CLASSNOTREG;
    Module* module = nullptr;
    if (HRESULT hr = load_module(c, *path, &module); FAILED(hr)) return hr;
    ComPtr<IClassFactory> made;
    // If the module refuses the class, nothing is cached for it, but the module stays loaded until
    // CoFreeUnusedLibraries finds it idle.
    if (HRESULT hr = module->get_class_object(clsid, IID_IClassFactory, made.put_void());
        FAILED(hr))
        return hr;
    c.factories[clsid] = {*path, made};
    *factory = std::move(made);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
} catch (...) {
    return E_UNEXPECTED;
}

// The limit counts UTF-8 bytes, not characters. A leading brace is refused because it marks the
// text form of a CLSID.
bool valid_prog_id(const std::string& id) {
    // A ProgID names one key: no separators that would reach another.
    return !id.empty() && id.size() <= 255 && id.find('\\') == std::string::npos && id[0] != '{';
}

}  // namespace

HRESULT clsid_from_name(const std::string& name, CLSID* clsid) {
    if (!clsid) return E_POINTER;
    // The brace alone decides the form: a malformed GUID fails here and is not retried as a
    // ProgID.
    if (!name.empty() && name[0] == '{') return parse_guid(name, clsid) ? S_OK : CO_E_CLASSSTRING;
    const std::u16string text(u16_from_utf8(name));
    return CLSIDFromProgID(text.c_str(), clsid);
}

size_t loaded_module_count() {
    std::lock_guard lock(cache().lock);
    return cache().modules.size();
}

}  // namespace com

extern "C" {

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void*, REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // Tests one bit, so a context that combines in-process with other servers is accepted and
    // served in-process.
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    com::ComPtr<IClassFactory> factory;
    if (HRESULT hr = com::class_factory(clsid, &factory); FAILED(hr)) return hr;
    return factory->QueryInterface(iid, object);
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid,
                         void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
    com::ComPtr<IClassFactory> factory;
    if (HRESULT hr = com::class_factory(clsid, &factory); FAILED(hr)) return hr;
    // The cache lock is already released here, so a slow constructor does not hold up other
    // threads; the local pointer keeps the factory alive meanwhile.
    return factory->CreateInstance(outer, iid, object);
}

HRESULT CLSIDFromProgID(LPCOLESTR prog_id, CLSID* clsid) try {
    if (!prog_id || !clsid) return E_INVALIDARG;
    std::string id = com::utf8_from_bstr(prog_id, std::char_traits<char16_t>::length(prog_id));
    if (!com::valid_prog_id(id)) return CO_E_CLASSSTRING;
    // A version-independent ProgID names its current version; a few steps at most.
    for (int step = 0; step < 4; ++step) {
        const auto current = com::hkcr::read(id + "\\CurVer");
        // Stopping keeps the last good name. With "App.Doc" pointing to "App.Doc.2", which has no
        // CurVer, the CLSID is read from "App.Doc.2"; two names pointing at each other end after
        // four steps.
        if (!current || *current == id || !com::valid_prog_id(*current)) break;
        id = *current;
    }
    const auto text = com::hkcr::read(id + "\\CLSID");
    if (!text || !com::parse_guid(*text, clsid)) return CO_E_CLASSSTRING;
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
} catch (...) {
    return E_UNEXPECTED;
}

HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* prog_id) {
    if (!prog_id) return E_POINTER;
    *prog_id = nullptr;
    const auto id = com::hkcr::read("CLSID\\" + com::guid_text(clsid) + "\\ProgID");
    if (!id) return REGDB_E_CLASSNOTREG;
    const std::u16string text = com::u16_from_utf8(*id);
    // The caller frees this with CoTaskMemFree. The extra unit is for the terminator: three
    // characters take four units, and the copy below includes it.
    auto* out = static_cast<OLECHAR*>(CoTaskMemAlloc((text.size() + 1) * sizeof(OLECHAR)));
    if (!out) return E_OUTOFMEMORY;
    std::char_traits<char16_t>::copy(out, text.c_str(), text.size() + 1);
    *prog_id = out;
    return S_OK;
}

void CoFreeUnusedLibraries() {
    com::ClassCache& c = com::cache();
    std::lock_guard lock(c.lock);
    for (auto it = c.modules.begin(); it != c.modules.end();) {
        if (it->second.can_unload_now() != S_OK) {
            ++it;
            continue;
        }
        // The module's factories go first, while its code is still there.
        for (auto f = c.factories.begin(); f != c.factories.end();)
            f = f->second.module == it->first ? c.factories.erase(f) : std::next(f);
        // Asked again because releasing the factories ran module code. On a refusal the module
        // stays loaded without cached factories, and the next request for a class fetches a new
        // one from it.
        if (it->second.can_unload_now() != S_OK) {
            ++it;
            continue;
        }
        dlclose(it->second.handle);
        it = c.modules.erase(it);
    }
}
}
