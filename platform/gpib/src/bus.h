// One simulated GPIB bus: a board (the controller interface), the devices on its cable, the
// lines between them and the log of what crossed. The whole process shares one lock
// (bus_lock) and one condition (bus_changed); every member expects the lock held.
#pragma once

#include "config.h"
#include "device.h"
#include "gpib32.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gpib {

using Clock = std::chrono::steady_clock;
using Deadline = std::optional<Clock::time_point>;  // none: wait for ever

// A reply still coming is compacted once this much of it was read.
constexpr std::size_t kCompactAfter = 1 << 20;

std::mutex& bus_lock();
std::condition_variable& bus_changed();

// Thrown inside the library; the call frame turns it into the status word.
struct Failure {
    int error;
    int extra_status = 0;
    std::optional<long> count = std::nullopt;  // bytes moved, or errno with EDVR
};

constexpr int kNoSecondary = -1;
// How long a reply that may be a late one owed waits for another to follow it, at least; twice
// the device's slowest answer so far, when longer.
constexpr auto kLateReplyGrace = std::chrono::milliseconds(100);

// A device on the cable: the bus's view of it and the model behind it.
class DeviceSlot final : public DeviceHost {
public:
    explicit DeviceSlot(const DeviceEntry& entry);
    ~DeviceSlot();

    std::size_t reply_part(std::string_view bytes, ReplyMark mark, bool starts,
                           std::uint64_t exchange) override;
    void reply_stopped(std::uint64_t exchange) override;
    void replies_void() override;
    void failed(int error) override;
    std::size_t unread_bytes() override;
    void service_request_changed() override;

    // Lock held from here on.
    void queue_reply(std::string bytes);  // one whole message from receive
    void drop_replies();                  // a new message or a clear: unread replies go
    void drop_held_back();
    // A whole message or a clear reaches the model: what it sent before is nobody's now.
    void begin_exchange() {
        drop_replies();
        ++exchanges;
        answered = false;
        gone = false;
        began = Clock::now();
    }
    // A clear starts the device afresh: nothing it owed is waited for.
    void begin_clear() {
        begin_exchange();
        owed = 0;
    }
    // A read gave up on the latest message with nothing of a reply to it: when the device
    // answers late, that reply is owed, and is held back when it comes (reply_part).
    void read_timed_out() {
        if (output.empty() && !answered) ++owed;
    }
    // A reply's bytes, or its end as a device that stopped or failed, can be read now.
    bool has_readable(Clock::time_point now) const;

    const std::string name;
    const int pad;
    const int sad;
    bool listener = false;
    bool talker = false;
    bool listen_pending = false;  // primary listen address seen, secondary awaited
    bool talk_pending = false;
    bool remote = false;
    bool lockout = false;
    int parallel_poll_config = 0;  // PPE byte, 0 when not configured
    struct QueuedReply {
        std::string bytes;
        std::size_t read = 0;     // bytes before this were read
        Clock::time_point ready;  // not readable before
        bool complete = true;     // the last byte carries END; else more is coming
        bool stopped = false;     // incomplete, and nothing more will come
        bool awaits_terminator = false;
        bool held_back = false;  // maybe a late reply owed: dropped if another follows soon
    };
    std::string input;               // the message being received
    std::deque<QueuedReply> output;  // replies, oldest first
    std::size_t unread = 0;          // bytes queued in output, not yet read
    int failure = 0;                 // errno of a device that could not work, until read
    bool gone = false;               // nothing more comes until the next message or clear
    std::uint64_t exchanges = 0;     // messages and clears the model took
    // Replies owed for messages a read gave up on; a reply came for the latest message.
    std::uint64_t owed = 0;
    bool answered = false;
    Clock::time_point began{};  // the latest message went to the model
    Clock::duration slowest{};  // longest a reply nobody owed took to begin
    int triggers = 0;
    int clears = 0;
    int messages = 0;
    std::unique_ptr<Device> model;  // last: goes first, while the rest still exists
};

// What board and device descriptors both carry.
struct UnitSettings {
    int pad = 0;
    int sad = kNoSecondary;
    int timeout_code = T10s;
    bool send_end = true;  // END with the last byte of a write
    int eos = 0;           // EOS character and mode bits
};

struct BoardSettings {
    UnitSettings unit;
    bool autopoll = true;
    bool system_controller = true;
    int timing = 1;
    int parallel_poll_config = 0;
};

class Board {
public:
    Board(const BoardConfig& config, const std::vector<DeviceEntry>& devices);

