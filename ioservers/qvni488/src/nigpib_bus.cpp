// NIGPIBMess: the IIOGPIB members and Find, each carried out with library calls on the
// object's NI488Data record. None of them takes the object lock.
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "nigpib_mess.h"

namespace qvni488 {
namespace {

constexpr char16_t kNotImplemented[] = u"Not Implemented";
// The closing -1 counts towards this limit, so do_BusTrigger takes at most 31 addresses in one
// list.
constexpr std::size_t kMaxTriggerList = 32;
// The poll made before the loop in do_DiscardSRQs is counted too: 256 polls that all still show a
// request end in the error.
constexpr int kMaxDiscardPolls = 256;

// The ATN, talker, listener... bit of this thread's last status word.
bool last_status_has(const NI488Data& data, int bit) {
    return (data.thread_status() & bit) != 0;
}

// Each byte becomes one UTF-16 unit without a code-page conversion, which is right for the plain
// ASCII resource names built below.
std::u16string wide(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The addresses of a BusTrigger array as 16-bit entries; null for an element type it
// cannot take.
std::optional<std::vector<int16_t>> address_elements(SAFEARRAY* array) {
    VARTYPE type = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &type))) return std::nullopt;
    const ULONG count = com::element_count(array);
    std::vector<int16_t> entries;
    entries.reserve(count);
    // The element type is judged inside the loop, so an empty array of an unsupported type gives
    // an empty list, not null; do_BusTrigger then reports the missing -1 instead of the type.
    for (ULONG i = 0; i < count; ++i) {
        switch (type) {
        case VT_I2: entries.push_back(static_cast<const int16_t*>(array->pvData)[i]); break;
        case VT_I4:
            // The low 16 bits are kept: -1 stays -1, and 65535 (0xFFFF) becomes -1 as well and so
            // ends the list.
            entries.push_back(static_cast<int16_t>(static_cast<const int32_t*>(array->pvData)[i]));
            break;
        case VT_UI1: entries.push_back(static_cast<const uint8_t*>(array->pvData)[i]); break;
        default: return std::nullopt;
        }
    }
    return entries;
}

}  // namespace

