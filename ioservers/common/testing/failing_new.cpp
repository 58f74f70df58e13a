/*
 * Replaces the global allocation operators and SysAllocStringLen so that a test can make one
 * chosen allocation fail. A FailingNew or FailingText object arms a countdown for its own thread,
 * each allocation of that sort counts it down, and the one that reaches zero fails while the rest
 * go to the real allocator. The destructor disarms it.
 */
#include "failing_new.h"

#include <dlfcn.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <stdexcept>

namespace ioservers::testing {
namespace {

struct Armed {
    int countdown = 0;  // 0: off
    FailingNew::Kind kind = FailingNew::kBadAlloc;
    bool reached = false;
};
// One state for each thread, so allocations on other threads neither count nor fail. Objects on
// the same thread share it: a second FailingNew overwrites the first one's countdown.
thread_local Armed armed;

// Throws at the armed allocation.
void count_down() {
    // With a countdown of 3, two allocations pass and the third brings it to 0 and fails. Zero
    // also means off, so later ones succeed, including any made while the exception is built or
    // handled.
    if (armed.countdown > 0 && --armed.countdown == 0) {
        armed.reached = true;
        if (armed.kind == FailingNew::kBadAlloc) throw std::bad_alloc();
        throw std::logic_error("not an allocation failure");
    }
}

void* allocate(std::size_t size) {
    count_down();
    // malloc(0) may return null, which would look like a failure, and operator new must give a
    // pointer even for size 0.
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocate(std::size_t size, std::align_val_t align) {
    count_down();
    const auto a = static_cast<std::size_t>(align);
    // Rounds the size up to a multiple of the alignment, as aligned_alloc asks: 10 bytes at
    // alignment 32 become 32.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}

// Backs the nothrow forms. Both kinds of armed exception end as null here, since nothing may leave
// a noexcept operator.
template <class... A>
void* allocate_or_null(A... args) noexcept {
    try {
        return allocate(args...);
    } catch (...) {
        return nullptr;
    }
}

// Kept apart from Armed, so a test can count texts without counting the allocations made by
// operator new.
struct TextArmed {
    int countdown = 0;  // 0: off
    bool reached = false;
};
thread_local TextArmed text_armed;

}  // namespace

FailingText::FailingText(int nth) {
    text_armed = {nth, false};
}
FailingText::~FailingText() {
    // Leaves reached as it was; the next object armed on this thread resets it.
    text_armed.countdown = 0;
}
bool FailingText::reached() const {
    return text_armed.reached;
}

FailingNew::FailingNew(int nth, Kind kind) {
    armed = {nth, kind, false};
}
FailingNew::~FailingNew() {
    // Must run before the test goes on, or an unused countdown would fail some later allocation on
    // the thread.
    armed.countdown = 0;
}
bool FailingNew::reached() const {
    return armed.reached;
}

}  // namespace ioservers::testing

// Every form, so that nothing allocated by one allocator is freed by another.
void* operator new(std::size_t size) {
    return ioservers::testing::allocate(size);
}
void* operator new[](std::size_t size) {
    return ioservers::testing::allocate(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ioservers::testing::allocate_or_null(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ioservers::testing::allocate_or_null(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    return ioservers::testing::allocate(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return ioservers::testing::allocate(size, align);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return ioservers::testing::allocate_or_null(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return ioservers::testing::allocate_or_null(size, align);
}
// All the delete forms end in free, because both malloc and aligned_alloc hand out memory that
// free takes back.
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(p);
}

// Every text the libraries make goes through SysAllocStringLen: this one fails the armed one
// and hands the rest to the real one.
extern "C" char16_t* SysAllocStringLen(const char16_t* text, uint32_t length) {
    using Real = char16_t* (*)(const char16_t*, uint32_t);
    // RTLD_NEXT finds the next definition after this one; an ordinary call by name would come back
    // here without end. The lookup is done once, on the first call.
    static const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "SysAllocStringLen"));
    auto& armed = ioservers::testing::text_armed;
    if (armed.countdown > 0 && --armed.countdown == 0) {
        armed.reached = true;
        // Null is how SysAllocStringLen reports that memory ran out, so callers take their usual
        // failure path.
        return nullptr;
    }
    return real(text, length);
}
