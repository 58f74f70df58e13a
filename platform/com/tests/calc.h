// The test server's interface: one member for each way Invoke passes arguments.
#pragma once

#include "com/com.h"

// Fixes what the server module and its tests agree on: the ids, the ICalc interface, and the
// tables that describe it to callers by name. A row in kCalcRows ties an ICalc member to a name, a
// DISPID, an invoke kind and its parameter types, so a name leads to a DISPID, and the DISPID with
// the invoke flags to one member. The event table does the same for what the object calls on its
// sinks. Rows must keep the order in which ICalc declares its members.
inline constexpr CLSID CLSID_Calc = {
    0x5E1B7C20, 0x4D3A, 0x4B8E, {0x9A, 0x11, 0x2C, 0x7D, 0x40, 0x18, 0x63, 0xA5}};
inline constexpr IID IID_ICalc = {
    0x5E1B7C21, 0x4D3A, 0x4B8E, {0x9A, 0x11, 0x2C, 0x7D, 0x40, 0x18, 0x63, 0xA5}};
inline constexpr IID IID_ICalcEvents = {
    0x5E1B7C22, 0x4D3A, 0x4B8E, {0x9A, 0x11, 0x2C, 0x7D, 0x40, 0x18, 0x63, 0xA5}};
inline constexpr GUID LIBID_CalcLib = {
    0x5E1B7C23, 0x4D3A, 0x4B8E, {0x9A, 0x11, 0x2C, 0x7D, 0x40, 0x18, 0x63, 0xA5}};
inline constexpr CATID CATID_CalcCategory = {
    0x5E1B7C24, 0x4D3A, 0x4B8E, {0x9A, 0x11, 0x2C, 0x7D, 0x40, 0x18, 0x63, 0xA5}};

// A new member belongs at the same place here and in kCalcRows: the tests expect row i at vtable
// slot kDispatchSlots + i, and a member put in the middle moves the slots of those after it.
struct ICalc : IDispatch {
    virtual HRESULT Add(LONG a, LONG b, LONG* sum) = 0;
    virtual HRESULT Greet(BSTR name, BSTR greeting, BSTR* text) = 0;
    virtual HRESULT Describe(VARIANT value, BSTR* text) = 0;
    virtual HRESULT Swap(LONG* a, LONG* b) = 0;
    virtual HRESULT Fill(LONG* length, SAFEARRAY** bytes) = 0;
    virtual HRESULT Fail(BSTR text) = 0;
    virtual HRESULT get_Value(LONG* value) = 0;
    virtual HRESULT put_Value(LONG value) = 0;
    virtual HRESULT get_Item(LONG index, VARIANT* value) = 0;
    virtual HRESULT put_Item(LONG index, VARIANT value) = 0;
    virtual HRESULT Secret(VARIANT_BOOL on, SHORT* echo) = 0;
};

// Eleven rows cover nine DISPIDs, since Value (7) and Item (8) each have a get and a put row told
// apart by their flags. The closing true on Secret makes it the one hidden member.
inline constexpr com::DispatchRow kCalcRows[] = {
    com::row<&ICalc::Add>("Add", 1, DISPATCH_METHOD,
                          {com::in("a", VT_I4), com::in("b", VT_I4), com::retval(VT_I4)}),
    com::row<&ICalc::Greet>("Greet", 2, DISPATCH_METHOD,
                            {com::in("name", VT_BSTR), com::optional("greeting", VT_BSTR, u"Hello"),
                             com::retval(VT_BSTR)}),
    com::row<&ICalc::Describe>("Describe", 3, DISPATCH_METHOD,
                               {com::optional("value", VT_VARIANT), com::retval(VT_BSTR)}),
    com::row<&ICalc::Swap>("Swap", 4, DISPATCH_METHOD,
                           {com::inout("a", VT_I4), com::inout("b", VT_I4)}),
    com::row<&ICalc::Fill>("Fill", 5, DISPATCH_METHOD,
                           {com::inout("length", VT_I4), com::inout("bytes", VT_ARRAY | VT_UI1)}),
    com::row<&ICalc::Fail>("Fail", 6, DISPATCH_METHOD, {com::in("text", VT_BSTR)}),
    com::row<&ICalc::get_Value>("Value", 7, DISPATCH_PROPERTYGET, {com::retval(VT_I4)}),
    com::row<&ICalc::put_Value>("Value", 7, DISPATCH_PROPERTYPUT, {com::in("value", VT_I4)}),
    com::row<&ICalc::get_Item>("Item", 8, DISPATCH_PROPERTYGET,
                               {com::in("index", VT_I4), com::retval(VT_VARIANT)}),
    com::row<&ICalc::put_Item>("Item", 8, DISPATCH_PROPERTYPUT,
                               {com::in("index", VT_I4), com::in("value", VT_VARIANT)}),
    com::row<&ICalc::Secret>("Secret", 9, DISPATCH_METHOD,
                             {com::in("on", VT_BOOL), com::retval(VT_I2)}, true),
};
static_assert(com::rows_match(kCalcRows));
inline constexpr com::DispatchTable kCalcTable{&IID_ICalc, "ICalc", nullptr, kCalcRows};

// put_Value in the server fires DISPID 1 by number, so this id and that call must change together.
inline constexpr com::DispatchRow kCalcEventRows[] = {
    com::event("Changed", 1, {com::in("value", VT_I4)}),
};
inline constexpr com::DispatchTable kCalcEventsTable{&IID_ICalcEvents, "ICalcEvents", nullptr,
                                                     kCalcEventRows};
