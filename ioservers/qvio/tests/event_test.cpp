// The event queues, the object tables and the handlers, driven directly with targets of the
// test's own (their owners real com objects, so keeping alive is the object's own count).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "com/object.h"
#include "event_targets.h"
#include "ioservers/object_model.h"

COM_MODULE()

namespace {

using namespace std::chrono_literals;
using qvio::EventTarget;

// ---- queues ----------------------------------------------------------------------------

TEST(SrqQueue, TheFiftyFirstIsDroppedAndTheFiftyComeInOrder) {
    qvio::SrqQueue queue;
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(queue.Push(7, BYTE(i)));
    EXPECT_FALSE(queue.Push(7, 0xEE));
    for (int i = 0; i < 50; ++i) {
        BYTE status_byte = 0xFF;
        ASSERT_TRUE(queue.Pop(&status_byte, 0));
        EXPECT_EQ(status_byte, i);
    }
    BYTE none = 0;
    EXPECT_FALSE(queue.Pop(&none, 0));
    // The ring wraps: the next fifty fit again.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(queue.Push(7, BYTE(100 + i)));
    ASSERT_TRUE(queue.Pop(&none, 0));
    EXPECT_EQ(none, 100);
}

TEST(SrqQueue, PopWaitsItsTimeOutOrWithoutLimitUntilAPush) {
    qvio::SrqQueue queue;
    BYTE status_byte = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.Pop(&status_byte, 200));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);

    auto waiting = std::async(std::launch::async, [&] {
        BYTE got = 0;
        return queue.Pop(&got, qvio::kWaitWithoutLimit) ? int(got) : -1;
    });
    EXPECT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
    queue.Push(3, 0x41);
    EXPECT_EQ(waiting.get(), 0x41);
}

// A timed-out wait that races a push leaves nothing behind: once the entries are taken, a
// wait without limit blocks until the next push.
TEST(SrqQueue, TimedOutWaitsRacingPushesLeaveNoPhantomEntry) {
    qvio::SrqQueue queue;
    std::thread pusher([&] {
        for (int i = 0; i < 2000; ++i) {
            queue.Push(1, BYTE(i));
            if (i % 16 == 0) std::this_thread::yield();
        }
    });
    int taken = 0;
    BYTE status_byte = 0;
    for (int i = 0; i < 4000 && taken < 2000; ++i)
        if (queue.Pop(&status_byte, i % 3)) ++taken;
    pusher.join();
    while (queue.Pop(&status_byte, 0)) ++taken;
    EXPECT_LE(taken, 2000);

    auto waiting = std::async(std::launch::async, [&] {
        BYTE got = 0;
        return queue.Pop(&got, -5) ? int(got) : -1;  // any negative time-out: no limit
    });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
    queue.Push(1, 0x77);
    EXPECT_EQ(waiting.get(), 0x77);
}

TEST(InterruptQueue, DiscardEmptiesSoALaterPopWaitsForANewOne) {
    qvio::InterruptQueue queue;
    queue.Push(2, 16, 5);
    queue.Push(2, 20, 0);
    queue.Discard();
    LONG reason = 0, secondary = 0;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(queue.Pop(&reason, &secondary, 100));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
    queue.Push(2, 19, 4);
    ASSERT_TRUE(queue.Pop(&reason, &secondary, 0));
    EXPECT_EQ(reason, 19);
    EXPECT_EQ(secondary, 4);
}

TEST(SignalQueue, ADrainGivesTheOldestPendingValueAndEmptiesTheQueue) {
    qvio::SignalQueue queue;
    LONG value = -1;
    EXPECT_FALSE(queue.WaitAndDrain(&value, 0ms));
    EXPECT_EQ(value, 0);
    for (LONG v : {3, 9, 12}) EXPECT_TRUE(queue.Push(4, v));
    ASSERT_TRUE(queue.WaitAndDrain(&value, 0ms));
    EXPECT_EQ(value, 3);
    EXPECT_EQ(queue.Count(), 0u);
    EXPECT_FALSE(queue.WaitAndDrain(&value, 20ms));

    // Beyond fifty pending signals the oldest are overwritten.
    for (LONG v = 1; v <= 52; ++v) queue.Push(4, v);
    EXPECT_EQ(queue.Count(), 50u);
    ASSERT_TRUE(queue.WaitAndDrain(&value, 0ms));
    EXPECT_EQ(value, 3);

    auto waiting = std::async(std::launch::async, [&] {
        LONG got = 0;
        return queue.WaitAndDrain(&got, 10s) ? got : -1;
    });
    queue.Push(4, 77);
    EXPECT_EQ(waiting.get(), 77);
}

