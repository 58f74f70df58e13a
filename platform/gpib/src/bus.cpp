/*
 * Carries bytes between the controller board and the device models behind its slots, and decides
 * who may talk and who listens. Command bytes go through send_commands, which sets talker and
 * listener flags; write_data then feeds each listener a byte at a time until a message is whole
 * and its model takes it. Answers, returned by the model at once or sent later through reply_part
 * from outside the bus, queue in the slot until read_data copies them out. Waiting sides sleep on
 * one shared condition, so changes they may wait for are followed by a notify. Addressing must
 * come before data: without it write_data and read_data throw EADR.
 */
#include "bus.h"

#include "gpib32.h"
#include "gpib_client.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace gpib {
namespace {

constexpr std::size_t kLogLines = 4096;

// Command bytes: addressed commands, universal commands, address groups.
constexpr std::uint8_t kGTL = 0x01, kSDC = 0x04, kPPC = 0x05, kGET = 0x08, kTCT = 0x09;
constexpr std::uint8_t kLLO = 0x11, kDCL = 0x14, kPPU = 0x15, kSPE = 0x18, kSPD = 0x19;
constexpr std::uint8_t kListenBase = 0x20, kUNL = 0x3F, kTalkBase = 0x40, kUNT = 0x5F;
constexpr std::uint8_t kSecondaryBase = 0x60, kPPD = 0x70;

std::string hex(unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[(value >> 4) & 0xF] + digits[value & 0xF];
}

// The EOS character sits in the low byte of eos and the mode bits above it, so the mask also
// strips the modes. Without BIN only seven bits count: 0x8A then matches an EOS of 0x0A.
bool matches_eos(char byte, int eos) {
    const int mask = (eos & BIN) ? 0xFF : 0x7F;
    return ((static_cast<unsigned char>(byte) ^ eos) & mask) == 0;
}

}  // namespace

namespace {
// One object, so the lock and the condition are made and destroyed together, whichever a
// caller reaches first.
struct BusSync {
    std::mutex lock;
    std::condition_variable changed;
};

BusSync& sync() {
    static BusSync sync;
    return sync;
}
}  // namespace

std::mutex& bus_lock() {
    return sync().lock;
}

std::condition_variable& bus_changed() {
    return sync().changed;
}

// The code indexes the table of microseconds directly, which is why the range check comes first.
// An empty result means no limit, not a zero one.
std::optional<Clock::duration> timeout_duration(int code) {
    if (code < TNONE || code > T1000s) throw Failure{EARG};
    if (code == TNONE) return std::nullopt;
    return std::chrono::microseconds(kTimeoutMicroseconds[static_cast<std::size_t>(code)]);
}

Deadline deadline_for(int code) {
    const auto duration = timeout_duration(code);
    if (!duration) return std::nullopt;
    return Clock::now() + *duration;
}

// Since 0 means none, secondary address 0 can only be asked for as 0x60. 0x61 and 1 both give 1;
// 0x1F and 0x7F are refused with EARG.
int secondary_from_call(int value) {
    if (value == 0) return kNoSecondary;
    if (value >= kSecondaryBase && value <= 0x7E) return value - kSecondaryBase;
    if (value >= 1 && value <= 30) return value;
    throw Failure{EARG};
}

// The caller may pass the whole data or only its logged start; total tells how much really moved.
// 5000 bytes show as the first 4096 followed by "... (5000 bytes)".
std::string describe_data(std::string_view bytes, bool end, std::size_t total) {
    std::string text = "DATA \"";
    if (total > kLoggedBytes) bytes = bytes.substr(0, kLoggedBytes);
    for (const char c : bytes) {
        switch (c) {
        case '\n': text += "\\n"; break;
        case '\r': text += "\\r"; break;
        case '\t': text += "\\t"; break;
        case '"': text += "\\\""; break;
        case '\\': text += "\\\\"; break;
        default:
            if (c >= 0x20 && c < 0x7F) text += c;
            else text += "\\x" + hex(static_cast<unsigned char>(c)).substr(2);
        }
    }
    text += '"';
    if (total > bytes.size()) text += "... (" + std::to_string(total) + " bytes)";
    if (end) text += " END";
    return text;
}

// ---- devices -------------------------------------------------------------------------------

