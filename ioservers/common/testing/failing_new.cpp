#include "failing_new.h"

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
thread_local Armed armed;

// Throws at the armed allocation.
void count_down() {
    if (armed.countdown > 0 && --armed.countdown == 0) {
        armed.reached = true;
        if (armed.kind == FailingNew::kBadAlloc) throw std::bad_alloc();
        throw std::logic_error("not an allocation failure");
    }
}

void* allocate(std::size_t size) {
    count_down();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}

void* allocate(std::size_t size, std::align_val_t align) {
    count_down();
    const auto a = static_cast<std::size_t>(align);
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) return p;
    throw std::bad_alloc();
}

template <class... A>
void* allocate_or_null(A... args) noexcept {
    try {
        return allocate(args...);
    } catch (...) {
        return nullptr;
    }
}

}  // namespace

FailingNew::FailingNew(int nth, Kind kind) {
    armed = {nth, kind, false};
}
FailingNew::~FailingNew() {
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