// ---- targets, tables and handlers ------------------------------------------------------

// One delivery as the target saw it.
struct Seen {
    std::vector<std::u16string> lines;
    std::vector<BYTE> fired;
    std::vector<std::pair<LONG, LONG>> interrupts;
    std::vector<int> errors;
    size_t queued_when_fired = 0;
};

// A target owned by a real com object: kept alive through the object's own count, listed
// after creation and unlisted at the start of its final release.
class Owner : public IUnknown, public EventTarget, public com::ObjectRoot {
public:
    Owner(Owner** self, qvio::ObjectTable* table, int poll_result, BYTE status_byte)
        : table_(table), poll_result_(poll_result), status_byte_(status_byte) {
        *self = this;
    }

    IUnknown* keep_alive() override { return try_add_ref(); }
    void trace(const char16_t* line) override {
        std::lock_guard lock(mutex_);
        seen_.lines.push_back(line);
    }
    void fire_srq(BYTE status_byte) override {
        {
            std::lock_guard lock(mutex_);
            seen_.fired.push_back(status_byte);
            seen_.queued_when_fired = srq_queue.Count();
        }
        if (on_fire) on_fire();
    }
    void fire_bus_interrupt(LONG reason, LONG secondary) override {
        std::lock_guard lock(mutex_);
        seen_.interrupts.push_back({reason, secondary});
        seen_.queued_when_fired = interrupt_queue.Count() + data_available.Count();
    }
    int read_status_byte(INST, BYTE* status_byte) override {
        ++polls;
        *status_byte = status_byte_;
        return poll_result_;
    }
    void cause_error(INST, int error) override {
        std::lock_guard lock(mutex_);
        seen_.errors.push_back(error);
    }
    bool service_requested(INST) override { return line_asserted; }

    Seen seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    std::function<void()> on_fire;
    std::atomic<int> polls{0};
    std::atomic<bool> line_asserted{true};

protected:
    void* find_interface(REFIID) override { return nullptr; }
    void final_release() override { table_->Unlist(this); }

private:
    qvio::ObjectTable* table_;
    int poll_result_;
    BYTE status_byte_;
    std::mutex mutex_;
    Seen seen_;
};

// A listed owner bound to a session; the test holds its one reference.
struct Made {
    Owner* owner = nullptr;
    com::ComPtr<IUnknown> ref;
    Owner* operator->() const { return owner; }
};

Made make_owner(qvio::ObjectTable& table, INST session, LONG mechanisms, int poll_result = 0,
                BYTE status_byte = 0x42) {
    Made made;
    IUnknown* unknown = nullptr;
    EXPECT_EQ(com::Object<Owner>::create(nullptr, IID_IUnknown, reinterpret_cast<void**>(&unknown),
                                         &made.owner, &table, poll_result, status_byte),
              S_OK);
    made.ref = com::ComPtr<IUnknown>::adopt(unknown);
    made->srq_mechanisms = mechanisms;
    made->interrupt_mechanisms = mechanisms;
    table.List(made.owner);
    table.Bind(made.owner, session);
    return made;
}

using Lines = std::vector<std::u16string>;

