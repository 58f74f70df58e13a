// The bus with device doubles: what a hosted model sees, and models whose state moves alone.
#include "bus.h"

#include "gpib32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace gpib {
namespace {

using namespace std::chrono_literals;

// Records what arrives; starts requesting service at a set time, telling nobody, as a model
// with a timer does.
class TimedDevice final : public Device {
public:
    std::string receive(std::string_view message) override {
        messages.emplace_back(message);
        return {};
    }
    std::uint8_t serial_poll() override {
        polled = true;
        return requests_service() ? 0x40 : 0;
    }
    // Depends on the clock alone, so nothing calls bus_changed() when the request begins. The
    // default request_at is never reached, which keeps the device quiet until a test sets a time.
    bool requests_service() override { return !polled && Clock::now() >= request_at; }

    std::vector<std::string> messages;
    Clock::time_point request_at = Clock::time_point::max();
    bool polled = false;
};

// Does not own the device: it keeps the concrete type within reach after make_timed has given the
// object away as a Device.
TimedDevice* last_made = nullptr;

std::unique_ptr<Device> make_timed(const DeviceSettings&, DeviceHost&) {
    auto device = std::make_unique<TimedDevice>();
    last_made = device.get();
    return device;
}

// A board with one echo device at pad 5 whose model is swapped for a double.
class BusWithDouble : public ::testing::Test {
protected:
    void SetUp() override {
        BusConfig config = parse_config("board 0\ndevice D pad=5 kind=echo\n", "test");
        board_ = std::make_unique<Board>(config.boards[0], config.devices);
        DeviceSlot* slot = board_->find_device(5, kNoSecondary);
        ASSERT_NE(slot, nullptr);
        // The slot now owns the double and the echo model is gone, so device_ is valid only as
        // long as board_ keeps this model.
        slot->model = make_timed(config.devices[0].settings, *slot);
        device_ = last_made;
    }

    // Talk addresses start at 0x40 and listen addresses at 0x20, so 0x40 is talker 0 and 0x25 is
    // listener 5. UNL goes first to drop earlier listeners.
    void listen() { board_->send_commands("\x3f\x40\x25"); }  // UNL MTA0 MLA5

    std::unique_ptr<Board> board_;
    TimedDevice* device_ = nullptr;
};

// "ab" comes without END and waits for "c" to complete "abc". A line feed ends a message even
// inside one write. With ';' as the end character "p;" is delivered, while "q" stays pending and
// so is not in the list.
TEST_F(BusWithDouble, AModelGetsWholeMessagesEndedByEndOrLineFeed) {
    std::lock_guard lock(bus_lock());
    listen();
    board_->write_data("ab", false, 0);
    board_->write_data("c", true, 0);
    board_->write_data("x\ny\n", false, 0);
    board_->write_data("p;q", false, XEOS | ';');
    EXPECT_EQ(device_->messages, (std::vector<std::string>{"abc", "x\n", "y\n", "p;"}));
}

TEST_F(BusWithDouble, AWaitNoticesAServiceRequestThatCameWithTime) {
    std::unique_lock lock(bus_lock());
    // The request starts 30 ms into a wait of up to 10 s with no notification, so wait_for has to
    // look at the devices again by itself.
    device_->request_at = Clock::now() + 30ms;
    const bool met = board_->wait_for(lock, Clock::now() + 10s,
                                      [&] { return (board_->status_bits() & SRQI) != 0; });
    EXPECT_TRUE(met);
    EXPECT_NE(board_->lines() & BusSRQ, 0);
}

TEST_F(BusWithDouble, AWaitEndsWithTheBusThatWasReplaced) {
    std::atomic<int> error{-1};
    std::thread waiter([&] {
        std::unique_lock lock(bus_lock());
        try {
            // With no deadline and a condition that is never met, only the Failure for a retired
            // board can end this wait.
            board_->wait_for(lock, std::nullopt, [] { return false; });
        } catch (const Failure& failure) {
            error = failure.error;
        }
    });
    {
        std::lock_guard lock(bus_lock());
        // The waiter may get the lock only after this block, when the notification has already
        // passed, so wait_for must also check retired before it sleeps.
        board_->retired = true;
        bus_changed().notify_all();
    }
    // Joining first makes sure the waiter has stored its error before it is compared.
    waiter.join();
    EXPECT_EQ(error.load(), EDVR);
}

// Samples the table from its shortest to its longest limit; 1000 s is 1000000000 microseconds,
// which still fits a 32-bit long. TNONE means no limit and gives an empty value, whereas 18, one
// past T1000s, is refused with a Failure.
TEST(TimeoutCodes, FollowTheTable) {
    using std::chrono::duration_cast;
    using std::chrono::microseconds;
    struct Case {
        int code;
        long micros;
    };
    for (const Case& c : {Case{T10us, 10}, Case{T300us, 300}, Case{T1ms, 1000}, Case{T1s, 1000000},
                          Case{T1000s, 1000000000}}) {
        EXPECT_EQ(duration_cast<microseconds>(*timeout_duration(c.code)).count(), c.micros);
    }
    EXPECT_FALSE(timeout_duration(TNONE).has_value());
    EXPECT_THROW(timeout_duration(18), Failure);
}

}  // namespace
}  // namespace gpib
