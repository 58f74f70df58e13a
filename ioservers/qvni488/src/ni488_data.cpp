#include "ni488_data.h"

#include <algorithm>
#include <array>

#include "ioservers/connection_name.h"

namespace qvni488 {
namespace {

std::atomic<int> live_record_count{0};

constexpr std::array<const char*, 21> kErrorTexts = {
    "System Error",
    "Function Requires GPIB board to be Commander In Charge",
    "No Listeners on the GPIB board",
    "GPIB board not addresses correctly",
    "Invalid argument to function call",
    "GPIB board not System Controller as required",
    "Timeout occurred",
    "Nonexistent GPIB board",
    "DMA error",
    "Unknown Error",
    "Asynchronous I/O in progress",
    "No capability for operation",
    "File system error",
    "Unknown Error",
    "GPIB bus error",
    "Serial poll status byte queue overflow",
    "SRQ stuck in ON position",
    "Unknown Error",
    "Unknown Error",
    "Unknown Error",
    "Table problem",
};

std::u16string wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

// The name as the library sees it: one byte per unit. A NUL or a unit beyond Latin-1 would
// name another device once converted, so such a name, like one too long for the work area,
// gives nothing.
bool narrow_name(std::u16string_view name, std::string* narrow) {
    if (name.size() > kMaxConnectionName) return false;
    narrow->clear();
    for (const char16_t unit : name) {
        if (unit == 0 || unit > 0xFF) return false;
        narrow->push_back(static_cast<char>(unit));
    }
    return true;
}

std::u16string next_instance_name() {
    return wide("NIGPIB" + std::to_string(live_record_count.fetch_add(1) + 1));
}

}  // namespace

NI488Data::NI488Data() : Log(next_instance_name()), ConnectionName(u"Not Connected") {}

NI488Data::~NI488Data() {
    if (Connected && NI488EntryTable.ibonl) NI488EntryTable.ibonl(Device, 0);
    Device = -1;
    Connected = 0;
    library_.close();
    live_record_count.fetch_sub(1);
}

int NI488Data::live_records() {
    return live_record_count.load();
}

HRESULT NI488Data::LoadNI488Library() {
    if (library_.is_open()) return S_OK;
    if (!library_.open(gpib::resolve_library_path())) return E_FAIL;
    if (!bind_entries()) {
        library_.close();
        NI488EntryTable = {};
        return E_FAIL;
    }
    return S_OK;
}

bool NI488Data::bind_entries() {
    NI488Calls& t = NI488EntryTable;
    const auto bind = [this](auto& target, const char* name) {
        target = library_.bind<std::remove_reference_t<decltype(target)>>(name);
        return target != nullptr;
    };
    // All or nothing, in the order the server has always looked them up.
    const bool bound =
        bind(user_ibsta_, "user_ibsta") && bind(user_iberr_, "user_iberr") &&
        bind(user_ibcnt_, "user_ibcnt") && bind(t.ibclr, "ibclr") && bind(t.ibdev, "ibdev") &&
        bind(t.ibonl, "ibonl") && bind(t.ibrd, "ibrd") && bind(t.ibrsp, "ibrsp") &&
        bind(t.ibtrg, "ibtrg") && bind(t.ibwait, "ibwait") && bind(t.ibwrt, "ibwrt") &&
        bind(t.ibfindA, "ibfindA") && bind(t.ibeot, "ibeot") && bind(t.ibtmo, "ibtmo") &&
        bind(t.ibask, "ibask") && bind(t.ibconfig, "ibconfig") && bind(t.ibsic, "ibsic") &&
        bind(t.ibln, "ibln") && bind(t.ibcmd, "ibcmd") && bind(t.iblines, "iblines") &&
        bind(t.ibloc, "ibloc") && bind(t.ibsre, "ibsre") && bind(t.FindLstn, "FindLstn") &&
        bind(t.Receive, "Receive") && bind(t.PassControl, "PassControl") &&
        bind(t.SendIFC, "SendIFC") && bind(t.Trigger, "Trigger") &&
        bind(t.TriggerList, "TriggerList");
    // Optional: the calling thread's own status, when the library keeps it.
    bind(thread_ibsta_, "ThreadIbsta");
    bind(thread_iberr_, "ThreadIberr");
    bind(thread_ibcnt_, "ThreadIbcnt");
    if (!thread_ibsta_ || !thread_iberr_ || !thread_ibcnt_)
        thread_ibsta_ = nullptr, thread_iberr_ = nullptr, thread_ibcnt_ = nullptr;
    return bound;
}

int NI488Data::thread_status() const {
    if (thread_ibsta_) return thread_ibsta_();
    return user_ibsta_ ? gpib::read_status(user_ibsta_) : 0;
}

int NI488Data::thread_error() const {
    if (thread_iberr_) return thread_iberr_();
    return user_iberr_ ? gpib::read_status(user_iberr_) : 0;
}

int NI488Data::thread_count() const {
    if (thread_ibcnt_) return thread_ibcnt_();
    return user_ibcnt_ ? gpib::read_status(user_ibcnt_) : 0;
}

int NI488Data::GetErrorText(int status, std::string* text) const {
    if (!(status & ERR)) {
        *text = "No Error occurred.";
        return -1;
    }
    const int error = thread_error();
    if (error < 0 || error >= static_cast<int>(kErrorTexts.size())) {
        *text = "Unknown Error has occurred!";
    } else {
        *text = kErrorTexts[static_cast<std::size_t>(error)];
    }
    return error;
}

HRESULT NI488Data::check_status(int status, std::string* text) const {
    const int error = GetErrorText(status, text);
    if (error == -1) return S_OK;
    return error == EABO ? kIoTimeout : kIoError;
}

HRESULT NI488Data::ComposeConnectionName(std::u16string* text) const {
    std::string name;
    const HRESULT hr = ioservers::compose_connection_name("GPIB", BoardNumber, PrimaryAddress,
                                                          SecondaryAddress, &name);
    *text = wide(name);
    return hr;
}

TimeoutSetting NI488Data::round_timeout(int32_t milliseconds) {
    if (milliseconds == 0) return {TNONE, 0};
    // From 1 ms (negative values included) up to the 100 s code.
    const int code = std::min(gpib::timeout_code(std::max<int32_t>(milliseconds, 1)), T100s);
    const auto stored = gpib::kTimeoutMicroseconds[static_cast<std::size_t>(code)] / 1000;
    return {code, static_cast<int32_t>(stored)};
}

OpenedDevice NI488Data::probe_device(std::u16string_view name) {
    std::string narrow;
    if (!narrow_name(name, &narrow) || LoadNI488Library() != S_OK) return {};
    const auto parsed = ioservers::parse_connection_name(narrow, "GPIB");
    if (!parsed) return {};
    // A board and addresses open by address, a board alone is the board itself (as on the
    // other server: no device at an address the name does not give); a bare name the library
    // does not address is a device name of its own configuration.
    if (parsed->board != -1 && parsed->primary == -1) return open_board(parsed->board);
    if (parsed->board != -1)
        return open_addressed({-1, parsed->board, parsed->primary, parsed->secondary, -1});
    if (parsed->bare()) return open_by_name(narrow);
    return {};
}

int NI488Data::OpenDevice(std::u16string_view name, bool* system_error) {
    const OpenedDevice opened = probe_device(name);
    if (system_error) *system_error = opened.SystemError;
    if (opened.Device == -1) return -1;
    BoardNumber = opened.BoardNumber;
    PrimaryAddress = opened.PrimaryAddress;
    SecondaryAddress = opened.SecondaryAddress;
    ControllerAddress = opened.ControllerAddress;
    return opened.Device;
}

OpenedDevice NI488Data::open_addressed(OpenedDevice opened) {
    const NI488Calls& t = NI488EntryTable;
    // The library's secondary is the bus form (0x60 + address), 0 for none: secondary 0 is a
    // device of its own, not "no secondary".
    const int secondary = opened.SecondaryAddress == -1 ? 0 : 0x60 + opened.SecondaryAddress;
    const int device = t.ibdev(opened.BoardNumber, opened.PrimaryAddress, secondary, T1s, 1, 0);
    if (device < 0 || (thread_status() & ERR)) return failed_open();
    t.ibask(opened.BoardNumber, IbaPAD, &opened.ControllerAddress);
    // An address given names a device on the bus, never the board itself.
    if (opened.PrimaryAddress != -1 && opened.PrimaryAddress == opened.ControllerAddress) {
        t.ibonl(device, 0);
        return {};
    }
    opened.Device = device;
    return opened;
}

OpenedDevice NI488Data::open_board(int board) {
    const NI488Calls& t = NI488EntryTable;
    OpenedDevice opened;
    const std::string name = "GPIB" + std::to_string(board);
    const int device = t.ibfindA(name.c_str());
    if (device < 0 || (thread_status() & ERR)) return failed_open();
    opened.BoardNumber = board;
    t.ibask(device, IbaPAD, &opened.ControllerAddress);
    opened.Device = device;
    return opened;
}

OpenedDevice NI488Data::open_by_name(const std::string& name) {
    const NI488Calls& t = NI488EntryTable;
    OpenedDevice opened;
    const int device = t.ibfindA(name.c_str());
    if (device < 0) return failed_open();
    t.ibask(device, IbaBNA, &opened.BoardNumber);
    t.ibask(device, IbaPAD, &opened.PrimaryAddress);
    t.ibask(device, IbaSAD, &opened.SecondaryAddress);
    // The library answers the bus form (0x60 + address); the property holds the address.
    if (opened.SecondaryAddress == 0) opened.SecondaryAddress = -1;
    if (opened.SecondaryAddress >= 0x60) opened.SecondaryAddress -= 0x60;
    t.ibask(opened.BoardNumber, IbaPAD, &opened.ControllerAddress);
    opened.Device = device;
    return opened;
}

OpenedDevice NI488Data::failed_open() const {
    OpenedDevice failed;
    failed.SystemError = (thread_status() & ERR) && thread_error() == EDVR && thread_count() != 0;
    return failed;
}

ioservers::Reply NI488Data::read_message(int32_t buffer_size, int* status) {
    // A block below 1 byte would never end (or break the arithmetic); END ends the message
    // even when it came with a full block.
    const long block = std::max<int32_t>(buffer_size, 2) - 1;
    *status = 0;
    return ioservers::read_reply(
        std::size_t(block), ioservers::read_deadline(Timeout), [&](char* into, std::size_t room) {
            const long wanted = std::min(block, long(room));
            *status = NI488EntryTable.ibrd(Device, into, wanted);
            // A call that failed before any transfer leaves the count of an older call.
            const bool moved = !(*status & ERR) || thread_error() == EABO;
            const long count = moved ? std::clamp<long>(thread_count(), 0, wanted) : 0;
            return ioservers::ReplyBlock{std::size_t(count),
                                         !(*status & (ERR | END)) && count == wanted};
        });
}

std::u16string NI488Data::connection_name() const {
    std::lock_guard lock(texts_lock_);
    return ConnectionName;
}

void NI488Data::set_connection_name(std::u16string name) {
    std::lock_guard lock(texts_lock_);
    ConnectionName.swap(name);
}

}  // namespace qvni488