TEST(GpibSrqHandler, EachMechanismGetsItsDeliveryAndTheLinesOfTheHandler) {
    struct Case {
        LONG mechanisms;
        int poll_result;
        Lines lines;
        size_t queued;
        std::vector<BYTE> fired;
        int polls;
    };
    const Case cases[] = {
        {0, 0, {u"SRQ Ignored!\n"}, 0, {}, 0},
        {IO_Event_Queued, 0, {u"SRQ Occurred!\n"}, 1, {}, 1},
        {IO_Event_Fired, 0, {u"SRQ Occurred!\n"}, 0, {0x42}, 1},
        {IO_Event_Queued | IO_Event_Fired, 0, {u"SRQ Occurred!\n"}, 1, {0x42}, 1},
        {IO_Event_Fired, 6, {u"SRQ Occurred!\n", u"SerialPoll Failed!\n"}, 1, {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mechanisms * 10 + c.poll_result);
        Made made = make_owner(qvio::GpibObjects(), 5, c.mechanisms, c.poll_result);
        qvio::GpibSrqHandler(5);
        const Seen seen = made->seen();
        EXPECT_EQ(seen.lines, c.lines);
        EXPECT_EQ(seen.fired, c.fired);
        EXPECT_EQ(made->polls, c.polls);
        EXPECT_EQ(made->srq_queue.Count(), c.queued);
        BYTE status_byte = 0;
        if (c.queued) {
            ASSERT_TRUE(made->srq_queue.Pop(&status_byte, 0));
            EXPECT_EQ(status_byte, c.poll_result ? 1 : 0x42);  // a failed poll queues 1
        }
        // Queued and fired: the entry is there before the event.
        if (!c.fired.empty()) {
            EXPECT_EQ(seen.queued_when_fired, c.queued);
        }
    }
    EXPECT_EQ(qvio::GpibObjects().Count(), 0u);
}

// A session whose device does not request service (RQS clear) did not raise the request.
TEST(GpibSrqHandler, APollWithoutRequestDeliversNothing) {
    Made made = make_owner(qvio::GpibObjects(), 6, IO_Event_Queued | IO_Event_Fired, 0, 0x02);
    qvio::GpibSrqHandler(6);
    EXPECT_EQ(made->polls, 1);
    EXPECT_EQ(made->srq_queue.Count(), 0u);
    EXPECT_TRUE(made->seen().fired.empty());
}

// A handler that finds the SRQ line released (another session's poll served the request)
// polls nothing and traces nothing.
TEST(GpibSrqHandler, AReleasedLineIsNotPolled) {
    Made made = make_owner(qvio::GpibObjects(), 7, IO_Event_Queued | IO_Event_Fired);
    made->line_asserted = false;
    qvio::GpibSrqHandler(7);
    EXPECT_EQ(made->polls, 0);
    EXPECT_EQ(made->srq_queue.Count(), 0u);
    EXPECT_TRUE(made->seen().lines.empty());
}

TEST(GpibSrqHandler, OnlyTheTargetOfTheSignallingSessionHearsIt) {
    Made a = make_owner(qvio::GpibObjects(), 11, IO_Event_Queued);
    Made b = make_owner(qvio::GpibObjects(), 12, IO_Event_Queued);
    Made rs232 = make_owner(qvio::Rs232Objects(), 11, IO_Event_Queued);
    qvio::GpibSrqHandler(11);
    EXPECT_EQ(a->srq_queue.Count(), 1u);
    EXPECT_EQ(b->srq_queue.Count(), 0u);
    EXPECT_EQ(b->polls, 0);
    EXPECT_EQ(rs232->polls, 0);  // another kind's table
    qvio::GpibSrqHandler(13);    // nobody's session
    qvio::GpibSrqHandler(0);
    EXPECT_EQ(a->srq_queue.Count() + b->srq_queue.Count(), 1u);

    // A session number bound to another target leaves the old one.
    qvio::GpibObjects().Bind(b.owner, 11);
    qvio::GpibSrqHandler(11);
    EXPECT_EQ(a->srq_queue.Count(), 1u);
    EXPECT_EQ(b->srq_queue.Count(), 1u);

    // Unlisted: nothing more.
    qvio::GpibObjects().Unlist(b.owner);
    qvio::GpibObjects().Unlist(b.owner);  // not listed: no change
    qvio::GpibSrqHandler(11);
    EXPECT_EQ(b->srq_queue.Count(), 1u);
    EXPECT_EQ(qvio::GpibObjects().Count(), 1u);
}

// A sink may create, list and release objects, its own too: the table's lock is not held
// while it runs, and the target stays alive until the delivery ends.
TEST(GpibSrqHandler, ASinkMayCreateAndReleaseObjectsItsOwnToo) {
    Made made = make_owner(qvio::GpibObjects(), 21, IO_Event_Fired | IO_Event_Queued);
    Owner* owner = made.owner;
    com::ComPtr<IUnknown> last = made.ref;
    made.ref.reset();
    bool created = false;
    owner->on_fire = [&] {
        Made other = make_owner(qvio::GpibObjects(), 22, IO_Event_Queued);
        created = qvio::GpibObjects().Count() == 2;
        last.reset();                             // the owner's last reference but the handler's
        EXPECT_EQ(owner->srq_queue.Count(), 1u);  // still alive
    };
    qvio::GpibSrqHandler(21);
    EXPECT_TRUE(created);
    EXPECT_EQ(qvio::GpibObjects().Count(), 0u);  // both released and unlisted
}

TEST(GpibSrqHandler, AnOwnerWhoseCountReachedZeroIsSkipped) {
    // Released while listed (as between the last Release and the unlisting).
    Made going = make_owner(qvio::GpibObjects(), 31, IO_Event_Queued);
    class Dying final : public EventTarget {
    public:
        IUnknown* keep_alive() override { return nullptr; }
        void trace(const char16_t*) override { ++calls; }
        void fire_srq(BYTE) override { ++calls; }
        void fire_bus_interrupt(LONG, LONG) override { ++calls; }
        int read_status_byte(INST, BYTE*) override { return ++calls; }
        void cause_error(INST, int) override { ++calls; }
        int calls = 0;
    } dying;
    qvio::GpibObjects().List(&dying);
    qvio::GpibObjects().Bind(&dying, 32);
    qvio::GpibSrqHandler(32);
    EXPECT_EQ(dying.calls, 0);
    qvio::GpibObjects().Unlist(&dying);
    qvio::GpibSrqHandler(31);
    EXPECT_EQ(going->srq_queue.Count(), 1u);
}

TEST(Rs232Handlers, SignalsGoToTheirOwnTargetStoredBeforeTheEvent) {
    Made mine = make_owner(qvio::Rs232Objects(), 41, IO_Event_Queued | IO_Event_Fired);
    Made other = make_owner(qvio::Rs232Objects(), 42, IO_Event_Queued | IO_Event_Fired);
    qvio::Rs232InterruptHandler(41, 16, 7);
    qvio::Rs232InterruptHandler(41, 20, 0);
    qvio::Rs232InterruptHandler(41, 19, 2);
    qvio::Rs232InterruptHandler(41, 8, 1);
    EXPECT_EQ(other->interrupt_queue.Count() + other->data_available.Count() +
                  other->transmit_empty.Count(),
              0u);
    EXPECT_TRUE(other->seen().interrupts.empty());
    const Seen seen = mine->seen();
    EXPECT_EQ(seen.interrupts,
              (std::vector<std::pair<LONG, LONG>>{{16, 7}, {20, 0}, {19, 2}, {8, 1}}));
    EXPECT_EQ(seen.errors, std::vector<int>{16});
    EXPECT_EQ(mine->interrupt_queue.Count(), 4u);
    LONG value = 0;
    ASSERT_TRUE(mine->data_available.WaitAndDrain(&value, 0ms));
    EXPECT_EQ(value, 7);
    ASSERT_TRUE(mine->transmit_empty.WaitAndDrain(&value, 0ms));

    // Signals whatever the mechanisms; the SRQ handler of this kind writes no lines.
    mine->interrupt_mechanisms = 0;
    mine->srq_mechanisms = IO_Event_Queued;
    qvio::Rs232InterruptHandler(41, 16, 3);
    EXPECT_EQ(mine->data_available.Count(), 1u);
    EXPECT_EQ(mine->interrupt_queue.Count(), 4u);
    qvio::Rs232SrqHandler(41);
    EXPECT_EQ(mine->srq_queue.Count(), 1u);
    EXPECT_TRUE(mine->seen().lines.empty());
}

// Handlers deliver while other threads list, bind, unlist and release owners (ThreadSanitizer
// checks the hand-over).
TEST(GpibSrqHandler, DeliveriesRaceCreationAndReleaseCleanly) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> handlers;
    for (int t = 0; t < 3; ++t)
        handlers.emplace_back([&, t] {
            while (!stop) qvio::GpibSrqHandler(INST(50 + t % 2));
        });
    for (int round = 0; round < 300; ++round) {
        Made a = make_owner(qvio::GpibObjects(), 50, IO_Event_Queued | IO_Event_Fired);
        Made b = make_owner(qvio::GpibObjects(), 51, IO_Event_Queued);
        if (round % 3 == 0) b->on_fire = [] {};
        if (round % 2 == 0) qvio::GpibObjects().Bind(a.owner, 51);
        std::this_thread::yield();
    }
    stop = true;
    for (auto& t : handlers) t.join();
    EXPECT_EQ(qvio::GpibObjects().Count(), 0u);
}

}  // namespace
