// The exported 488 calls. Each one is a frame (call_frame.h) around a few bus operations.
#include "call_frame.h"

#include "gpib32.h"

#include <cstring>
#include <functional>
#include <string>
#include <strings.h>

namespace gpib {
namespace {

constexpr int kMaxAddress = 30;
constexpr char kUNL = 0x3F, kListen = 0x20, kTalk = 0x40, kSecondary = 0x60;
constexpr char kGTL = 0x01, kSDC = 0x04, kPPC = 0x05, kGET = 0x08, kTCT = 0x09;
constexpr int kPPE = 0x60, kPPD = 0x70;
constexpr int kEosBits = 0xFF | REOS | XEOS | BIN;

void RequireArgument(bool valid) {
    if (!valid) throw Failure{EARG};
}

void RequireDevice(const Call& call) {
    RequireArgument(call.device != nullptr);
}

int RequirePad(int pad) {
    RequireArgument(pad >= 0 && pad <= kMaxAddress);
    return pad;
}

int RequireTimeoutCode(int code) {
    TimeoutDuration(code);  // EARG outside 0..17
    return code;
}

int RequireEos(int eos) {
    RequireArgument((eos & ~kEosBits) == 0);
    return eos;
}

std::string Address(char group, int pad, int sad) {
    std::string bytes(1, static_cast<char>(group + pad));
    if (sad != kNoSecondary) bytes += static_cast<char>(kSecondary + sad);
    return bytes;
}

// The commands that make the board talk and one device listen, or the reverse.
std::string AddressAsListener(const Board& board, const UnitSettings& device) {
    return std::string(1, kUNL) + Address(kTalk, board.settings.unit.pad, kNoSecondary) +
           Address(kListen, device.pad, device.sad);
}

std::string AddressAsTalker(const Board& board, const UnitSettings& device) {
    return std::string(1, kUNL) + Address(kListen, board.settings.unit.pad, kNoSecondary) +
           Address(kTalk, device.pad, device.sad);
}

// UNL, the device's listen address, then one addressed command.
void CommandDevice(Board& board, const UnitSettings& device, char command) {
    board.RequireCic();
    board.SendCommands(std::string(1, kUNL) + Address(kListen, device.pad, device.sad) + command);
}

struct BusAddress {
    int pad;
    int sad;
};

BusAddress FromAddr4882(Addr4882_t address) {
    const int pad = GetPAD(address);
    const int sad = GetSAD(address);
    RequireArgument(pad <= kMaxAddress && (sad == 0 || (sad >= 0x60 && sad <= 0x7E)));
    return {pad, sad == 0 ? kNoSecondary : sad - 0x60};
}

// Addresses one listener, releases ATN and reads NDAC, as a listener search does.
bool ProbeListener(Board& board, int pad, int sad) {
    board.SendCommands(std::string(1, kUNL) + Address(kListen, pad, sad));
    board.SetAtn(false);
    const bool present = (board.Lines() & BusNDAC) != 0;
    board.SendCommands(std::string(1, kUNL));
    return present;
}

int AskUnit(const UnitSettings& unit, int option) {
    switch (option) {
    case IbaPAD: return unit.pad;
    case IbaSAD: return unit.sad == kNoSecondary ? 0 : kSecondary + unit.sad;
    case IbaTMO: return unit.timeoutCode;
    case IbaEOT: return unit.sendEnd ? 1 : 0;
    case IbaEOSrd: return (unit.eos & REOS) ? 1 : 0;
    case IbaEOSwrt: return (unit.eos & XEOS) ? 1 : 0;
    case IbaEOScmp: return (unit.eos & BIN) ? 1 : 0;
    case IbaEOSchar: return unit.eos & 0xFF;
    default: throw Failure{EARG};
    }
}

int AskBoard(const Board& board, int option) {
    switch (option) {
    case IbaPPC: return board.settings.parallelPollConfig;
    case IbaAUTOPOLL: return board.settings.autopoll ? 1 : 0;
    case IbaSC: return board.settings.systemController ? 1 : 0;
    case IbaSRE: return board.RemoteEnable() ? 1 : 0;
    case IbaTIMING: return board.settings.timing;
    default: return AskUnit(board.settings.unit, option);
    }
}

void SetEosBit(int& eos, int bit, int value) {
    eos = value ? (eos | bit) : (eos & ~bit);
}

void ConfigureUnit(UnitSettings& unit, int option, int value) {
    switch (option) {
    case IbcPAD: unit.pad = RequirePad(value); break;
    case IbcSAD: unit.sad = SecondaryFromCall(value); break;
    case IbcTMO: unit.timeoutCode = RequireTimeoutCode(value); break;
    case IbcEOT: unit.sendEnd = value != 0; break;
    case IbcEOSrd: SetEosBit(unit.eos, REOS, value); break;
    case IbcEOSwrt: SetEosBit(unit.eos, XEOS, value); break;
    case IbcEOScmp: SetEosBit(unit.eos, BIN, value); break;
    case IbcEOSchar:
        RequireArgument(value >= 0 && value <= 0xFF);
        unit.eos = (unit.eos & ~0xFF) | value;
        break;
    default: throw Failure{EARG};
    }
}

int RequireParallelPollConfig(int value) {
    RequireArgument(value == 0 || (value >= kPPE && value <= kPPD));
    return value;
}

void ConfigureBoard(Board& board, int option, int value) {
    switch (option) {
    case IbcPPC: board.settings.parallelPollConfig = RequireParallelPollConfig(value); break;
    case IbcAUTOPOLL: board.settings.autopoll = value != 0; break;
    case IbcSC: board.settings.systemController = value != 0; break;
    case IbcSRE: board.SetRemoteEnable(value != 0); break;
    case IbcTIMING:
        RequireArgument(value >= 1 && value <= 3);
        board.settings.timing = value;
        break;
    default: ConfigureUnit(board.settings.unit, option, value);
    }
}

// A board-level call given a device descriptor acts on that device's board, and reports
// the board's status.
template <class Body>
int BoardFrame(int ud, Occupy occupy, Body&& body) {
    return Frame(ud, occupy, [&](Call& call) {
        call.device.reset();
        body(call, *call.board);
    });
}

template <class Body>
int BoardFrame(int ud, Body&& body) {
    return BoardFrame(ud, Occupy::Board, std::forward<Body>(body));
}

// The 488.2 routines are all board-level.
template <class Body>
void BoardRoutine(int board, Body&& body) {
    BoardFrame(board, std::forward<Body>(body));
}

// A device without an EOS mode of its own follows its board's, so a terminator configured on
// the board reaches reads made through device descriptors.
int EosInForce(Call& call) {
    const int own = call.Unit().eos;
    if (!call.device || (own & (REOS | XEOS))) return own;
    return call.board->settings.unit.eos;
}

long ReadInto(Call& call, void* buffer, long count, int eos, int stopByte, int timeoutCode) {
    RequireArgument(buffer != nullptr && count >= 0);
    call.count = 0;
    long& moved = *call.count;
    const bool ended = call.board->ReadData(call.lock, static_cast<char*>(buffer), count, eos,
                                            stopByte, DeadlineFor(timeoutCode), moved);
    if (ended) call.extraStatus |= END;
    return moved;
}

// The bodies of the transfers, run by the synchronous calls and by the asynchronous ones on
// their own threads.
void ReadBody(Call& call, void* buffer, long count) {
    const UnitSettings unit = call.Unit();
    if (call.device) {
        call.board->RequireCic();
        call.board->SendCommands(AddressAsTalker(*call.board, unit));
    }
    ReadInto(call, buffer, count, EosInForce(call), -1, unit.timeoutCode);
}

void WriteBody(Call& call, std::string_view bytes) {
    const UnitSettings unit = call.Unit();
    if (call.device) {
        call.board->RequireCic();
        call.board->SendCommands(AddressAsListener(*call.board, unit));
    }
    call.count = 0;
    call.count = call.board->WriteData(bytes, unit.sendEnd, EosInForce(call));
}

void CommandBody(Call& call, std::string_view bytes) {
    call.device.reset();  // board-level: the board's status
    call.board->SendCommands(bytes);
    call.count = static_cast<long>(bytes.size());
}

// Starts body on a thread of its own for the call's descriptor; the call returns at once
// with CMPL clear, and ibwait (CMPL), ibstop or ibonl ends it.
void StartTransfer(Call& call, int ud, std::function<void(Call&)> body) {
    if (const auto pending = call.bus->TransferOf(ud)) {
        if (!pending->done) throw Failure{EOIP};
        call.bus->Collect(ud);
    }
    auto transfer = std::make_shared<AsyncTransfer>();
    // Not owning: the bus waits for this thread before it goes.
    std::shared_ptr<BusState> bus(std::shared_ptr<BusState>(), call.bus.get());
    transfer->worker = std::thread([transfer, bus, ud, body = std::move(body)] {
        const Outcome outcome = Run(
            ud, Occupy::Nothing,
            [&](Call& inner) {
                Board& board = *inner.board;
                board.WaitFor(inner.lock, std::nullopt,
                              [&] { return transfer->cancelled || !board.Busy(); });
                if (transfer->cancelled) throw Failure{EABO, 0, 0L};
                BoardTurn turn(&board, inner.lock, ud);
                body(inner);
            },
            bus);
        std::lock_guard lock(BusLock());
        transfer->outcome = outcome;
        transfer->done = true;
        BusChanged().notify_all();
    });
    call.bus->transfers.emplace(ud, std::move(transfer));
}

// Ends the descriptor's transfer if one is going on (EABO) and waits for it; its outcome.
std::optional<Outcome> StopTransfer(Call& call, int ud) {
    const auto transfer = call.bus->TransferOf(ud);
    if (!transfer || transfer->done) return std::nullopt;
    transfer->cancelled = true;
    call.board->Stop(ud);
    BusChanged().notify_all();
    call.board->WaitFor(call.lock, std::nullopt, [&] { return transfer->done; });
    // A wait in another thread may have ended it first.
    return call.bus->TransferOf(ud) == transfer ? call.bus->Collect(ud) : transfer->outcome;
}

// Hands a finished transfer's outcome to the call that ended it.
void Report(Call& call, const Outcome& outcome) {
    call.extraStatus |= outcome.status & (END | TIMO);
    if (outcome.count) call.count = outcome.count;
    if (outcome.error) throw Failure{*outcome.error, outcome.status & (END | TIMO)};
}

std::string CopyOf(const void* buffer, long count) {
    RequireArgument(buffer != nullptr && count >= 0);
    return std::string(static_cast<const char*>(buffer), static_cast<std::size_t>(count));
}

}  // namespace
}  // namespace gpib

