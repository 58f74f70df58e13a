// The object model both automation servers share: interfaces in member (vtable) order,
// their dispatch tables, the shared identifiers, the enumerations and the persisted
// property maps; the category both servers file their classes under. Each server's own
// class and library identifiers are its own (qvio_ids.h, ni488_ids.h).
#pragma once

#include <span>

#include "com/com.h"

// ---- identifiers ----------------------------------------------------------------------------

#define IOSERVERS_GUID(d1, d2, d3, last)                   \
    {                                                      \
        d1, d2, d3, {                                      \
            0xA4, 0x1F, 0x6C, 0x02, 0x5B, 0x93, 0xE7, last \
        }                                                  \
    }
// In each interface identifier the low byte of the first field equals the last byte (01 and 0x01
// here), so a new one has to change both. QueryInterface compares the whole value, so an edited
// identifier cuts off clients built with the old one.
inline constexpr IID IID_IComponent = IOSERVERS_GUID(0x7C3E1A01, 0x2B4D, 0x4F60, 0x01);
inline constexpr IID IID_IIO = IOSERVERS_GUID(0x7C3E1A02, 0x2B4D, 0x4F60, 0x02);
inline constexpr IID IID_IIOGPIB = IOSERVERS_GUID(0x7C3E1A03, 0x2B4D, 0x4F60, 0x03);
inline constexpr IID IID_IIORS232 = IOSERVERS_GUID(0x7C3E1A04, 0x2B4D, 0x4F60, 0x04);
inline constexpr IID IID_IInitialize = IOSERVERS_GUID(0x7C3E1A05, 0x2B4D, 0x4F60, 0x05);
inline constexpr IID IID_IIOEvents = IOSERVERS_GUID(0x7C3E1A06, 0x2B4D, 0x4F60, 0x06);
inline constexpr IID IID_ILog = IOSERVERS_GUID(0x7C3E1A07, 0x2B4D, 0x4F60, 0x07);
inline constexpr IID IID_IRead = IOSERVERS_GUID(0x7C3E1A08, 0x2B4D, 0x4F60, 0x08);
inline constexpr IID IID_IFields = IOSERVERS_GUID(0x7C3E1A09, 0x2B4D, 0x4F60, 0x09);
inline constexpr IID IID_IWrite = IOSERVERS_GUID(0x7C3E1A0A, 0x2B4D, 0x4F60, 0x0A);
inline constexpr IID IID_IOwnerLink = IOSERVERS_GUID(0x7C3E1A0B, 0x2B4D, 0x4F60, 0x0B);
// The category both servers file their classes under.
inline constexpr CATID CATID_ActiveXIOForInstruments =
    IOSERVERS_GUID(0x7C3E1A16, 0x2B4D, 0x4F60, 0x16);
#undef IOSERVERS_GUID

namespace ioservers {
// Narrow text, as com::CategoryEntry is given it in server_entry.h, unlike the UTF-16 constants
// around it.
inline constexpr char kCategoryDescription[] = "ActiveX I/O for Instruments";
// Goes into the error info as the help file. The type library entry spells the same name as a
// narrow literal of its own, so a rename has to be made in both places.
inline constexpr char16_t kHelpFile[] = u"qvioutil.hlp";
}  // namespace ioservers

// ---- enumerations ---------------------------------------------------------------------------

