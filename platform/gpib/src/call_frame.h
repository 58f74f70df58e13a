// The frame around every exported call: one lock for the bus, the descriptor resolved, the
// status word, error number and count published when the call ends, and no exception out.
#pragma once

#include "gpib32.h"
#include "system.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

namespace gpib {

// Any library call the test control has asked to fail; -1 for none.
std::atomic<int>& injected_failure();

struct Call {
    std::shared_ptr<BusState> bus;  // first: outlives the lock
    std::unique_lock<std::mutex> lock;
    Board* board = nullptr;
    std::shared_ptr<DeviceUnit> device;  // null for a board descriptor
    int extra_status = 0;                // END, TIMO
    std::optional<long> count;           // bytes moved

    UnitSettings& unit() { return device ? device->settings : board->settings.unit; }
    Board& require_board() const;  // EDVR without one
};

void publish(int status, std::optional<int> error, std::optional<long> count);

void resolve(Call& call, int descriptor);

// Whether a call has the board to itself for its whole length, as bus transfers need;
// waiting for a condition does not.
enum class Occupy { Board, Nothing };

// Holds a board's turn for one call.
class BoardTurn {
public:
    BoardTurn(Board* board, std::unique_lock<std::mutex>& lock, int descriptor) : board_(board) {
        if (board_) board_->occupy(lock, descriptor);
    }
    ~BoardTurn() {
        if (board_) board_->release();
    }
    BoardTurn(const BoardTurn&) = delete;
    BoardTurn& operator=(const BoardTurn&) = delete;

private:
    Board* board_;
};

// Runs body(call) under the frame on the current bus, or on `on` for an asynchronous
// transfer's own thread (which answers with CMPL and is not held off by itself).
template <class Body>
Outcome run(std::optional<int> descriptor, Occupy occupy, Body&& body,
            const std::shared_ptr<BusState>& on = nullptr) {
    Call call;
    std::optional<int> error;
    const bool transfer = on != nullptr;
    std::shared_ptr<AsyncTransfer> pending;
    try {
        call.lock = std::unique_lock(bus_lock());
        call.bus = transfer ? on : current_bus();
        if (const int injected = transfer ? -1 : injected_failure().exchange(-1); injected >= 0)
            throw Failure{injected};
        if (descriptor) resolve(call, *descriptor);
        if (descriptor && !transfer) pending = call.bus->transfer_of(*descriptor);
        // Only waiting, stopping and taking the descriptor off line go beside a transfer.
        if (pending && occupy == Occupy::Board) {
            if (!pending->done) throw Failure{EOIP};
            call.bus->collect(*descriptor);  // finished and never waited for: it goes
        }
        BoardTurn turn(occupy == Occupy::Board ? call.board : nullptr, call.lock,
                       descriptor.value_or(-1));
        body(call);
    } catch (const Failure& failure) {
        error = failure.error;
        call.extra_status |= failure.extra_status;
        if (failure.count) call.count = failure.count;
    } catch (...) {
        error = 0;  // EDVR: a system error
    }
    int status = call.extra_status;
    if (call.board && !call.board->retired) {
        status |= call.device ? call.board->device_status_bits(call.device->settings.pad,
                                                               call.device->settings.sad)
                              : call.board->status_bits();
    }
    if (descriptor && !transfer && call.bus && call.bus->transfer_of(*descriptor) &&
        !call.bus->transfer_of(*descriptor)->done)
        status &= ~CMPL;  // an asynchronous transfer is still going on
    if (error) status |= ERR;
    return {status, error, call.count};
}

// Runs body(call) under the frame and publishes the outcome; the result is the status word.
template <class Body>
int frame(std::optional<int> descriptor, Occupy occupy, Body&& body) {
    const Outcome outcome = run(descriptor, occupy, std::forward<Body>(body));
    publish(outcome.status, outcome.error, outcome.count);
    return outcome.status;
}

template <class Body>
int frame(std::optional<int> descriptor, Body&& body) {
    return frame(descriptor, Occupy::Board, std::forward<Body>(body));
}

}  // namespace gpib