using namespace gpib;

extern "C" {

int ibask(int ud, int option, int* value) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) {
        RequireArgument(value != nullptr);
        if (!call.device) {
            *value = AskBoard(*call.board, option);
        } else if (option == IbaBNA) {
            *value = call.device->board;
        } else {
            *value = AskUnit(call.device->settings, option);
        }
    });
}

int ibconfig(int ud, int option, int value) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) {
        if (call.device) {
            ConfigureUnit(call.device->settings, option, value);
        } else {
            ConfigureBoard(*call.board, option, value);
        }
    });
}

int ibcac(int ud, int) {
    return BoardFrame(ud, [](Call&, Board& board) { board.SetAtn(true); });
}

int ibgts(int ud, int) {
    return BoardFrame(ud, [](Call&, Board& board) { board.SetAtn(false); });
}

int ibclr(int ud) {
    return Frame(ud, [](Call& call) {
        RequireDevice(call);
        CommandDevice(*call.board, call.device->settings, kSDC);
    });
}

int ibcmd(int ud, const void* commands, long count) {
    return Frame(ud, [&](Call& call) {
        RequireArgument(commands != nullptr && count >= 0);
        CommandBody(call, std::string_view(static_cast<const char*>(commands),
                                           static_cast<std::size_t>(count)));
    });
}