enum IOEventMechanism : int32_t { IO_Event_Off = 0, IO_Event_Queued = 1, IO_Event_Fired = 2 };
// Numbers from 1, not bits; 0 names no type. EventSource passes the value on with each WriteLog.
enum LogType : int32_t { LogType_Error = 1, LogType_Warning = 2, LogType_Trace = 3 };
// The numbers are the contract, not the order of the lines: 11 and 12 stand among the kinds they
// belong to. 1 to 12 are all taken, so a further conversion starts at 13.
enum IOConversion : int32_t {
    IO_Conversion_DataToByte = 1,
    IO_Conversion_DataToVariant = 12,
    IO_Conversion_DataToVariantArray = 2,
    IO_Conversion_DataToLong = 3,
    IO_Conversion_DataToDouble = 4,
    IO_Conversion_DataToString = 5,
    IO_Conversion_DataToStringArray = 11,
    IO_Conversion_IeeeBlockToByte = 6,
    IO_Conversion_IeeeBlockToShort = 7,
    IO_Conversion_IeeeBlockToLong = 8,
    IO_Conversion_IeeeBlockToFloat = 9,
    IO_Conversion_IeeeBlockToDouble = 10,
};
// One bit each, so a set fits one value: SRQ with IFC is 3. In C++ the | of two enumerators is an
// integer and needs a cast back to this type.
enum GPIBInterrupt : int32_t {
    GPIB_Interrupt_SRQ = 1,
    GPIB_Interrupt_IFC = 2,
    GPIB_Interrupt_InterfaceActive = 4,
    GPIB_Interrupt_InterfaceDeactive = 8,
    GPIB_Interrupt_PPollConfig = 16,
    GPIB_Interrupt_RemoteLocal = 32,
    GPIB_Interrupt_GET = 64,
    GPIB_Interrupt_AddressedToTalk = 128,
    GPIB_Interrupt_AddressedToListen = 256,
};
// Consecutive selectors, not bits: 3 asks for NDAC and does not mean REMLine with SRQLine.
// GPIBStatus therefore takes one request per call.
enum GPIBIOStatus : int32_t {
    GPIB_IOStatus_REMLine = 1,
    GPIB_IOStatus_SRQLine = 2,
    GPIB_IOStatus_NDAC = 3,
    GPIB_IOStatus_SystemController = 4,
    GPIB_IOStatus_ActiveController = 5,
    GPIB_IOStatus_Talker = 6,
    GPIB_IOStatus_Listener = 7,
    GPIB_IOStatus_Address = 8,
    GPIB_IOStatus_Lines = 9,
};
// Apart from Arbitrary, each value is the rate itself, so no lookup table is needed. The fixed
// int32_t base lets the type hold a rate that has no enumerator, such as 14400, so a switch over
// the names needs a default.
enum RS232BaudRate : int32_t {
    RS232_BaudRate_Arbitrary = 0,
    RS232_BaudRate_300 = 300,
    RS232_BaudRate_600 = 600,
    RS232_BaudRate_1200 = 1200,
    RS232_BaudRate_2400 = 2400,
    RS232_BaudRate_4800 = 4800,
    RS232_BaudRate_9600 = 9600,
    RS232_BaudRate_19200 = 19200,
    RS232_BaudRate_38400 = 38400,
    RS232_BaudRate_56800 = 56800,
    RS232_BaudRate_115200 = 115200,
    RS232_BaudRate_128000 = 128000,
    RS232_BaudRate_256000 = 256000,
    RS232_BaudRate_512000 = 512000,
};
// The value is the number of data bits. A caller can still pass any 32-bit number, so the range 5
// to 8 is not enforced by the type.
enum RS232CharacterSize : int32_t {
    RS232_CharacterSize_Five = 5,
    RS232_CharacterSize_Six = 6,
    RS232_CharacterSize_Seven = 7,
    RS232_CharacterSize_Eight = 8,
};
// Bits again, but numbered apart from GPIBInterrupt: InterfaceActive is 32 here and 4 there. A
// mask for one bus means something else on the other.
enum RS232Interrupt : int32_t {
    RS232_Interrupt_MSL = 1,
    RS232_Interrupt_Break = 2,
    RS232_Interrupt_Error = 4,
    RS232_Interrupt_DataIsAvailable = 8,
    RS232_Interrupt_TransmitEmpty = 16,
    RS232_Interrupt_InterfaceActive = 32,
    RS232_Interrupt_InterfaceDeactive = 64,
};
enum RS232Duplex : int32_t { RS232_Duplex_Half = 1, RS232_Duplex_Full = 2 };
// One mode at a time: 3 is RTS_CTS, not Off combined with XON_XOFF.
enum RS232HandShake : int32_t {
    RS232_HandShake_Off = 1,
    RS232_HandShake_XON_XOFF = 2,
    RS232_HandShake_RTS_CTS = 3,
    RS232_HandShake_DTR_DSR = 4,
};
// The low four bits are line states and the high four their changes, each change being its line's
// bit shifted left by four: CTS 4 becomes DeltaCTS 64. A UART's modem status register keeps the
// changes in the low half, so a raw register value has to be mapped bit by bit.
enum RS232ModemStatusLines : int32_t {
    RS232_MSL_DCD = 1,
    RS232_MSL_DSR = 2,
    RS232_MSL_CTS = 4,
    RS232_MSL_RI = 8,
    RS232_MSL_DeltaDCD = 16,
    RS232_MSL_DeltaDSR = 32,
    RS232_MSL_DeltaCTS = 64,
    RS232_MSL_TrailingEdgeRI = 128,
};
// Bits, unlike the numbered GPIBIOStatus: parity and framing errors together are 2 + 8 = 10.
enum RS232IOStatus : int32_t {
    RS232_IOStatus_DataAvailable = 1,
    RS232_IOStatus_ParityError = 2,
    RS232_IOStatus_OverflowError = 4,
    RS232_IOStatus_FramingError = 8,
    RS232_IOStatus_Break = 16,
    RS232_IOStatus_TransmitterEmpty = 32,
};
// Each value is one above its Win32 DCB counterpart, where no parity is 0, so neither can be
// passed for the other unconverted.
enum RS232Parity : int32_t { RS232_Parity_None = 1, RS232_Parity_Odd = 2, RS232_Parity_Even = 3 };
// Codes, not counts: 2 stands for one and a half stop bits, and two stop bits are 3.
enum RS232StopBits : int32_t {
    RS232_StopBits_One = 1,
    RS232_StopBits_OnePtFive = 2,
    RS232_StopBits_Two = 3,
};

