// NIGPIBMess: the IIOGPIB members and Find, each carried out with library calls on the
// object's NI488Data record. None of them takes the object lock.
#include <optional>
#include <string>
#include <vector>

#include "nigpib_mess.h"

namespace qvni488 {
namespace {

constexpr char16_t kNotImplemented[] = u"Not Implemented";
constexpr std::size_t kMaxTriggerList = 32;
constexpr int kMaxDiscardPolls = 256;

// The ATN, talker, listener... bit of this thread's last status word.
bool LastStatusHas(const NI488Data& data, int bit) {
    return (data.thread_status() & bit) != 0;
}

std::u16string Widen(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

// The addresses of a BusTrigger array as 16-bit entries; null for an element type it
// cannot take.
std::optional<std::vector<int16_t>> AddressElements(SAFEARRAY* array) {
    VARTYPE type = VT_EMPTY;
    if (FAILED(SafeArrayGetVartype(array, &type))) return std::nullopt;
    const ULONG count = com::element_count(array);
    std::vector<int16_t> entries;
    entries.reserve(count);
    for (ULONG i = 0; i < count; ++i) {
        switch (type) {
        case VT_I2: entries.push_back(static_cast<const int16_t*>(array->pvData)[i]); break;
        case VT_I4:
            entries.push_back(static_cast<int16_t>(static_cast<const int32_t*>(array->pvData)[i]));
            break;
        case VT_UI1: entries.push_back(static_cast<const uint8_t*>(array->pvData)[i]); break;
        default: return std::nullopt;
        }
    }
    return entries;
}

}  // namespace

HRESULT NIGPIBMess::get_ATN(VARIANT_BOOL* State) {
    LogMessage(u"Get ATN() called.\n");
    HRESULT result;
    if (NotConnected(&result, 5, IID_IIOGPIB)) return result;
    if (!State) return E_POINTER;
    *State = LastStatusHas(*data_, ATN) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT NIGPIBMess::put_ATN(VARIANT_BOOL) {
    LogMessage(u"Set ATN() called.\n");
    return Fail(E_NOTIMPL, kNotImplemented, 2, IID_IIOGPIB);
}

HRESULT NIGPIBMess::get_AutoCheckErrors(VARIANT_BOOL* on) {
    LogMessage(u"Get AutoCheckErrors() called.\n");
    if (!on) return E_POINTER;
    *on = auto_check_errors_;
    return S_OK;
}

HRESULT NIGPIBMess::put_AutoCheckErrors(VARIANT_BOOL on) {
    LogMessage(u"Set AutoCheckErrors() called.\n");
    auto_check_errors_ = on;
    return S_OK;
}

HRESULT NIGPIBMess::GetAddress(int value, SHORT* out) {
    if (!out) return E_POINTER;
    *out = static_cast<SHORT>(value);
    return S_OK;
}

HRESULT NIGPIBMess::PutAddress(std::atomic<int>& field, SHORT value, const char16_t* refusal,
                               DWORD help) {
    if (data_->Connected) return Fail(kIoError, refusal, help, IID_IIOGPIB);
    field = value;
    return S_OK;
}

HRESULT NIGPIBMess::get_BoardNumber(SHORT* board) {
    const int value = data_->BoardNumber;
    LogMessage(u"Get BoardNumber(Number=%d) called.\n", value);
    return GetAddress(value, board);
}

HRESULT NIGPIBMess::put_BoardNumber(SHORT board) {
    LogMessage(u"Set BoardNumber(%d) called.\n", static_cast<int>(board));
    return PutAddress(data_->BoardNumber, board, u"Must close before changing Board Number.", 7);
}

HRESULT NIGPIBMess::get_PrimaryAddress(SHORT* address) {
    const int value = data_->PrimaryAddress;
    LogMessage(u"Get PrimaryAddress(Address=%d) called.\n", value);
    return GetAddress(value, address);
}

HRESULT NIGPIBMess::put_PrimaryAddress(SHORT address) {
    LogMessage(u"Set PrimaryAddress(%d) called.\n", static_cast<int>(address));
    return PutAddress(data_->PrimaryAddress, address,
                      u"Must close before changing Primary Address.", 8);
}

HRESULT NIGPIBMess::get_SecondaryAddress(SHORT* address) {
    const int value = data_->SecondaryAddress;
    LogMessage(u"Get SecondaryAddress(Address=%d) called.\n", value);
    return GetAddress(value, address);
}

HRESULT NIGPIBMess::put_SecondaryAddress(SHORT address) {
    LogMessage(u"Set SecondaryAddress(%d) called.\n", static_cast<int>(address));
    return PutAddress(data_->SecondaryAddress, address,
                      u"Must close before changing Secondary Address.", 10);
}

HRESULT NIGPIBMess::BusTrigger(VARIANT Addresses) {
    LogMessage(u"BusTrigger() called.\n");
    HRESULT result;
    if (NotConnected(&result, 122, IID_IIOGPIB)) return result;
    com::Variant given;
    VariantCopyInd(&given, &Addresses);
    const NI488Calls& t = data_->calls();
    if (given.vt == VT_EMPTY || com::is_missing(given)) {
        t.Trigger(Board(), NOADDR);
        return Status(data_->thread_status(), 122, IID_IIOGPIB);
    }
    if (!(given.vt & VT_ARRAY) || !given.parray)
        return Fail(kIoError, u"Addresses Must be an array!", 122, IID_IIOGPIB);
    const auto elements = AddressElements(given.parray);
    if (!elements)
        return Fail(kIoError, u"Unsupported Data type for argument conversion.", 122, IID_IIO);
    // The list is the elements up to and including the first -1.
    std::vector<Addr4882_t> list;
    for (const int16_t element : *elements) {
        list.push_back(static_cast<Addr4882_t>(element));
        if (element == -1) break;
    }
    if (list.empty() || list.back() != NOADDR)
        return Fail(kIoError, u"Address list notterminated with -1.", 122, IID_IIO);
    if (list.size() > kMaxTriggerList)
        return Fail(kIoError, u"Address list longer than 32 entries.", 122, IID_IIO);
    t.TriggerList(Board(), list.data());
    return Status(data_->thread_status(), 122, IID_IIOGPIB);
}

HRESULT NIGPIBMess::DisableInterrupt(IOEventMechanism, GPIBInterrupt, VARIANT) {
    LogMessage(u"DisableInterrupt() called.\n");
    return Fail(E_NOTIMPL, kNotImplemented, 2, IID_IIOGPIB);
}

HRESULT NIGPIBMess::DiscardInterrupts() {
    LogMessage(u"DiscardInterrupts() called.\n");
    return Fail(E_NOTIMPL, kNotImplemented, 2, IID_IIOGPIB);
}

HRESULT NIGPIBMess::EnableInterrupt(IOEventMechanism, GPIBInterrupt, VARIANT) {
    LogMessage(u"EnableInterrupt() called.\n");
    return Fail(E_NOTIMPL, kNotImplemented, 2, IID_IIOGPIB);
}

HRESULT NIGPIBMess::GPIBLock() {
    LogMessage(u"GPIBLock() called.\n");
    return Fail(E_NOTIMPL, kNotImplemented, 2, IID_IIOGPIB);
}

HRESULT NIGPIBMess::GPIBUnlock() {
    LogMessage(u"GPIBUnlock() called.\n");
    return Fail(E_NOTIMPL, kNotImplemented, 2, IID_IIOGPIB);
}

HRESULT NIGPIBMess::WaitOnInterrupt(LONG, GPIBInterrupt*, VARIANT*) {
    LogMessage(u"WaitOnInterrupts() called.\n");
    return Fail(E_NOTIMPL, kNotImplemented, 2, IID_IIOGPIB);
}

HRESULT NIGPIBMess::EnableSRQ(IOEventMechanism Mechanism) {
    LogMessage(u"EnableSRQ() called.\n");
    if (!(Mechanism & (IO_Event_Queued | IO_Event_Fired)))
        return Fail(kIoError, u"Invalid SRQ Event Mechanism", 131, IID_IIO);
    if (Mechanism & IO_Event_Fired)
        return Fail(kIoError, u"Currently IO_Event_Fired Mechanism not supported for SRQ's.", 131,
                    IID_IIO);
    srq_mechanisms_ |= IO_Event_Queued;
    return S_OK;
}

HRESULT NIGPIBMess::DisableSRQ(IOEventMechanism Mechanism) {
    LogMessage(u"DisableSRQ() called.\n");
    if (!(Mechanism & (IO_Event_Queued | IO_Event_Fired)))
        return Fail(kIoError, u"Invalid SRQ Event Mechanism", 129, IID_IIO);
    if (Mechanism & IO_Event_Fired)
        return Fail(kIoError, u"Currently IO_Event_Fired Mechanism not supported for SRQ's.", 129,
                    IID_IIO);
    srq_mechanisms_ &= ~static_cast<LONG>(Mechanism);
    return S_OK;
}

HRESULT NIGPIBMess::DiscardSRQs() {
    LogMessage(u"DiscardSRQs() called.\n");
    const NI488Calls& t = data_->calls();
    char status_byte = 0;
    int status = t.ibrsp(Device(), &status_byte);
    // A device that never stops requesting would keep this loop polling for ever.
    for (int polls = 1; (status & RQS) && !(status & ERR); ++polls) {
        if (polls == kMaxDiscardPolls)
            return Fail(kIoError, u"SRQ stuck in ON position", 153, IID_IIOGPIB);
        status = t.ibrsp(Device(), &status_byte);
    }
    return Status(status, 153, IID_IIOGPIB);
}

HRESULT NIGPIBMess::GPIBControl(LONG Request, LONG Valuie) {
    LogMessage(u"GPIBControl() called.\n");
    const NI488Calls& t = data_->calls();
    int status;
    switch (Request) {
    case 1: status = t.ibsic(Device()); break;
    case 2: status = t.ibeot(Device(), Valuie); break;
    default: return Fail(kIoError, u"Error::Unknown GPIB Control request.", 107, IID_IIOGPIB);
    }
    return Status(status, 107, IID_IIOGPIB);
}

HRESULT NIGPIBMess::GPIBStatus(GPIBIOStatus Request, LONG* Result) {
    LogMessage(u"GPIBStatus() called.\n");
    HRESULT result;
    if (NotConnected(&result, 109, IID_IIOGPIB)) return result;
    if (!Result) return E_POINTER;
    const NI488Calls& t = data_->calls();
    const auto line = [&](int valid) -> HRESULT {
        short lines = 0;
        if (t.iblines(Board(), &lines) & ERR) return E_FAIL;
        *Result = (lines & valid) && (lines & (valid << 8)) ? 1 : 0;
        return S_OK;
    };
    switch (Request) {
    case GPIB_IOStatus_REMLine: return line(ValidREN);
    case GPIB_IOStatus_SRQLine: return line(ValidSRQ);
    case GPIB_IOStatus_NDAC: return line(ValidNDAC);
    case GPIB_IOStatus_SystemController: {
        int answer = 0;
        if (t.ibask(Board(), IbaSC, &answer) & ERR) return E_FAIL;
        *Result = answer;
        return S_OK;
    }
    case GPIB_IOStatus_ActiveController: *Result = data_->thread_status() & CIC; return S_OK;
    case GPIB_IOStatus_Talker: *Result = data_->thread_status() & TACS; return S_OK;
    case GPIB_IOStatus_Listener: *Result = data_->thread_status() & LACS; return S_OK;
    case GPIB_IOStatus_Address: *Result = Board(); return S_OK;
    case GPIB_IOStatus_Lines: *Result = 0; return S_OK;
    }
    return Fail(kIoError, u"Unknown request!", 109, IID_IIOGPIB);
}

HRESULT NIGPIBMess::Local() {
    LogMessage(u"Local() called.\n");
    HRESULT result;
    if (NotConnected(&result, 134, IID_IIOGPIB)) return result;
    return Status(data_->calls().ibloc(Device()), 134, IID_IIOGPIB);
}

HRESULT NIGPIBMess::LocalLockOut() {
    LogMessage(u"LocalLockOut() called.\n");
    HRESULT result;
    if (NotConnected(&result, 135, IID_IIOGPIB)) return result;
    const NI488Calls& t = data_->calls();
    const int status = t.ibsre(Board(), 1);
    if (status & ERR) return Status(status, 135, IID_IIOGPIB);
    const char local_lockout = 0x11;
    return Status(t.ibcmd(Board(), &local_lockout, 1), 135, IID_IIOGPIB);
}

HRESULT NIGPIBMess::PassControl(LONG BusAddress) {
    LogMessage(u"PassControl() called.\n");
    HRESULT result;
    if (NotConnected(&result, 136, IID_IIOGPIB)) return result;
    data_->calls().PassControl(Board(), static_cast<Addr4882_t>(BusAddress));
    return Status(data_->thread_status(), 136, IID_IIOGPIB);
}

HRESULT NIGPIBMess::Remote() {
    LogMessage(u"Remote() called.\n");
    HRESULT result;
    if (NotConnected(&result, 137, IID_IIOGPIB)) return result;
    return Status(data_->calls().ibsre(Device(), 1), 137, IID_IIOGPIB);
}

HRESULT NIGPIBMess::get_REN(VARIANT_BOOL* State) {
    LogMessage(u"Get REN() called.\n");
    HRESULT result;
    if (NotConnected(&result, 9, IID_IIOGPIB)) return result;
    if (!State) return E_POINTER;
    *State = LastStatusHas(*data_, REM) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT NIGPIBMess::put_REN(VARIANT_BOOL State) {
    LogMessage(u"Set REN() called.\n");
    HRESULT result;
    if (NotConnected(&result, 9, IID_IIOGPIB)) return result;
    data_->calls().ibsre(Board(), State == VARIANT_TRUE ? 1 : 0);
    return S_OK;
}

HRESULT NIGPIBMess::SendCommand(VARIANT Command, LONG Length) {
    LogMessage(u"SendCommand() called.\n");
    HRESULT result;
    if (NotConnected(&result, 138, IID_IIOGPIB)) return result;
    com::Variant given;
    VariantCopyInd(&given, &Command);
    if (given.vt != (VT_ARRAY | VT_UI1) || !given.parray)
        return Fail(kIoError, u"Command must be an array of Bytes.", 138, IID_IIOGPIB);
    const LONG count = std::min(Length, static_cast<LONG>(com::element_count(given.parray)));
    return Status(data_->calls().ibcmd(Board(), given.parray->pvData, count), 138, IID_IIOGPIB);
}

HRESULT NIGPIBMess::SerialPoll(BYTE* pStatusValue) {
    LogMessage(u"SerialPoll() called.\n");
    HRESULT result;
    if (NotConnected(&result, 139, IID_IIOGPIB)) return result;
    if (!pStatusValue) return E_POINTER;
    char status_byte = 0;
    const int status = data_->calls().ibrsp(Device(), &status_byte);
    *pStatusValue = static_cast<BYTE>(status_byte);
    return Status(status, 139, IID_IIOGPIB);
}

HRESULT NIGPIBMess::get_T1Delay(LONG* delay) {
    const LONG value = t1_delay_;
    LogMessage(u"Get T1Delay(Delay=%d) called.\n", static_cast<int>(value));
    if (!delay) return E_POINTER;
    *delay = value;
    return S_OK;
}

HRESULT NIGPIBMess::put_T1Delay(LONG delay) {
    LogMessage(u"Set T1Delay(%d) called.\n", static_cast<int>(delay));
    if (delay < 1 || delay > 3)
        return Fail(kIoError, u"T1Delay value out of range.  Valid range is 1-3.", 74, IID_IIOGPIB);
    t1_delay_ = delay;
    if (!data_->Connected) return S_OK;
    return Status(data_->calls().ibconfig(Board(), IbcTIMING, delay), 74, IID_IIOGPIB);
}

HRESULT NIGPIBMess::Trigger() {
    LogMessage(u"Trigger() called.\n");
    HRESULT result;
    if (NotConnected(&result, 140, IID_IIOGPIB)) return result;
    data_->calls().Trigger(Board(), static_cast<Addr4882_t>(data_->PrimaryAddress));
    return Status(data_->thread_status(), 140, IID_IIOGPIB);
}

HRESULT NIGPIBMess::WaitOnSRQ(LONG Timeout, BYTE* pStatusByte) {
    LogMessage(u"WaitOnSRQ() called.\n");
    if (!pStatusByte) return E_POINTER;
    const LONG remembered = data_->Timeout;
    put_Timeout(Timeout);
    const NI488Calls& t = data_->calls();
    HRESULT result = S_OK;
    const int status = t.ibwait(Device(), TIMO | RQS);
    if (status & RQS) {
        char status_byte = 0;
        t.ibrsp(Device(), &status_byte);
        *pStatusByte = static_cast<BYTE>(status_byte);
    } else if (status & ERR) {
        result = Status(status, 141, IID_IIOGPIB);
    } else {
        result = Fail(kIoTimeout, u"No SRQ's detected, timeout occurred!", 141, IID_IIOGPIB);
    }
    put_Timeout(remembered);
    return result;
}

// ---- Find -------------------------------------------------------------------------------------

HRESULT NIGPIBMess::ScanListeners(std::vector<std::u16string>* found, int board) {
    const NI488Calls& t = data_->calls();
    const int controller = data_->ControllerAddress;
    for (int address = 0; address <= 30; ++address) {
        if (address == controller) continue;
        short listen = 0;
        const int status = t.ibln(Device(), address, NO_SAD, &listen);
        if (status & ERR) {
            // No listeners ends the scan quietly; any other error is noted, not returned.
            if (data_->thread_error() != ENOL) Status(status, 107, IID_IIOGPIB);
            break;
        }
        if (listen)
            found->push_back(
                Widen("GPIB" + std::to_string(board) + "::" + std::to_string(address) + "::INSTR"));
    }
    // Nothing found by this Find so far: the board alone.
    if (found->empty()) found->push_back(Widen("GPIB" + std::to_string(board)));
    return S_OK;
}

HRESULT NIGPIBMess::Find(BSTR Expression, LONG* Count, SAFEARRAY** Addresses) {
    const std::u16string expression(ioservers::bstr_view(Expression));
    LogMessage(u"Find(\"%s\") called.\n", expression.c_str());
    if (!Count || !Addresses) return E_POINTER;
    *Count = 0;
    if (data_->Connected)
        return Fail(kIoError, u"Must close the session before object can be used for Find().", 107,
                    IID_IIOGPIB);
    const auto upper = [](char16_t c) { return c >= u'a' && c <= u'z' ? c - u'a' + u'A' : c; };
    const bool gpib = expression.size() >= 4 && upper(expression[0]) == u'G' &&
                      upper(expression[1]) == u'P' && upper(expression[2]) == u'I' &&
                      upper(expression[3]) == u'B';
    std::vector<std::u16string> found;
    if (gpib && expression.size() > 4 && expression[4] >= u'0' && expression[4] <= u'9') {
        if (SUCCEEDED(Connect(com::Variant::text(expression)))) {
            ScanListeners(&found, Board());
            CloseThroughInit();
        }
    } else if (gpib && expression.size() > 4 && expression[4] == u'*') {
        // The scan's time-out is the search's own; the client's comes back after it.
        const LONG remembered = data_->Timeout;
        for (int board = 0; board <= 9; ++board) {
            const std::u16string name = Widen("GPIB" + std::to_string(board));
            if (FAILED(Connect(com::Variant::text(name)))) continue;
            put_Timeout(10000);
            ScanListeners(&found, board);
            CloseThroughInit();
        }
        put_Timeout(remembered);
    } else if (gpib) {
        return Fail(hresult(0x80040503),
                    u"Incorrect GPIB expression, must be in form of \"GPIB[0-9][*]\".", 107,
                    IID_NI488FindExpression);
    }
    if (found.empty()) return S_OK;
    com::SafeArray array(SafeArrayCreateVector(VT_BSTR, 0, static_cast<ULONG>(found.size())));
    if (!array.get()) return E_OUTOFMEMORY;
    for (LONG i = 0; i < static_cast<LONG>(found.size()); ++i) {
        com::Bstr text(found[static_cast<std::size_t>(i)]);
        SafeArrayPutElement(array.get(), &i, text.get());
    }
    *Addresses = array.release();
    *Count = static_cast<LONG>(found.size());
    return S_OK;
}

}  // namespace qvni488
