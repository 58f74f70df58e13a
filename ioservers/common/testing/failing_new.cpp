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

void* allocate(std::size_t size) {
    if (armed.countdown > 0 && --armed.countdown == 0) {
        armed.reached = true;
        if (armed.kind == FailingNew::kBadAlloc) throw std::bad_alloc();
        throw std::logic_error("not an allocation failure");
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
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

void* operator new(std::size_t size) {
    return ioservers::testing::allocate(size);
}
void* operator new[](std::size_t size) {
    return ioservers::testing::allocate(size);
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