// ---- interfaces -----------------------------------------------------------------------------

struct IIO;

// Member order is the binary contract: a compiled caller reaches a member by its position, so
// inserting or moving one breaks such callers, and kIFieldsTable must follow the same order.
struct IFields : IDispatch {
    virtual HRESULT get_AllData(VARIANT* data) = 0;
    virtual HRESULT get_Item(LONG index, VARIANT* item) = 0;
    virtual HRESULT get_Separator(BSTR* separator) = 0;
    virtual HRESULT put_Separator(BSTR separator) = 0;
    virtual HRESULT get_Count(LONG* count) = 0;
    virtual HRESULT get_Type(IOConversion* type) = 0;
    virtual HRESULT put_Type(IOConversion type) = 0;
    // VARIANT_TRUE is -1, not 1, so a flag is best tested against VARIANT_FALSE.
    virtual HRESULT get_Swap(VARIANT_BOOL* swap) = 0;
    virtual HRESULT put_Swap(VARIANT_BOOL swap) = 0;
    virtual HRESULT NextBlock() = 0;
};

struct IRead : IDispatch {
    virtual HRESULT Data(VARIANT* data) = 0;
    virtual HRESULT get_Fields(IFields** fields) = 0;
    // `buffer` is task memory: Reply::release gives up its pointer for this call, after which the
    // Reply's destructor frees nothing. `size` has to be passed because a reply may contain zero
    // bytes.
    virtual HRESULT SetBuffer(char* buffer, LONG size) = 0;
};

struct IWrite : IDispatch {
    virtual HRESULT Command(BSTR CommandString, VARIANT_BOOL Flush) = 0;
    virtual HRESULT get_ArgumentSeparator(BSTR* SeparatorString) = 0;
    virtual HRESULT put_ArgumentSeparator(BSTR SeparatorString) = 0;
    virtual HRESULT Send(VARIANT EndText) = 0;
    // An indexed property: the index comes first and the new value last, the order in which
    // Automation passes a property put.
    virtual HRESULT put_Argument(INT index, VARIANT value) = 0;
    virtual HRESULT get_CommandSeparator(BSTR* SeparatorString) = 0;
    virtual HRESULT put_CommandSeparator(BSTR SeparatorString) = 0;
    virtual HRESULT IO(IIO* newVal) = 0;
};

// An object of its own beside the I/O object, which hands it out through get_Initialize;
// IOwnerLink ties it back to that owner.
struct IInitialize : IDispatch {
    virtual HRESULT Close() = 0;
    virtual HRESULT InitializationProperties(VARIANT* pVal) = 0;
    virtual HRESULT Initialize() = 0;
    virtual HRESULT LoadPropertyBag(IPropertyBag* pPropBag) = 0;
    virtual HRESULT SavePropertyBag(IPropertyBag* pPropBag) = 0;
};

