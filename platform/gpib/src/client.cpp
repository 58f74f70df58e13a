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

struct Loaded {
    Api api;
    std::string error;  // empty once loaded
};

template <class T>
void BindOne(void* handle, T& target, const char* name, std::string& error) {
    target = reinterpret_cast<T>(dlsym(handle, name));
    if (!target && error.empty()) error = std::string("the GPIB library lacks ") + name;
}

Loaded Load() {
    Loaded loaded;
    const std::string path = ResolveLibraryPath();
    if (path.empty() || path.front() != '/') {
        loaded.error = "the GPIB library path must be absolute: \"" + path + "\"";
        return loaded;
    }
    // Never closed: the process's threads may call it until the very end.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        loaded.error = reason ? reason : "cannot load " + path;
        return loaded;
    }
    Api& api = loaded.api;
#define GPIB_CLIENT_BIND(name) BindOne(handle, api.name, #name, loaded.error);
    GPIB_CLIENT_CALLS(GPIB_CLIENT_BIND)
#undef GPIB_CLIENT_BIND
    BindOne(handle, api.ibsta, "user_ibsta", loaded.error);
    BindOne(handle, api.iberr, "user_iberr", loaded.error);
    BindOne(handle, api.ibcnt, "user_ibcnt", loaded.error);
    api.ibcntl = reinterpret_cast<long*>(dlsym(handle, "user_ibcntl"));
    return loaded;
}

}  // namespace

const Api* LoadApi(std::string* error) {
    // Trivially destructible apart from the text, and never torn down before the threads end.
    static const Loaded* const loaded = [] {
        alignas(Loaded) static unsigned char storage[sizeof(Loaded)];
        return ::new (static_cast<void*>(storage)) Loaded(Load());
    }();
    if (!loaded->error.empty()) {
        if (error) *error = loaded->error;
        return nullptr;
    }
    return &loaded->api;
}

}  // namespace gpib