DeviceSlot::DeviceSlot(const DeviceEntry& entry)
    : name(entry.settings.name), pad(entry.settings.pad), sad(entry.settings.sad) {
    // Puts the place of the entry in the configuration before the model's message. The model gets
    // this slot as its host while the slot is still being built, and the model pointer is null
    // until the factory returns.
    try {
        model = find_device_kind(entry.settings.kind)(entry.settings, *this);
    } catch (const ConfigError& error) {
        throw ConfigError(entry.where + ": " + error.what());
    }
}

DeviceSlot::~DeviceSlot() = default;

// Called without the lock, from whatever delivers a reply in parts. Returns the bytes still
// unread, counting the new ones, so the sender can see how far reading lags behind. Only the part
// with starts set opens a queue entry; the others extend the last one.
std::size_t DeviceSlot::reply_part(std::string_view bytes, ReplyMark mark, bool starts,
                                   std::uint64_t exchange) {
    std::lock_guard lock(bus_lock());
    // Notifying before the change is fine, as waiters cannot look until the lock goes, and it
    // covers each return below.
    bus_changed().notify_all();
    // The exchange number names the message or clear the sender was answering. A part of an older
    // exchange is dropped, and only its first part settles a debt, so a reply in many parts counts
    // once.
    if (exchange != exchanges) {
        if (starts && owed > 0) --owed;  // the reply owed came before the next message went out
        return unread;                   // came before the latest message went out
    }
    if (mark == ReplyMark::End || mark == ReplyMark::BlockEnd) answered = true;
    if (starts) {
        // A reply after one held back as maybe late: that one was the late reply (a device
        // answers in order).
        drop_held_back();
        // The first reply while one is owed is the owed one, late, or this message's own from
        // a device that never answered the other: held back a while, it goes when another
        // reply follows it, and answers when none does.
        const bool held_back = owed > 0;
        // Example: a read of message A timed out, so owed is 1, and B was sent. The first reply to
        // start is held back and owed falls to 0. If a second starts, the first is dropped and the
        // second is readable at once; if none does, the first becomes readable after the grace.
        // With a slowest answer of 300 ms the grace is 600 ms, otherwise at least 100 ms.
        const Clock::time_point now = Clock::now();
        if (held_back) --owed;
        else slowest = std::max(slowest, now - began);
        // A slow device's own reply to this message may come well after the late one.
        const Clock::duration grace = std::max<Clock::duration>(kLateReplyGrace, 2 * slowest);
        output.push_back({.bytes = {},
                          .ready = now + (held_back ? grace : Clock::duration{}),
                          .complete = false,
                          .held_back = held_back});
    } else if (output.empty() || output.back().stopped ||
               (output.back().complete &&
                !(mark == ReplyMark::Terminator && output.back().awaits_terminator))) {
        // The one part still taken after a complete reply is the terminator of a block that is
        // still queued; it then becomes the last byte, and END moves to it.
        return unread;  // the rest of a message that was dropped (or read to its END)
    }
    // Parts are appended in order, so the last entry is the one still growing. The string may
    // reallocate here, so no pointer into it may be kept once the lock is released.
    QueuedReply& reply = output.back();
    if (reply.read > 0 && reply.bytes.size() + bytes.size() > reply.bytes.capacity()) {
        // Room from what was read before asking for more: a long reply keeps one buffer the
        // size of what is unread, however long it runs.
        reply.bytes.erase(0, reply.read);
        reply.read = 0;
    }
    reply.bytes.append(bytes);
    unread += bytes.size();
    if (mark != ReplyMark::More) {
        reply.complete = true;
        reply.awaits_terminator = mark == ReplyMark::BlockEnd;
        // A message without bytes carries no END to read.
        if (reply.bytes.size() == reply.read) output.pop_back();
    }
    return unread;
}

// Wakes a reader that would otherwise wait for its deadline. An unfinished reply stays readable up
// to its last byte and then fails in take_reply; with nothing queued, gone makes has_readable true
// and the read fails at once.
void DeviceSlot::reply_stopped(std::uint64_t exchange) {
    std::lock_guard lock(bus_lock());
    if (exchange != exchanges) return;  // a message went out since: its reply may still come
    if (!output.empty() && !output.back().complete) output.back().stopped = true;
    gone = true;
    bus_changed().notify_all();
}

