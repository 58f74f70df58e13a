// The one client of the GPIB library: every user (the gpib interface driver, the controls'
// instrument-control control, the servers, board maintenance) loads and binds it here.
//
// The library is found by the absolute path in VORN_GPIB_LIBRARY (read with secure_getenv),
// else as libgpib32.so beside the module that links this client: <module's folder>/../lib
// for programs in bin/ and libraries in lib/, <module's folder>/.. for an interface driver in
// lib/drivers/. Relative paths are refused: code is never loaded from the working folder.
//
//   std::string error;
//   const gpib::Api* gpib = gpib::load_api(&error);  // once per process, never unloaded
//   if (!gpib) { report error; }
//   int status = gpib->ibwrt(ud, "*IDN?\n", 6);      // ERR, END, EABO... from gpib32.h
//   gpib->ibtmo(ud, gpib::timeout_code(2500));       // T3s
//
// Linked statically with hidden visibility, so each module has its own copy and finds the
// library from where it lies itself.
#pragma once

#include <array>
#include <string>

#include "gpib32.h"

namespace gpib {

inline constexpr const char* kLibraryVariable = "VORN_GPIB_LIBRARY";
inline constexpr const char* kLibraryFileName = "libgpib32.so";

// The durations of the time-out codes TNONE (no limit) .. T1000s, in microseconds.
inline constexpr std::array<long long, 18> kTimeoutMicroseconds = {
    0,         10,         30,         100,         300,         1'000,
    3'000,     10'000,     30'000,     100'000,     300'000,     1'000'000,
    3'000'000, 10'000'000, 30'000'000, 100'000'000, 300'000'000, 1'000'000'000};

// The shortest time-out code that lasts at least the milliseconds (T1000s at most); 0 or less
// is TNONE.
constexpr int timeout_code(long long milliseconds) {
    if (milliseconds <= 0) return TNONE;
    for (int code = T10us; code < T1000s; ++code) {
        if (kTimeoutMicroseconds[static_cast<std::size_t>(code)] >= milliseconds * 1000)
            return code;
    }
    return T1000s;
}

// The library's path for the module that links this client; "" when it cannot be told.
std::string resolve_library_path();

// Reads one of the library's status variables, which every thread of the process writes.
inline int read_status(const int* variable) {
    return __atomic_load_n(variable, __ATOMIC_RELAXED);
}

// A library opened by an absolute path, for callers that bind more than Api holds (the
// simulator's control calls in tests). Closed when destroyed.
class Library {
public:
    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library() { close(); }

    // Loads the library from an absolute path; false with the reason in error().
    bool open(const std::string& path);
    void close();
    bool is_open() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // The named function or variable as T (a function pointer or a pointer to the variable);
    // null when the library lacks it.
    template <class T>
    T bind(const char* name) const {
        return reinterpret_cast<T>(symbol(name));
    }

private:
    void* symbol(const char* name) const;
    void* handle_ = nullptr;
    std::string error_;
};

// The calls of the interface, each bound by its name.
// clang-format off
#define GPIB_CLIENT_CALLS(X) \
    X(ThreadIbsta) X(ThreadIberr) X(ThreadIbcnt) X(ibask) X(ibcac) X(ibclr) X(ibcmd) X(ibconfig) \
    X(ibdev) X(ibeos) X(ibeot) X(ibfindA) X(ibgts) X(iblines) X(ibln) X(ibloc) X(ibonl) X(ibpad) \
    X(ibpct) X(ibppc) X(ibrd) X(ibrpp) X(ibrsp) X(ibsad) X(ibsic) X(ibsre) X(ibstop) X(ibtmo) \
    X(ibtrg) X(ibwait) X(ibwrt) X(FindLstn) X(PassControl) X(Receive) X(SendIFC) X(Trigger) \
    X(TriggerList)
// clang-format on

struct Api {
#define GPIB_CLIENT_FIELD(name) decltype(&::name) name = nullptr;
    GPIB_CLIENT_CALLS(GPIB_CLIENT_FIELD)
#undef GPIB_CLIENT_FIELD
    // The process-wide status variables (user_ibsta, user_iberr, user_ibcnt; read them with
    // read_status); ibcntl (the count as a long) may be missing.
    int* ibsta = nullptr;
    int* iberr = nullptr;
    int* ibcnt = nullptr;
    long* ibcntl = nullptr;
};

// The library at resolve_library_path(), loaded and bound on the first call and kept for the
// life of the process (threads may use it while the process exits). Null, with the reason in
// `error`, when it or one of its calls is missing; the outcome of the first call stands,
// unless it failed for want of descriptors or address space.
const Api* load_api(std::string* error = nullptr);
// EMFILE or ENFILE when the process is out of descriptors now, ENOMEM when its address space
// has no room for the library, else 0 (dlopen keeps no errno to say so); a load that failed
// for that is tried again by the next load_api.
int load_shortage();

}  // namespace gpib