int ibcmda(int ud, const void* commands, long count) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) {
        StartTransfer(call, ud, [bytes = CopyOf(commands, count)](Call& inner) {
            CommandBody(inner, bytes);
        });
    });
}

int ibdev(int board, int pad, int sad, int tmo, int eot, int eos) {
    int descriptor = -1;
    Frame(std::nullopt, [&](Call& call) {
        RequireArgument(board >= 0 && board < kBoardCount);
        call.board = call.bus->FindBoard(board);
        if (!call.board) throw Failure{ENEB};
        DeviceUnit unit;
        unit.board = board;
        unit.settings = {.pad = RequirePad(pad),
                         .sad = SecondaryFromCall(sad),
                         .timeoutCode = RequireTimeoutCode(tmo),
                         .sendEnd = eot != 0,
                         .eos = RequireEos(eos)};
        unit.initial = unit.settings;
        descriptor = call.bus->AddUnit(unit);
        call.device = call.bus->units.at(descriptor);
    });
    return descriptor;
}

int ibeos(int ud, int eos) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) { call.Unit().eos = RequireEos(eos); });
}

int ibeot(int ud, int eot) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) { call.Unit().sendEnd = eot != 0; });
}

int ibfindA(const char* name) {
    int descriptor = -1;
    Frame(std::nullopt, [&](Call& call) {
        RequireArgument(name != nullptr);
        if (strncasecmp(name, "GPIB", 4) == 0 && name[4] >= '0' && name[4] <= '9' && !name[5]) {
            const int index = name[4] - '0';
            call.board = call.bus->FindBoard(index);
            if (!call.board) throw Failure{ENEB};
            descriptor = index;
            return;
        }
        for (const auto& board : call.bus->boards) {
            if (!board) continue;
            for (const auto& device : board->Devices()) {
                if (strcasecmp(device->name.c_str(), name) != 0) continue;
                DeviceUnit unit;
                unit.board = board->config.index;
                unit.settings = {.pad = device->pad,
                                 .sad = device->sad,
                                 .timeoutCode = board->config.timeoutCode,
                                 .sendEnd = true,
                                 .eos = 0};
                unit.initial = unit.settings;
                call.board = board.get();
                descriptor = call.bus->AddUnit(unit);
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
    return BoardFrame(ud, Occupy::Nothing, [&](Call&, Board& board) {
        RequireArgument(lines != nullptr);
        *lines = static_cast<short>(board.Lines());
    });
}

int ibln(int ud, int pad, int sad, short* listen) {
    return BoardFrame(ud, [&](Call&, Board& board) {
        RequireArgument(listen != nullptr);
        RequirePad(pad);
        board.RequireCic();
        bool found = false;
        if (sad == ALL_SAD) {
            found = ProbeListener(board, pad, kNoSecondary);
            for (int secondary = 0; !found && secondary <= kMaxAddress; ++secondary)
                found = ProbeListener(board, pad, secondary);
        } else {
            found = ProbeListener(board, pad, SecondaryFromCall(sad));
        }
        *listen = found ? 1 : 0;
    });
}

int ibloc(int ud) {
    return Frame(ud, [](Call& call) {
        // A board goes to local by itself; only a device needs the bus.
        if (call.device) CommandDevice(*call.board, call.device->settings, kGTL);
    });
}

int ibonl(int ud, int online) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) {
        StopTransfer(call, ud);
        if (!call.device) {
            call.board->ResetSettings();
        } else if (online) {
            call.device->settings = call.device->initial;
        } else {
            call.bus->units.erase(ud);
            call.device.reset();
        }
    });
}

int ibpad(int ud, int pad) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) { call.Unit().pad = RequirePad(pad); });
}