// The errno waits here until read_data reports it once as EDVR. A new message or a clear wipes it
// first, through drop_replies.
void DeviceSlot::failed(int error) {
    std::lock_guard lock(bus_lock());
    failure = error;
    bus_changed().notify_all();
}

std::size_t DeviceSlot::unread_bytes() {
    std::lock_guard lock(bus_lock());
    return unread;
}

// Takes no lock, unlike reply_part, because deliver already holds it. The entry is complete from
// the start, and the model's delay only postpones when it can be read. An empty string means no
// reply and queues nothing.
void DeviceSlot::queue_reply(std::string bytes) {
    if (bytes.empty()) return;
    unread += bytes.size();
    output.push_back({.bytes = std::move(bytes), .ready = Clock::now() + model->reply_delay()});
}

// Forgets the debts, so the next reply to start is taken as the latest message's own and is not
// held back.
void DeviceSlot::replies_void() {
    std::lock_guard lock(bus_lock());
    owed = 0;
}

// Works from the newest entry backwards and stops at one a reader has begun, since dropping that
// would cut a reply in the middle. The unread count must fall with each entry.
void DeviceSlot::drop_held_back() {
    while (!output.empty() && output.back().held_back && output.back().read == 0) {
        unread -= output.back().bytes.size();
        output.pop_back();
    }
}

// The pending errno goes along with the replies, so a failure that must outlive a new message has
// to be set after this call, as write_data does.
void DeviceSlot::drop_replies() {
    output.clear();
    unread = 0;
    failure = 0;
}

// Looks only at the oldest reply, so one not yet ready holds up those behind it. A reply whose
// received bytes were all read is not readable until more arrive or it is stopped. True can
// therefore mean an error to collect, not just bytes.
bool DeviceSlot::has_readable(Clock::time_point now) const {
    if (failure != 0) return true;
    if (output.empty()) return gone;
    const QueuedReply& reply = output.front();
    return reply.ready <= now && (reply.read < reply.bytes.size() || reply.stopped);
}

void DeviceSlot::service_request_changed() {
    std::lock_guard lock(bus_lock());
    bus_changed().notify_all();
}

// ---- board ---------------------------------------------------------------------------------

Board::Board(const BoardConfig& board, const std::vector<DeviceEntry>& devices)
    : config(board), cic_(board.system_controller) {
    // Must run before settings are used, as addressing compares against settings.unit.pad. Only
    // the devices assigned to this board's index get a slot.
    reset_settings();
    for (const auto& entry : devices)
        if (entry.settings.board == board.index)
            devices_.push_back(std::make_unique<DeviceSlot>(entry));
    // A system controller starts in charge with ATN asserted; any other board starts with both
    // off.
    atn_ = cic_;
}

// Restores the settings alone: addressing, line states and the log stay as they are.
void Board::reset_settings() {
    settings = BoardSettings{};
    settings.unit.pad = config.pad;
    settings.unit.timeout_code = config.timeout_code;
    settings.system_controller = config.system_controller;
}

// Both parts must match: a device with a secondary address is not found by its primary alone.
DeviceSlot* Board::find_device(int pad, int sad) {
    for (auto& device : devices_)
        if (device->pad == pad && device->sad == sad) return device.get();
    return nullptr;
}

bool Board::service_requested() {
    return std::any_of(devices_.begin(), devices_.end(),
                       [](const auto& device) { return device->model->requests_service(); });
}

// Derived afresh from the lines and flags on each call, so nothing has to be kept in step. Lockout
// shows only while REN is asserted.
int Board::status_bits() {
    int status = CMPL;
    if (service_requested()) status |= SRQI;
    if (ren_) status |= REM;
    if (ren_ && llo_) status |= LOK;
    if (cic_) status |= CIC;
    if (atn_) status |= ATN;
    if (talker_) status |= TACS;
    if (listener_) status |= LACS;
    return status;
}

// Only controller and addressing bits are taken from the board. REM and LOK come from the device,
// because REN can be asserted while that device is still in local. With no device at the address,
// just the board bits remain.
int Board::device_status_bits(int pad, int sad) {
    int status = CMPL | (status_bits() & (CIC | ATN | TACS | LACS));
    if (const DeviceSlot* device = find_device(pad, sad)) {
        if (device->model->requests_service()) status |= RQS;
        if (device->remote) status |= REM;
        if (device->lockout) status |= LOK;
    }
    return status;
}

