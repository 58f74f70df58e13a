// The IIOGPIB members of QVGPIBMess over vorn32's GPIB calls, and its SRQ delivery.
#include <algorithm>
#include <cstdarg>
#include <string>

#include "gpib_bus.h"
#include "gpib_object.h"

namespace qvio {

namespace {

// Carries out GPIB bus operations for an object that is connected: reading and driving ATN and
// REN, sending command bytes, triggering, locking, polling and waiting for service requests. The
// usual path is to trace the call, refuse it without a connection, call through the library's
// entry table, and let check() turn the library's recorded error into the HRESULT. Bus operations
// go to bus_session(), device operations to data_.Session. Service requests run separately:
// target_ holds the enabled mechanisms and the queue, and enabling or disabling mechanisms
// installs or removes the handler.
constexpr int kAtnBit = 0x04;  // of the bus-line word
constexpr int kRenBit = 0x80;
// Both the highest address accepted and the number of list elements searched. Address 30 gives
// 0x20 + 30 = 0x3E; 31 would give 0x3F, which is unlisten.
constexpr int kMaxAddresses = 30;
constexpr char kUnlisten = 0x3F;
constexpr char kListen = 0x20;
constexpr char kGroupExecuteTrigger = 0x08;

// Going through unsigned char keeps bytes above 0x7F in the Latin-1 range: 0xE9 becomes U+00E9,
// where a signed char would extend to U+FFE9.
std::u16string wide(const std::string& narrow) {
    std::u16string text;
    for (const unsigned char c : narrow) text.push_back(c);
    return text;
}

// A VARIANT argument without the by-reference wrapper a client's variable may bring.
const VARIANT& value_of(const VARIANT& v) {
    // Returns a reference into the argument, not a copy, so the argument must outlive it. A
    // wrapper with a null pointer comes back as it is and then fails the callers' type tests.
    return v.vt == (VT_BYREF | VT_VARIANT) && v.pvarVal ? *v.pvarVal : v;
}

// A by-reference array has one more level of indirection than a direct one. Either form can yield
// null, which BusTrigger refuses.
SAFEARRAY* array_of(const VARIANT& v) {
    return (v.vt & VT_BYREF) ? (v.pparray ? *v.pparray : nullptr) : v.parray;
}

// The listen bytes of an address list that ends with -1; false when no -1 is among the
// first 30 elements. Addresses outside 0 to 30 are skipped.
template <class T>
bool listen_bytes(const T* elements, ULONG count, std::string* bytes) {
    // The end mark must lie within these elements, so at most 29 addresses can precede it.
    count = std::min<ULONG>(count, kMaxAddresses);
    for (ULONG i = 0; i < count; ++i) {
        if (elements[i] == -1) return true;
        if (elements[i] >= 0 && elements[i] <= kMaxAddresses)
            bytes->push_back(static_cast<char>(kListen + elements[i]));
    }
    return false;
}

}  // namespace

// ---- helpers ---------------------------------------------------------------------------

INST GpibBus::bus_session() const {
    // Type 2 is a device session, whose bus is reached through its interface session. For other
    // types the open session is used directly.
    return data_.SessionType == 2 ? data_.VornEntryTable.igetintfsess(data_.Session)
                                  : data_.Session;
}

void GpibBus::trace(const char16_t* format, ...) {
    va_list args;
    va_start(args, format);
    events_.LogMessageV(LogType_Trace, format, args);
    va_end(args);
}

HRESULT GpibBus::error(HRESULT hr, REFIID iid, std::u16string_view text, DWORD help) const {
    return com::report_error(hr, iid, kGpibProgID, text, ioservers::kHelpFile, help);
}

// Reads the error through CheckError, not from a call's return value, so it must come straight
// after the library call it reports on. A success code passes through unchanged.
HRESULT GpibBus::check(DWORD help, REFIID iid) {
    std::string text;
    const HRESULT hr = library_result(data_.CheckError(&text));
    return FAILED(hr) ? error(hr, iid, wide(text), help) : hr;
}

// Fills *hr only when it returns false, which is why callers return hr in that branch alone.
bool GpibBus::connected(DWORD help, HRESULT* hr) const {
    if (data_.Connected) return true;
    *hr = error(kIOError, IID_IIOGPIB, u"Connection has not been established.", help);
    return false;
}

// The shared body for library calls that take nothing but a session; on_bus picks the interface
// session over the opened one. The call's return value is dropped because check() fetches the
// error.
HRESULT GpibBus::bus_call(int (*call)(INST), bool on_bus, DWORD help, REFIID iid) {
    if (HRESULT hr; !connected(help, &hr)) return hr;
    call(on_bus ? bus_session() : data_.Session);
    return check(help, iid);
}

// ---- lines -----------------------------------------------------------------------------

HRESULT GpibBus::line_state(VARIANT_BOOL* state, int bit, DWORD help) {
    if (!state) return E_POINTER;
    // Needed although GPIBStatus is asked next: without a connection that returns S_OK and leaves
    // lines at 0, which would pass for a line that is not asserted.
    if (HRESULT hr; !connected(help, &hr)) return hr;
    LONG lines = 0;
    // Asks through the object's own interface member, so a read of ATN or REN also traces a
    // GPIBStatus call.
    if (HRESULT hr = self_->GPIBStatus(GPIB_IOStatus_Lines, &lines); FAILED(hr)) return hr;
    *state = (lines & bit) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT GpibBus::line_control(LibraryCall call, VARIANT_BOOL state, DWORD help) {
    if (HRESULT hr; !connected(help, &hr)) return hr;
    // VARIANT_TRUE is -1, so a client passing 1 is refused here. The library gets 1 or 0 instead.
    if (state != VARIANT_TRUE && state != VARIANT_FALSE)
        return error(kIOError, IID_IIOGPIB, u"State is an unknown value.", help);
    call(bus_session(), state == VARIANT_TRUE ? 1 : 0);
    return check(help, IID_IIOGPIB);
}

HRESULT GpibBus::get_ATN(VARIANT_BOOL* state) {
    trace(u"Get ATN() called.\n");
    return line_state(state, kAtnBit, 5);
}

HRESULT GpibBus::put_ATN(VARIANT_BOOL state) {
    trace(u"Set ATN() called.\n");
    return line_control(data_.VornEntryTable.igpibatnctl, state, 5);
}

HRESULT GpibBus::get_REN(VARIANT_BOOL* state) {
    trace(u"Get REN() called.\n");
    return line_state(state, kRenBit, 9);
}

HRESULT GpibBus::put_REN(VARIANT_BOOL state) {
    trace(u"Set REN() called.\n");
    return line_control(data_.VornEntryTable.igpibrenctl, state, 9);
}

// ---- bus calls -------------------------------------------------------------------------

HRESULT GpibBus::BusTrigger(VARIANT addresses) {
    trace(u"BusTrigger() called.\n");
    if (HRESULT hr; !connected(122, &hr)) return hr;
    const VARIANT& list = value_of(addresses);
    if (com::is_missing(list)) {
        // Without an address list the trigger goes to the interface session, not to the
        // instrument's own.
        data_.VornEntryTable.itrigger(bus_session());
        return check(122, IID_IIO);
    }
    SAFEARRAY* array = (list.vt & VT_ARRAY) ? array_of(list) : nullptr;
    if (!array) return error(kIOError, IID_IIOGPIB, u"Addresses Must be an array!", 122);
    // A byte cannot hold the end mark -1, so byte lists are refused with the other types.
    const VARTYPE element = list.vt & VT_TYPEMASK;
    if (element != VT_I2 && element != VT_I4)
        return error(kIOError, IID_IIO, u"Unsupported Data type for argument conversion.", 122);
    // Unlisten comes first so that devices left listening by earlier traffic do not take the
    // trigger too. The list 5, 12, -1 becomes the bytes 3F 25 2C 08.
    std::string command(1, kUnlisten);
    const ULONG count = com::element_count(array);
    const bool terminated =
        element == VT_I2 ? listen_bytes(static_cast<const SHORT*>(array->pvData), count, &command)
                         : listen_bytes(static_cast<const LONG*>(array->pvData), count, &command);
    // Checked before anything is sent, so an unterminated list puts no part of the command on the
    // bus.
    if (!terminated) return error(kIOError, IID_IIO, u"Address list not terminated with -1.", 122);
    command.push_back(kGroupExecuteTrigger);
    data_.VornEntryTable.igpibsendcmd(bus_session(), command.data(), int(command.size()));
    return check(122, IID_IIO);
}

HRESULT GpibBus::GPIBLock() {
    trace(u"GPIBLock() called.\n");
    // Locks the interface session; GPIBUnlock must use the same one to release it.
    return bus_call(data_.VornEntryTable.ilock, true, 132, IID_IIOGPIB);
}

HRESULT GpibBus::GPIBUnlock() {
    trace(u"GPIBUnlock() called.\n");
    return bus_call(data_.VornEntryTable.iunlock, true, 133, IID_IIOGPIB);
}

HRESULT GpibBus::Local() {
    trace(u"Local() called.\n");
    // Uses the opened session, so with a device session it concerns that instrument, whereas
    // LocalLockOut acts on the interface.
    return bus_call(data_.VornEntryTable.ilocal, false, 134, IID_IIO);
}

HRESULT GpibBus::LocalLockOut() {
    trace(u"LocalLockOut() called.\n");
    return bus_call(data_.VornEntryTable.igpibllo, true, 135, IID_IIOGPIB);
}

HRESULT GpibBus::Remote() {
    trace(u"Remote() called.\n");
    return bus_call(data_.VornEntryTable.iremote, false, 137, IID_IIO);
}

HRESULT GpibBus::Trigger() {
    trace(u"Trigger() called.\n");
    return bus_call(data_.VornEntryTable.itrigger, false, 140, IID_IIO);
}

HRESULT GpibBus::PassControl(LONG bus_address) {
    trace(u"PassControl() called.\n");
    if (HRESULT hr; !connected(136, &hr)) return hr;
    data_.VornEntryTable.igpibpassctl(bus_session(), bus_address);
    return check(136, IID_IIO);
}

HRESULT GpibBus::GPIBControl(LONG request, LONG value) {
    trace(u"GPIBControl() called.\n");
    switch (request) {
    case 1: data_.VornEntryTable.iclear(bus_session()); return check(3, IID_IIOGPIB);
    // Touches no bus: it only stores the flag that the object's write_bytes later hands to iwrite
    // as its end indicator.
    case 2: end_flag_ = value; return S_OK;
    default: return error(kIOError, IID_IIOGPIB, u"Error::Unknown GPIB Control request.", 3);
    }
}

HRESULT GpibBus::GPIBStatus(GPIBIOStatus request, LONG* result) {
    trace(u"GPIBStatus() called.\n");
    if (!result) return E_POINTER;
    if (!data_.Connected) return S_OK;  // nothing asked, the result left as it was
    int value = 0;
    // On failure *result keeps the caller's value, and check() reports the error.
    if (data_.VornEntryTable.igpibbusstatus(bus_session(), request, &value) == 0) *result = value;
    return check(109, IID_IIOGPIB);
}

HRESULT GpibBus::SendCommand(VARIANT command, LONG length) {
    trace(u"SendCommand() called.\n");
    if (HRESULT hr; !connected(138, &hr)) return hr;
    const VARIANT& bytes = value_of(command);
    // The type must match exactly, so an array passed by reference is refused; only the VARIANT
    // wrapper is removed beforehand.
    if (bytes.vt != (VT_ARRAY | VT_UI1) || !bytes.parray)
        return error(kIOError, IID_IIOGPIB, u"Invalid type for command.", 1);
    // The array bounds the length: a length of 10 with 4 elements sends 4 bytes.
    const LONG count = std::min<LONG>(length, LONG(com::element_count(bytes.parray)));
    // Gives the library a valid pointer when the count is 0, without touching the array's data.
    const char none = 0;
    const char* data = count > 0 ? static_cast<const char*>(bytes.parray->pvData) : &none;
    data_.VornEntryTable.igpibsendcmd(bus_session(), data, count);
    return check(138, IID_IIOGPIB);
}

HRESULT GpibBus::SerialPoll(BYTE* status_byte) {
    trace(u"SerialPoll() called.\n");
    if (!status_byte) return E_POINTER;
    if (HRESULT hr; !connected(139, &hr)) return hr;
    BYTE polled = 0;
    // A failed poll gives the client 0, not a half-filled byte, along with the error from check().
    if (data_.VornEntryTable.ireadstb(data_.Session, &polled) != 0) polled = 0;
    *status_byte = polled;
    return check(139, IID_IIOGPIB);
}

// ---- service requests ------------------------------------------------------------------

// The handler follows the mechanisms on the open session; without one there is nothing to
// install it on (a call on session 0 would only leave an error for the next member).
void GpibBus::install_srq_handler(bool on) {
    if (data_.Session == 0) return;
    if (on) KeepHandlersLoaded();
    data_.VornEntryTable.ionsrq(data_.Session, on ? &GpibSrqHandler : nullptr);
}

HRESULT GpibBus::EnableSRQ(IOEventMechanism mechanism) {
    trace(u"EnableSRQ() called.\n");
    const LONG bits = mechanism;
    LONG now = 0;
    // One known bit is enough to pass. fetch_or returns the mask from before the call, so bits are
    // added again to get the new one; enabling Fired while Queued is on gives both.
    if (bits & (IO_Event_Queued | IO_Event_Fired))
        now = target_.srq_mechanisms.fetch_or(bits) | bits;
    else if (bits == 0) target_.srq_mechanisms = 0;
    else return error(kIOError, IID_IIO, u"Invalid SRQ Event Mechanism", 131);
    // The mask is updated before the handler goes in, so the handler starts with the new
    // mechanisms in place. Mechanism 0 clears the mask and removes the handler.
    install_srq_handler(now != 0);
    return S_OK;
}

HRESULT GpibBus::DisableSRQ(IOEventMechanism mechanism) {
    trace(u"DisableSRQ() called.\n");
    const LONG bits = mechanism;
    LONG now = 0;
    if (bits & (IO_Event_Queued | IO_Event_Fired))
        now = target_.srq_mechanisms.fetch_and(~bits) & ~bits;
    else if (bits == 0) target_.srq_mechanisms = 0;
    else return error(kIOError, IID_IIO, u"Invalid SRQ Event Mechanism", 129);
    // The handler stays while another mechanism is on: disabling Fired with Queued still enabled
    // only changes the mask.
    if (now == 0) install_srq_handler(false);
    return S_OK;
}

HRESULT GpibBus::DiscardSRQs() {
    trace(u"DiscardSRQs() called.\n");
    // Drops what is queued but leaves the mechanisms and the handler as they are.
    target_.srq_queue.Discard();
    return S_OK;
}

HRESULT GpibBus::WaitOnSRQ(LONG timeout, BYTE* status_byte) {
    trace(u"WaitOnSRQ() called.\n");
    if (!status_byte) return E_POINTER;
    // kWaitWithoutLimit itself is accepted; only values below it are refused.
    if (timeout < kWaitWithoutLimit)
        return error(kIOError, IID_IIO, ioservers::kWaitTimeoutRange, 141);
    // Tested once, before the wait begins. With only Fired enabled, the wait is refused.
    if ((target_.srq_mechanisms & IO_Event_Queued) == 0)
        return error(kIOError, IID_IIO, u"SRQ EventMecahnism IO_Event_Qeued has not been enabled.",
                     141);
    if (!target_.srq_queue.Pop(status_byte, timeout))
        return error(kTimeoutError, IID_IIOGPIB, u"No SRQ's detected, timeout occurred!", 141);
    return S_OK;
}

HRESULT GpibBus::NotImplemented(const char16_t* trace_line) {
    // The line is passed as an argument, not as the format, so a percent sign in it would be
    // printed as it stands.
    trace(u"%s", trace_line);
    return error(E_NOTIMPL, IID_IInitialize, u"Not Implemented", 2);
}

}  // namespace qvio
