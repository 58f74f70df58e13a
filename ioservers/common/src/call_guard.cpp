#include "ioservers/call_guard.h"

#include <new>

#include "ioservers/object_model.h"

namespace ioservers {

namespace {

// Left by the guard whose call an exception is leaving, for the catch that follows.
struct Failed {
    const char16_t* source = u"";
    const IID* iid = &IID_NULL;
};
thread_local Failed failed;

}  // namespace

CallGuard::~CallGuard() {
    if (std::uncaught_exceptions() > unwinding_) failed = {source_, &iid_};
    if (self_) self_->Release();
}

namespace {

HRESULT report_out_of_memory(const IID& iid, const char16_t* source) noexcept {
    try {
        return com::report_error(E_OUTOFMEMORY, iid, source, kOutOfResources, kHelpFile, 0);
    } catch (...) {
        return E_OUTOFMEMORY;  // not even the error info could be made
    }
}

}  // namespace

HRESULT CallGuard::out_of_memory() const noexcept {
    return report_out_of_memory(iid_, source_);
}

HRESULT failed_call() noexcept {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        return report_out_of_memory(*failed.iid, failed.source);
    } catch (...) {
        return E_UNEXPECTED;
    }
}

}  // namespace ioservers