int Board::lines() {
    const bool any_listener = std::any_of(devices_.begin(), devices_.end(),
                                          [](const auto& device) { return device->listener; });
    // Every device holds NDAC while ATN asserts; once ATN is released only listeners do.
    const bool ndac = !devices_.empty() && (atn_ || any_listener);
    // The Valid bits say which line states can be relied on; a line without one is not reported at
    // all.
    int lines = ValidATN | ValidSRQ | ValidREN | ValidIFC | ValidNDAC;
    if (atn_) lines |= BusATN;
    if (service_requested()) lines |= BusSRQ;
    if (ren_) lines |= BusREN;
    if (ndac) lines |= BusNDAC;
    return lines;
}

void Board::require_cic() const {
    if (!cic_) throw Failure{ECIC};
}

void Board::require_system_controller() const {
    if (!settings.system_controller) throw Failure{ESAC};
}

// Keeps the newest 4096 entries by dropping the oldest.
void Board::log(std::string line) {
    if (log_.size() == kLogLines) log_.pop_front();
    log_.push_back(std::move(line));
}

std::string Board::log_text() const {
    std::string text;
    for (const auto& line : log_) text += line + '\n';
    return text;
}

// Only leaves a request: the waiting read_data sees it, throws EABO without TIMO, and release
// clears it. Given the board's index it stops whoever occupies the board.
bool Board::stop(int descriptor) {
    if (!busy_ || (descriptor != config.index && descriptor != occupant_)) return false;
    stop_requested_ = true;
    bus_changed().notify_all();
    return true;
}

// Changes the line only; talker and listener flags stay, so a transfer can go on with the same
// addressing.
void Board::set_atn(bool asserted) {
    require_cic();
    atn_ = asserted;
    bus_changed().notify_all();
}

// Both checks come before ATN changes, so a refused call leaves the bus as it was. Bit 7 is masked
// off, so 0xBF acts as UNL (0x3F). ATN stays asserted afterwards, until write_data or read_data
// drops it or control is passed.
void Board::send_commands(std::string_view bytes) {
    require_cic();
    if (devices_.empty()) throw Failure{ENOL};
    atn_ = true;
    for (const char byte : bytes) command(static_cast<std::uint8_t>(byte) & 0x7F);
    bus_changed().notify_all();
}

// Needs the system controller role, not control: the board takes control back here even after
// passing it on. Remote, lockout and parallel-poll configuration are left untouched, as are
// messages and replies in the devices.
void Board::interface_clear() {
    require_system_controller();
    log("IFC");
    for (auto& device : devices_) {
        device->listener = device->talker = false;
        device->listen_pending = device->talk_pending = false;
    }
    talker_ = listener_ = false;
    serial_poll_mode_ = parallel_poll_config_pending_ = false;
    last_primary_ = Addressed::None;
    cic_ = true;
    atn_ = true;
    bus_changed().notify_all();
}

// Asserting REN puts no device in remote by itself; that happens when the device is next addressed
// to listen. Releasing it returns them all to local and ends lockout.
void Board::set_remote_enable(bool asserted) {
    require_system_controller();
    log(asserted ? "REN 1" : "REN 0");
    ren_ = asserted;
    if (!asserted) {
        llo_ = false;
        for (auto& device : devices_) {
            device->remote = device->lockout = false;
            device->model->set_remote(false, false);
        }
    }
    bus_changed().notify_all();
}

// Sorts by range: below 0x20 bit 4 tells universal (0x14) from addressed (0x04), then come listen,
// talk and secondary addresses. 0x3F and 0x5F close their groups as UNL and UNT, so address 31 is
// no device address.
void Board::command(std::uint8_t byte) {
    if (byte < kListenBase) {
        if (byte & 0x10) universal_command(byte);
        else addressed_command(byte);
    } else if (byte == kUNL) {
        log("UNL");
        listener_ = false;
        for (auto& device : devices_) device->listener = device->listen_pending = false;
        last_primary_ = Addressed::None;
    } else if (byte < kUNL) {
        listen_address(byte - kListenBase);
    } else if (byte == kUNT) {
        log("UNT");
        untalk();
        last_primary_ = Addressed::None;
    } else if (byte < kUNT) {
        talk_address(byte - kTalkBase);
    } else {
        secondary_address(byte - kSecondaryBase);
    }
}

