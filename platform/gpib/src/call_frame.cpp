#include "call_frame.h"

#include "gpib32.h"

namespace gpib {
namespace {
// In the static TLS block: a library loaded at run time otherwise gets dynamic TLS, which the
// leak checker of the sanitizer builds misreads in threads that predate the load.
#define GPIB_THREAD_STATE thread_local __attribute__((tls_model("initial-exec")))
GPIB_THREAD_STATE int threadStatus = 0;
GPIB_THREAD_STATE int threadError = 0;
GPIB_THREAD_STATE int threadCount = 0;
GPIB_THREAD_STATE long threadCountLong = 0;
}  // namespace

std::atomic<int>& injected_failure() {
    static std::atomic<int> injected{-1};
    return injected;
}

Board& Call::require_board() const {
    if (!board) throw Failure{EDVR};
    return *board;
}

void resolve(Call& call, int descriptor) {
    if (descriptor >= 0 && descriptor < kBoardCount) {
        call.board = call.bus->find_board(descriptor);
        if (!call.board) throw Failure{ENEB};
        return;
    }
    const auto found = call.bus->units.find(descriptor);
    if (found == call.bus->units.end()) throw Failure{EDVR};
    call.device = found->second;
    call.board = call.bus->find_board(call.device->board);
    if (!call.board) throw Failure{EDVR};
}

void publish(int status, std::optional<int> error, std::optional<long> count) {
    threadStatus = status;
    __atomic_store_n(&user_ibsta, status, __ATOMIC_RELAXED);
    __atomic_store_n(&ibsta, status, __ATOMIC_RELAXED);
    if (error) {
        threadError = *error;
        __atomic_store_n(&user_iberr, *error, __ATOMIC_RELAXED);
        __atomic_store_n(&iberr, *error, __ATOMIC_RELAXED);
    }
    if (count) {
        threadCount = static_cast<int>(*count);
        threadCountLong = *count;
        __atomic_store_n(&user_ibcnt, threadCount, __ATOMIC_RELAXED);
        __atomic_store_n(&ibcnt, threadCount, __ATOMIC_RELAXED);
        __atomic_store_n(&ibcntl, *count, __ATOMIC_RELAXED);
    }
}

}  // namespace gpib

extern "C" {

int user_ibsta = 0;
int user_iberr = 0;
int user_ibcnt = 0;
int ibsta = 0;
int iberr = 0;
int ibcnt = 0;
long ibcntl = 0;

int ThreadIbsta(void) {
    return gpib::threadStatus;
}
int ThreadIberr(void) {
    return gpib::threadError;
}
int ThreadIbcnt(void) {
    return gpib::threadCount;
}
long ThreadIbcntl(void) {
    return gpib::threadCountLong;
}
}