int ibsad(int ud, int sad) {
    return Frame(ud, Occupy::Nothing,
                 [&](Call& call) { call.Unit().sad = SecondaryFromCall(sad); });
}

int ibtmo(int ud, int tmo) {
    return Frame(ud, Occupy::Nothing,
                 [&](Call& call) { call.Unit().timeoutCode = RequireTimeoutCode(tmo); });
}

int ibpct(int ud) {
    return Frame(ud, [](Call& call) {
        RequireDevice(call);
        const UnitSettings& device = call.device->settings;
        call.board->RequireCic();
        call.board->SendCommands(Address(kTalk, device.pad, device.sad) + kTCT);
    });
}

int ibppc(int ud, int configuration) {
    return Frame(ud, [&](Call& call) {
        RequireParallelPollConfig(configuration);
        if (!call.device) {
            call.board->settings.parallelPollConfig = configuration;
            return;
        }
        const UnitSettings& device = call.device->settings;
        call.board->RequireCic();
        const char setting = static_cast<char>(configuration == 0 ? kPPD : configuration);
        call.board->SendCommands(std::string(1, kUNL) + Address(kListen, device.pad, device.sad) +
                                 kPPC + setting);
    });
}

int ibrd(int ud, void* buffer, long count) {
    return Frame(ud, [&](Call& call) {
        RequireArgument(buffer != nullptr && count >= 0);
        ReadBody(call, buffer, count);
    });
}

