/*
 * Finds the GPIB shared library, loads it at run time and binds its entry points into one table
 * for the whole process. load_api() is the way in: the first caller builds the table under a
 * mutex, and later callers pick it up with one atomic read. When a load fails, load_shortage()
 * decides whether that failure is kept or the next call tries again.
 */
#include "gpib_client.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <memory>
#include <new>

namespace gpib {

// An empty result means the module could not be located; open() then refuses it as not absolute.
// secure_getenv() ignores the variable in a process with raised privileges, and an empty value
// counts as unset.
std::string resolve_library_path() {
    if (const char* configured = secure_getenv(kLibraryVariable); configured && *configured)
        return configured;
    // This function's own address names the module that links the client.
    Dl_info info{};
    if (!dladdr(reinterpret_cast<const void*>(&resolve_library_path), &info) || !info.dli_fname)
        return {};
    std::unique_ptr<char, decltype(&std::free)> resolved(realpath(info.dli_fname, nullptr),
                                                         &std::free);
    if (!resolved) return {};
    std::string folder(resolved.get());
    // For a module /opt/app/bin/tool the folder is /opt/app/bin, and the first candidate lies in
    // /opt/app/bin/../lib/.
    folder.resize(folder.rfind('/'));
    const std::string beside_programs = folder + "/../lib/" + kLibraryFileName;
    const std::string above_drivers = folder + "/../" + kLibraryFileName;
    // With neither file there, the first candidate is returned, so the load error names that path.
    if (access(beside_programs.c_str(), F_OK) != 0 && access(above_drivers.c_str(), F_OK) == 0)
        return above_drivers;
    return beside_programs;
}

bool Library::open(const std::string& path) {
    close();
    if (path.empty() || path.front() != '/') {
        error_ = "the GPIB library path must be absolute: \"" + path + "\"";
        return false;
    }
    // RTLD_NOW makes a missing dependency or function fail here instead of at some later call;
    // RTLD_LOCAL keeps the library's symbols from resolving those of others.
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        // dlerror() forgets the message once read, so it is called once and the result kept.
        const char* reason = dlerror();
        error_ = reason ? reason : "cannot load " + path;
        return false;
    }
    error_.clear();
    return true;
}

void Library::close() {
    if (handle_) dlclose(handle_);
    handle_ = nullptr;
}

void* Library::symbol(const char* name) const {
    return handle_ ? dlsym(handle_, name) : nullptr;
}

// Tells a passing lack of resources from a lasting failure by trying again what a load needs: a
// descriptor, then address space. Returns the errno of the shortage, or 0.
int load_shortage() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) ::close(probe);
    if (probe < 0 && (errno == EMFILE || errno == ENFILE)) return errno;
    // Room to map the library's segments: its size and some.
    struct stat st {};
    const std::size_t length =
        (::stat(resolve_library_path().c_str(), &st) == 0 ? static_cast<std::size_t>(st.st_size)
                                                          : 0) +
        (std::size_t{1} << 20);
    // PROT_NONE claims address space without using memory. A library of 4 MiB is probed with 5
    // MiB; one that cannot be found, with 1 MiB.
    void* room = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (room != MAP_FAILED) {
        ::munmap(room, length);
        return 0;
    }
    return errno == ENOMEM ? ENOMEM : 0;
}

namespace {

// Kept in storage that is never torn down: the library stays loaded for the process's threads.
struct Loaded {
    Library library;
    Api api;
    std::string error;  // empty once loaded
};

// Only the first missing name is reported, as later ones find the error already set.
template <class T>
void bind_one(const Library& library, T& target, const char* name, std::string& error) {
    target = library.bind<T>(name);
    if (!target && error.empty()) error = std::string("the GPIB library lacks ") + name;
}

void load(Loaded& loaded) {
    if (!loaded.library.open(resolve_library_path())) {
        loaded.error = loaded.library.error();
        return;
    }
    const Library& library = loaded.library;
    Api& api = loaded.api;
#define GPIB_CLIENT_BIND(name) bind_one(library, api.name, #name, loaded.error);
    GPIB_CLIENT_CALLS(GPIB_CLIENT_BIND)
#undef GPIB_CLIENT_BIND
    bind_one(library, api.ibsta, "user_ibsta", loaded.error);
    bind_one(library, api.iberr, "user_iberr", loaded.error);
    bind_one(library, api.ibcnt, "user_ibcnt", loaded.error);
    api.ibcntl = library.bind<long*>("user_ibcntl");  // optional
}

}  // namespace

const Api* load_api(std::string* error) {
    // Kept once loaded, or once it failed for good; a failure for want of descriptors or
    // address space is tried again by the next call.
    static std::atomic<const Loaded*> kept{nullptr};
    static std::mutex mutex;
    const Loaded* loaded = kept.load(std::memory_order_acquire);
    if (loaded == nullptr) {
        std::lock_guard lock(mutex);
        alignas(Loaded) static unsigned char storage[sizeof(Loaded)];
        // Another thread may have finished loading while this one waited. The mutex already orders
        // the two, so a relaxed read is enough.
        loaded = kept.load(std::memory_order_relaxed);
        if (loaded == nullptr) {
            Loaded* made = ::new (static_cast<void*>(storage)) Loaded();
            load(*made);
            if (made->error.empty() || load_shortage() == 0) {
                // Pairs with the acquire load above: a thread that sees the pointer also sees the
                // filled table. A lasting failure is stored too, and its text is given to each
                // later caller.
                kept.store(made, std::memory_order_release);
            } else {
                if (error) *error = made->error;
                // Clears the storage for the next attempt; kept is still null, so the next call
                // starts over. The error has to be copied out before this.
                made->~Loaded();
                return nullptr;
            }
            loaded = made;
        }
    }
    if (!loaded->error.empty()) {
        if (error) *error = loaded->error;
        return nullptr;
    }
    return &loaded->api;
}

}  // namespace gpib