// COM puts three IUnknown and four IDispatch members first, so these eight take vtable slots 7 to
// 14, counted from 0. A member added here would shift all of IIO and both bus interfaces.
struct IComponent : IDispatch {
    virtual HRESULT get_ComponentManufacturer(BSTR* text) = 0;
    virtual HRESULT get_ComponentDescription(BSTR* Desc) = 0;
    virtual HRESULT get_ComponentVersion(BSTR* text) = 0;
    virtual HRESULT get_ComponentProgID(BSTR* text) = 0;
    // Goes through switch_log_interface, where VARIANT_TRUE alone registers the object and turns
    // formatting on. A client's 1 counts as off, since logging() compares with -1.
    virtual HRESULT put_LogInterface(VARIANT_BOOL on) = 0;
    virtual HRESULT get_LogInterface(VARIANT_BOOL* on) = 0;
    virtual HRESULT get_InstanceName(BSTR* name) = 0;
    virtual HRESULT put_InstanceName(BSTR name) = 0;
};

// Slots 15 to 38 follow those of IComponent, so the members of IIOGPIB and IIORS232 both begin at
// slot 39.
struct IIO : IComponent {
    virtual HRESULT CanHandleConnectionName(BSTR ConnectionName, VARIANT_BOOL* HandleIt) = 0;
    virtual HRESULT Clear() = 0;
    // The name may be left out: compose_connection_name then makes one from the board and
    // addresses, and refuses with 0x80040500 while the board is -1.
    virtual HRESULT Connect(VARIANT ConnectionName) = 0;
    virtual HRESULT get_ConnectionName(BSTR* name) = 0;
    virtual HRESULT DeviceLock() = 0;
    virtual HRESULT DeviceUnlock() = 0;
    // IIOUtils has Enter and Output with the same arguments behind an IIO pointer, and does the
    // formatting through that object.
    virtual HRESULT Enter(VARIANT* Result, BSTR Format) = 0;
    // By COM's rules for [out] values the caller owns the returned array and destroys it.
    virtual HRESULT Find(BSTR Expression, LONG* Count, SAFEARRAY** Addresses) = 0;
    // As with any interface COM returns, the caller holds a reference and must release it.
    virtual HRESULT get_Initialize(IInitialize** init) = 0;
    virtual HRESULT get_IOType(BSTR* type) = 0;
    virtual HRESULT Output(VARIANT OutputString) = 0;
    virtual HRESULT Read(IRead** read) = 0;
    virtual HRESULT get_BufferSize(LONG* size) = 0;
    virtual HRESULT put_BufferSize(LONG size) = 0;
    virtual HRESULT ReadBytes(LONG* Length, SAFEARRAY** Bytes) = 0;
    // SHORT because the range is -1 to 255: -1 for no terminator needs a sign, and 255 would not
    // fit a signed byte.
    virtual HRESULT get_ReadTerminator(SHORT* terminator) = 0;
    virtual HRESULT put_ReadTerminator(SHORT terminator) = 0;
    virtual HRESULT Query(VARIANT OutputString, VARIANT* ReturnVal) = 0;
    virtual HRESULT get_Timeout(LONG* ms) = 0;
    // In milliseconds. read_deadline takes 0 as no limit, not as an immediate return, and a
    // negative value is refused with kTimeoutRange.
    virtual HRESULT put_Timeout(LONG ms) = 0;
    virtual HRESULT Write(IWrite** write) = 0;
    virtual HRESULT WriteBytes(LONG Length, SAFEARRAY** Data) = 0;
    virtual HRESULT get_WriteTerminator(SHORT* terminator) = 0;
    virtual HRESULT put_WriteTerminator(SHORT terminator) = 0;
};

