// NI488Data: the session record of one GPIB object of qvni488 over the GPIB library.
//
// The record loads libgpib32.so (the server's "GPIB-32.DLL") by absolute path, binds the 28
// names all or nothing, keeps the object's addressing, time-out, buffer size and names, opens
// the device a connection name designates and turns a call's status into the server's result.
//
// Status: the status word of a call is the call's return value. The error number and count of
// the calling thread come from ThreadIberr/ThreadIbcnt when the library has them; the
// process-wide variables are only the fallback, since any other thread may overwrite them.
//
// The scalar fields are atomics because the object's members run on the callers' threads
// without a lock; the texts have a small lock of their own and are handed out as copies.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "gpib32.h"
#include "gpib_client.h"
#include "ioservers/connection_name.h"
#include "ioservers/reply_reader.h"
#include "ioservers/trace.h"

namespace qvni488 {

inline constexpr HRESULT kIoError = hresult(0x80040500);
inline constexpr HRESULT kIoTimeout = hresult(0x80040501);

// The library calls the server uses, in table order.
// clang-format off
#define NI488_ENTRIES(X) \
    X(ibask) X(ibclr) X(ibcmd) X(ibconfig) X(ibdev) X(ibeot) X(ibfindA) X(iblines) X(ibln) \
    X(ibloc) X(ibonl) X(ibrd) X(ibrsp) X(ibsic) X(ibsre) X(ibtmo) X(ibtrg) X(ibwait) X(ibwrt) \
    X(FindLstn) X(PassControl) X(Receive) X(SendIFC) X(Trigger) X(TriggerList)
// clang-format on

struct NI488Calls {
#define NI488_FIELD(name) decltype(&::name) name = nullptr;
    NI488_ENTRIES(NI488_FIELD)
#undef NI488_FIELD
};

// What opening a connection name found; nothing of it is stored by the open itself.
struct OpenedDevice {
    int Device = -1;
    int BoardNumber = -1;
    int PrimaryAddress = -1;
    int SecondaryAddress = -1;
    int ControllerAddress = -1;
    // The open failed for want of a system resource (the library's EDVR, errno as count),
    // not for the name.
    bool SystemError = false;
};

// A time-out in milliseconds rounded up to the library's code, and the value then held.
struct TimeoutSetting {
    int code;
    int32_t stored;
};

inline constexpr std::size_t kMaxConnectionName = ioservers::kMaxNameLength;
inline constexpr std::size_t kErrorTextSize = 120;

class NI488Data {
public:
    NI488Data();
    ~NI488Data();
    NI488Data(const NI488Data&) = delete;
    NI488Data& operator=(const NI488Data&) = delete;

    // Binds the library unless bound: S_OK, or E_FAIL when it or one of the 28 names is missing.
    HRESULT LoadNI488Library();
    bool LibraryModule() const { return library_.is_open(); }
    const NI488Calls& calls() const { return NI488EntryTable; }

    // This thread's status word, error number and count after its last call.
    int thread_status() const;
    int thread_error() const;
    int thread_count() const;

    // The error number of a call that returned `status` (its text into `text`), or -1 with
    // "No Error occurred." when the call succeeded. Run on the thread that made the call.
    int GetErrorText(int status, std::string* text) const;
    // The server's result for a call that returned `status`: S_OK, kIoTimeout or kIoError,
    // with the description in `text` for a failure.
    HRESULT check_status(int status, std::string* text) const;

    // Opens a connection name on a descriptor of its own and reports what it found, storing
    // nothing. Only a name of ioservers/common's grammar opens; names too long for the work
    // area, or holding a NUL or a unit outside Latin-1, do not.
    OpenedDevice probe_device(std::u16string_view name);
    // Opens as probe_device does and stores the addressing; the descriptor, or -1 (and in
    // `system_error` whether a system resource was wanting).
    int OpenDevice(std::u16string_view name, bool* system_error = nullptr);

    // The name of the stored addressing, or kIoError with the message in `text`.
    HRESULT ComposeConnectionName(std::u16string* text) const;
    static TimeoutSetting round_timeout(int32_t milliseconds);

    // Reads one message from `Device` in blocks of BufferSize - 1 bytes (at least 1) until
    // END, an error or a short block, or until Timeout has passed, through the one reply
    // routine of ioservers/common; the last call's status into `status`. A message that
    // cannot be held is read on to its end, then std::bad_alloc.
    ioservers::Reply read_message(int32_t buffer_size, int* status);

    std::u16string connection_name() const;
    void set_connection_name(std::u16string name);

    static int live_records();

    // Set by the object's set-up; not counted.
    IIO* Owner = nullptr;
    IIOUtils* IOUtils = nullptr;
    const ioservers::PropertyEntry* PropertyMap = nullptr;
    LONG PropertyCount = 11;
    // LogInterface, InstanceName ("NIGPIB" and the live-record count) and LogCookie.
    ioservers::LogState Log;
    std::atomic<int16_t> Connected{0};
    std::atomic<int> Device{-1};
    std::atomic<int> BoardNumber{-1};
    std::atomic<int> PrimaryAddress{-1};
    std::atomic<int> SecondaryAddress{-1};
    std::atomic<int> ControllerAddress{-1};
    std::atomic<int32_t> Timeout{2500};
    std::atomic<int32_t> BufferSize{1023};

private:
    bool bind_entries();
    OpenedDevice open_addressed(OpenedDevice parsed);
    OpenedDevice open_board(int board);
    OpenedDevice open_by_name(const std::string& name);
    // What a failed open call leaves: nothing opened, and whether it was a system failure.
    OpenedDevice failed_open() const;

    gpib::Library library_;
    NI488Calls NI488EntryTable;
    int* user_ibsta_ = nullptr;
    int* user_iberr_ = nullptr;
    int* user_ibcnt_ = nullptr;
    decltype(&::ThreadIbsta) thread_ibsta_ = nullptr;
    decltype(&::ThreadIberr) thread_iberr_ = nullptr;
    decltype(&::ThreadIbcnt) thread_ibcnt_ = nullptr;

    mutable std::mutex texts_lock_;
    std::u16string ConnectionName;
};

}  // namespace qvni488