// Acts on devices that are listeners at this moment, so the listen addresses must be sent earlier;
// with no listener nothing happens.
void Board::addressed_command(std::uint8_t byte) {
    auto each_listener = [this](auto action) {
        for (auto& device : devices_)
            if (device->listener) action(*device);
    };
    switch (byte) {
    case kGTL:
        log("GTL");
        each_listener([](DeviceSlot& device) {
            device.remote = false;
            device.model->set_remote(false, device.lockout);
        });
        break;
    case kSDC:
        log("SDC");
        each_listener([](DeviceSlot& device) {
            device.input.clear();
            // The exchange number must rise before the model clears, so that parts still on their
            // way from before count as stale.
            device.begin_clear();
            ++device.clears;
            device.model->clear();
        });
        break;
    case kPPC:
        log("PPC");
        // Turns the secondary addresses that follow into parallel-poll configuration, until a
        // listen or talk address or IFC ends it.
        parallel_poll_config_pending_ = true;
        break;
    case kGET:
        log("GET");
        each_listener([](DeviceSlot& device) {
            ++device.triggers;
            device.model->trigger();
        });
        break;
    case kTCT:
        log("TCT");
        // Control goes to the addressed talker; the board keeps it only when it talks itself.
        if (!talker_) {
            cic_ = false;
            atn_ = false;
        }
        break;
    default: log("CMD " + hex(byte));
    }
}

// Reaches each device on the board whether or not it listens.
void Board::universal_command(std::uint8_t byte) {
    switch (byte) {
    case kLLO:
        log("LLO");
        llo_ = true;
        for (auto& device : devices_) {
            // Without REN the command gives no lockout.
            device->lockout = ren_;
            device->model->set_remote(device->remote, device->lockout);
        }
        break;
    case kDCL:
        log("DCL");
        for (auto& device : devices_) {
            device->input.clear();
            device->begin_clear();
            ++device->clears;
            device->model->clear();
        }
        break;
    case kPPU:
        log("PPU");
        for (auto& device : devices_) device->parallel_poll_config = 0;
        break;
    case kSPE:
        log("SPE");
        // From here read_data fetches status bytes from the talker instead of reply data, until
        // SPD or IFC.
        serial_poll_mode_ = true;
        break;
    case kSPD:
        log("SPD");
        serial_poll_mode_ = false;
        break;
    default: log("CMD " + hex(byte));
    }
}

// Listeners add up: earlier ones stay until UNL or IFC. A device with a secondary address is only
// marked pending, and secondary_address completes it.
void Board::listen_address(int address) {
    log("MLA" + std::to_string(address));
    parallel_poll_config_pending_ = false;
    last_primary_ = Addressed::Listen;
    last_primary_address_ = address;
    if (address == settings.unit.pad) listener_ = true;
    for (auto& device : devices_) {
        if (device->pad != address) continue;
        if (device->sad == kNoSecondary) {
            device->listener = true;
            if (ren_ && !device->remote) {
                device->remote = true;
                device->model->set_remote(true, device->lockout);
            }
        } else {
            device->listen_pending = true;
        }
    }
}

void Board::untalk() {
    talker_ = false;
    for (auto& device : devices_) device->talker = device->talk_pending = false;
}

// Unlike listeners, there is one talker at a time, so the previous one, board or device, goes
// first, even when no device has the new address.
void Board::talk_address(int address) {
    log("MTA" + std::to_string(address));
    parallel_poll_config_pending_ = false;
    last_primary_ = Addressed::Talk;
    last_primary_address_ = address;
    untalk();
    if (address == settings.unit.pad) talker_ = true;
    for (auto& device : devices_) {
        if (device->pad != address) continue;
        if (device->sad == kNoSecondary) device->talker = true;
        else device->talk_pending = true;
    }
}

