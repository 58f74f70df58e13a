// What every automation member of the servers' classes runs under (guarded.h binds it).
//
// The guard keeps the object alive to the end of the call (an event sink may release the
// client's last reference while the member fires); no C++ exception leaves the call. An
// allocation failure is E_OUTOFMEMORY with error info "Out of resources" from the object's
// source; anything else E_UNEXPECTED. A member that finds it cannot allocate throws
// std::bad_alloc, so every such failure carries the text.
#pragma once

#include <exception>

#include "com/com.h"

namespace ioservers {

inline constexpr char16_t kOutOfResources[] = u"Out of resources";

class CallGuard {
public:
    CallGuard(IUnknown* self, const char16_t* source, const IID& iid)
        : self_(self), source_(source), iid_(iid), unwinding_(std::uncaught_exceptions()) {
        if (self_) self_->AddRef();
    }
    CallGuard(const CallGuard&) = delete;
    CallGuard& operator=(const CallGuard&) = delete;
    ~CallGuard();

    // The member's result as the client gets it: an E_OUTOFMEMORY from any layer carries
    // "Out of resources", as a thrown one does.
    HRESULT result(HRESULT hr) const noexcept { return hr == E_OUTOFMEMORY ? out_of_memory() : hr; }

private:
    HRESULT out_of_memory() const noexcept;

    IUnknown* self_;  // null: nothing to keep alive
    const char16_t* source_;
    const IID& iid_;
    int unwinding_;
};

// In the catch of a guarded member: the call's result for the exception being handled, with
// the error info of the guard that was left by it (the object itself may be gone by now).
HRESULT failed_call() noexcept;

}  // namespace ioservers