int ibrda(int ud, void* buffer, long count) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) {
        RequireArgument(buffer != nullptr && count >= 0);
        StartTransfer(call, ud, [buffer, count](Call& inner) { ReadBody(inner, buffer, count); });
    });
}

int ibrpp(int ud, char* response) {
    return BoardFrame(ud, [&](Call&, Board& board) {
        RequireArgument(response != nullptr);
        *response = static_cast<char>(board.ParallelPoll());
    });
}

int ibspb(int ud, short* count) {
    return Frame(ud, [&](Call& call) {
        RequireDevice(call);
        RequireArgument(count != nullptr);
        *count = 0;
    });
}

int ibrsp(int ud, char* status_byte) {
    return Frame(ud, [&](Call& call) {
        RequireDevice(call);
        RequireArgument(status_byte != nullptr);
        const UnitSettings& device = call.device->settings;
        call.board->RequireCic();
        *status_byte = static_cast<char>(call.board->SerialPoll(call.lock, device.pad, device.sad,
                                                                DeadlineFor(device.timeoutCode)));
    });
}

int ibsic(int ud) {
    return BoardFrame(ud, [](Call&, Board& board) { board.InterfaceClear(); });
}

int ibsre(int ud, int remote_enable) {
    return BoardFrame(ud, [&](Call&, Board& board) { board.SetRemoteEnable(remote_enable != 0); });
}

int ibstop(int ud) {
    // Reaches a transfer that holds the board, so it must not wait for the board itself.
    return Frame(ud, Occupy::Nothing, [&](Call& call) {
        if (const auto stopped = StopTransfer(call, ud)) {
            if (stopped->error) throw Failure{EABO, 0, stopped->count};
            Report(call, *stopped);  // it finished by itself meanwhile
            return;
        }
        if (call.board->Stop(ud)) throw Failure{EABO};
    });
}

int ibtrg(int ud) {
    return Frame(ud, [](Call& call) {
        RequireDevice(call);
        CommandDevice(*call.board, call.device->settings, kGET);
    });
}

int ibwait(int ud, int mask) {
    // Waiting leaves the board to others: a device's request may need their transfers.
    return Frame(ud, Occupy::Nothing, [&](Call& call) {
        constexpr int kDeviceConditions = TIMO | END | RQS | CMPL;
        constexpr int kBoardConditions =
            TIMO | END | SRQI | CMPL | LOK | REM | CIC | ATN | TACS | LACS | DTAS | DCAS;
        RequireArgument((mask & ~(call.device ? kDeviceConditions : kBoardConditions)) == 0);
        Board& board = *call.board;
        const std::shared_ptr<DeviceUnit> device = call.device;
        const std::shared_ptr<AsyncTransfer> transfer = call.bus->TransferOf(ud);
        const Deadline deadline = (mask & TIMO) ? DeadlineFor(call.Unit().timeoutCode) : Deadline{};
        const bool met = mask == 0 || board.WaitFor(call.lock, deadline, [&] {
            int now = device ? board.DeviceStatusBits(device->settings.pad, device->settings.sad)
                             : board.StatusBits();
            if (transfer && !transfer->done) now &= ~CMPL;
            return (now & mask & ~TIMO) != 0;
        });
        if (!met) call.extraStatus |= TIMO;
        // The wait that sees an asynchronous transfer finished ends it and reports it.
        if (transfer && transfer->done)
            Report(call, call.bus->TransferOf(ud) == transfer ? call.bus->Collect(ud)
                                                              : transfer->outcome);
    });
}

