// Loading the GPIB library at run time, for its users.
//
// The library is found by the absolute path in VORN_GPIB_LIBRARY (read with secure_getenv),
// else as libgpib32.so in the lib folder beside the caller: <caller's folder>/../lib, which
// is the build and install tree's lib/ for programs in bin/ and libraries in lib/ (an interface
// driver in lib/drivers/ looks in its parent folder itself). Relative paths are refused: code
// is never loaded from the working folder.
//
//   gpib::Library library;
//   if (!library.Open(gpib::ResolveLibraryPath())) { report library.Error(); }
//   auto ibwrt = library.Bind<decltype(&::ibwrt)>("ibwrt");
//   auto status = library.Bind<int*>("user_ibsta");   // read with gpib::ReadStatus(status)
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace gpib {

inline constexpr const char* kLibraryVariable = "VORN_GPIB_LIBRARY";
inline constexpr const char* kLibraryFileName = "libgpib32.so";

namespace detail {
// Hidden, so each program or library that includes this header has its own copy, and its
// address names that module.
__attribute__((visibility("hidden"))) inline void Anchor() {}
}  // namespace detail

// The library's path for the program or library that holds `anchor` (any of its functions;
// by default the one that includes this header); "" when it cannot be told.
inline std::string ResolveLibraryPath(
    const void* anchor = reinterpret_cast<const void*>(&detail::Anchor)) {
    if (const char* configured = secure_getenv(kLibraryVariable); configured && *configured)
        return configured;
    Dl_info info{};
    if (!dladdr(anchor, &info) || !info.dli_fname) return {};
    char* resolved = realpath(info.dli_fname, nullptr);
    if (!resolved) return {};
    std::string path(resolved);
    std::free(resolved);
    const auto slash = path.rfind('/');
    return path.substr(0, slash) + "/../lib/" + kLibraryFileName;
}

// Reads one of the library's status variables (user_ibsta, user_iberr, user_ibcnt), which
// every thread of the process writes.
inline int ReadStatus(const int* variable) {
    return __atomic_load_n(variable, __ATOMIC_RELAXED);
}

class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { Close(); }

    // Loads the library from an absolute path; false with the reason in Error().
    bool Open(const std::string& path) {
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

    void Close() {
        if (handle_) dlclose(handle_);
        handle_ = nullptr;
    }

    bool IsOpen() const { return handle_ != nullptr; }
    const std::string& Error() const { return error_; }

    // The named function or variable as T (a function pointer or a pointer to the variable);
    // null when the library lacks it.
    template <class T>
    T Bind(const char* name) const {
        return handle_ ? reinterpret_cast<T>(dlsym(handle_, name)) : nullptr;
    }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace gpib
