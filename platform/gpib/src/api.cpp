// The exported 488 calls. Each one is a frame (call_frame.h) around a few bus operations.
#include "call_frame.h"

#include "gpib32.h"

#include <cstring>
#include <functional>
#include <string>
#include <strings.h>

namespace gpib {
namespace {

// The highest usable address is 30: adding 31 to the listen group 0x20 gives 0x3F, which is the
// unlisten command, so a larger address would turn into another command.
constexpr int kMaxAddress = 30;
constexpr char kUNL = 0x3F, kListen = 0x20, kTalk = 0x40, kSecondary = 0x60;
constexpr char kGTL = 0x01, kSDC = 0x04, kPPC = 0x05, kGET = 0x08, kTCT = 0x09;
constexpr int kPPE = 0x60, kPPD = 0x70;
// Every bit an EOS argument may carry, 0x1CFF in all. require_eos refuses the rest.
constexpr int kEosBits = 0xFF | REOS | XEOS | BIN;

// Ends the calling body by exception, so whatever follows a check in a body runs only with valid
// arguments. Checks therefore stand before the first bus operation or change of settings they
// guard.
void require_argument(bool valid) {
    if (!valid) throw Failure{EARG};
}

// For calls that make sense only on a device: call.device is null when the descriptor names a
// board, and the call then fails with EARG.
void require_device(const Call& call) {
    require_argument(call.device != nullptr);
}

int require_pad(int pad) {
    require_argument(pad >= 0 && pad <= kMaxAddress);
    return pad;
}

int require_timeout_code(int code) {
    timeout_duration(code);  // EARG outside 0..17
    return code;
}

// For example 0x140A (REOS, BIN and line feed) passes, while 0x2000 holds a bit outside kEosBits
// and gives EARG.
int require_eos(int eos) {
    require_argument((eos & ~kEosBits) == 0);
    return eos;
}

// One command byte, or two with a secondary address: pad 5 and sad 3 in the listen group give 0x25
// 0x63. The secondary must come straight after its primary, because it belongs to the address
// before it. The pad must already be checked, as the sum is not.
std::string address_bytes(char group, int pad, int sad) {
    std::string bytes(1, static_cast<char>(group + pad));
    if (sad != kNoSecondary) bytes += static_cast<char>(kSecondary + sad);
    return bytes;
}

// The commands that make the board talk and one device listen, or the reverse.
std::string address_as_listener(const Board& board, const UnitSettings& device) {
    // UNL comes first so that listeners left from an earlier transfer do not take these bytes too.
    // With the board at 0 and the device at 5 the bytes are 0x3F 0x40 0x25.
    return std::string(1, kUNL) + address_bytes(kTalk, board.settings.unit.pad, kNoSecondary) +
           address_bytes(kListen, device.pad, device.sad);
}

// The same pair with the roles swapped, so the secondary now follows the talk address: board 0 and
// device 5 give 0x3F 0x20 0x45.
std::string address_as_talker(const Board& board, const UnitSettings& device) {
    return std::string(1, kUNL) + address_bytes(kListen, board.settings.unit.pad, kNoSecondary) +
           address_bytes(kTalk, device.pad, device.sad);
}

// UNL, the device's listen address, then one addressed command.
void command_device(Board& board, const UnitSettings& device, char command) {
    board.require_cic();
    // All of it goes out as one string; clearing pad 5 sends 0x3F 0x25 0x04. Without the UNL,
    // devices still addressed to listen would obey the command as well.
    board.send_commands(std::string(1, kUNL) + address_bytes(kListen, device.pad, device.sad) +
                        command);
}

// An address in the form the bus code uses: both parts run from 0 to 30, and sad is kNoSecondary
// when there is none.
struct BusAddress {
    int pad;
    int sad;
};

BusAddress from_addr4882(Addr4882_t address) {
    const int pad = GetPAD(address);
    const int sad = GetSAD(address);
    // The secondary arrives as its command byte, so 0x6305 becomes pad 5, sad 3. A high byte of 0
    // means no secondary, which keeps it distinct from secondary 0 (0x60). NOADDR fails here,
    // since its low byte is 0xFF.
    require_argument(pad <= kMaxAddress && (sad == 0 || (sad >= kSecondary && sad <= 0x7E)));
    return {pad, sad == 0 ? kNoSecondary : sad - kSecondary};
}

// Addresses one listener, releases ATN and reads NDAC, as a listener search does.
bool probe_listener(Board& board, int pad, int sad) {
    // UNL leaves the probed address as the only possible listener, so NDAC speaks for it alone.
    // ATN has to be released before the lines are read, because under ATN all devices take part in
    // the handshake, addressed or not. The last UNL leaves nobody listening, so a search also
    // drops listeners addressed before it.
    board.send_commands(std::string(1, kUNL) + address_bytes(kListen, pad, sad));
    board.set_atn(false);
    const bool present = (board.lines() & BusNDAC) != 0;
    board.send_commands(std::string(1, kUNL));
    return present;
}

int ask_unit(const UnitSettings& unit, int option) {
    switch (option) {
    case IbaPAD: return unit.pad;
    // Secondaries are reported as command bytes, so sad 3 reads back as 0x63 and 0 can stand for
    // none.
    case IbaSAD: return unit.sad == kNoSecondary ? 0 : kSecondary + unit.sad;
    case IbaTMO: return unit.timeout_code;
    case IbaEOT: return unit.send_end ? 1 : 0;
    case IbaEOSrd: return (unit.eos & REOS) ? 1 : 0;
    case IbaEOSwrt: return (unit.eos & XEOS) ? 1 : 0;
    case IbaEOScmp: return (unit.eos & BIN) ? 1 : 0;
    case IbaEOSchar: return unit.eos & 0xFF;
    default: throw Failure{EARG};
    }
}

// Handles the options only a board has and leaves the rest to ask_unit. ibask sends device
// descriptors straight to ask_unit, so asking a device for one of these options ends in EARG.
int ask_board(const Board& board, int option) {
    switch (option) {
    case IbaPPC: return board.settings.parallel_poll_config;
    case IbaAUTOPOLL: return board.settings.autopoll ? 1 : 0;
    case IbaSC: return board.settings.system_controller ? 1 : 0;
    case IbaSRE: return board.remote_enable() ? 1 : 0;
    case IbaTIMING: return board.settings.timing;
    default: return ask_unit(board.settings.unit, option);
    }
}

void set_eos_bit(int& eos, int bit, int value) {
    eos = value ? (eos | bit) : (eos & ~bit);
}

// A refused value throws before the assignment, so a failed call leaves the setting as it was.
void configure_unit(UnitSettings& unit, int option, int value) {
    switch (option) {
    case IbcPAD: unit.pad = require_pad(value); break;
    case IbcSAD: unit.sad = secondary_from_call(value); break;
    case IbcTMO: unit.timeout_code = require_timeout_code(value); break;
    case IbcEOT: unit.send_end = value != 0; break;
    case IbcEOSrd: set_eos_bit(unit.eos, REOS, value); break;
    case IbcEOSwrt: set_eos_bit(unit.eos, XEOS, value); break;
    case IbcEOScmp: set_eos_bit(unit.eos, BIN, value); break;
    case IbcEOSchar:
        require_argument(value >= 0 && value <= 0xFF);
        // Replaces the character and keeps the mode bits: 0x140A with the value 13 becomes 0x140D.
        unit.eos = (unit.eos & ~0xFF) | value;
        break;
    default: throw Failure{EARG};
    }
}

// 0 stands for no configuration. Otherwise the value is the command byte itself, from PPE 0x60 up
// to and including PPD 0x70.
int require_parallel_poll_config(int value) {
    require_argument(value == 0 || (value >= kPPE && value <= kPPD));
    return value;
}

void configure_board(Board& board, int option, int value) {
    switch (option) {
    case IbcPPC: board.settings.parallel_poll_config = require_parallel_poll_config(value); break;
    case IbcAUTOPOLL: board.settings.autopoll = value != 0; break;
    case IbcSC: board.settings.system_controller = value != 0; break;
    // Unlike its neighbours this one acts on the bus at once instead of storing a setting, and
    // ask_board reads it back from the board.
    case IbcSRE: board.set_remote_enable(value != 0); break;
    case IbcTIMING:
        require_argument(value >= 1 && value <= 3);
        board.settings.timing = value;
        break;
    default: configure_unit(board.settings.unit, option, value);
    }
}

// A board-level call given a device descriptor acts on that device's board, and reports
// the board's status.
template <class Body>
int board_frame(int ud, Occupy occupy, Body&& body) {
    return frame(ud, occupy, [&](Call& call) {
        call.device.reset();
        body(call, *call.board);
    });
}

template <class Body>
int board_frame(int ud, Body&& body) {
    return board_frame(ud, Occupy::Board, std::forward<Body>(body));
}

// The 488.2 routines are all board-level.
template <class Body>
void board_routine(int board, Body&& body) {
    // The status frame returns is dropped because these routines return nothing; their callers
    // read it from the status variables.
    board_frame(board, std::forward<Body>(body));
}

// A device without an EOS mode of its own follows its board's, so a terminator configured on
// the board reaches reads made through device descriptors.
int eos_in_force(Call& call) {
    // Only REOS or XEOS counts as a mode of its own. A device with 0x000A on a board with 0x040A
    // uses the board's value, so its reads end on line feed. A device with XEOS alone keeps its
    // own value whole, and the board's REOS does not reach it.
    const int own = call.unit().eos;
    if (!call.device || (own & (REOS | XEOS))) return own;
    return call.board->settings.unit.eos;
}

long read_into(Call& call, void* buffer, long count, int eos, int stop_byte, int timeout_code) {
    require_argument(buffer != nullptr && count >= 0);
    // The count needs a value before the reference to it is taken. read_data counts straight into
    // the call, so what it has counted is still there if it throws, for example on a time-out. A
    // stop_byte of -1 means no such byte.
    call.count = 0;
    long& moved = *call.count;
    const bool ended = call.board->read_data(call.lock, static_cast<char*>(buffer), count, eos,
                                             stop_byte, deadline_for(timeout_code), moved);
    if (ended) call.extra_status |= END;
    return moved;
}

// The bodies of the transfers, run by the synchronous calls and by the asynchronous ones on
// their own threads.
void read_body(Call& call, void* buffer, long count) {
    // A copy, so the read keeps the time limit it started with even if another thread changes the
    // descriptor's settings meanwhile.
    const UnitSettings unit = call.unit();
    // Only a device descriptor gets its addressing done here. Through a board descriptor the data
    // moves between whoever is addressed already, so the caller sends the addresses first, with
    // ibcmd for instance.
    if (call.device) {
        call.board->require_cic();
        call.board->send_commands(address_as_talker(*call.board, unit));
    }
    read_into(call, buffer, count, eos_in_force(call), -1, unit.timeout_code);
}

void write_body(Call& call, std::string_view bytes) {
    const UnitSettings unit = call.unit();
    if (call.device) {
        call.board->require_cic();
        call.board->send_commands(address_as_listener(*call.board, unit));
    }
    // Set before the write, so that a write that throws reports 0 bytes and not an unset count.
    call.count = 0;
    call.count = call.board->write_data(bytes, unit.send_end, eos_in_force(call));
}

void command_body(Call& call, std::string_view bytes) {
    call.device.reset();  // board-level: the board's status
    call.board->send_commands(bytes);
    call.count = static_cast<long>(bytes.size());
}

// Starts body on a thread of its own for the call's descriptor; the call returns at once
// with CMPL clear, and ibwait (CMPL), ibstop or ibonl ends it.
void start_transfer(Call& call, int ud, std::function<void(Call&)> body) {
    // A descriptor has one transfer at a time. An unfinished one refuses the new one with EOIP; a
    // finished one that nobody waited for is collected here and its outcome dropped.
    if (const auto pending = call.bus->transfer_of(ud)) {
        if (!pending->done) throw Failure{EOIP};
        call.bus->collect(ud);
    }
    // Shared by the bus's table and the worker's closure, so it stays valid for the thread even
    // after the table entry is gone.
    auto transfer = std::make_shared<AsyncTransfer>();
    // Not owning: the bus waits for this thread before it goes.
    std::shared_ptr<BusState> bus(std::shared_ptr<BusState>(), call.bus.get());
    transfer->worker = std::thread([transfer, bus, ud, body = std::move(body)] {
        const Outcome outcome = run(
            ud, Occupy::Nothing,
            [&](Call& inner) {
                Board& board = *inner.board;
                // The worker starts with Occupy::Nothing and waits for the board here, so a stop
                // can end it while it is still queued. This wait has no deadline: a read's time
                // limit starts only when its body runs.
                board.wait_for(inner.lock, std::nullopt,
                               [&] { return transfer->cancelled || !board.busy(); });
                // Tested before the board is taken, because the wait may have ended for either
                // reason. Nothing has moved yet, so the count is 0.
                if (transfer->cancelled) throw Failure{EABO, 0, 0L};
                BoardTurn turn(&board, inner.lock, ud);
                body(inner);
            },
            bus);
        // The outcome is stored before done is set, both under the bus lock, so a waiter that sees
        // done can read the outcome. The notification wakes ibwait and stop_transfer.
        std::lock_guard lock(bus_lock());
        transfer->outcome = outcome;
        transfer->done = true;
        bus_changed().notify_all();
    });
    call.bus->transfers.emplace(ud, std::move(transfer));
}

// Ends the descriptor's transfer if one is going on (EABO) and waits for it; its outcome.
std::optional<Outcome> stop_transfer(Call& call, int ud) {
    const auto transfer = call.bus->transfer_of(ud);
    // An empty result means nothing was in progress. A finished transfer is left in place, so that
    // a later ibwait can still report it.
    if (!transfer || transfer->done) return std::nullopt;
    // Two signals, because the worker may be in either of two places: the flag ends one still
    // waiting for the board, and stop ends one already moving data.
    transfer->cancelled = true;
    call.board->stop(ud);
    bus_changed().notify_all();
    // Waits without a limit, because the outcome, with its final count, exists only once the
    // worker has set done.
    call.board->wait_for(call.lock, std::nullopt, [&] { return transfer->done; });
    // A wait in another thread may have ended it first.
    return call.bus->transfer_of(ud) == transfer ? call.bus->collect(ud) : transfer->outcome;
}

// Hands a finished transfer's outcome to the call that ended it.
void report(Call& call, const Outcome& outcome) {
    // Only END and TIMO are taken over, as they describe the transfer. The count is copied before
    // the throw so that a failure reports it too: a read that timed out after 12 bytes gives its
    // error, TIMO and 12.
    call.extra_status |= outcome.status & (END | TIMO);
    if (outcome.count) call.count = outcome.count;
    if (outcome.error) throw Failure{*outcome.error, outcome.status & (END | TIMO)};
}

// The copy lets the caller reuse its buffer as soon as the asynchronous call returns. It goes by
// count, so zero bytes are kept. It is made inside the frame's body, so a bad argument fails the
// starting call itself.
std::string copy_of(const void* buffer, long count) {
    require_argument(buffer != nullptr && count >= 0);
    return std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace gpib

using namespace gpib;

extern "C" {

int ibask(int ud, int option, int* value) {
    return frame(ud, Occupy::Nothing, [&](Call& call) {
        require_argument(value != nullptr);
        if (!call.device) {
            *value = ask_board(*call.board, option);
        } else if (option == IbaBNA) {
            *value = call.device->board;
        } else {
            *value = ask_unit(call.device->settings, option);
        }
    });
}

int ibconfig(int ud, int option, int value) {
    return frame(ud, Occupy::Nothing, [&](Call& call) {
        // A device takes only the options of configure_unit; board options such as IbcSC or
        // IbcTIMING end in EARG there.
        if (call.device) {
            configure_unit(call.device->settings, option, value);
        } else {
            configure_board(*call.board, option, value);
        }
    });
}

// The second argument is ignored, so synchronous and asynchronous take-over act alike.
int ibcac(int ud, int) {
    return board_frame(ud, [](Call&, Board& board) { board.set_atn(true); });
}

int ibgts(int ud, int) {
    return board_frame(ud, [](Call&, Board& board) { board.set_atn(false); });
}

int ibclr(int ud) {
    return frame(ud, [](Call& call) {
        require_device(call);
        command_device(*call.board, call.device->settings, kSDC);
    });
}

int ibcmd(int ud, const void* commands, long count) {
    return frame(ud, [&](Call& call) {
        require_argument(commands != nullptr && count >= 0);
        // The view borrows the caller's buffer, which is enough because the call returns only
        // after the commands are sent. ibcmda has to copy instead.
        command_body(call, std::string_view(static_cast<const char*>(commands),
                                            static_cast<std::size_t>(count)));
    });
}

int ibcmda(int ud, const void* commands, long count) {
    return frame(ud, Occupy::Nothing, [&](Call& call) {
        start_transfer(call, ud, [bytes = copy_of(commands, count)](Call& inner) {
            command_body(inner, bytes);
        });
    });
}

int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
    // Stays -1 unless the whole body succeeds. add_unit runs after every check, so refused
    // arguments use up no descriptor.
    int descriptor = -1;
    frame(std::nullopt, [&](Call& call) {
        require_argument(board >= 0 && board < kBoardCount);
        call.board = call.bus->find_board(board);
        if (!call.board) throw Failure{ENEB};
        DeviceUnit unit;
        unit.board = board;
        unit.settings = {.pad = require_pad(pad),
                         .sad = secondary_from_call(sad),
                         .timeout_code = require_timeout_code(tmo),
                         .send_end = eot != 0,
                         .eos = require_eos(eos)};
        // Kept apart from the working settings so that ibonl with a nonzero argument can restore
        // what the descriptor was opened with.
        unit.initial = unit.settings;
        descriptor = call.bus->add_unit(unit);
        call.device = call.bus->units.at(descriptor);
    });
    return descriptor;
}

int ibeos(int ud, int eos) {
    return frame(ud, Occupy::Nothing, [&](Call& call) { call.unit().eos = require_eos(eos); });
}

int ibeot(int ud, int eot) {
    return frame(ud, Occupy::Nothing, [&](Call& call) { call.unit().send_end = eot != 0; });
}

int ibfindA(const char* name) {
    int descriptor = -1;
    frame(std::nullopt, [&](Call& call) {
        require_argument(name != nullptr);
        // Accepts exactly one digit after the prefix, in either case: "gpib0" is board 0, while
        // "GPIB10" is looked up as a device name. The tests run left to right, so name[5] is read
        // only when name[4] is a digit and not the terminator.
        if (strncasecmp(name, "GPIB", 4) == 0 && name[4] >= '0' && name[4] <= '9' && !name[5]) {
            const int index = name[4] - '0';
            call.board = call.bus->find_board(index);
            if (!call.board) throw Failure{ENEB};
            // A board's index is its descriptor, so nothing is added to the units.
            descriptor = index;
            return;
        }
        // The first match in board order wins, ignoring case. Each successful call adds a new
        // descriptor with settings of its own, starting from the device's address and the board's
        // configured time limit.
        for (const auto& board : call.bus->boards) {
            if (!board) continue;
            for (const auto& device : board->devices()) {
                if (strcasecmp(device->name.c_str(), name) != 0) continue;
                DeviceUnit unit;
                unit.board = board->config.index;
                unit.settings = {.pad = device->pad,
                                 .sad = device->sad,
                                 .timeout_code = board->config.timeout_code,
                                 .send_end = true,
                                 .eos = 0};
                unit.initial = unit.settings;
                call.board = board.get();
                descriptor = call.bus->add_unit(unit);
                call.device = call.bus->units.at(descriptor);
                return;
            }
        }
        throw Failure{EDVR};
    });
    return descriptor;
}

int ibfind(const char* name) {
    return ibfindA(name);
}

int iblines(int ud, short* lines) {
    // Takes no hold of the board, so the lines can be read during a transfer. The result is a
    // short: with BusEOI (0x8000) set it is negative, so callers should test bits and not compare
    // values.
    return board_frame(ud, Occupy::Nothing, [&](Call&, Board& board) {
        require_argument(lines != nullptr);
        *lines = static_cast<short>(board.lines());
    });
}

int ibln(int ud, int pad, int sad, short* listen) {
    return board_frame(ud, [&](Call&, Board& board) {
        require_argument(listen != nullptr);
        require_pad(pad);
        board.require_cic();
        bool found = false;
        // Tries the primary address alone, then secondaries 0 to 30, and stops at the first
        // answer. The caller learns that something listens there, not at which secondary.
        if (sad == ALL_SAD) {
            found = probe_listener(board, pad, kNoSecondary);
            for (int secondary = 0; !found && secondary <= kMaxAddress; ++secondary)
                found = probe_listener(board, pad, secondary);
        } else {
            found = probe_listener(board, pad, secondary_from_call(sad));
        }
        *listen = found ? 1 : 0;
    });
}

int ibloc(int ud) {
    return frame(ud, [](Call& call) {
        // A board goes to local by itself; only a device needs the bus.
        if (call.device) command_device(*call.board, call.device->settings, kGTL);
    });
}

int ibonl(int ud, int online) {
    return frame(ud, Occupy::Nothing, [&](Call& call) {
        // Must come before the settings change or the descriptor goes, as the worker still uses
        // them. The result is ignored: a transfer ended this way does not make ibonl fail.
        stop_transfer(call, ud);
        // For a board the online argument makes no difference; both values reset its settings.
        if (!call.device) {
            call.board->reset_settings();
        } else if (online) {
            call.device->settings = call.device->initial;
        } else {
            // Other calls may still hold the unit through their own shared pointers, so erasing it
            // here does not pull it from under an ibwait in another thread.
            call.bus->units.erase(ud);
            call.device.reset();
        }
    });
}

int ibpad(int ud, int pad) {
    return frame(ud, Occupy::Nothing, [&](Call& call) { call.unit().pad = require_pad(pad); });
}

int ibsad(int ud, int sad) {
    return frame(ud, Occupy::Nothing,
                 [&](Call& call) { call.unit().sad = secondary_from_call(sad); });
}

// Affects operations started later. A read, serial poll or wait under way keeps its deadline,
// which is worked out once at its start.
int ibtmo(int ud, int tmo) {
    return frame(ud, Occupy::Nothing,
                 [&](Call& call) { call.unit().timeout_code = require_timeout_code(tmo); });
}

int ibpct(int ud) {
    return frame(ud, [](Call& call) {
        require_device(call);
        const UnitSettings& device = call.device->settings;
        call.board->require_cic();
        // No listener is addressed because TCT speaks to the addressed talker: pad 5 receives 0x45
        // 0x09.
        call.board->send_commands(address_bytes(kTalk, device.pad, device.sad) + kTCT);
    });
}

int ibppc(int ud, int configuration) {
    return frame(ud, [&](Call& call) {
        require_parallel_poll_config(configuration);
        if (!call.device) {
            call.board->settings.parallel_poll_config = configuration;
            return;
        }
        const UnitSettings& device = call.device->settings;
        call.board->require_cic();
        // For a device 0 is sent as PPD, which turns its response off, while a board simply stores
        // the 0. Configuring pad 5 with 0x68 sends 0x3F 0x25 0x05 0x68; the setting has to follow
        // PPC directly.
        const char setting = static_cast<char>(configuration == 0 ? kPPD : configuration);
        call.board->send_commands(std::string(1, kUNL) +
                                  address_bytes(kListen, device.pad, device.sad) + kPPC + setting);
    });
}

int ibrd(int ud, void* buffer, long count) {
    return frame(ud, [&](Call& call) {
        require_argument(buffer != nullptr && count >= 0);
        read_body(call, buffer, count);
    });
}

int ibrda(int ud, void* buffer, long count) {
    return frame(ud, Occupy::Nothing, [&](Call& call) {
        // Checked here as well as in read_into, so a bad argument fails this call and does not
        // surface later in ibwait. Only the pointer is captured, so the buffer has to outlive the
        // transfer.
        require_argument(buffer != nullptr && count >= 0);
        start_transfer(call, ud, [buffer, count](Call& inner) { read_body(inner, buffer, count); });
    });
}

int ibrpp(int ud, char* response) {
    return board_frame(ud, [&](Call&, Board& board) {
        require_argument(response != nullptr);
        *response = static_cast<char>(board.parallel_poll());
    });
}

int ibspb(int ud, short* count) {
    return frame(ud, [&](Call& call) {
        require_device(call);
        require_argument(count != nullptr);
        *count = 0;
    });
}

// The caller's byte is written only after the poll has succeeded; on a failure it keeps its old
// value.
int ibrsp(int ud, char* status_byte) {
    return frame(ud, [&](Call& call) {
        require_device(call);
        require_argument(status_byte != nullptr);
        const UnitSettings& device = call.device->settings;
        call.board->require_cic();
        *status_byte = static_cast<char>(call.board->serial_poll(
            call.lock, device.pad, device.sad, deadline_for(device.timeout_code)));
    });
}

int ibsic(int ud) {
    return board_frame(ud, [](Call&, Board& board) { board.interface_clear(); });
}

int ibsre(int ud, int remote_enable) {
    return board_frame(ud,
                       [&](Call&, Board& board) { board.set_remote_enable(remote_enable != 0); });
}

int ibstop(int ud) {
    // Reaches a transfer that holds the board, so it must not wait for the board itself.
    return frame(ud, Occupy::Nothing, [&](Call& call) {
        if (const auto stopped = stop_transfer(call, ud)) {
            // Whatever error the transfer ended with, a stopped one is reported as EABO, with the
            // bytes it had moved.
            if (stopped->error) throw Failure{EABO, 0, stopped->count};
            report(call, *stopped);  // it finished by itself meanwhile
            return;
        }
        // With no asynchronous transfer going on, this ends a blocking read or serial poll that
        // another thread runs on the descriptor. When there is none either, the call succeeds.
        if (call.board->stop(ud)) throw Failure{EABO};
    });
}

int ibtrg(int ud) {
    return frame(ud, [](Call& call) {
        require_device(call);
        command_device(*call.board, call.device->settings, kGET);
    });
}

int ibwait(int ud, int mask) {
    // Waiting leaves the board to others: a device's request may need their transfers.
    return frame(ud, Occupy::Nothing, [&](Call& call) {
        constexpr int kDeviceConditions = TIMO | END | RQS | CMPL;
        constexpr int kBoardConditions =
            TIMO | END | SRQI | CMPL | LOK | REM | CIC | ATN | TACS | LACS | DTAS | DCAS;
        // The two sets differ: RQS belongs to devices and SRQI to boards, so waiting for RQS on a
        // board descriptor gives EARG.
        require_argument((mask & ~(call.device ? kDeviceConditions : kBoardConditions)) == 0);
        Board& board = *call.board;
        // Own references to the unit and the transfer, because another thread may close the
        // descriptor or collect the transfer during the wait. A transfer started after this point
        // is not the one waited for.
        const std::shared_ptr<DeviceUnit> device = call.device;
        const std::shared_ptr<AsyncTransfer> transfer = call.bus->transfer_of(ud);
        // The time limit applies only with TIMO in the mask; without it the wait lasts until a
        // condition is met.
        const Deadline deadline =
            (mask & TIMO) ? deadline_for(call.unit().timeout_code) : Deadline{};
        // A mask of 0 does not wait; it gives the present status and reports a transfer that has
        // finished. The conditions are worked out afresh at each test, from the device's current
        // address.
        const bool met = mask == 0 || board.wait_for(call.lock, deadline, [&] {
            int now = device ? board.device_status_bits(device->settings.pad, device->settings.sad)
                             : board.status_bits();
            // CMPL must stay clear while the transfer runs, or a wait for it would end at once.
            // TIMO is left out of the test because it comes from the deadline alone.
            if (transfer && !transfer->done) now &= ~CMPL;
            return (now & mask & ~TIMO) != 0;
        });
        // Running out of time sets TIMO without ERR and does not cancel the transfer: with TIMO
        // and CMPL at T1s the call returns after a second, and a later ibwait can pick the
        // transfer up.
        if (!met) call.extra_status |= TIMO;
        // The wait that sees an asynchronous transfer finished ends it and reports it.
        if (transfer && transfer->done)
            report(call, call.bus->transfer_of(ud) == transfer ? call.bus->collect(ud)
                                                               : transfer->outcome);
    });
}

int ibwrt(int ud, const void* buffer, long count) {
    return frame(ud, [&](Call& call) {
        require_argument(buffer != nullptr && count >= 0);
        write_body(call, std::string_view(static_cast<const char*>(buffer),
                                          static_cast<std::size_t>(count)));
    });
}

int ibwrta(int ud, const void* buffer, long count) {
    return frame(ud, Occupy::Nothing, [&](Call& call) {
        start_transfer(call, ud,
                       [bytes = copy_of(buffer, count)](Call& inner) { write_body(inner, bytes); });
    });
}

void ibvers(char** version) {
    // One static array serves all callers, who must neither free nor change it. A null pointer is
    // ignored.
    static char text[] = "2.1";
    if (version) *version = text;
}

void FindLstn(int board, const Addr4882_t* pads, Addr4882_t* results, int limit) {
    board_routine(board, [&](Call& call, Board& bus) {
        require_argument(pads != nullptr && results != nullptr && limit >= 0);
        bus.require_cic();
        call.count = 0;
        long& found = *call.count;
        auto add = [&](int pad, int sad) {
            // Checked before the store, so results never takes more than limit entries. With a
            // limit of 2 and three listeners, two are stored, the third raises ETAB and the count
            // stays 2.
            if (found == limit) throw Failure{ETAB};
            results[found++] = MakeAddr(pad, sad == kNoSecondary ? 0 : kSecondary + sad);
        };
        for (const Addr4882_t* entry = pads; *entry != NOADDR; ++entry) {
            // The list holds primary addresses only; an entry with a secondary gives EARG. Entries
            // are checked as they are reached, so results of earlier ones may already be stored.
            require_argument(GetSAD(*entry) == 0);
            const int pad = require_pad(GetPAD(*entry));
            if (probe_listener(bus, pad, kNoSecondary)) {
                add(pad, kNoSecondary);
                continue;
            }
            // Reached only when the primary alone did not answer. Unlike ibln this goes through
            // all 31 secondaries, so one primary address can add several results, such as 0x6305
            // for pad 5, sad 3.
            for (int sad = 0; sad <= kMaxAddress; ++sad)
                if (probe_listener(bus, pad, sad)) add(pad, sad);
        }
    });
}

void PassControl(int board, Addr4882_t address) {
    board_routine(board, [&](Call&, Board& bus) {
        // Decoded before anything is sent, so a bad address, NOADDR included, fails with EARG and
        // control stays where it is.
        const BusAddress target = from_addr4882(address);
        bus.require_cic();
        bus.send_commands(address_bytes(kTalk, target.pad, target.sad) + kTCT);
    });
}

void Receive(int board, Addr4882_t address, void* buffer, long count, int termination) {
    board_routine(board, [&](Call& call, Board& bus) {
        require_argument(buffer != nullptr && count >= 0);
        require_argument(termination == STOPend || (termination >= 0 && termination <= 0xFF));
        const BusAddress talker = from_addr4882(address);
        bus.require_cic();
        UnitSettings unit{.pad = talker.pad, .sad = talker.sad};
        bus.send_commands(address_as_talker(bus, unit));
        // The EOS mode is passed as 0, so the board's own setting plays no part: the read ends on
        // END, on the count or on the termination byte, if one is given. The time limit is the
        // board's, because the unit built above serves only for addressing.
        read_into(call, buffer, count, 0, termination == STOPend ? -1 : termination,
                  bus.settings.unit.timeout_code);
    });
}

void SendIFC(int board) {
    board_routine(board, [](Call&, Board& bus) { bus.interface_clear(); });
}

void TriggerList(int board, const Addr4882_t* addresses) {
    board_routine(board, [&](Call&, Board& bus) {
        // Without addresses the trigger goes to whoever listens already.
        std::string commands;
        if (addresses && *addresses != NOADDR) {
            commands += kUNL;
            // The whole list is decoded before anything is sent, so one bad address means no
            // device is triggered. Pads 5 and 6 give 0x3F 0x25 0x26 and then a single GET, which
            // reaches all listeners together.
            for (const Addr4882_t* entry = addresses; *entry != NOADDR; ++entry) {
                const BusAddress listener = from_addr4882(*entry);
                commands += address_bytes(kListen, listener.pad, listener.sad);
            }
        }
        bus.require_cic();
        bus.send_commands(commands + kGET);
    });
}

void Trigger(int board, Addr4882_t address) {
    // NOADDR as the address makes an empty list, and the trigger then goes to the present
    // listeners.
    const Addr4882_t list[] = {address, NOADDR};
    TriggerList(board, list);
}
}