void Board::secondary_address(int address) {
    const std::uint8_t byte = static_cast<std::uint8_t>(kSecondaryBase + address);
    if (parallel_poll_config_pending_) {
        // After PPC the secondary group carries the parallel-poll configuration.
        log(byte >= kPPD ? "PPD" : "PPE " + hex(byte));
        // Applies to current listeners. Bytes 0x60 to 0x6F are stored as they are and never 0,
        // which leaves 0 free to mean not configured.
        for (auto& device : devices_)
            if (device->listener) device->parallel_poll_config = byte < kPPD ? byte : 0;
        return;
    }
    log("MSA" + std::to_string(address));
    // The first secondary address settles the pending flag, match or not. With devices at 5/1 and
    // 5/2, MLA5 then MSA2 makes 5/2 listen and drops 5/1; reaching 5/1 as well takes another MLA5.
    for (auto& device : devices_) {
        if (last_primary_ == Addressed::Listen && device->listen_pending) {
            device->listen_pending = false;
            if (device->sad != address) continue;
            device->listener = true;
            if (ren_ && !device->remote) {
                device->remote = true;
                device->model->set_remote(true, device->lockout);
            }
        } else if (last_primary_ == Addressed::Talk && device->talk_pending) {
            device->talk_pending = false;
            if (device->sad == address) device->talker = true;
        }
    }
}

DeviceSlot* Board::talker() {
    for (auto& device : devices_)
        if (device->talker) return device.get();
    return nullptr;
}

bool Board::is_listener(int pad, int sad) {
    const DeviceSlot* device = find_device(pad, sad);
    return device && device->listener;
}

// Collects bytes until END or a line feed, then hands over the whole message. "A\nB" without END
// delivers "A\n" and keeps "B" as the start of the next message.
void Board::deliver(DeviceSlot& device, char byte, bool end) {
    // A new message makes the device drop a reply nobody read, as a 488.2 device does.
    if (device.input.empty()) device.drop_replies();
    device.input += byte;
    if (!end && byte != '\n') return;
    // Has to precede receive, so that parts the model sends for this message carry the current
    // exchange number. The model runs with the bus lock held and must not call back into host
    // methods that lock it, as the mutex is not recursive.
    device.begin_exchange();
    ++device.messages;
    std::string reply = device.model->receive(device.input);
    device.input.clear();
    device.queue_reply(std::move(reply));
}