    const BoardConfig config;
    BoardSettings settings;
    bool retired = false;  // the bus was replaced; waiters give up

    void reset_settings();

    // One call at a time moves bytes on a board: occupy waits for the turn (the call's
    // descriptor, for stop), release ends it.
    void occupy(std::unique_lock<std::mutex>& lock, int descriptor) {
        wait_for(lock, std::nullopt, [this] { return !busy_; });
        busy_ = true;
        occupant_ = descriptor;
    }
    bool busy() const { return busy_; }
    void release() {
        busy_ = false;
        stop_requested_ = false;
        bus_changed().notify_all();
    }
    // Ends the transfer in progress with EABO when it is the descriptor's (or, given the
    // board, any); false when there is none.
    bool stop(int descriptor);
    DeviceSlot* find_device(int pad, int sad);
    const std::vector<std::unique_ptr<DeviceSlot>>& devices() const { return devices_; }

    int status_bits();                         // board-level status
    int device_status_bits(int pad, int sad);  // device-level status
    int lines();                               // iblines word
    bool service_requested();
    bool remote_enable() const { return ren_; }

    void require_cic() const;
    void require_system_controller() const;

    // ATN true, then each byte as a bus command. ENOL when no device is on the cable.
    void send_commands(std::string_view bytes);
    void set_atn(bool asserted);
    void interface_clear();
    void set_remote_enable(bool asserted);

    // The board talks: bytes to the addressed listeners. END with the last byte when asked,
    // and with every EOS byte when the EOS mode says so.
    long write_data(std::string_view bytes, bool end_on_last, int eos);
    // The board listens to the addressed talker until count, END or (by the EOS mode) the EOS
    // character; TIMO with EABO at the deadline. moved counts the bytes stored so far.
    bool read_data(std::unique_lock<std::mutex>& lock, char* buffer, long count, int eos,
                   int stop_byte, Deadline deadline, long& moved);

    std::uint8_t serial_poll(std::unique_lock<std::mutex>& lock, int pad, int sad,
                             Deadline deadline);
    std::uint8_t parallel_poll();
    bool is_listener(int pad, int sad);

    // Waits until ready() holds (true) or the deadline passes (false). Devices whose state
    // changes with time alone notify nobody, so the condition is also read every 10 ms.
    template <class Ready>
    bool wait_for(std::unique_lock<std::mutex>& lock, Deadline deadline, Ready ready) {
        constexpr auto kRecheck = std::chrono::milliseconds(10);
        while (!ready()) {
            if (retired) throw Failure{0};  // EDVR: the descriptor went with the old bus
            const auto now = Clock::now();
            if (deadline && now >= *deadline) return false;
            const auto wake = deadline ? std::min(*deadline, now + kRecheck) : now + kRecheck;
            bus_changed().wait_until(lock, wake);
        }
        return true;
    }

    void log(std::string line);
    std::string log_text() const;
    void clear_log() { log_.clear(); }

private:
    enum class Addressed { None, Listen, Talk };

    void command(std::uint8_t byte);
    void addressed_command(std::uint8_t byte);
    void universal_command(std::uint8_t byte);
    void listen_address(int address);
    void talk_address(int address);
    void secondary_address(int address);
    void untalk();
    void deliver(DeviceSlot& device, char byte, bool end);
    bool take_reply(DeviceSlot& talker, char* buffer, long count, int eos, int stop_byte,
                    long& moved, std::string& logged);
    DeviceSlot* talker();

    std::vector<std::unique_ptr<DeviceSlot>> devices_;
    bool busy_ = false;
    int occupant_ = -1;
    bool stop_requested_ = false;
    bool cic_;
    bool atn_ = false;
    bool ren_ = false;
    bool llo_ = false;
    bool talker_ = false;
    bool listener_ = false;
    bool serial_poll_mode_ = false;
    bool parallel_poll_config_pending_ = false;
    Addressed last_primary_ = Addressed::None;
    int last_primary_address_ = 0;
    std::deque<std::string> log_;
};

// The time a time-out code allows; none for TNONE. EARG outside 0..17.
std::optional<Clock::duration> timeout_duration(int code);
Deadline deadline_for(int code);

// A secondary address as the calls take it (0 none, 0x60..0x7E, or 1..30 as the address
// itself) to 0..30 or kNoSecondary; EARG otherwise.
int secondary_from_call(int value);

// A log line of data: the first kLoggedBytes of the total moved are shown.
constexpr std::size_t kLoggedBytes = 4096;
std::string describe_data(std::string_view bytes, bool end, std::size_t total);

}  // namespace gpib
