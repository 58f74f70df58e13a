// IDispatch from static tables.
//
// A table lists an interface's members in vtable order: one row per entry point, with the
// name, DISPID, kind, parameters (types, optional and default values, in/out) and whether
// it is hidden. Each row carries an invoker made from the member pointer, so Invoke calls
// the member itself, and the compiler checks the row's parameter types against the
// member's signature (`static_assert(com::rows_match(rows))`).
//
// Invoke matches names in any case, takes arguments reversed (DISPPARAMS order) and the
// named DISPID_PROPERTYPUT, accepts METHOD|PROPERTYGET for gets, converts each argument to
// its parameter's type, writes by-reference outs back, gives a missing optional argument
// (fewer arguments, or VT_ERROR DISP_E_PARAMNOTFOUND) its default, and answers the
// DISP_E_ codes. A failing member whose interface supports error info gives
// DISP_E_EXCEPTION with EXCEPINFO filled from the thread's error info.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <initializer_list>
#include <span>
#include <type_traits>

#include "com/safearray.h"
#include "com/types.h"
#include "com/variant.h"

typedef LONG DISPID;
typedef DISPID MEMBERID;

constexpr WORD DISPATCH_METHOD = 1;
constexpr WORD DISPATCH_PROPERTYGET = 2;
constexpr WORD DISPATCH_PROPERTYPUT = 4;
constexpr WORD DISPATCH_PROPERTYPUTREF = 8;
constexpr DISPID DISPID_UNKNOWN = -1;
constexpr DISPID DISPID_VALUE = 0;
constexpr DISPID DISPID_PROPERTYPUT = -3;
constexpr LCID LOCALE_USER_DEFAULT = 0x400;

struct DISPPARAMS {
    VARIANTARG* rgvarg;
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
};
static_assert(sizeof(DISPPARAMS) == 24);

struct EXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    void* pvReserved;
    HRESULT (*pfnDeferredFillIn)(EXCEPINFO*);
    SCODE scode;
};
static_assert(sizeof(EXCEPINFO) == 64);

// The small type description GetTypeInfo gives: the members of one table.
struct TYPEATTR {
    GUID guid;
    WORD cFuncs;
    WORD cbSizeVft;
    WORD wTypeFlags;
};
struct FUNCDESC {
    MEMBERID memid;
    WORD invkind;
    SHORT cParams;     // without the return value
    SHORT cParamsOpt;  // optional ones among them
    SHORT oVft;        // byte offset of the entry point in the vtable
    WORD wFuncFlags;
    VARTYPE vtResult;  // VT_EMPTY when the member gives nothing
};
constexpr WORD FUNCFLAG_FHIDDEN = 0x40;
constexpr WORD INVOKE_FUNC = 1;
constexpr WORD INVOKE_PROPERTYGET = 2;
constexpr WORD INVOKE_PROPERTYPUT = 4;
constexpr WORD INVOKE_PROPERTYPUTREF = 8;

struct ITypeInfo : IUnknown {
    virtual HRESULT GetTypeAttr(TYPEATTR** attr) = 0;
    virtual void ReleaseTypeAttr(TYPEATTR* attr) = 0;
    virtual HRESULT GetFuncDesc(UINT index, FUNCDESC** desc) = 0;
    virtual void ReleaseFuncDesc(FUNCDESC* desc) = 0;
    // The member's name, then its parameters' names.
    virtual HRESULT GetNames(MEMBERID id, BSTR* names, UINT max, UINT* count) = 0;
    virtual HRESULT GetIDsOfNames(LPOLESTR* names, UINT count, MEMBERID* ids) = 0;
    virtual HRESULT GetDocumentation(MEMBERID id, BSTR* name, BSTR* doc, DWORD* help_context,
                                     BSTR* help_file) = 0;
};

struct IDispatch : IUnknown {
    virtual HRESULT GetTypeInfoCount(UINT* count) = 0;
    virtual HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) = 0;
    virtual HRESULT GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID lcid,
                                  DISPID* ids) = 0;
    virtual HRESULT Invoke(DISPID id, REFIID iid, LCID lcid, WORD flags, DISPPARAMS* params,
                           VARIANT* result, EXCEPINFO* excep, UINT* arg_error) = 0;
};