// The board must have been addressed to talk. Listeners are settled once, before the first byte,
// and each gets every byte. Empty data reaches no model but still needs a listener.
long Board::write_data(std::string_view bytes, bool end_on_last, int eos) {
    if (!talker_) throw Failure{EADR};
    if (cic_) atn_ = false;
    // A device that cannot take a message (a bridge whose peer is gone) does not listen.
    std::vector<std::pair<DeviceSlot*, int>> listeners;
    for (auto& device : devices_) {
        if (!device->listener) continue;
        const Presence presence = device->model->presence();
        if (presence.listening) listeners.emplace_back(device.get(), presence.error);
    }
    if (listeners.empty()) throw Failure{ENOL};
    log(describe_data(bytes, end_on_last && !bytes.empty(), bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const bool end =
            (end_on_last && i + 1 == bytes.size()) || ((eos & XEOS) && matches_eos(bytes[i], eos));
        for (const auto& listener : listeners) deliver(*listener.first, bytes[i], end);
    }
    // Set after the bytes went out, because deliver clears failure when a message starts. The next
    // read from that device then reports the errno.
    for (const auto& [device, error] : listeners)
        if (error != 0) device->failure = error;
    bus_changed().notify_all();
    return static_cast<long>(bytes.size());
}

// moved is the caller's variable, so the count of stored bytes survives when this throws. Returns
// true when the data ended by END or a matched character, false when count was reached first. The
// lock is released while waiting.
bool Board::read_data(std::unique_lock<std::mutex>& lock, char* buffer, long count, int eos,
                      int stop_byte, Deadline deadline, long& moved) {
    if (!listener_) throw Failure{EADR};
    if (cic_) atn_ = false;
    const long first = moved;
    std::string logged;  // the first kLoggedBytes of what moved
    bool ended = false;
    auto log_received = [&] {
        if (moved > first)
            log(describe_data(logged, ended, static_cast<std::size_t>(moved - first)));
    };
    while (moved < count && !ended) {
        DeviceSlot* talker = nullptr;
        // The talker is looked up on each check, since addressing may change while the lock is
        // released. Readiness is tested before the deadline, so data already there is still read
        // when time has run out.
        const bool ready = wait_for(lock, deadline, [&] {
            talker = this->talker();
            return stop_requested_ ||
                   (talker && (serial_poll_mode_ || talker->has_readable(Clock::now())));
        });
        if (!ready || stop_requested_) {
            // A timeout with no reply begun makes a later answer an owed one, which reply_part
            // holds back.
            if (!ready && talker) talker->read_timed_out();
            log_received();
            throw Failure{EABO, ready ? 0 : TIMO};
        }
        // Status bytes carry no END, so the loop goes on until count.
        if (serial_poll_mode_) {
            buffer[moved++] = static_cast<char>(talker->model->serial_poll());
            logged += buffer[moved - 1];
            continue;
        }
        // Reported ahead of queued bytes and cleared by the exchange, so one failure fails one
        // read. The errno travels in the count field.
        if (const int error = std::exchange(talker->failure, 0)) {
            log_received();
            throw Failure{EDVR, 0, error};
        }
        ended = take_reply(*talker, buffer, count, eos, stop_byte, moved, logged);
    }
    log_received();
    bus_changed().notify_all();
    return ended;
}

// Moves bytes of the talker's oldest reply; true when they end with END or the stop byte.
bool Board::take_reply(DeviceSlot& talker, char* buffer, long count, int eos, int stop_byte,
                       long& moved, std::string& logged) {
    if (talker.output.empty()) throw Failure{EABO, TIMO};  // stopped before a reply began
    auto& reply = talker.output.front();
    if (reply.read == reply.bytes.size()) {  // stopped: what the device gave ends here
        talker.output.pop_front();
        throw Failure{EABO, TIMO};
    }
    // From "AB;CD" with stop byte 59 and room for ten, the match at index 2 cuts take to 3, and
    // "CD" stays for the next read.
    const char* from = reply.bytes.data() + reply.read;
    std::size_t take =
        std::min(reply.bytes.size() - reply.read, static_cast<std::size_t>(count - moved));
    bool matched = false;
    const bool watch = (eos & REOS) || stop_byte >= 0;
    for (std::size_t at = 0; watch && !matched && at < take; ++at) {
        matched = ((eos & REOS) && matches_eos(from[at], eos)) ||
                  (stop_byte >= 0 && static_cast<unsigned char>(from[at]) == stop_byte);
        if (matched) take = at + 1;
    }
    std::memcpy(buffer + moved, from, take);
    if (logged.size() < kLoggedBytes)
        logged.append(from, std::min(take, kLoggedBytes - logged.size()));
    moved += static_cast<long>(take);
    reply.read += take;
    talker.unread -= take;
    // A reply that is read up but not complete stays queued, because reply_part still appends to
    // it.
    const bool at_end = reply.complete && reply.read == reply.bytes.size();
    if (at_end) {
        talker.output.pop_front();
    } else if (reply.read >= kCompactAfter && reply.read * 2 >= reply.bytes.size()) {
        // A long reply still coming: drop what was read, at most once per doubling.
        reply.bytes.erase(0, reply.read);
        reply.read = 0;
    }
    // Comes after unread was lowered, so the model sees the room this read made.
    talker.model->replies_read();
    return matched || at_end;
}

// For pad 5 polled by a board at 0 the bytes are 3F 20 18 45, with 61 added for secondary 1. The
// board listens, then reads one status byte. With no device at the address the read waits out the
// deadline.
std::uint8_t Board::serial_poll(std::unique_lock<std::mutex>& lock, int pad, int sad,
                                Deadline deadline) {
    std::string address = {static_cast<char>(kUNL),
                           static_cast<char>(kListenBase + settings.unit.pad),
                           static_cast<char>(kSPE), static_cast<char>(kTalkBase + pad)};
    if (sad != kNoSecondary) address += static_cast<char>(kSecondaryBase + sad);
    send_commands(address);
    const std::string end = {static_cast<char>(kSPD), static_cast<char>(kUNT)};
    char status = 0;
    long moved = 0;
    try {
        read_data(lock, &status, 1, 0, -1, deadline, moved);
    } catch (const Failure&) {
        // Poll mode must end on failure too, or the next ordinary read would return status bytes.
        send_commands(end);
        throw;
    }
    send_commands(end);
    return static_cast<std::uint8_t>(status);
}

std::uint8_t Board::parallel_poll() {
    require_cic();
    log("IDY");
    std::uint8_t response = 0;
    for (const auto& device : devices_) {
        const int config = device->parallel_poll_config;
        if (config == 0) continue;
        const bool sense = (config & 0x08) != 0;
        if (device->model->requests_service() == sense) response |= 1u << (config & 0x07);
    }
    return response;
}

}  // namespace gpib
