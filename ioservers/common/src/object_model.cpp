// The dispatch tables of the shared interfaces. Each row stands where its member stands in
// the interface, so a table walked in order is the vtable walked by slot.
#include "ioservers/object_model.h"

#include "ioservers/ioutils.h"

namespace ioservers {

namespace {

using com::in;
using com::in_iface;
using com::in_ref;
using com::inout;
using com::optional;
using com::out;
using com::replaced;
using com::retval;
using com::retval_iface;
using com::row;
// A property that can be both read and written has two rows with the same name and the same
// DISPID, one kGet and one kPut. The invoke kind is then the only thing that tells the two apart,
// so a lookup by id alone is not enough: id 5 is LogInterface in both directions.
constexpr WORD kMethod = DISPATCH_METHOD;
constexpr WORD kGet = DISPATCH_PROPERTYGET;
constexpr WORD kPut = DISPATCH_PROPERTYPUT;
// Stands as the last argument of a row, after the parameter list, for members such as Find,
// SetBuffer and IO. Rows of ordinary members leave it out.
constexpr bool kHidden = true;

// Eight rows cover six ids, since LogInterface and InstanceName have a getter and a setter each.
// LogInterface lists its setter first and InstanceName its getter first; that follows the slots of
// the interface, so the pairs must not be put into one uniform order. The ids 5 and 6 are repeated
// in the two property maps at the end and have to stay equal to them.
constexpr com::DispatchRow kComponentRows[] = {
    row<&IComponent::get_ComponentManufacturer>("ComponentManufacturer", 1, kGet,
                                                {retval(VT_BSTR)}),
    row<&IComponent::get_ComponentDescription>("ComponentDescription", 2, kGet,
                                               {retval(VT_BSTR, "Desc")}),
    row<&IComponent::get_ComponentVersion>("ComponentVersion", 3, kGet, {retval(VT_BSTR)}),
    row<&IComponent::get_ComponentProgID>("ComponentProgID", 4, kGet, {retval(VT_BSTR)}),
    row<&IComponent::put_LogInterface>("LogInterface", 5, kPut, {in("newVal", VT_BOOL)}),
    row<&IComponent::get_LogInterface>("LogInterface", 5, kGet, {retval(VT_BOOL)}),
    row<&IComponent::get_InstanceName>("InstanceName", 6, kGet, {retval(VT_BSTR)}),
    row<&IComponent::put_InstanceName>("InstanceName", 6, kPut, {in("newVal", VT_BSTR)}),
};
// The rows are constexpr so that this check can run while compiling: a table that rows_match
// rejects stops the build instead of sending a call to the wrong member at run time. Run it again
// for a new table by adding the same line after it.
static_assert(com::rows_match(kComponentRows));

// Position and id are separate here. Query has id 120 but stands between ReadTerminator (115) and
// Timeout (116), and Find has 501 between 107 and 109, because a row's place follows the vtable
// while the id is what a late-bound client calls by. Sorting the rows by id would break the first,
// and renumbering them to run in order would break clients that stored the second. ReadBytes
// passes both Length and Bytes in and out, while WriteBytes takes its length by value and its
// array by reference.
constexpr com::DispatchRow kIORows[] = {
    row<&IIO::CanHandleConnectionName>("CanHandleConnectionName", 101, kMethod,
                                       {in("ConnectionName", VT_BSTR), retval(VT_BOOL, "HandleIt")},
                                       kHidden),
    row<&IIO::Clear>("Clear", 102, kMethod),
    row<&IIO::Connect>("Connect", 103, kMethod, {optional("ConnectionName", VT_VARIANT)}),
    row<&IIO::get_ConnectionName>("ConnectionName", 104, kGet, {retval(VT_BSTR)}),
    row<&IIO::DeviceLock>("DeviceLock", 105, kMethod),
    row<&IIO::DeviceUnlock>("DeviceUnlock", 106, kMethod),
    row<&IIO::Enter>("Enter", 107, kMethod,
                     {replaced("Result", VT_VARIANT), optional("Format", VT_BSTR, u"K")}),
    row<&IIO::Find>(
        "Find", 501, kMethod,
        {in("Expression", VT_BSTR), out("Count", VT_I4), out("Addresses", VT_ARRAY | VT_BSTR)},
        kHidden),
    row<&IIO::get_Initialize>("Initialize", 109, kGet,
                              {retval_iface(VT_DISPATCH, IID_IInitialize)}),
    row<&IIO::get_IOType>("IOType", 110, kGet, {retval(VT_BSTR)}),
    row<&IIO::Output>("Output", 111, kMethod, {in("OutputString", VT_VARIANT)}),
    row<&IIO::Read>("Read", 112, kMethod, {retval_iface(VT_DISPATCH, IID_IRead)}),
    row<&IIO::get_BufferSize>("BufferSize", 113, kGet, {retval(VT_I4)}),
    row<&IIO::put_BufferSize>("BufferSize", 113, kPut, {in("newVal", VT_I4)}),
    row<&IIO::ReadBytes>("ReadBytes", 114, kMethod,
                         {inout("Length", VT_I4), inout("Bytes", VT_ARRAY | VT_UI1)}),
    row<&IIO::get_ReadTerminator>("ReadTerminator", 115, kGet, {retval(VT_I2)}),
    row<&IIO::put_ReadTerminator>("ReadTerminator", 115, kPut, {in("newVal", VT_I2)}),
    row<&IIO::Query>("Query", 120, kMethod,
                     {in("OutputString", VT_VARIANT), retval(VT_VARIANT, "ReturnVal")}),
    row<&IIO::get_Timeout>("Timeout", 116, kGet, {retval(VT_I4)}),
    row<&IIO::put_Timeout>("Timeout", 116, kPut, {in("newVal", VT_I4)}),
    row<&IIO::Write>("Write", 117, kMethod, {retval_iface(VT_DISPATCH, IID_IWrite)}),
    row<&IIO::WriteBytes>("WriteBytes", 118, kMethod,
                          {in("Length", VT_I4), in_ref("Data", VT_ARRAY | VT_UI1)}),
    row<&IIO::get_WriteTerminator>("WriteTerminator", 119, kGet, {retval(VT_I2)}),
    row<&IIO::put_WriteTerminator>("WriteTerminator", 119, kPut, {in("newVal", VT_I2)}),
};
// Covers the rows IIO adds itself. The members it inherits are checked with kComponentRows and are
// not repeated here, so a row for an IComponent member does not belong in this table.
static_assert(com::rows_match(kIORows));

// The ids start at 201, clear of the 1 to 6 of IComponent and the 101 to 120 and 501 of IIO,
// because a GPIB object answers to all three sets. GPIBControl has id 228, the highest, yet stands
// between GPIBLock (212) and GPIBStatus (213), where its slot is. Id 211 has no row. An optional
// VT_VARIANT parameter, such as SecondaryValue, lets a caller leave the argument out; the
// parameters before it must still be given.
constexpr com::DispatchRow kGPIBRows[] = {
    row<&IIOGPIB::get_ATN>("ATN", 201, kGet, {retval(VT_BOOL, "State")}),
    row<&IIOGPIB::put_ATN>("ATN", 201, kPut, {in("State", VT_BOOL)}),
    row<&IIOGPIB::get_AutoCheckErrors>("AutoCheckErrors", 202, kGet, {retval(VT_BOOL)}),
    row<&IIOGPIB::put_AutoCheckErrors>("AutoCheckErrors", 202, kPut, {in("newVal", VT_BOOL)}),
    row<&IIOGPIB::get_BoardNumber>("BoardNumber", 203, kGet, {retval(VT_I2)}),
    row<&IIOGPIB::put_BoardNumber>("BoardNumber", 203, kPut, {in("newVal", VT_I2)}),
    row<&IIOGPIB::BusTrigger>("BusTrigger", 204, kMethod, {optional("Addresses", VT_VARIANT)}),
    row<&IIOGPIB::DisableInterrupt>(
        "DisableInterrupt", 205, kMethod,
        {in("Mechanism", VT_I4), in("Interrupt", VT_I4), optional("SecondaryValue", VT_VARIANT)}),
    row<&IIOGPIB::DisableSRQ>("DisableSRQ", 206, kMethod, {in("Mechanism", VT_I4)}),
    row<&IIOGPIB::DiscardInterrupts>("DiscardInterrupts", 207, kMethod),
    row<&IIOGPIB::DiscardSRQs>("DiscardSRQs", 208, kMethod),
    row<&IIOGPIB::EnableInterrupt>(
        "EnableInterrupt", 209, kMethod,
        {in("Mechanism", VT_I4), in("Interrupt", VT_I4), optional("SecondaryValue", VT_VARIANT)}),
    row<&IIOGPIB::EnableSRQ>("EnableSRQ", 210, kMethod, {in("Mechanism", VT_I4)}),
    row<&IIOGPIB::GPIBLock>("GPIBLock", 212, kMethod),
    row<&IIOGPIB::GPIBControl>("GPIBControl", 228, kMethod,
                               {in("Request", VT_I4), in("Valuie", VT_I4)}),
    row<&IIOGPIB::GPIBStatus>("GPIBStatus", 213, kMethod,
                              {in("Request", VT_I4), retval(VT_I4, "Result")}),
    row<&IIOGPIB::GPIBUnlock>("GPIBUnlock", 214, kMethod),
    row<&IIOGPIB::Local>("Local", 215, kMethod),
    row<&IIOGPIB::LocalLockOut>("LocalLockOut", 216, kMethod),
    row<&IIOGPIB::PassControl>("PassControl", 217, kMethod, {in("BusAddress", VT_I4)}),
    row<&IIOGPIB::get_PrimaryAddress>("PrimaryAddress", 218, kGet, {retval(VT_I2)}),
    row<&IIOGPIB::put_PrimaryAddress>("PrimaryAddress", 218, kPut, {in("newVal", VT_I2)}),
    row<&IIOGPIB::Remote>("Remote", 219, kMethod),
    row<&IIOGPIB::get_REN>("REN", 220, kGet, {retval(VT_BOOL, "State")}),
    row<&IIOGPIB::put_REN>("REN", 220, kPut, {in("State", VT_BOOL)}),
    row<&IIOGPIB::get_SecondaryAddress>("SecondaryAddress", 221, kGet, {retval(VT_I2)}),
    row<&IIOGPIB::put_SecondaryAddress>("SecondaryAddress", 221, kPut, {in("newVal", VT_I2)}),
    row<&IIOGPIB::SendCommand>("SendCommand", 222, kMethod,
                               {in("Command", VT_VARIANT), in("Length", VT_I4)}),
    row<&IIOGPIB::SerialPoll>("SerialPoll", 223, kMethod, {retval(VT_UI1, "pStatusValue")}),
    row<&IIOGPIB::get_T1Delay>("T1Delay", 224, kGet, {retval(VT_I4)}),
    row<&IIOGPIB::put_T1Delay>("T1Delay", 224, kPut, {in("newVal", VT_I4)}),
    row<&IIOGPIB::Trigger>("Trigger", 225, kMethod),
    row<&IIOGPIB::WaitOnInterrupt>(
        "WaitOnInterrupt", 226, kMethod,
        {in("Timeout", VT_I4), out("Interrupt", VT_I4), out("SecondaryValue", VT_VARIANT)}),
    row<&IIOGPIB::WaitOnSRQ>("WaitOnSRQ", 227, kMethod,
                             {in("Timeout", VT_I4), retval(VT_UI1, "pStatusByte")}),
};
// A getter and a setter that trade places, such as those of ATN, would swap two vtable slots under
// one name and id, a slip that is hard to see by reading the rows.
static_assert(com::rows_match(kGPIBRows));

// These ids reuse the range from 201 that the GPIB rows also use. That is no clash, since neither
// interface derives from the other: id 204 is COMPort here and BusTrigger there, and 203 is
// CharacterSize here and BoardNumber there. An id is therefore only meaningful together with its
// interface, and a client must not carry one over. RS232Control, id 217, stands before
// RS232Status, id 212, to keep to the slot order.
constexpr com::DispatchRow kRS232Rows[] = {
    row<&IIORS232::get_BaudRate>("BaudRate", 201, kGet, {retval(VT_I4)}),
    row<&IIORS232::put_BaudRate>("BaudRate", 201, kPut, {in("newVal", VT_I4)}),
    row<&IIORS232::Break>("Break", 202, kMethod),
    row<&IIORS232::get_CharacterSize>("CharacterSize", 203, kGet, {retval(VT_I4)}),
    row<&IIORS232::put_CharacterSize>("CharacterSize", 203, kPut, {in("newVal", VT_I4)}),
    row<&IIORS232::get_COMPort>("COMPort", 204, kGet, {retval(VT_I2)}),
    row<&IIORS232::put_COMPort>("COMPort", 204, kPut, {in("newVal", VT_I2)}),
    row<&IIORS232::DisableInterrupt>("DisableInterrupt", 205, kMethod,
                                     {in("Mechanism", VT_I4), in("Interrupt", VT_I4),
                                      optional("RS232SecondaryValue", VT_VARIANT)}),
    row<&IIORS232::DiscardInterrupts>("DiscardInterrupts", 206, kMethod),
    row<&IIORS232::get_DTR>("DTR", 207, kGet, {retval(VT_BOOL)}),
    row<&IIORS232::put_DTR>("DTR", 207, kPut, {in("newVal", VT_BOOL)}),
    row<&IIORS232::get_Duplex>("Duplex", 208, kGet, {retval(VT_I4)}),
    row<&IIORS232::put_Duplex>("Duplex", 208, kPut, {in("newVal", VT_I4)}),
    row<&IIORS232::EnableInterrupt>("EnableInterrupt", 209, kMethod,
                                    {in("Mechanism", VT_I4), in("Interrupt", VT_I4),
                                     optional("RS232SecondaryValue", VT_VARIANT)}),
    row<&IIORS232::get_HandShake>("HandShake", 210, kGet, {retval(VT_I4)}),
    row<&IIORS232::put_HandShake>("HandShake", 210, kPut, {in("newVal", VT_I4)}),
    row<&IIORS232::ModemStatusLines>("ModemStatusLines", 211, kMethod,
                                     {in("Request", VT_I4), retval(VT_I4, "Result")}),
    row<&IIORS232::RS232Control>("RS232Control", 217, kMethod,
                                 {in("Request", VT_I4), in("Value", VT_I4)}),
    row<&IIORS232::RS232Status>("RS232Status", 212, kMethod,
                                {in("Request", VT_I4), retval(VT_I4, "Result")}),
    row<&IIORS232::get_Parity>("Parity", 213, kGet, {retval(VT_I4)}),
    row<&IIORS232::put_Parity>("Parity", 213, kPut, {in("newVal", VT_I4)}),
    row<&IIORS232::get_RTS>("RTS", 214, kGet, {retval(VT_BOOL)}),
    row<&IIORS232::put_RTS>("RTS", 214, kPut, {in("newVal", VT_BOOL)}),
    row<&IIORS232::get_StopBits>("StopBits", 215, kGet, {retval(VT_I4)}),
    row<&IIORS232::put_StopBits>("StopBits", 215, kPut, {in("newVal", VT_I4)}),
    row<&IIORS232::WaitOnInterrupt>(
        "WaitOnInterrupt", 216, kMethod,
        {in("Timeout", VT_I4), out("Interrupt", VT_I4), out("RS232SecondaryValue", VT_VARIANT)}),
};
// The three interrupt members name their last parameter RS232SecondaryValue where the GPIB rows
// say SecondaryValue, so rows cannot be copied between the two tables without a look at the names.
static_assert(com::rows_match(kRS232Rows));

// The ids begin again at 1 because this interface has no parent table whose ids they could meet. A
// property bag is passed as VT_UNKNOWN, which does not say which interface is meant, so the row
// also carries IID_IPropertyBag. InitializationProperties hands its value back through an out
// parameter, not as a return value, so a caller has to supply a variable for it.
constexpr com::DispatchRow kInitializeRows[] = {
    row<&IInitialize::Close>("Close", 1, kMethod),
    row<&IInitialize::InitializationProperties>("InitializationProperties", 2, kMethod,
                                                {out("pVal", VT_VARIANT)}),
    row<&IInitialize::Initialize>("Initialize", 3, kMethod),
    row<&IInitialize::LoadPropertyBag>("LoadPropertyBag", 4, kMethod,
                                       {in_iface("pPropBag", VT_UNKNOWN, IID_IPropertyBag)}),
    row<&IInitialize::SavePropertyBag>("SavePropertyBag", 5, kMethod,
                                       {in_iface("pPropBag", VT_UNKNOWN, IID_IPropertyBag)}),
};
// Load and save have the same parameter list, so the names and ids 4 and 5 are what distinguish
// their rows for a reader; keep them in this order.
static_assert(com::rows_match(kInitializeRows));

// Id 0 is DISPID_VALUE, the default member in Automation: a script that uses the object returned
// by Read as a value gets Data. Giving 0 to another row would change what such scripts mean.
// SetBuffer takes a raw pointer, described as VT_PTR, a type for describing parameters that a
// VARIANT cannot itself hold, and its row is hidden.
constexpr com::DispatchRow kReadRows[] = {
    row<&IRead::Data>("Data", 0, kMethod, {retval(VT_VARIANT)}),
    row<&IRead::get_Fields>("Fields", 1, kGet, {retval_iface(VT_DISPATCH, IID_IFields)}),
    row<&IRead::SetBuffer>("SetBuffer", 2, kMethod, {in("buffer", VT_PTR), in("size", VT_I4)},
                           kHidden),
};
// Fields returns another object, so its row names IID_IFields beside VT_DISPATCH; the type alone
// would leave the interface open.
static_assert(com::rows_match(kReadRows));

// AllData is the default member, with id 0. Item is a property read that takes an argument, so its
// row has an input before the return value, and an Invoke for it carries one argument where the
// other getters carry none. Count has only a getter, while Separator, Type and Swap can be set as
// well.
constexpr com::DispatchRow kFieldsRows[] = {
    row<&IFields::get_AllData>("AllData", 0, kGet, {retval(VT_VARIANT)}),
    row<&IFields::get_Item>("Item", 1, kGet, {in("index", VT_I4), retval(VT_VARIANT)}),
    row<&IFields::get_Separator>("Separator", 2, kGet, {retval(VT_BSTR)}),
    row<&IFields::put_Separator>("Separator", 2, kPut, {in("newVal", VT_BSTR)}),
    row<&IFields::get_Count>("Count", 3, kGet, {retval(VT_I4)}),
    row<&IFields::get_Type>("Type", 4, kGet, {retval(VT_I4)}),
    row<&IFields::put_Type>("Type", 4, kPut, {in("newVal", VT_I4)}),
    row<&IFields::get_Swap>("Swap", 5, kGet, {retval(VT_BOOL)}),
    row<&IFields::put_Swap>("Swap", 5, kPut, {in("newVal", VT_BOOL)}),
    row<&IFields::NextBlock>("NextBlock", 6, kMethod),
};
// Ten rows share seven ids, 0 to 6, since three of the properties take two rows each.
static_assert(com::rows_match(kFieldsRows));

// Command is the default member, with id 0. Its Flush argument defaults to -1, which is
// VARIANT_TRUE, so a call that leaves it out behaves as one that passes True; a 1 here would not
// equal VARIANT_TRUE. Argument has only a setter, and it takes an index before the new value: the
// new value has to come last, as the value of a property put does in Automation.
constexpr com::DispatchRow kWriteRows[] = {
    row<&IWrite::Command>("Command", 0, kMethod,
                          {in("CommandString", VT_BSTR), optional("Flush", VT_BOOL, -1)}),
    row<&IWrite::get_ArgumentSeparator>("ArgumentSeparator", 1, kGet,
                                        {retval(VT_BSTR, "SeparatorString")}),
    row<&IWrite::put_ArgumentSeparator>("ArgumentSeparator", 1, kPut,
                                        {in("SeparatorString", VT_BSTR)}),
    row<&IWrite::Send>("Send", 2, kMethod, {optional("EndText", VT_VARIANT)}),
    row<&IWrite::put_Argument>("Argument", 3, kPut, {in("index", VT_I4), in("newVal", VT_VARIANT)}),
    row<&IWrite::get_CommandSeparator>("CommandSeparator", 4, kGet,
                                       {retval(VT_BSTR, "SeparatorString")}),
    row<&IWrite::put_CommandSeparator>("CommandSeparator", 4, kPut,
                                       {in("SeparatorString", VT_BSTR)}),
    row<&IWrite::IO>("IO", 5, kMethod, {in_iface("newVal", VT_DISPATCH, IID_IIO)}, kHidden),
};
// Send and Command both end in an optional parameter, but with different types: EndText is a
// VARIANT without a stated default and Flush a VT_BOOL with one.
static_assert(com::rows_match(kWriteRows));

// Event rows are made from a name, an id and parameters, with no member pointer, and no rows_match
// check follows them. The ids 1, 3 and 4 and the order of the parameters are repeated by hand in
// the fire_ methods of EventSource, so a change here has to be made there too.
constexpr com::DispatchRow kIOEventsRows[] = {
    com::event("SRQ", 1, {in("Source", VT_BSTR), in("StatusByte", VT_UI1)}),
    com::event("Error", 2,
               {in("Source", VT_BSTR), in("ErrorMessage", VT_BSTR), in("ErrorCode", VT_I4),
                in("Location", VT_BSTR)}),
    com::event("Trace", 3, {in("Source", VT_BSTR), in("Message", VT_BSTR)}),
    com::event("BusInterrupt", 4,
               {in("Source", VT_BSTR), in("Interrupt", VT_I4), in("Secondary", VT_VARIANT)}),
};

// The one log event. EventSource::fire_write_log sends it with id 1 and its arguments in this
// order: source, log type as a 32-bit integer, then the line.
constexpr com::DispatchRow kLogRows[] = {
    com::event("WriteLog", 1,
               {in("Source", VT_BSTR), in("Logging", VT_I4), in("LogMessage", VT_BSTR)}),
};

// IIOUtils, which ioservers/ioutils implements.
constexpr com::DispatchRow kIOUtilsRows[] = {
    com::row<&IIOUtils::Output>("Output", 1, DISPATCH_METHOD,
                                {in_iface("IO", VT_DISPATCH, IID_IIO), in("Value", VT_VARIANT)}),
    com::row<&IIOUtils::Enter>("Enter", 2, DISPATCH_METHOD,
                               {in_iface("IO", VT_DISPATCH, IID_IIO),
                                replaced("Result", VT_VARIANT), optional("Format", VT_BSTR, u"K")}),
    com::row<&IIOUtils::Reserved3>("Reserved3", 3, DISPATCH_METHOD, {}, true),
    com::row<&IIOUtils::Reserved4>("Reserved4", 4, DISPATCH_METHOD, {}, true),
    com::row<&IIOUtils::ConnectLog>("ConnectLog", 5, DISPATCH_METHOD,
                                    {in_iface("IO", VT_DISPATCH, IID_IIO),
                                     in("InstanceName", VT_BSTR), retval(VT_I4, "Cookie")}),
    com::row<&IIOUtils::DisconnectLog>("DisconnectLog", 6, DISPATCH_METHOD, {in("Cookie", VT_I4)}),
};
// The two Reserved rows count as well. Without them ConnectLog and DisconnectLog would stand at
// places 3 and 4 of the table instead of 5 and 6, which no longer matches their slots.
static_assert(com::rows_match(kIOUtilsRows));

}  // namespace

// The third field links to the table of the base interface, and nullptr ends the chain. Only the
// rows an interface adds are in its own table.
const com::DispatchTable kIComponentTable{&IID_IComponent, "IComponent", nullptr, kComponentRows};
// Members such as InstanceName are reached through this link to IComponent, not through kIORows.
const com::DispatchTable kIIOTable{&IID_IIO, "IIO", &kIComponentTable, kIORows};
// The chain runs IIOGPIB, IIO, IComponent. For id 218 the first table has the row, for 116 the
// second, and for 6 the third; the ranges do not overlap, so the order of the search cannot change
// the answer.
const com::DispatchTable kIIOGPIBTable{&IID_IIOGPIB, "IIOGPIB", &kIIOTable, kGPIBRows};
// Shares the IIO table with IIOGPIB, so a change to kIORows reaches both kinds of object.
const com::DispatchTable kIIORS232Table{&IID_IIORS232, "IIORS232", &kIIOTable, kRS232Rows};
const com::DispatchTable kIInitializeTable{&IID_IInitialize, "IInitialize", nullptr,
                                           kInitializeRows};
const com::DispatchTable kIReadTable{&IID_IRead, "IRead", nullptr, kReadRows};
const com::DispatchTable kIFieldsTable{&IID_IFields, "IFields", nullptr, kFieldsRows};
const com::DispatchTable kIWriteTable{&IID_IWrite, "IWrite", nullptr, kWriteRows};
// Describes a sink that clients implement, so its rows are used for calls going out.
const com::DispatchTable kIIOEventsTable{&IID_IIOEvents, "IIOEvents", nullptr, kIOEventsRows};
const com::DispatchTable kILogTable{&IID_ILog, "ILog", nullptr, kLogRows};
const com::DispatchTable kIIOUtilsTable{&IID_IIOUtils, "IIOUtils", nullptr, kIOUtilsRows};

// Names and ids of the settings that are stored. Each id must belong to a property with both a
// getter and a setter, since loading reads the current value and then puts the new one. ATN and
// REN have both and are still left out, so they are not saved. The bound has to follow the count:
// one entry too many does not compile, one too few leaves an unfilled entry at the end.
const PropertyEntry kGPIBPropertyMap[11] = {
    {u"LogInterface", 5},       {u"InstanceName", 6},  {u"BufferSize", 113},
    {u"ReadTerminator", 115},   {u"Timeout", 116},     {u"WriteTerminator", 119},
    {u"AutoCheckErrors", 202},  {u"BoardNumber", 203}, {u"PrimaryAddress", 218},
    {u"SecondaryAddress", 221}, {u"T1Delay", 224},
};

// The first six entries equal those of the GPIB map. The order matters to loading, which puts the
// properties one by one: COMPort goes in before BaudRate, Parity and the other line settings. DTR
// and RTS can be read and written but are not stored.
const PropertyEntry kRS232PropertyMap[13] = {
    {u"LogInterface", 5}, {u"InstanceName", 6},      {u"BufferSize", 113}, {u"ReadTerminator", 115},
    {u"Timeout", 116},    {u"WriteTerminator", 119}, {u"COMPort", 204},    {u"BaudRate", 201},
    {u"Parity", 213},     {u"StopBits", 215},        {u"HandShake", 210},  {u"CharacterSize", 203},
    {u"Duplex", 208},
};

}  // namespace ioservers
