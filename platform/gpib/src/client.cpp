#include "gpib_client.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <new>

namespace gpib {

std::string ResolveLibraryPath() {
    if (const char* configured = secure_getenv(kLibraryVariable); configured && *configured)
        return configured;
    // This function's own address names the module that links the client.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&ResolveLibraryPath), &info) || !info.dli_fname)
        return {};
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr),
                                                         &std::free);
    if (!resolved) return {};
    std::string folder(resolved.get());
    folder.resize(folder.rfind('/'));
    const std::string beside_programs = folder + "/../lib/" + kLibraryFileName;
    const std::string above_drivers = folder + "/../" + kLibraryFileName;
    if (access(beside_programs.c_str(), F_OK) != 0 && access(above_drivers.c_str(), F_OK) == 0)
        return above_drivers;
    return beside_programs;
}

bool Library::Open(const std::string& path) {
    Close();
    if (path.empty() || path.front() != '/') {
        error_ = "the GPIB library path must be absolute: \"" + path + "\"";
        return false;
    }
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* reason = dlerror();
        error_ = reason ? reason : "cannot load " + path;
        return false;
    }
    error_.clear();
    return true;
}

void Library::Close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

void* Library::Symbol(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

namespace {

// Kept in storage that is never torn down: the library stays loaded for the process's threads.
struct Loaded {
    Library library;
    Api api;
    std::string error;  // empty once loaded
};

template <class T>
void BindOne(const Library& library, T& target, const char* name, std::string& error) {
    target = library.Bind<T>(name);
    if (!target && error.empty()) error = std::string("the GPIB library lacks ") + name;
}

void Load(Loaded& loaded) {
    if (!loaded.library.Open(ResolveLibraryPath())) {
        loaded.error = loaded.library.Error();
        return;
    }
    const Library& library = loaded.library;
    Api& api = loaded.api;
#define GPIB_CLIENT_BIND(name) BindOne(library, api.name, #name, loaded.error);
    GPIB_CLIENT_CALLS(GPIB_CLIENT_BIND)
#undef GPIB_CLIENT_BIND
    BindOne(library, api.ibsta, "user_ibsta", loaded.error);
    BindOne(library, api.iberr, "user_iberr", loaded.error);
    BindOne(library, api.ibcnt, "user_ibcnt", loaded.error);
    api.ibcntl = library.Bind<long*>("user_ibcntl");  // optional
}

}  // namespace

const Api* LoadApi(std::string* error) {
    static const Loaded* const loaded = [] {
        alignas(Loaded) static unsigned char storage[sizeof(Loaded)];
        Loaded* made = ::new (static_cast<void*>(storage)) Loaded();
        Load(*made);
        return made;
    }();
    if (!loaded->error.empty()) {
        if (error) *error = loaded->error;
        return nullptr;
    }
    return &loaded->api;
}

}  // namespace gpib
