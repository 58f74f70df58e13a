// NIGPIBMess: construction, final release, IComponent, IIO, persistence and the object's
// plumbing. The IIOGPIB members and Find are in nigpib_bus.cpp.
#include "nigpib_mess.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "nigpib_init.h"

namespace qvni488 {
namespace {

constexpr ioservers::IoIdentity kIdentity{
    &CLSID_NIGPIBMess, &IID_IIOGPIB, kProgID,
    u"Standard I/O COM Object For NI488 libraries written by Quenvardt.",
    ioservers::kGPIBPropertyMap};
constexpr char16_t kNotConnected[] = u"Must connect to a device before attempting I/O.";
constexpr char16_t kNotImplemented[] = u"Not Implemented";
constexpr char16_t kNegativeLength[] = u"Negative Length is invalid.";

// Widens byte by byte, without a code-page conversion.
std::u16string wide(std::string_view text) {
    return std::u16string(text.begin(), text.end());
}

}  // namespace

NIGPIBMess::NIGPIBMess() : GpibAddresses(kIdentity) {}

NIGPIBMess::~NIGPIBMess() = default;

// Does the part of construction that can fail, in order of need: the library, the record, the
// initialize object working on that record, then the helpers. The first failure ends it, except
// for the reader's class factory.
HRESULT NIGPIBMess::set_up() {
    if (data_->LoadNI488Library() != S_OK)
        return error(E_FAIL, IID_IIO, u"Could not load NI-488.2 Library.", 3);
    data_->Owner = self();
    data_->PropertyMap = ioservers::kGPIBPropertyMap;
    data_->PropertyCount = static_cast<LONG>(std::size(ioservers::kGPIBPropertyMap));

    // The object's own references on its initialize object are taken before the link and
    // dropped after the unlink, so they are never forwarded to the object itself.
    com::ComPtr<INI488IOInit> setter;
    if (FAILED(make_init_object(init_.put())) || FAILED(init_.query(IID_IOwnerLink, &init_link_)) ||
        FAILED(init_.query(IID_INI488IOInit, &setter)) ||
        FAILED(setter->SetNI488(reinterpret_cast<LONG*>(data_.get()))))
        return error(E_FAIL, IID_IIO, u"Could not create IInitialize object.", 3);
    setter.reset();
    init_link_->SetOwner(self());

    if (const HRESULT made = create_utils(&io_utils_, 3); FAILED(made)) return made;
    // The outcome is kept, not returned: an object whose reader class is missing can still be used
    // for everything else, and do_Read reports the stored failure when called.
    read_factory_result_ = CoGetClassObject(CLSID_IORead, CLSCTX_ALL, nullptr, IID_IClassFactory,
                                            read_factory_.put_void());
    return aggregate_marshaler();
}

// The order matters. The session is closed while the record and the initialize object both exist;
// the link is cut before init_ is released, so that release is not forwarded here; and data_ goes
// after init_, whose destructor closes through the record.
void NIGPIBMess::final_release() {
    close_through_init();
    if (init_link_) init_link_->SetOwner(nullptr);
    init_link_.reset();
    init_.reset();
    events_.clear();
    data_.reset();
    io_utils_.reset();
    read_factory_.reset();
    marshaler_.reset();
}

// Turns a library status into the member's result. Call it before this thread makes another
// library call, because thread_error() and thread_count() describe the latest one.
HRESULT NIGPIBMess::check(int status, DWORD help, REFIID iid) {
    if (!(status & ERR)) return S_OK;  // a success has no text to build
    // The bus out of memory is this call's shortage, with the guard's text, not a system error.
    if (data_->thread_error() == EDVR && data_->thread_count() == ENOMEM) throw std::bad_alloc();
    std::string text;
    const HRESULT result = data_->check_status(status, &text);
    // check_status may still judge a status with ERR to be a success; no error text is set then.
    if (result == S_OK) return S_OK;
    return error(result, iid, wide(text), help);
}

// On false, *result holds the error to return, already set up with its text; on true it is not
// written, so callers may leave it uninitialized.
bool NIGPIBMess::connected(DWORD help, REFIID iid, HRESULT* result) {
    if (data_->Connected) return true;
    *result = error(kIoError, iid, kNotConnected, help);
    return false;
}

// Final release, reconnecting and Find all close by this route, so the record is reset in one
// place, close_session. Without an initialize object there is nothing to close, and that counts as
// success.
HRESULT NIGPIBMess::close_through_init() {
    return init_ ? init_->Close() : S_OK;
}

// ---- IComponent ------------------------------------------------------------------------------

HRESULT NIGPIBMess::do_get_ComponentProgID(BSTR* text) {
    LogMessage(u"Get ComponentProgID() called.\n");
    if (!text) return E_FAIL;
    return prog_id(text);
}

HRESULT NIGPIBMess::do_put_LogInterface(VARIANT_BOOL on) {
    LogMessage(u"Set LogInterface() called.\n");
    ioservers::switch_log_interface(data_->Log, on, io_utils_.get(), self());
    return S_OK;
}

HRESULT NIGPIBMess::do_put_InstanceName(BSTR name) {
    LogMessage(u"Set InstanceName() called.\n");
    data_->Log.set_instance_name(ioservers::bstr_view(name));
    return S_OK;
}

// Gives the same text as do_get_ConnectionName; just the log line differs.
HRESULT NIGPIBMess::InstrumentName(BSTR* name) {
    const std::u16string connection = data_->connection_name();
    LogMessage(u"Get InstrumentName(Name=%s) called.\n", connection.c_str());
    return copy(connection, name);
}

// ---- IIO ------------------------------------------------------------------------------------

HRESULT NIGPIBMess::do_CanHandleConnectionName(BSTR ConnectionName, VARIANT_BOOL* HandleIt) {
    const std::u16string name(ioservers::bstr_view(ConnectionName));
    const OpenedDevice probe = data_->probe_device(name);
    // The probe's handle serves only as the answer and is taken offline at once, or each question
    // would use up a library handle. The object's own session is not replaced.
    if (probe.Device != -1) data_->calls().ibonl(probe.Device, 0);
    const std::u16string shown = ioservers::shown_text(name);
    if (probe.Device != -1)
        LogMessage(u"CanHandleConnectionName(%s) (True) called.\n", shown.c_str());
    else LogMessage(u"CanHandleConnectionName(%s) (False) called.\n", shown.c_str());
    return give(HandleIt, probe.Device != -1 ? VARIANT_TRUE : VARIANT_FALSE);
}

HRESULT NIGPIBMess::do_Clear() {
    LogMessage(u"Clear() called.\n");
    HRESULT result;
    if (!connected(35, IID_IIO, &result)) return result;
    // ibclr addresses the one device with a selected device clear, so other instruments on the bus
    // are left alone.
    return check(data_->calls().ibclr(device()), 35, IID_IIO);
}

// Opens the named device, or with no argument the one described by the stored addresses, and then
// puts the stored settings in force on it. An open session is closed first, so a failed Connect
// leaves the object closed even if it was connected before.
HRESULT NIGPIBMess::do_Connect(VARIANT ConnectionName) {
    std::u16string name;
    com::Variant given;
    const bool named = SUCCEEDED(VariantCopyInd(&given, &ConnectionName)) &&
                       !com::is_missing(given) && given.vt != VT_EMPTY;
    // A value without a text form names nothing that could open.
    const bool readable = !named || SUCCEEDED(com::to_text(given, &name));
    LogMessage(u"Connect(%s) called.\n", named ? ioservers::shown_text(name).c_str() : u"Empty");
    if (!readable) return error(kIoError, IID_IIO, u"Could not open instrument.", 40);
    if (!named) {
        // Has to run before the old session is closed below, because closing sets BoardNumber to
        // -1. On failure name carries the error text instead of a name.
        if (const HRESULT hr = data_->ComposeConnectionName(&name); FAILED(hr))
            return error(hr, IID_IIO, name, 40);
    }
    if (data_->LoadNI488Library() != S_OK)
        return error(kIoError, IID_IIO, u"Could not load the NI488 Library", 40);
    if (data_->Connected) close_through_init();

    bool system_error = false;
    const int device = data_->OpenDevice(name, &system_error);
    data_->Device = device;
    // Kept for do_Find, which sees just a failed Connect and must tell a shortage from a board
    // that is not there.
    open_wanted_resources_ = system_error;
    // A system resource wanting is the failure to report, not the name.
    if (device == -1 && system_error) return error(kIoError, IID_IIO, u"System Error", 40);
    if (device == -1) return error(kIoError, IID_IIO, u"Could not open instrument.", 40);
    // A cookie of 0 means not yet connected to the log, so reconnecting does not register the
    // object a second time.
    if (data_->Log.logging() && data_->Log.log_cookie == 0 && io_utils_) {
        LONG cookie = 0;
        io_utils_->ConnectLog(self(), com::Bstr(data_->Log.instance_name()).get(), &cookie);
        data_->Log.log_cookie = cookie;
    }
    data_->set_connection_name(name);
    // Must come before put_Timeout below, which passes the time-out to the library only while
    // Connected is nonzero. close_session swaps it back to 0.
    data_->Connected = -1;

    // Set-up of the board; as ever, these results are not looked at.
    const NI488Calls& t = data_->calls();
    t.ibsic(device);
    // A board opened by its name is its own board: the library answers the option only for a
    // device, and the open has stored the board already.
    int board = data_->BoardNumber, controller = -1;
    if (!(t.ibask(device, IbaBNA, &board) & ERR)) data_->BoardNumber = board;
    board = data_->BoardNumber;
    // If the query leaves controller at -1, ScanListeners skips no address, since -1 matches none
    // of 0 to 30.
    t.ibask(board, IbaPAD, &controller);
    data_->ControllerAddress = controller;
    // With automatic polling the library notices a device's request by itself, and the wait for
    // RQS in do_WaitOnSRQ depends on that.
    t.ibconfig(board, IbcAUTOPOLL, 1);
    t.ibconfig(board, IbcEOSrd, 0);
    // Interface clear makes the board controller in charge, which it must be to address devices
    // and send commands.
    t.SendIFC(board);
    // Marks the last byte of each write with END, so the device can tell where a message stops.
    t.ibeot(device, 1);
    put_Timeout(data_->Timeout);
    // The terminator and T1 delay stored before (or loaded from a bag) are put in force now:
    // the board they were set on was a different one, or was reset above.
    apply_read_terminator(read_terminator_);
    t.ibconfig(board, IbcTIMING, t1_delay_);
    return S_OK;
}

HRESULT NIGPIBMess::do_get_ConnectionName(BSTR* name) {
    const std::u16string connection = data_->connection_name();
    LogMessage(u"Get ConnectionName(Name=%s) called.\n", connection.c_str());
    return copy(connection, name);
}

HRESULT NIGPIBMess::do_DeviceLock() {
    LogMessage(u"DeviceLock() called.\n");
    return error(E_NOTIMPL, IID_IIO, kNotImplemented, 2);
}

HRESULT NIGPIBMess::do_DeviceUnlock() {
    LogMessage(u"DeviceUnlock() called.\n");
    return error(E_NOTIMPL, IID_IIO, kNotImplemented, 2);
}

HRESULT NIGPIBMess::do_Enter(VARIANT* Result, BSTR Format) {
    LogMessage(u"Enter() called.\n");
    HRESULT result;
    if (!connected(44, IID_IIO, &result)) return result;
    return io_utils_->Enter(self(), Result, Format);
}

HRESULT NIGPIBMess::do_get_Initialize(IInitialize** init) {
    LogMessage(u"Get Initialize() called.\n");
    if (!init) return E_POINTER;
    *init = nullptr;
    // The reference that QueryInterface adds belongs to the caller, who has to release it.
    if (!init_ || FAILED(init_->QueryInterface(IID_IInitialize, reinterpret_cast<void**>(init))))
        return error(E_FAIL, IID_IIO, u"Could not find IInitialize object.", 46);
    return S_OK;
}

HRESULT NIGPIBMess::do_get_IOType(BSTR* type) {
    LogMessage(u"Get IOType(Type=GPIB) called.\n");
    return copy(u"GPIB", type);
}

HRESULT NIGPIBMess::do_Output(VARIANT OutputString) {
    LogMessage(u"Output() called.\n");
    HRESULT result;
    if (!connected(50, IID_IIO, &result)) return result;
    if (const HRESULT hr = io_utils_->Output(self(), OutputString); FAILED(hr)) return hr;
    // The write has already gone out when this fails, so an error from here can mean that the
    // device rejected the command, not that sending failed.
    return check_event_status(50);
}

HRESULT NIGPIBMess::do_Query(VARIANT OutputString, VARIANT* ReturnVal) {
    LogMessage(u"Query() called.\n");
    if (!ReturnVal) return E_POINTER;
    ReturnVal->vt = VT_EMPTY;  // [out]: Enter replaces it, so it must hold nothing to free
    HRESULT result;
    if (!connected(51, IID_IIO, &result)) return result;
    if (const HRESULT hr = io_utils_->Output(self(), OutputString); FAILED(hr)) return hr;
    // Tested before reading: a device that rejected the command may have no reply, and Enter would
    // then wait for the time-out.
    if (const HRESULT hr = check_event_status(51); FAILED(hr)) return hr;
    return io_utils_->Enter(self(), ReturnVal, keyed_format_.get());
}

// Opt-in check after a write. It polls through the public SerialPoll, so the poll is logged like a
// client's own and uses up a pending request.
HRESULT NIGPIBMess::check_event_status(DWORD help) {
    if (auto_check_errors_ != VARIANT_TRUE) return S_OK;
    BYTE status_byte = 0;
    if (const HRESULT hr = SerialPoll(&status_byte); FAILED(hr)) return hr;
    // Bit 5 is the event status bit of IEEE 488.2: a status byte of 0x60 fails here, while 0x40, a
    // service request alone, passes.
    if (status_byte & 0x20)
        return error(hresult(0x80040502), IID_IIOGPIB, u"Event Status Bit is asserted", help);
    return S_OK;
}

// Reads one message into a new IRead object. The object is created first, so a missing reader
// class is reported before any data is taken from the device.
HRESULT NIGPIBMess::do_Read(IRead** read) {
    LogMessage(u"Read() called.\n");
    if (!read) return E_POINTER;
    *read = nullptr;
    HRESULT result;
    if (!connected(52, IID_IIOGPIB, &result)) return result;
    com::ComPtr<IRead> made;
    HRESULT created = read_factory_result_;
    if (SUCCEEDED(created))
        created = read_factory_->CreateInstance(nullptr, IID_IRead, made.put_void());
    if (FAILED(created)) return error(created, IID_IIOGPIB, u"Could not Create IReadx Object!", 52);

    int status = 0;
    bool timed_out = false;
    {
        // do_ReadBytes takes the same lock, so two threads reading from this object do not
        // interleave their transfers.
        std::lock_guard lock(lock_);
        ioservers::Reply reply = data_->read_message(data_->BufferSize, &status);
        // The time-out flag and the size are fetched before release() gives the buffer away.
        timed_out = reply.timed_out();
        const auto size = static_cast<LONG>(reply.size());
        if (FAILED(made->SetBuffer(reply.release(), size))) return kIoError;
    }
    *read = made.detach();
    // A message still going on when Timeout passed is the library's time-out.
    if (timed_out) return error(kIoTimeout, IID_IIO, u"Timeout occurred", 52);
    // *read is already set on this path and on the time-out path, so a caller that receives an
    // error still has the part of the reply that arrived and has to release the object.
    return check(status, 52, IID_IIO);
}

HRESULT NIGPIBMess::do_get_BufferSize(LONG* size) {
    const LONG value = data_->BufferSize;
    LogMessage(u"Get BufferSize(Size=%d) called.\n", static_cast<int>(value));
    return give(size, value);
}

HRESULT NIGPIBMess::do_put_BufferSize(LONG size) {
    LogMessage(u"Set BufferSize(%d) called.\n", static_cast<int>(size));
    data_->BufferSize = size;
    return S_OK;
}

// *Length goes in as the number of bytes wanted and comes out as the number stored. The caller
// supplies the array. A request for 0 bytes succeeds even on a closed object, as it is answered
// before the connection is tested.
HRESULT NIGPIBMess::do_ReadBytes(LONG* Length, SAFEARRAY** Bytes) {
    LogMessage(u"ReadBytes() called.\n");
    if (!Length) return E_POINTER;
    if (*Length == 0) return S_OK;
    if (*Length < 0) return error(kIoError, IID_IIO, kNegativeLength, 53);
    HRESULT result;
    if (!connected(53, IID_IIOGPIB, &result)) return result;
    if (!Bytes || !*Bytes) return E_POINTER;
    int status;
    {
        std::lock_guard lock(lock_);
        // The array's size caps the request, so the library cannot write past the caller's memory.
        const LONG room = static_cast<LONG>(com::element_count(*Bytes));
        const LONG wanted = std::min(*Length, room);
        *Length = wanted;
        auto* data = static_cast<char*>((*Bytes)->pvData);
        status = data_->calls().ibrd(device(), data, wanted);
        // EABO is an aborted transfer, a time-out for instance, and the bytes that came before it
        // are real; after any other error the count is taken as 0.
        const bool moved = !(status & ERR) || data_->thread_error() == EABO;
        // With room and wanted both 10, a reply of 4 bytes gets a zero at index 4 and a *Length of
        // 5, while a full 10 gets no zero. With room 12, a full 10 gets an uncounted zero at index
        // 10.
        LONG count = moved ? std::clamp<LONG>(data_->thread_count(), 0, wanted) : 0;
        // A zero after a short reply is counted; after a full one it is not.
        if (count < wanted) data[count++] = 0;
        else if (count < room) data[count] = 0;
        *Length = count;
    }
    return check(status, 53, IID_IIO);
}

HRESULT NIGPIBMess::do_get_ReadTerminator(SHORT* terminator) {
    LogMessage(u"Get ReadTerminator() called.\n");
    return give(terminator, read_terminator_.load());
}

HRESULT NIGPIBMess::do_put_ReadTerminator(SHORT terminator) {
    LogMessage(u"Set ReadTerminator() called.\n");
    // A character is a byte; any other value would act as its low byte.
    if (terminator < -1 || terminator > 0xFF)
        return error(kIoError, IID_IIO, ioservers::kReadTerminatorRange, 0);
    // Stored as well as applied, because do_Connect applies it again to the board it opens.
    read_terminator_ = terminator;
    apply_read_terminator(terminator);
    return S_OK;
}

void NIGPIBMess::apply_read_terminator(SHORT terminator) {
    const NI488Calls& t = data_->calls();
    // -1 stands for no terminator. A value such as 10 instead switches IbcEOSrd on and makes 10
    // the board's end-of-string character.
    if (terminator == -1) {
        t.ibconfig(board(), IbcEOSrd, 0);
        return;
    }
    t.ibconfig(board(), IbcEOSrd, 1);
    t.ibconfig(board(), IbcEOSchar, terminator);
}

HRESULT NIGPIBMess::do_get_Timeout(LONG* ms) {
    const LONG value = data_->Timeout;
    LogMessage(u"Get Timeout(%d) called.\n", static_cast<int>(value));
    return give(ms, value);
}

HRESULT NIGPIBMess::do_put_Timeout(LONG ms) {
    LogMessage(u"Set Timeout(%d) called.\n", static_cast<int>(ms));
    if (ms < 0) return error(kIoError, IID_IIO, ioservers::kTimeoutRange, 0);
    // The library knows a fixed set of times, each with its own code. The stored value is the
    // rounded one, so get_Timeout may return something other than what was set.
    const TimeoutSetting setting = NI488Data::round_timeout(ms);
    data_->Timeout = setting.stored;
    // Without a session the value is just stored; do_Connect sends it through here again for the
    // new handle.
    if (data_->Connected) data_->calls().ibtmo(device(), setting.code);
    return S_OK;
}

HRESULT NIGPIBMess::do_Write(IWrite** write) {
    LogMessage(u"Write() called.\n");
    if (!write) return E_POINTER;
    *write = nullptr;
    com::ComPtr<IWrite> made;
    const HRESULT created =
        CoCreateInstance(CLSID_IOWrite, nullptr, CLSCTX_ALL, IID_IWrite, made.put_void());
    if (FAILED(created))
        return error(created, IID_IIOGPIB, u"Can not create an IWrite Object.", 58);
    // The writer is handed out whatever IO returns, so after a failure here the caller still holds
    // an object to release.
    const HRESULT result = made->IO(self());
    *write = made.detach();
    return result;
}

HRESULT NIGPIBMess::do_WriteBytes(LONG Length, SAFEARRAY** Data) {
    LogMessage(u"WriteByte(Length=%d) called.\n", static_cast<int>(Length));
    if (Length == 0) return S_OK;
    if (Length < 0) return error(kIoError, IID_IIO, kNegativeLength, 1);
    HRESULT result;
    if (!connected(59, IID_IIOGPIB, &result)) return result;
    if (!Data || !*Data) return E_POINTER;
    // Capped at the array's size, so a Length that is too large sends what is there.
    const LONG count = std::min(Length, static_cast<LONG>(com::element_count(*Data)));
    const auto* bytes = static_cast<const char*>((*Data)->pvData);
    // Read once, so the test and the appended byte use the same value even if another thread
    // changes it meanwhile.
    const SHORT terminator = write_terminator_;
    if (terminator == -1) return check(data_->calls().ibwrt(device(), bytes, count), 59, IID_IIO);
    // The terminator goes out in the same write as the data, so END falls on it: 3 bytes with
    // terminator 10 become one write of 4. The copy leaves the caller's array unchanged.
    std::string terminated(bytes, static_cast<std::size_t>(count));
    terminated.push_back(static_cast<char>(terminator & 0xFF));
    const int status =
        data_->calls().ibwrt(device(), terminated.data(), static_cast<long>(terminated.size()));
    return check(status, 59, IID_IIO);
}

HRESULT NIGPIBMess::do_get_WriteTerminator(SHORT* terminator) {
    LogMessage(u"Get WriteTerminator() called.\n");
    return give(terminator, write_terminator_.load());
}

HRESULT NIGPIBMess::do_put_WriteTerminator(SHORT terminator) {
    LogMessage(u"Set WriteTerminator() called.\n");
    // -1 switches the terminator off. No range is checked here; WriteBytes sends the low byte, so
    // 0x10A would go out as 0x0A.
    write_terminator_ = terminator;
    return S_OK;
}

}  // namespace qvni488