// Reach this interface by QueryInterface, not by casting from IIORS232: slot 39 is get_ATN here
// and get_BaudRate there.
struct IIOGPIB : IIO {
    virtual HRESULT get_ATN(VARIANT_BOOL* State) = 0;
    virtual HRESULT put_ATN(VARIANT_BOOL State) = 0;
    virtual HRESULT get_AutoCheckErrors(VARIANT_BOOL* on) = 0;
    virtual HRESULT put_AutoCheckErrors(VARIANT_BOOL on) = 0;
    // -1 stands for a board not set; compose_connection_name tests for it before it builds a name.
    virtual HRESULT get_BoardNumber(SHORT* board) = 0;
    virtual HRESULT put_BoardNumber(SHORT board) = 0;
    virtual HRESULT BusTrigger(VARIANT Addresses) = 0;
    virtual HRESULT DisableInterrupt(IOEventMechanism Mechanism, GPIBInterrupt Interrupt,
                                     VARIANT SecondaryValue) = 0;
    virtual HRESULT DisableSRQ(IOEventMechanism Mechanism) = 0;
    virtual HRESULT DiscardInterrupts() = 0;
    virtual HRESULT DiscardSRQs() = 0;
    virtual HRESULT EnableInterrupt(IOEventMechanism Mechanism, GPIBInterrupt Interrupt,
                                    VARIANT SecondaryValue) = 0;
    virtual HRESULT EnableSRQ(IOEventMechanism Mechanism) = 0;
    virtual HRESULT GPIBLock() = 0;
    virtual HRESULT GPIBControl(LONG Request, LONG Valuie) = 0;
    virtual HRESULT GPIBStatus(GPIBIOStatus Request, LONG* Result) = 0;
    virtual HRESULT GPIBUnlock() = 0;
    virtual HRESULT Local() = 0;
    virtual HRESULT LocalLockOut() = 0;
    virtual HRESULT PassControl(LONG BusAddress) = 0;
    virtual HRESULT get_PrimaryAddress(SHORT* address) = 0;
    virtual HRESULT put_PrimaryAddress(SHORT address) = 0;
    virtual HRESULT Remote() = 0;
    virtual HRESULT get_REN(VARIANT_BOOL* State) = 0;
    virtual HRESULT put_REN(VARIANT_BOOL State) = 0;
    // Counts only beside a primary address: compose_connection_name leaves the secondary out while
    // the primary is -1.
    virtual HRESULT get_SecondaryAddress(SHORT* address) = 0;
    virtual HRESULT put_SecondaryAddress(SHORT address) = 0;
    virtual HRESULT SendCommand(VARIANT Command, LONG Length) = 0;
    virtual HRESULT SerialPoll(BYTE* pStatusValue) = 0;
    virtual HRESULT get_T1Delay(LONG* delay) = 0;
    virtual HRESULT put_T1Delay(LONG delay) = 0;
    virtual HRESULT Trigger() = 0;
    // This wait has its own time-out rule: in qvio -1 means no limit, while the Timeout property
    // refuses -1 and uses 0 for that.
    virtual HRESULT WaitOnInterrupt(LONG Timeout, GPIBInterrupt* Interrupt,
                                    VARIANT* SecondaryValue) = 0;
    virtual HRESULT WaitOnSRQ(LONG Timeout, BYTE* pStatusByte) = 0;
};