int ibwrt(int ud, const void* buffer, long count) {
    return Frame(ud, [&](Call& call) {
        RequireArgument(buffer != nullptr && count >= 0);
        WriteBody(call, std::string_view(static_cast<const char*>(buffer),
                                         static_cast<std::size_t>(count)));
    });
}

int ibwrta(int ud, const void* buffer, long count) {
    return Frame(ud, Occupy::Nothing, [&](Call& call) {
        StartTransfer(call, ud,
                      [bytes = CopyOf(buffer, count)](Call& inner) { WriteBody(inner, bytes); });
    });
}

void ibvers(char** version) {
    static char text[] = "2.1";
    if (version) *version = text;
}

void FindLstn(int board, const Addr4882_t* pads, Addr4882_t* results, int limit) {
    BoardRoutine(board, [&](Call& call, Board& bus) {
        RequireArgument(pads != nullptr && results != nullptr && limit >= 0);
        bus.RequireCic();
        call.count = 0;
        long& found = *call.count;
        auto add = [&](int pad, int sad) {
            if (found == limit) throw Failure{ETAB};
            results[found++] = MakeAddr(pad, sad == kNoSecondary ? 0 : kSecondary + sad);
        };
        for (const Addr4882_t* entry = pads; *entry != NOADDR; ++entry) {
            RequireArgument(GetSAD(*entry) == 0);
            const int pad = RequirePad(GetPAD(*entry));
            if (ProbeListener(bus, pad, kNoSecondary)) {
                add(pad, kNoSecondary);
                continue;
            }
            for (int sad = 0; sad <= kMaxAddress; ++sad)
                if (ProbeListener(bus, pad, sad)) add(pad, sad);
        }
    });
}

void PassControl(int board, Addr4882_t address) {
    BoardRoutine(board, [&](Call&, Board& bus) {
        const BusAddress target = FromAddr4882(address);
        bus.RequireCic();
        bus.SendCommands(Address(kTalk, target.pad, target.sad) + kTCT);
    });
}

void Receive(int board, Addr4882_t address, void* buffer, long count, int termination) {
    BoardRoutine(board, [&](Call& call, Board& bus) {
        RequireArgument(buffer != nullptr && count >= 0);
        RequireArgument(termination == STOPend || (termination >= 0 && termination <= 0xFF));
        const BusAddress talker = FromAddr4882(address);
        bus.RequireCic();
        UnitSettings unit{.pad = talker.pad, .sad = talker.sad};
        bus.SendCommands(AddressAsTalker(bus, unit));
        ReadInto(call, buffer, count, 0, termination == STOPend ? -1 : termination,
                 bus.settings.unit.timeoutCode);
    });
}

void SendIFC(int board) {
    BoardRoutine(board, [](Call&, Board& bus) { bus.InterfaceClear(); });
}

void TriggerList(int board, const Addr4882_t* addresses) {
    BoardRoutine(board, [&](Call&, Board& bus) {
        // Without addresses the trigger goes to whoever listens already.
        std::string commands;
        if (addresses && *addresses != NOADDR) {
            commands += kUNL;
            for (const Addr4882_t* entry = addresses; *entry != NOADDR; ++entry) {
                const BusAddress listener = FromAddr4882(*entry);
                commands += Address(kListen, listener.pad, listener.sad);
            }
        }
        bus.RequireCic();
        bus.SendCommands(commands + kGET);
    });
}

void Trigger(int board, Addr4882_t address) {
    const Addr4882_t list[] = {address, NOADDR};
    TriggerList(board, list);
}
}
