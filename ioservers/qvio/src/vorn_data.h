// VornData: an I/O object's session record over vorn32, loaded at run time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <vorn.h>

#include "ioservers/trace.h"

namespace qvio {

// The library calls the server binds, in binding order.
// clang-format off
#define QVIO_VORN_ENTRIES(X) \
    X(iopen) X(iclose) X(iwrite) X(iread) X(iclear) X(iabort) X(ilocal) X(iremote) X(ireadstb) \
    X(itrigger) X(itimeout) X(igetintfsess) X(igetsesstype) X(igetintftype) X(iwaithdlr) \
    X(igeterrno) X(igeterrstr) X(ionintr) X(isetintr) X(ionsrq) X(icauseerr) X(ilock) X(iunlock) \
    X(itermchr) X(isetdata) X(igetdata) X(igpibatnctl) X(igpibrenctl) X(igpibbusstatus) \
    X(igpibsendcmd) X(igpibpassctl) X(igpibllo) X(iserialbreak) X(iserialctrl) X(iserialstat) \
    X(iserialmclstat) X(iserialmclctrl) X(igetdevaddr) X(igetlu)
// clang-format on

struct VornEntries {
#define QVIO_ENTRY(name) decltype(&::name) name = nullptr;
    QVIO_VORN_ENTRIES(QVIO_ENTRY)
#undef QVIO_ENTRY
};
constexpr int kVornEntries = 39;

constexpr HRESULT kIOError = hresult(0x80040500);
constexpr HRESULT kTimeoutError = hresult(0x80040501);
constexpr int kLibraryTimeout = I_ERR_TIMEOUT;
constexpr int kInvalidAddress = I_ERR_INVALID_ADDRESS;

// 0 gives S_OK, the library's time-out 0x80040501, any other error 0x80040500.
HRESULT library_result(int error);

// The absolute, resolved path vorn32 is loaded from: VORN_LIBRARY (read with secure_getenv;
// a relative path is no path), else libvorn32.so beside this module. Empty when none.
std::string vorn_library_path();

// What an open takes from a connection name: its addresses and, for a serial line, its port
// options.
struct PortSettings {
    SHORT board, primary, secondary;
    LONG baud, parity, size, stop_bits, handshake, duplex;
};

struct VornData {
    VornData();
    ~VornData();
    VornData(const VornData&) = delete;
    VornData& operator=(const VornData&) = delete;

    HRESULT LoadIoLibrary();
    HRESULT Unload();
    // The calling thread's library error, its text (at most 119 characters), then reset.
    int CheckError(std::string* text = nullptr);
    // The error and text CheckError last found (0 and empty for none).
    int LastError = 0;
    std::string LastErrorText;
    // Maps a board name (GPIB0, ASRL1) to the library's interface name.
    bool LookupInterface(const std::string& board, std::string* interface_name = nullptr);
    // The library's interface name under which a name the library opened as given stands:
    // a Devices alias gives its value's interface, any other name is its own.
    std::string interface_opened_as(const std::string& name) const;
    // The board of the interface with logical unit `unit`, as its VISA name gives it; -1 when
    // the configuration does not say.
    int BoardOfUnit(int unit) const;
    // The board and addresses of a name of this bus that gives a board, in either form of
    // ioservers/common's grammar, stored in the record too; -1 when the name is not one.
    int ParseAddress(const std::string& name, int* board, int* primary, int* secondary);
    HRESULT FormatAddress(std::string* text) const;

    // The texts members replace while handler threads read them: copies under a small lock.
    std::string connection_name() const;
    void set_connection_name(const std::string& name);
    std::string visa_name() const;
    void set_visa_name(const std::string& name);
    std::string interface_name() const;
    // The names an open found: the board's VISA name (may be empty) and the library's name.
    void set_found(const std::string& visa, const std::string& interface);
    void set_interface_name(const std::string& name);
    PortSettings port_settings() const {
        return {BoardNumber,   PrimaryAddress, SecondaryAddress, BaudRate, Parity,
                CharacterSize, StopBits,       HandShake,        Duplex};
    }
    void set_port_settings(const PortSettings& s) {
        BoardNumber = s.board, PrimaryAddress = s.primary, SecondaryAddress = s.secondary;
        BaudRate = s.baud, Parity = s.parity, CharacterSize = s.size, StopBits = s.stop_bits;
        HandShake = s.handshake, Duplex = s.duplex;
    }
    // The value `value_name` of every "INTF" key of the library's configuration, in order.
    std::vector<std::string> InterfaceValues(const char* value_name) const;

    IIO* Owner = nullptr;  // not counted
    const ioservers::PropertyEntry* PropertyMap = nullptr;
    LONG PropertyCount = 0;
    ioservers::LogState Log;
    ioservers::EventSource* Events = nullptr;  // the owner's, for the initialize object's lines
    IIOUtils* IOUtils = nullptr;               // not counted
    SHORT COMPort = -1;
    LONG BaudRate = 9600, Parity = 1, CharacterSize = 8, StopBits = 1, HandShake = 1, Duplex = 1;
    LONG ControllerAddress = -1;
    SHORT BoardNumber = -1, PrimaryAddress = -1, SecondaryAddress = -1;
    LONG T1Delay = 30;
    LONG BufferSize = 1024;
    LONG Timeout = 5000;
    SHORT ReadTerminator = -1, WriteTerminator = -1;
    int InterfaceType = -1, SessionType = -1;
    void* LibraryModule = nullptr;
    INST Session = 0;
    int16_t Connected = 0;
    std::string BusName = "Not Connected";
    VornEntries VornEntryTable{};

private:
    mutable std::mutex texts_lock_;
    std::string connection_name_, visa_name_, interface_name_;
};

}  // namespace qvio