struct IIORS232 : IIO {
    virtual HRESULT get_BaudRate(RS232BaudRate* rate) = 0;
    virtual HRESULT put_BaudRate(RS232BaudRate rate) = 0;
    virtual HRESULT Break() = 0;
    virtual HRESULT get_CharacterSize(RS232CharacterSize* size) = 0;
    virtual HRESULT put_CharacterSize(RS232CharacterSize size) = 0;
    virtual HRESULT get_COMPort(SHORT* port) = 0;
    virtual HRESULT put_COMPort(SHORT port) = 0;
    virtual HRESULT DisableInterrupt(IOEventMechanism Mechanism, RS232Interrupt Interrupt,
                                     VARIANT RS232SecondaryValue) = 0;
    virtual HRESULT DiscardInterrupts() = 0;
    virtual HRESULT get_DTR(VARIANT_BOOL* on) = 0;
    virtual HRESULT put_DTR(VARIANT_BOOL on) = 0;
    virtual HRESULT get_Duplex(RS232Duplex* duplex) = 0;
    virtual HRESULT put_Duplex(RS232Duplex duplex) = 0;
    virtual HRESULT EnableInterrupt(IOEventMechanism Mechanism, RS232Interrupt Interrupt,
                                    VARIANT RS232SecondaryValue) = 0;
    virtual HRESULT get_HandShake(RS232HandShake* handshake) = 0;
    virtual HRESULT put_HandShake(RS232HandShake handshake) = 0;
    // The request is a bit of RS232ModemStatusLines, but the result is a plain LONG, wide enough
    // for several bits at once.
    virtual HRESULT ModemStatusLines(RS232ModemStatusLines Request, LONG* Result) = 0;
    virtual HRESULT RS232Control(LONG Request, LONG Value) = 0;
    virtual HRESULT RS232Status(RS232IOStatus Request, LONG* Result) = 0;
    virtual HRESULT get_Parity(RS232Parity* parity) = 0;
    virtual HRESULT put_Parity(RS232Parity parity) = 0;
    virtual HRESULT get_RTS(VARIANT_BOOL* on) = 0;
    virtual HRESULT put_RTS(VARIANT_BOOL on) = 0;
    virtual HRESULT get_StopBits(RS232StopBits* bits) = 0;
    virtual HRESULT put_StopBits(RS232StopBits bits) = 0;
    virtual HRESULT WaitOnInterrupt(LONG Timeout, RS232Interrupt* Interrupt,
                                    VARIANT* RS232SecondaryValue) = 0;
};

// The initialize object's link to its owner (none to unlink); in no type library.
struct IOwnerLink : IUnknown {
    virtual HRESULT SetOwner(IIO* owner) = 0;
};

// ---- dispatch tables (vtable order) ---------------------------------------------------------

namespace ioservers {

// A member added to an interface needs its entry at the same place in the table, as the type
// libraries are built from these tables.
extern const com::DispatchTable kIComponentTable;
extern const com::DispatchTable kIIOTable;
extern const com::DispatchTable kIIOGPIBTable;
extern const com::DispatchTable kIIORS232Table;
extern const com::DispatchTable kIInitializeTable;
extern const com::DispatchTable kIReadTable;
extern const com::DispatchTable kIFieldsTable;
extern const com::DispatchTable kIWriteTable;
// Source interfaces: the events as sinks receive them.
extern const com::DispatchTable kIIOEventsTable;
// ILog and IIOEvents have a table here but no C++ interface; EventSource fires both at the
// connected sinks.
extern const com::DispatchTable kILogTable;

// ---- persisted property maps ----------------------------------------------------------------

struct PropertyEntry {
    // The key in the property bag: after a rename, a value saved under the old name is no longer
    // found.
    const char16_t* name;
    // Loading and saving go through the object's IDispatch with this id, so it must match the
    // property's entry in the dispatch table.
    DISPID id;
};
// The order is the load order: if the fourth put is refused, the first three stay changed. The
// bound in the declaration gives PropertyMap its size, so a new entry means changing the 11 here
// too; ListProperties then returns 12 by 2 values.
extern const PropertyEntry kGPIBPropertyMap[11];
extern const PropertyEntry kRS232PropertyMap[13];

// The refusal of a read terminator that is no character (nor -1 for none).
inline constexpr char16_t kReadTerminatorRange[] =
    u"ReadTerminator value out of range.  Valid range is -1-255.";

// The refusal of a time-out below 0 ms; the queue waits of qvio also take -1, "without limit".
inline constexpr char16_t kTimeoutRange[] =
    u"Timeout value out of range.  Valid range is 0 or more.";
inline constexpr char16_t kWaitTimeoutRange[] =
    u"Timeout value out of range.  Valid range is -1 (no limit) or more.";

// A client's BSTR as it stands, embedded NULs included: it carries its length.
inline std::u16string_view bstr_view(BSTR text) {
    // A null BSTR is a valid empty string with length 0, and u"" keeps the view's pointer
    // non-null. The length counts UTF-16 units, so "a", NUL, "b" gives 3. The view owns nothing
    // and must not outlive the BSTR.
    return {text ? text : u"", SysStringLen(text)};
}

}  // namespace ioservers