namespace com {

constexpr size_t kDispatchSlots = 7;  // IUnknown's three and IDispatch's four entry points
constexpr size_t kMaxParams = 4;

// kReplaced: an [out] the caller passes by reference in a variable of its own (a script's
// ByRef), whose old value is freed when the call writes it, and never passed in.
enum ParamFlags : uint8_t { kIn = 1, kOut = 2, kOptional = 4, kRetval = 8, kReplaced = 16 };

struct ParamInfo {
    const char* name = nullptr;
    VARTYPE type = VT_EMPTY;  // VT_BYREF|T for a pointer parameter
    uint8_t flags = kIn;
    const IID* iid = nullptr;  // for interface parameters
    // Default of an optional parameter: VT_EMPTY for none, else a number or text.
    VARTYPE default_type = VT_EMPTY;
    int32_t default_number = 0;
    const char16_t* default_text = nullptr;
};

constexpr ParamInfo in(const char* name, VARTYPE type) {
    return {name, type, kIn};
}
constexpr ParamInfo in_iface(const char* name, VARTYPE type, const IID& iid) {
    return {name, type, kIn, &iid};
}
constexpr ParamInfo optional(const char* name, VARTYPE type) {
    return {name, type, kIn | kOptional};
}
constexpr ParamInfo optional(const char* name, VARTYPE type, const char16_t* text) {
    return {name, type, kIn | kOptional, nullptr, VT_BSTR, 0, text};
}
constexpr ParamInfo optional(const char* name, VARTYPE type, int32_t number) {
    return {name, type, kIn | kOptional, nullptr, VT_I4, number};
}
constexpr ParamInfo inout(const char* name, VARTYPE type) {
    return {name, VARTYPE(type | VT_BYREF), kIn | kOut};
}
constexpr ParamInfo out(const char* name, VARTYPE type) {
    return {name, VARTYPE(type | VT_BYREF), kOut};
}
constexpr ParamInfo replaced(const char* name, VARTYPE type) {
    return {name, VARTYPE(type | VT_BYREF), kOut | kReplaced};
}
// A pointer passed in only (an array the member reads).
constexpr ParamInfo in_ref(const char* name, VARTYPE type) {
    return {name, VARTYPE(type | VT_BYREF), kIn};
}
constexpr ParamInfo retval(VARTYPE type, const char* name = "retval") {
    return {name, VARTYPE(type | VT_BYREF), kOut | kRetval};
}
constexpr ParamInfo retval_iface(VARTYPE type, const IID& iid, const char* name = "retval") {
    return {name, VARTYPE(type | VT_BYREF), kOut | kRetval, &iid};
}

using Invoker = HRESULT (*)(IDispatch* self, VARIANT* slots);

struct DispatchRow {
    const char* name;
    DISPID id;
    WORD kind;  // DISPATCH_METHOD, _PROPERTYGET, _PROPERTYPUT or _PROPERTYPUTREF
    bool hidden;
    std::array<ParamInfo, kMaxParams> params;
    uint8_t count;
    Invoker invoke;           // null in a source interface's table
    size_t (*vtable_slot)();  // the member pointer's slot, for checks
    // The member's parameter types as the compiler sees them (VT codes, see cpp_type).
    std::array<VARTYPE, kMaxParams> cpp_types;
    uint8_t cpp_count;
};

struct DispatchTable {
    const IID* iid;
    const char* name;
    const DispatchTable* base;  // the interface this one derives from (null for IDispatch)
    std::span<const DispatchRow> rows;
};

// ---- building rows -------------------------------------------------------------------------

namespace detail {

template <class M>
struct MemberTraits;
template <class C, class... A>
struct MemberTraits<HRESULT (C::*)(A...)> {
    using Class = C;
    static constexpr size_t arity = sizeof...(A);
};

template <class T>
constexpr bool is_interface = std::is_class_v<T>&& std::is_base_of_v<IUnknown, T>;

// A parameter's C++ type as a VT code: what the table's type must agree with.
template <class A>
constexpr VARTYPE cpp_type() {
    using T = std::remove_cv_t<A>;
    if constexpr (std::is_same_v<T, BSTR> || std::is_same_v<T, const OLECHAR*>) return VT_BSTR;
    else if constexpr (std::is_same_v<T, char*>) return VT_PTR;
    else if constexpr (std::is_same_v<T, VARIANT>) return VT_VARIANT;
    else if constexpr (std::is_same_v<T, SHORT>) return VT_I2;
    else if constexpr (std::is_same_v<T, LONG> || std::is_enum_v<T>) return VT_I4;
    else if constexpr (std::is_same_v<T, BYTE>) return VT_UI1;
    else if constexpr (std::is_same_v<T, double>) return VT_R8;
    else if constexpr (std::is_same_v<T, float>) return VT_R4;
    else if constexpr (std::is_same_v<T, SAFEARRAY*>) return VT_ARRAY;
    else if constexpr (std::is_pointer_v<T> && is_interface<std::remove_pointer_t<T>>)
        return VT_UNKNOWN;
    else if constexpr (std::is_pointer_v<T>)
        return VARTYPE(VT_BYREF | cpp_type<std::remove_pointer_t<T>>());
    else static_assert(!sizeof(T), "no automation type for this parameter");
}

// The table's type reduced to what the C++ type can tell apart.
constexpr VARTYPE comparable(VARTYPE t) {
    const VARTYPE byref = t & VT_BYREF;
    VARTYPE base = t & ~VT_BYREF;
    if (base & VT_ARRAY) base = VT_ARRAY;
    if (base == VT_BOOL) base = VT_I2;
    if (base == VT_DISPATCH) base = VT_UNKNOWN;
    return VARTYPE(byref | base);
}

template <class A>
A slot_value(VARIANT& v) {
    using T = std::remove_cv_t<A>;
    if constexpr (std::is_same_v<T, VARIANT>) return v;
    else if constexpr (std::is_same_v<T, VARIANT*>) return &v;
    else if constexpr (std::is_same_v<T, BSTR>) return v.bstrVal;
    else if constexpr (std::is_same_v<T, const OLECHAR*>) return v.bstrVal;
    else if constexpr (std::is_same_v<T, char*>) return static_cast<char*>(v.byref);
    else if constexpr (std::is_same_v<T, SAFEARRAY*>) return v.parray;
    else if constexpr (std::is_pointer_v<T> && is_interface<std::remove_pointer_t<T>>)
        return reinterpret_cast<T>(v.punkVal);
    else if constexpr (std::is_pointer_v<T>) return reinterpret_cast<T>(&v.llVal);
    else if constexpr (std::is_same_v<T, double>) return v.dblVal;
    else if constexpr (std::is_same_v<T, float>) return v.fltVal;
    else if constexpr (std::is_enum_v<T>) return static_cast<T>(v.lVal);
    else if constexpr (std::is_same_v<T, LONG>) return v.lVal;
    else if constexpr (std::is_same_v<T, SHORT>) return v.iVal;
    else if constexpr (std::is_same_v<T, BYTE>) return v.bVal;
}

template <auto Member, class C, class... A, size_t... I>
HRESULT call(C* self, VARIANT* slots, std::index_sequence<I...>) {
    return (self->*Member)(slot_value<A>(slots[I])...);
}

template <auto Member, class C, class... A>
HRESULT invoke(IDispatch* self, VARIANT* slots, HRESULT (C::*)(A...)) {
    return call<Member, C, A...>(static_cast<C*>(self), slots, std::index_sequence_for<A...>{});
}

template <auto Member>
HRESULT invoker(IDispatch* self, VARIANT* slots) {
    return invoke<Member>(self, slots, Member);
}

// Itanium ABI: a pointer to a virtual member holds 1 + the entry's byte offset.
template <auto Member>
size_t vtable_slot() {
    struct {
        uintptr_t ptr;
        ptrdiff_t adjust;
    } raw;
    static_assert(sizeof raw == sizeof Member);
    auto m = Member;
    std::memcpy(&raw, &m, sizeof raw);
    return (raw.ptr & 1) ? (raw.ptr - 1) / sizeof(void*) : SIZE_MAX;
}

template <class C, class... A>
constexpr std::array<VARTYPE, kMaxParams> cpp_types(HRESULT (C::*)(A...)) {
    static_assert(sizeof...(A) <= kMaxParams);
    std::array<VARTYPE, kMaxParams> types{};
    size_t i = 0;
    ((types[i++] = cpp_type<A>()), ...);
    return types;
}

}  // namespace detail

template <auto Member>
constexpr DispatchRow row(const char* name, DISPID id, WORD kind,
                          std::initializer_list<ParamInfo> params = {}, bool hidden = false) {
    DispatchRow r{name,
                  id,
                  kind,
                  hidden,
                  {},
                  uint8_t(params.size()),
                  &detail::invoker<Member>,
                  &detail::vtable_slot<Member>,
                  detail::cpp_types(Member),
                  uint8_t(detail::MemberTraits<decltype(Member)>::arity)};
    size_t i = 0;
    for (const ParamInfo& p : params) r.params[i++] = p;
    return r;
}

// A row of a source interface: no entry point, only what a sink is called with.
constexpr DispatchRow event(const char* name, DISPID id, std::initializer_list<ParamInfo> params) {
    DispatchRow r{name,    id, DISPATCH_METHOD,       false, {}, uint8_t(params.size()), nullptr,
                  nullptr, {}, uint8_t(params.size())};
    size_t i = 0;
    for (const ParamInfo& p : params) {
        r.cpp_types[i] = detail::comparable(p.type);
        r.params[i++] = p;
    }
    return r;
}

// True when every row's parameter types agree with its member's signature.
template <size_t N>
constexpr bool rows_match(const DispatchRow (&rows)[N]) {
    for (const DispatchRow& r : rows) {
        if (r.count != r.cpp_count) return false;
        for (size_t i = 0; i < r.count; ++i)
            if (detail::comparable(r.params[i].type) != r.cpp_types[i]) return false;
    }
    return true;
}

// ---- using tables --------------------------------------------------------------------------

// Every row of the table, its bases' first: row k sits in vtable slot kDispatchSlots + k.
size_t row_count(const DispatchTable& table);
const DispatchRow* row_at(const DispatchTable& table, size_t index);

// The rows an object's Invokes and GetIDsOfNames found, a few at a time: a script looks up and
// calls the same members again and again, and a table never changes, so the search is skipped
// when the DISPID and flags, or the name, were seen. One cache serves one table.
class RowCache {
public:
    RowCache() = default;
    RowCache(const RowCache&) {}
    RowCache& operator=(const RowCache&) { return *this; }
    const DispatchRow* find(const DispatchTable& table, DISPID id, WORD flags);
    // The row a member's name (any case) stands for, as GetIDsOfNames chooses it; null for none.
    const DispatchRow* find(const DispatchTable& table, const OLECHAR* name);

private:
    static constexpr size_t kSlots = 8;
    // Each: the DISPID, the flags and the row's index + 1; 0: none.
    std::array<std::atomic<uint64_t>, kSlots> found_{};
    // Each: the name's hash and the row's index + 1; 0: none.
    std::array<std::atomic<uint64_t>, kSlots> named_{};
};

HRESULT dispatch_ids(const DispatchTable& table, LPOLESTR* names, UINT count, DISPID* ids,
                     RowCache* cache = nullptr);
// `self` is the object's pointer of the table's interface.
HRESULT dispatch_invoke(const DispatchTable& table, IDispatch* self, DISPID id, REFIID iid,
                        WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                        UINT* arg_error, RowCache* cache = nullptr);
HRESULT create_type_info(const DispatchTable& table, ITypeInfo** info);

// The four IDispatch members of an object over the table of its interface I.
template <class I, const DispatchTable& Table>
class DispatchImpl : public I {
public:
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (index != 0) return DISP_E_BADINDEX;
        return create_type_info(Table, info);
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
        return dispatch_ids(Table, names, count, ids, &rows_);
    }
    HRESULT Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                   EXCEPINFO* excep, UINT* arg_error) override {
        return dispatch_invoke(Table, static_cast<IDispatch*>(static_cast<I*>(this)), id, iid,
                               flags, params, result, excep, arg_error, &rows_);
    }

private:
    RowCache rows_;
};

// A call by name as a script makes it: GetIDsOfNames, then Invoke with the arguments in
// order (reversed into DISPPARAMS here); a put passes its value last. On DISP_E_EXCEPTION
// `excep` holds the description.
HRESULT invoke_by_name(IDispatch* object, std::u16string_view name, WORD flags,
                       std::span<VARIANT> args, VARIANT* result, EXCEPINFO* excep = nullptr);
void clear_excepinfo(EXCEPINFO* excep);

}  // namespace com