// Makes no library call: the answer is a bit of the status word that this thread's latest call
// left, so it is as old as that call. A closed object is reported before a null State is looked
// at.
HRESULT NIGPIBMess::do_get_ATN(VARIANT_BOOL* State) {
    LogMessage(u"Get ATN() called.\n");
    HRESULT result;
    if (!connected(5, IID_IIOGPIB, &result)) return result;
    if (!State) return E_POINTER;
    *State = last_status_has(*data_, ATN) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT NIGPIBMess::do_put_ATN(VARIANT_BOOL) {
    LogMessage(u"Set ATN() called.\n");
    return error(E_NOTIMPL, IID_IIOGPIB, kNotImplemented, 2);
}

HRESULT NIGPIBMess::do_get_AutoCheckErrors(VARIANT_BOOL* on) {
    LogMessage(u"Get AutoCheckErrors() called.\n");
    if (!on) return E_POINTER;
    *on = auto_check_errors_;
    return S_OK;
}

HRESULT NIGPIBMess::do_put_AutoCheckErrors(VARIANT_BOOL on) {
    LogMessage(u"Set AutoCheckErrors() called.\n");
    // Kept exactly as given. check_event_status compares it with VARIANT_TRUE (-1), so a client
    // that stores 1 leaves the check after Output and Query switched off.
    auto_check_errors_ = on;
    return S_OK;
}

// The table is static, so the reference stays valid after the call. The %d in a log text needs an
// int argument.
const ioservers::GpibAddressTable& NIGPIBMess::address_texts() const {
    static constexpr ioservers::GpibAddressTable kTexts{
        {u"Get BoardNumber(Number=%d) called.\n", u"Must close before changing Board Number."},
        {u"Get PrimaryAddress(Address=%d) called.\n",
         u"Must close before changing Primary Address."},
        {u"Get SecondaryAddress(Address=%d) called.\n",
         u"Must close before changing Secondary Address."}};
    return kTexts;
}

// With no argument the trigger goes out without addressing a device, which reaches the listeners
// already addressed; with an array the listed devices are addressed and triggered together.
HRESULT NIGPIBMess::do_BusTrigger(VARIANT Addresses) {
    LogMessage(u"BusTrigger() called.\n");
    HRESULT result;
    if (!connected(122, IID_IIOGPIB, &result)) return result;
    com::Variant given;
    // Follows a by-reference VARIANT to its value, so the type tests below see the array itself
    // and work on a copy that this call owns.
    VariantCopyInd(&given, &Addresses);
    const NI488Calls& t = data_->calls();
    if (given.vt == VT_EMPTY || com::is_missing(given)) {
        t.Trigger(board(), NOADDR);
        // Trigger and TriggerList return nothing, so their outcome is read from this thread's
        // status word. Another library call in between would overwrite it.
        return check(data_->thread_status(), 122, IID_IIOGPIB);
    }
    if (!(given.vt & VT_ARRAY) || !given.parray)
        return error(kIoError, IID_IIOGPIB, u"Addresses Must be an array!", 122);
    const auto elements = address_elements(given.parray);
    if (!elements)
        return error(kIoError, IID_IIO, u"Unsupported Data type for argument conversion.", 122);
    // The list is the elements up to and including the first -1.
    std::vector<Addr4882_t> list;
    // For example {5, 7, -1, 9} becomes {5, 7, -1}; the 9 is dropped.
    for (const int16_t element : *elements) {
        list.push_back(static_cast<Addr4882_t>(element));
        if (element == -1) break;
    }
    // TriggerList takes no length and reads up to NOADDR, which is -1 as an unsigned 16-bit value.
    // Without this test it would run past the end of the vector.
    if (list.empty() || list.back() != NOADDR)
        return error(kIoError, IID_IIO, u"Address list notterminated with -1.", 122);
    if (list.size() > kMaxTriggerList)
        return error(kIoError, IID_IIO, u"Address list longer than 32 entries.", 122);
    t.TriggerList(board(), list.data());
    return check(data_->thread_status(), 122, IID_IIOGPIB);
}

// This member and those down to do_WaitOnInterrupt refuse with E_NOTIMPL, whether or not a session
// is open and whatever the arguments are.
HRESULT NIGPIBMess::do_DisableInterrupt(IOEventMechanism, GPIBInterrupt, VARIANT) {
    LogMessage(u"DisableInterrupt() called.\n");
    return error(E_NOTIMPL, IID_IIOGPIB, kNotImplemented, 2);
}

HRESULT NIGPIBMess::do_DiscardInterrupts() {
    LogMessage(u"DiscardInterrupts() called.\n");
    return error(E_NOTIMPL, IID_IIOGPIB, kNotImplemented, 2);
}

HRESULT NIGPIBMess::do_EnableInterrupt(IOEventMechanism, GPIBInterrupt, VARIANT) {
    LogMessage(u"EnableInterrupt() called.\n");
    return error(E_NOTIMPL, IID_IIOGPIB, kNotImplemented, 2);
}

HRESULT NIGPIBMess::do_GPIBLock() {
    LogMessage(u"GPIBLock() called.\n");
    return error(E_NOTIMPL, IID_IIOGPIB, kNotImplemented, 2);
}

HRESULT NIGPIBMess::do_GPIBUnlock() {
    LogMessage(u"GPIBUnlock() called.\n");
    return error(E_NOTIMPL, IID_IIOGPIB, kNotImplemented, 2);
}

// Both out parameters stay unwritten, so a caller has to look at the result before reading them.
HRESULT NIGPIBMess::do_WaitOnInterrupt(LONG, GPIBInterrupt*, VARIANT*) {
    LogMessage(u"WaitOnInterrupts() called.\n");
    return error(E_NOTIMPL, IID_IIOGPIB, kNotImplemented, 2);
}

// Fired is refused even when combined with Queued, and before anything is stored, so a refused
// call leaves srq_mechanisms_ as it was. No library call is made; the member just records the
// choice.
HRESULT NIGPIBMess::do_EnableSRQ(IOEventMechanism Mechanism) {
    LogMessage(u"EnableSRQ() called.\n");
    if (!(Mechanism & (IO_Event_Queued | IO_Event_Fired)))
        return error(kIoError, IID_IIO, u"Invalid SRQ Event Mechanism", 131);
    if (Mechanism & IO_Event_Fired)
        return error(kIoError, IID_IIO,
                     u"Currently IO_Event_Fired Mechanism not supported for SRQ's.", 131);
    srq_mechanisms_ |= IO_Event_Queued;
    return S_OK;
}

HRESULT NIGPIBMess::do_DisableSRQ(IOEventMechanism Mechanism) {
    LogMessage(u"DisableSRQ() called.\n");
    if (!(Mechanism & (IO_Event_Queued | IO_Event_Fired)))
        return error(kIoError, IID_IIO, u"Invalid SRQ Event Mechanism", 129);
    if (Mechanism & IO_Event_Fired)
        return error(kIoError, IID_IIO,
                     u"Currently IO_Event_Fired Mechanism not supported for SRQ's.", 129);
    // Fired has been refused above, so the mask holds Queued here and clearing it switches SRQ
    // queueing off.
    srq_mechanisms_ &= ~static_cast<LONG>(Mechanism);
    return S_OK;
}

// Serial-polls the device until its status no longer shows RQS and throws the status bytes away,
// so a later WaitOnSRQ does not wake up for an old request.
HRESULT NIGPIBMess::do_DiscardSRQs() {
    LogMessage(u"DiscardSRQs() called.\n");
    const NI488Calls& t = data_->calls();
    char status_byte = 0;
    int status = t.ibrsp(device(), &status_byte);
    // A device that never stops requesting would keep this loop polling for ever.
    for (int polls = 1; (status & RQS) && !(status & ERR); ++polls) {
        if (polls == kMaxDiscardPolls)
            return error(kIoError, IID_IIOGPIB, u"SRQ stuck in ON position", 153);
        status = t.ibrsp(device(), &status_byte);
    }
    return check(status, 153, IID_IIOGPIB);
}

// Request 1 calls ibsic and ignores Valuie; request 2 hands Valuie to ibeot, replacing the setting
// of 1 that do_Connect made. The next Connect sets it back to 1.
HRESULT NIGPIBMess::do_GPIBControl(LONG Request, LONG Valuie) {
    LogMessage(u"GPIBControl() called.\n");
    const NI488Calls& t = data_->calls();
    int status;
    switch (Request) {
    case 1: status = t.ibsic(device()); break;
    case 2: status = t.ibeot(device(), Valuie); break;
    default: return error(kIoError, IID_IIOGPIB, u"Error::Unknown GPIB Control request.", 107);
    }
    return check(status, 107, IID_IIOGPIB);
}

HRESULT NIGPIBMess::do_GPIBStatus(GPIBIOStatus Request, LONG* Result) {
    LogMessage(u"GPIBStatus() called.\n");
    HRESULT result;
    if (!connected(109, IID_IIOGPIB, &result)) return result;
    if (!Result) return E_POINTER;
    const NI488Calls& t = data_->calls();
    // iblines reports in the low byte which lines the board can sense and in the high byte their
    // state. With ValidREN = 0x10, lines = 0x1010 gives 1 and 0x0010 gives 0. A line that cannot
    // be sensed also gives 0.
    const auto line = [&](int valid) -> HRESULT {
        short lines = 0;
        // This failure leaves *Result unwritten and returns a bare E_FAIL, without the text that
        // error() would attach.
        if (t.iblines(board(), &lines) & ERR) return E_FAIL;
        *Result = (lines & valid) && (lines & (valid << 8)) ? 1 : 0;
        return S_OK;
    };
    switch (Request) {
    case GPIB_IOStatus_REMLine: return line(ValidREN);
    case GPIB_IOStatus_SRQLine: return line(ValidSRQ);
    case GPIB_IOStatus_NDAC: return line(ValidNDAC);
    case GPIB_IOStatus_SystemController: {
        int answer = 0;
        if (t.ibask(board(), IbaSC, &answer) & ERR) return E_FAIL;
        *Result = answer;
        return S_OK;
    }
    // This case and the next two return the masked bit itself, not 1: CIC gives 32, TACS 8 and
    // LACS 4. Callers should test for nonzero. The bits come from this thread's latest library
    // call.
    case GPIB_IOStatus_ActiveController: *Result = data_->thread_status() & CIC; return S_OK;
    case GPIB_IOStatus_Talker: *Result = data_->thread_status() & TACS; return S_OK;
    case GPIB_IOStatus_Listener: *Result = data_->thread_status() & LACS; return S_OK;
    case GPIB_IOStatus_Address: *Result = board(); return S_OK;
    case GPIB_IOStatus_Lines: *Result = 0; return S_OK;
    }
    // Reached by a number outside the enumeration, which a COM client can pass freely.
    return error(kIoError, IID_IIOGPIB, u"Unknown request!", 109);
}

HRESULT NIGPIBMess::do_Local() {
    LogMessage(u"Local() called.\n");
    HRESULT result;
    if (!connected(134, IID_IIOGPIB, &result)) return result;
    return check(data_->calls().ibloc(device()), 134, IID_IIOGPIB);
}

// Asserts remote enable first and then sends the lockout command, because devices heed the lockout
// only while REN is asserted. If the first step fails, the command is not sent and that failure is
// the result.
HRESULT NIGPIBMess::do_LocalLockOut() {
    LogMessage(u"LocalLockOut() called.\n");
    HRESULT result;
    if (!connected(135, IID_IIOGPIB, &result)) return result;
    const NI488Calls& t = data_->calls();
    const int status = t.ibsre(board(), 1);
    if (status & ERR) return check(status, 135, IID_IIOGPIB);
    // The universal LLO command byte of IEEE 488. It names no address, so it concerns all devices
    // on the bus, not just the connected one.
    const char local_lockout = 0x11;
    return check(t.ibcmd(board(), &local_lockout, 1), 135, IID_IIOGPIB);
}

// Afterwards the addressed device is controller in charge and the board is not, so members that
// send commands on the bus depend on control coming back or on a new Connect.
HRESULT NIGPIBMess::do_PassControl(LONG BusAddress) {
    LogMessage(u"PassControl() called.\n");
    HRESULT result;
    if (!connected(136, IID_IIOGPIB, &result)) return result;
    data_->calls().PassControl(board(), static_cast<Addr4882_t>(BusAddress));
    return check(data_->thread_status(), 136, IID_IIOGPIB);
}

HRESULT NIGPIBMess::do_Remote() {
    LogMessage(u"Remote() called.\n");
    HRESULT result;
    if (!connected(137, IID_IIOGPIB, &result)) return result;
    return check(data_->calls().ibsre(device(), 1), 137, IID_IIOGPIB);
}

// Reads the REM bit of the last status word, which is the board's remote state. For the level of
// the REN line itself, GPIBStatus with GPIB_IOStatus_REMLine asks the library afresh.
HRESULT NIGPIBMess::do_get_REN(VARIANT_BOOL* State) {
    LogMessage(u"Get REN() called.\n");
    HRESULT result;
    if (!connected(9, IID_IIOGPIB, &result)) return result;
    if (!State) return E_POINTER;
    *State = last_status_has(*data_, REM) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT NIGPIBMess::do_put_REN(VARIANT_BOOL State) {
    LogMessage(u"Set REN() called.\n");
    HRESULT result;
    if (!connected(9, IID_IIOGPIB, &result)) return result;
    // VARIANT_TRUE (-1) asserts the line; any other value, 1 included, releases it.
    data_->calls().ibsre(board(), State == VARIANT_TRUE ? 1 : 0);
    return S_OK;
}

HRESULT NIGPIBMess::do_SendCommand(VARIANT Command, LONG Length) {
    LogMessage(u"SendCommand() called.\n");
    HRESULT result;
    if (!connected(138, IID_IIOGPIB, &result)) return result;
    com::Variant given;
    VariantCopyInd(&given, &Command);
    // The array's memory goes to ibcmd as it is, without converting elements, so an array of any
    // type other than bytes is refused.
    if (given.vt != (VT_ARRAY | VT_UI1) || !given.parray)
        return error(kIoError, IID_IIOGPIB, u"Command must be an array of Bytes.", 138);
    // Capped at the array's size so that ibcmd does not read past it: a Length of 10 with a 4-byte
    // array sends 4 bytes.
    const LONG count = std::min(Length, static_cast<LONG>(com::element_count(given.parray)));
    return check(data_->calls().ibcmd(board(), given.parray->pvData, count), 138, IID_IIOGPIB);
}

HRESULT NIGPIBMess::do_SerialPoll(BYTE* pStatusValue) {
    LogMessage(u"SerialPoll() called.\n");
    HRESULT result;
    if (!connected(139, IID_IIOGPIB, &result)) return result;
    if (!pStatusValue) return E_POINTER;
    // Starts at 0 so that the byte stored below is defined even when the poll fails. A successful
    // poll also clears the device's request, which WaitOnSRQ will then no longer see.
    char status_byte = 0;
    const int status = data_->calls().ibrsp(device(), &status_byte);
    *pStatusValue = static_cast<BYTE>(status_byte);
    return check(status, 139, IID_IIOGPIB);
}

HRESULT NIGPIBMess::do_get_T1Delay(LONG* delay) {
    // Read once, so the logged and the returned value agree even if another thread sets the delay
    // in between.
    const LONG value = t1_delay_;
    LogMessage(u"Get T1Delay(Delay=%d) called.\n", static_cast<int>(value));
    if (!delay) return E_POINTER;
    *delay = value;
    return S_OK;
}

HRESULT NIGPIBMess::do_put_T1Delay(LONG delay) {
    LogMessage(u"Set T1Delay(%d) called.\n", static_cast<int>(delay));
    if (delay < 1 || delay > 3)
        return error(kIoError, IID_IIOGPIB, u"T1Delay value out of range.  Valid range is 1-3.",
                     74);
    // Stored before the connection is looked at: on a closed object the value waits here and
    // do_Connect puts it in force on the board.
    t1_delay_ = delay;
    if (!data_->Connected) return S_OK;
    return check(data_->calls().ibconfig(board(), IbcTIMING, delay), 74, IID_IIOGPIB);
}

HRESULT NIGPIBMess::do_Trigger() {
    LogMessage(u"Trigger() called.\n");
    HRESULT result;
    if (!connected(140, IID_IIOGPIB, &result)) return result;
    // Addresses the one connected device, where BusTrigger names either no device or a list.
    data_->calls().Trigger(board(), static_cast<Addr4882_t>(data_->PrimaryAddress));
    return check(data_->thread_status(), 140, IID_IIOGPIB);
}

// Borrows the object's time-out for one wait: it sets the caller's value, waits for RQS or the
// limit, and puts the former value back. On a time-out or an error *pStatusByte is left unwritten.
HRESULT NIGPIBMess::do_WaitOnSRQ(LONG Timeout, BYTE* pStatusByte) {
    LogMessage(u"WaitOnSRQ() called.\n");
    if (!pStatusByte) return E_POINTER;
    if (Timeout < 0) return error(kIoError, IID_IIOGPIB, ioservers::kTimeoutRange, 141);
    const LONG remembered = data_->Timeout;
    // ibwait has no time argument; its TIMO limit is the device's own time-out, so that has to be
    // changed first.
    put_Timeout(Timeout);
    const NI488Calls& t = data_->calls();
    HRESULT result = S_OK;
    const int status = t.ibwait(device(), TIMO | RQS);
    // RQS is tested first, so a request that arrives together with the limit still counts as a
    // request. The poll that follows fetches the status byte and clears the request.
    if (status & RQS) {
        char status_byte = 0;
        t.ibrsp(device(), &status_byte);
        *pStatusByte = static_cast<BYTE>(status_byte);
    } else if (status & ERR) {
        result = check(status, 141, IID_IIOGPIB);
    } else {
        result = error(kIoTimeout, IID_IIOGPIB, u"No SRQ's detected, timeout occurred!", 141);
    }
    // Each branch above stores its result instead of returning, so that this line is reached and
    // the client's time-out is restored.
    put_Timeout(remembered);
    return result;
}

// ---- Find -------------------------------------------------------------------------------------

HRESULT NIGPIBMess::ScanListeners(std::vector<std::u16string>* found, int board) {
    // Needs an open session: Connect has filled ControllerAddress, and ibln works through the
    // device handle.
    const NI488Calls& t = data_->calls();
    const int controller = data_->ControllerAddress;
    // 0 to 30 are the primary addresses of IEEE 488; 31 is reserved for unlisten and untalk. The
    // board's own address is left out below, since it is not an instrument.
    for (int address = 0; address <= 30; ++address) {
        if (address == controller) continue;
        short listen = 0;
        const int status = t.ibln(device(), address, NO_SAD, &listen);
        if (status & ERR) {
            // No listeners ends the scan quietly; any other error is noted, not returned.
            if (data_->thread_error() != ENOL) check(status, 107, IID_IIOGPIB);
            break;
        }
        if (listen)
            found->push_back(
                wide("GPIB" + std::to_string(board) + "::" + std::to_string(address) + "::INSTR"));
    }
    // Nothing found by this Find so far: the board alone.
    if (found->empty()) found->push_back(wide("GPIB" + std::to_string(board)));
    return S_OK;
}

// "GPIB" and a digit searches one board, "GPIB*" searches boards 0 to 9, and any other text
// starting with GPIB is malformed. Text without that prefix gives S_OK and a Count of 0. The
// search opens and closes sessions on this same object, hence the refusal while one is open.
HRESULT NIGPIBMess::do_Find(BSTR Expression, LONG* Count, SAFEARRAY** Addresses) {
    const std::u16string expression(ioservers::bstr_view(Expression));
    LogMessage(u"Find(\"%s\") called.\n", ioservers::shown_text(expression).c_str());
    if (!Count || !Addresses) return E_POINTER;
    *Count = 0;
    if (data_->Connected)
        return error(kIoError, IID_IIOGPIB,
                     u"Must close the session before object can be used for Find().", 107);
    const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; };
    const bool gpib = expression.size() >= 4 && upper(expression[0]) == u'G' &&
                      upper(expression[1]) == u'P' && upper(expression[2]) == u'I' &&
                      upper(expression[3]) == u'B';
    std::vector<std::u16string> found;
    // Wanting resources is not a board that is not there: the search fails with it.
    const auto shortage = [&] { return error(kIoError, IID_IIOGPIB, u"System Error", 107); };
    if (gpib && expression.size() > 4 && expression[4] >= u'0' && expression[4] <= u'9') {
        // The whole expression is opened, so "GPIB0::5" opens that device, but the scan then
        // covers all addresses of its board.
        if (SUCCEEDED(Connect(com::Variant::text(expression)))) {
            ScanListeners(&found, board());
            close_through_init();
        } else if (open_wanted_resources_) {
            return shortage();
        }
    } else if (gpib && expression.size() > 4 && expression[4] == u'*') {
        // The scan's time-out is the search's own; the client's comes back after it.
        const LONG remembered = data_->Timeout;
        for (int board = 0; board <= 9; ++board) {
            const std::u16string name = wide("GPIB" + std::to_string(board));
            if (FAILED(Connect(com::Variant::text(name)))) {
                if (!open_wanted_resources_) continue;
                put_Timeout(remembered);
                return shortage();
            }
            // Set after Connect so that it goes to the open handle at once; 10000 ms is ten
            // seconds. Connect itself would apply the stored value.
            put_Timeout(10000);
            ScanListeners(&found, board);
            close_through_init();
        }
        // The session is closed again by now, so this changes just the stored value, which the
        // next Connect applies.
        put_Timeout(remembered);
    } else if (gpib) {
        return error(hresult(0x80040503), IID_NI488FindExpression,
                     u"Incorrect GPIB expression, must be in form of \"GPIB[0-9][*]\".", 107);
    }
    // *Addresses is left unwritten here, so a caller must go by Count before touching it.
    if (found.empty()) return S_OK;
    com::SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(found.size())));
    if (!array.get()) throw std::bad_alloc();
    for (LONG i = 0; i < static_cast<LONG>(found.size()); ++i) {
        com::Bstr text(found[static_cast<std::size_t>(i)]);
        // The array receives its own copy of the string, so text can free its one at the end of
        // the pass.
        SafeArrayPutElement(array.get(), &i, text.get());
    }
    *Addresses = array.release();
    *Count = static_cast<LONG>(found.size());
    return S_OK;
}

}  // namespace qvni488
