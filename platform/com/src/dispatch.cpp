#include "com/dispatch.h"

#include <functional>
#include <new>
#include <vector>

#include "com/errorinfo.h"
#include "com/ptr.h"
#include "vartype.h"

namespace com {

namespace {

bool same_name(const OLECHAR* a, const char* b) {
    for (;; ++a, ++b) {
        char16_t x = *a;
        char y = *b;
        if (x >= 'A' && x <= 'Z') x = char16_t(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != char16_t(static_cast<unsigned char>(y))) return false;
        if (x == 0) return true;
    }
}

// Calls visit(row) for every row, the bases' first, until it returns true.
template <class Visit>
bool visit_rows(const DispatchTable& table, Visit&& visit) {
    if (table.base && visit_rows(*table.base, visit)) return true;
    for (const DispatchRow& r : table.rows)
        if (visit(r)) return true;
    return false;
}

const DispatchRow* find_row(const DispatchTable& table, DISPID id, WORD flags) {
    const DispatchRow* get = nullptr;
    const DispatchRow* method = nullptr;
    const DispatchRow* put = nullptr;
    const DispatchRow* putref = nullptr;
    visit_rows(table, [&](const DispatchRow& row) {
        const DispatchRow* r = &row;
        if (r->id != id) return false;
        if (r->kind == DISPATCH_PROPERTYGET) get = r;
        else if (r->kind == DISPATCH_METHOD) method = r;
        else if (r->kind == DISPATCH_PROPERTYPUT) put = r;
        else if (r->kind == DISPATCH_PROPERTYPUTREF) putref = r;
        return false;
    });
    if (flags & DISPATCH_PROPERTYPUTREF) return putref ? putref : put;
    if (flags & DISPATCH_PROPERTYPUT) return put ? put : putref;
    if ((flags & DISPATCH_METHOD) && method) return method;
    if (flags & DISPATCH_PROPERTYGET) return get;
    return nullptr;
}

// The row a name stands for: of a get and a put of one property, the get (it names the
// parameters).
const DispatchRow* find_named_row(const DispatchTable& table, const OLECHAR* name) {
    const DispatchRow* found = nullptr;
    visit_rows(table, [&](const DispatchRow& r) {
        if (!same_name(name, r.name)) return false;
        found = &r;
        return r.kind != DISPATCH_PROPERTYPUT;
    });
    return found;
}

// The row's place in row_at's order, or SIZE_MAX when it is not one of the table's.
size_t index_of(const DispatchTable& table, const DispatchRow* row) {
    const DispatchRow* first = table.rows.data();
    const std::less<const DispatchRow*> before;
    if (!before(row, first) && before(row, first + table.rows.size()))
        return (table.base ? row_count(*table.base) : 0) + size_t(row - first);
    return table.base ? index_of(*table.base, row) : SIZE_MAX;
}

bool is_interface_type(VARTYPE t) {
    return t == VT_UNKNOWN || t == VT_DISPATCH;
}

// The value a missing optional parameter takes.
HRESULT default_value(const ParamInfo& p, VARIANT* slot) {
    const VARTYPE type = p.type & ~VT_BYREF;
    if (p.default_type == VT_EMPTY) {
        if (type == VT_VARIANT) {
            slot->vt = VT_ERROR;
            slot->scode = DISP_E_PARAMNOTFOUND;
        } else {
            slot->vt = type;  // zero of the type
        }
        return S_OK;
    }
    Variant d =
        p.default_type == VT_BSTR ? Variant::text(p.default_text) : Variant::i4(p.default_number);
    if (type == VT_VARIANT) return VariantCopy(slot, &d);
    return VariantChangeType(slot, &d, 0, type);
}

// An argument converted to the parameter's type.
HRESULT convert(const ParamInfo& p, const VARIANT& arg, VARIANT* slot) {
    const VARTYPE type = p.type & ~VT_BYREF;
    if (type == VT_VARIANT) return VariantCopyInd(slot, &arg);
    if (type == VT_PTR) return DISP_E_TYPEMISMATCH;  // no pointer travels through Invoke
    if (is_interface_type(type)) {
        Variant value;
        if (FAILED(VariantCopyInd(&value, &arg))) return DISP_E_TYPEMISMATCH;
        if (value.vt != VT_UNKNOWN && value.vt != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
        slot->vt = type;
        slot->punkVal = nullptr;
        if (!value.punkVal) return S_OK;
        const IID& iid = p.iid ? *p.iid : type == VT_DISPATCH ? IID_IDispatch : IID_IUnknown;
        return SUCCEEDED(
                   value.punkVal->QueryInterface(iid, reinterpret_cast<void**>(&slot->punkVal)))
                   ? S_OK
                   : DISP_E_TYPEMISMATCH;
    }
    if (type & VT_ARRAY) {
        Variant value;
        if (FAILED(VariantCopyInd(&value, &arg))) return DISP_E_TYPEMISMATCH;
        if (value.vt != type) return DISP_E_TYPEMISMATCH;
        *slot = value.detach();
        return S_OK;
    }
    const HRESULT hr = VariantChangeType(slot, &arg, 0, type);
    return hr == DISP_E_OVERFLOW ? hr : FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
}

// The caller's value an in-only VARIANT parameter can be handed as it is, or null when it
// must be copied (a reference to anything but a plain VARIANT). The member only reads it;
// copying a text or an array would cost more than many a call.
const VARIANT* readable_as_is(const ParamInfo& p, const VARIANT& arg) {
    if (p.type != VT_VARIANT || (p.flags & kOut)) return nullptr;
    const VARIANT* value = arg.vt == (VT_BYREF | VT_VARIANT) ? arg.pvarVal : &arg;
    return value && !(value->vt & VT_BYREF) ? value : nullptr;
}

// Slots that hold a caller's value as it is: emptied, never cleared, however the call ends.
struct BorrowedSlots {
    VARIANT* slots;
    bool borrowed[kMaxParams] = {};
    ~BorrowedSlots() {
        for (size_t i = 0; i < kMaxParams; ++i)
            if (borrowed[i]) VariantInit(&slots[i]);
    }
};

// Stores an out value into the caller's by-reference argument, converted to its type. The
// old value of an [out] only argument is whatever the caller's memory held: never freed.
void write_back(VARIANT& slot, VARIANT& arg, bool held_value) {
    if (!(arg.vt & VT_BYREF) || !arg.byref) return;
    const VARTYPE target = arg.vt & ~VT_BYREF;
    if (target == VT_VARIANT) {
        if (!held_value || VariantClear(arg.pvarVal) == S_OK)
            *arg.pvarVal = std::exchange(slot, VARIANT{});
        VariantInit(&slot);
        return;
    }
    Variant value;
    if (FAILED(VariantChangeType(&value, &slot, 0, target))) return;
    VARIANT held;  // the caller's old value, freed before it is replaced
    VariantInit(&held);
    held.vt = target;
    if (target & VT_ARRAY) held.parray = *arg.pparray;
    else if (target == VT_BSTR) held.bstrVal = *arg.pbstrVal;
    else if (is_interface_type(target)) held.punkVal = *arg.ppunkVal;
    if (held_value) VariantClear(&held);
    VARIANT v = value.detach();
    if (target & VT_ARRAY) *arg.pparray = v.parray;
    else if (target == VT_BSTR) *arg.pbstrVal = v.bstrVal;
    else if (is_interface_type(target)) *arg.ppunkVal = v.punkVal;
    else std::memcpy(arg.byref, &v.llVal, detail::scalar_size(target));
}

// At most kMaxParams pointers, kept on the stack.
struct Arguments {
    VARIANT* items[kMaxParams] = {};
    size_t count = 0;
    size_t size() const { return count; }
    VARIANT* back() const { return items[count - 1]; }
    VARIANT* operator[](size_t i) const { return items[i]; }
    bool push_back(VARIANT* v) {
        if (count == kMaxParams) return false;
        items[count++] = v;
        return true;
    }
};

// The caller's arguments in parameter order: positional ones reversed, a put's value last.
HRESULT arguments_in_order(const DispatchRow& row, const DISPPARAMS& dp, WORD flags,
                           Arguments* args) {
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    if (dp.cArgs > 0 && !dp.rgvarg) return E_INVALIDARG;
    if (dp.cNamedArgs > dp.cArgs) return E_INVALIDARG;
    UINT named = 0;
    if (put) {
        if (dp.cNamedArgs != 1 || !dp.rgdispidNamedArgs ||
            dp.rgdispidNamedArgs[0] != DISPID_PROPERTYPUT)
            return DISP_E_PARAMNOTFOUND;
        named = 1;
    } else if (dp.cNamedArgs != 0) {
        return DISP_E_NONAMEDARGS;
    }
    if (dp.cArgs > kMaxParams) return DISP_E_BADPARAMCOUNT;
    for (UINT i = dp.cArgs; i > named; --i) args->push_back(&dp.rgvarg[i - 1]);
    if (put) args->push_back(&dp.rgvarg[0]);
    size_t inputs = 0;
    for (size_t i = 0; i < row.count; ++i)
        if (!(row.params[i].flags & kRetval)) ++inputs;
    if (args->size() > inputs) return DISP_E_BADPARAMCOUNT;
    return S_OK;
}

HRESULT fill_excepinfo(IDispatch* self, const DispatchTable& table, HRESULT hr, EXCEPINFO* excep) {
    ComPtr<ISupportErrorInfo> support;
    if (FAILED(self->QueryInterface(IID_ISupportErrorInfo, support.put_void())) ||
        support->InterfaceSupportsErrorInfo(*table.iid) != S_OK)
        return hr;
    ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK) return hr;
    if (excep) {
        info->GetSource(&excep->bstrSource);
        info->GetDescription(&excep->bstrDescription);
        info->GetHelpFile(&excep->bstrHelpFile);
        info->GetHelpContext(&excep->dwHelpContext);
        excep->scode = hr;
    }
    return DISP_E_EXCEPTION;
}

}  // namespace

size_t row_count(const DispatchTable& table) {
    return table.rows.size() + (table.base ? row_count(*table.base) : 0);
}

const DispatchRow* row_at(const DispatchTable& table, size_t index) {
    const size_t inherited = table.base ? row_count(*table.base) : 0;
    if (index < inherited) return row_at(*table.base, index);
    index -= inherited;
    return index < table.rows.size() ? &table.rows[index] : nullptr;
}

const DispatchRow* RowCache::find(const DispatchTable& table, DISPID id, WORD flags) {
    constexpr uint64_t kIndexMask = 0xFFFF;
    const uint64_t key = uint64_t(uint32_t(id)) << 32 | uint64_t(flags) << 16;
    std::atomic<uint64_t>& slot = found_[(uint32_t(id) + flags) % kSlots];
    const uint64_t seen = slot.load(std::memory_order_relaxed);
    if (seen != 0 && (seen & ~kIndexMask) == key) return row_at(table, (seen & kIndexMask) - 1);
    const DispatchRow* row = find_row(table, id, flags);
    if (!row) return nullptr;
    if (const size_t index = index_of(table, row); index < kIndexMask)
        slot.store(key | (index + 1), std::memory_order_relaxed);
    return row;
}

const DispatchRow* RowCache::find(const DispatchTable& table, const OLECHAR* name) {
    constexpr uint64_t kIndexMask = 0xFFFF;
    // FNV-1a over the name in lower case, as same_name compares it.
    uint32_t hash = 2166136261u;
    for (const OLECHAR* c = name; *c; ++c)
        hash = (hash ^ (*c >= 'A' && *c <= 'Z' ? *c - 'A' + 'a' : *c)) * 16777619u;
    const uint64_t key = uint64_t(hash) << 32;
    std::atomic<uint64_t>& slot = named_[hash % kSlots];
    const uint64_t seen = slot.load(std::memory_order_relaxed);
    if (seen != 0 && (seen & ~kIndexMask) == key) {
        // Another name may share the hash.
        const DispatchRow* row = row_at(table, (seen & kIndexMask) - 1);
        if (row && same_name(name, row->name)) return row;
    }
    const DispatchRow* row = find_named_row(table, name);
    if (!row) return nullptr;
    if (const size_t index = index_of(table, row); index < kIndexMask)
        slot.store(key | (index + 1), std::memory_order_relaxed);
    return row;
}

HRESULT dispatch_ids(const DispatchTable& table, LPOLESTR* names, UINT count, DISPID* ids,
                     RowCache* cache) {
    if (count == 0) return S_OK;
    if (!names || !ids) return E_POINTER;
    for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
    const DispatchRow* found = nullptr;
    if (names[0]) found = cache ? cache->find(table, names[0]) : find_named_row(table, names[0]);
    if (!found) return DISP_E_UNKNOWNNAME;
    ids[0] = found->id;
    HRESULT hr = S_OK;
    for (UINT n = 1; n < count; ++n) {
        for (size_t p = 0; p < found->count && names[n]; ++p)
            if (same_name(names[n], found->params[p].name)) ids[n] = DISPID(p);
        if (ids[n] == DISPID_UNKNOWN) hr = DISP_E_UNKNOWNNAME;
    }
    return hr;
}

namespace {

HRESULT invoke_row(const DispatchTable& table, IDispatch* self, DISPID id, WORD flags,
                   DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep, UINT* arg_error,
                   RowCache* cache) {
    const DispatchRow* row = cache ? cache->find(table, id, flags) : find_row(table, id, flags);
    if (!row || !row->invoke) return DISP_E_MEMBERNOTFOUND;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    const DISPPARAMS& dp = params ? *params : none;
    Arguments args;
    if (HRESULT hr = arguments_in_order(*row, dp, flags, &args); FAILED(hr)) return hr;

    // The caller's argument for each input parameter; a put's value goes to the last one.
    size_t inputs = 0;
    for (size_t i = 0; i < row->count; ++i)
        if (!(row->params[i].flags & kRetval)) ++inputs;
    VARIANT* by_input[kMaxParams] = {};
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    const size_t positional = put ? args.size() - 1 : args.size();  // a put has its value
    for (size_t k = 0; k < positional && k < kMaxParams; ++k) by_input[k] = args[k];
    if (put) by_input[inputs - 1] = args.back();

    Variant slots[kMaxParams];
    BorrowedSlots as_is{slots};
    VARIANT* given[kMaxParams] = {};
    for (size_t i = 0, input = 0; i < row->count; ++i) {
        const ParamInfo& p = row->params[i];
        if (p.flags & kRetval) {
            slots[i].vt = p.type & ~VT_BYREF;
            continue;
        }
        VARIANT* arg = given[i] = by_input[input++];
        const VARIANT* value = arg && arg->vt == (VT_BYREF | VT_VARIANT) ? arg->pvarVal : arg;
        const bool absent =
            !value || (value->vt == VT_ERROR && value->scode == DISP_E_PARAMNOTFOUND &&
                       (p.type & ~VT_BYREF) != VT_VARIANT);
        const bool out_only = !(p.flags & kIn);
        if (out_only) {
            slots[i].vt = p.type & ~VT_BYREF;  // starts as the type's zero
            continue;
        }
        if (absent || (value->vt == VT_ERROR && value->scode == DISP_E_PARAMNOTFOUND &&
                       (p.flags & kOptional))) {
            if (!(p.flags & kOptional)) return DISP_E_PARAMNOTOPTIONAL;
            if (HRESULT hr = default_value(p, &slots[i]); FAILED(hr)) return hr;
            continue;
        }
        if (const VARIANT* readable = readable_as_is(p, *arg)) {
            static_cast<VARIANT&>(slots[i]) = *readable;
            as_is.borrowed[i] = true;
            continue;
        }
        if (HRESULT hr = convert(p, *arg, &slots[i]); FAILED(hr)) {
            if (arg_error) *arg_error = UINT(arg - dp.rgvarg);
            return hr;
        }
    }

    SetErrorInfo(0, nullptr);  // a failure must not report an older call's error
    const HRESULT hr = row->invoke(self, slots);
    for (size_t i = 0; i < row->count; ++i) {
        const ParamInfo& p = row->params[i];
        if (p.flags & kRetval) {
            if (result) *result = slots[i].detach();
        } else if ((p.flags & kOut) && given[i]) {
            write_back(slots[i], *given[i], (p.flags & (kIn | kReplaced)) != 0);
        }
    }
    if (FAILED(hr)) return fill_excepinfo(self, table, hr, excep);
    return hr;
}

}  // namespace

// No exception leaves a call: the arguments' copies and conversions may fail to allocate. The
// object is kept to the end: a sink may release the caller's last reference while the member
// runs, and its error info is asked for after.
HRESULT dispatch_invoke(const DispatchTable& table, IDispatch* self, DISPID id, REFIID iid,
                        WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO* excep,
                        UINT* arg_error, RowCache* cache) try {
    // The result and the exception are [out]: written, never read.
    if (result) VariantInit(result);
    if (excep) *excep = EXCEPINFO{};
    if (!(iid == IID_NULL)) return DISP_E_UNKNOWNINTERFACE;
    const ComPtr<IDispatch> keep(self);
    return invoke_row(table, self, id, flags, params, result, excep, arg_error, cache);
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
} catch (...) {
    return E_UNEXPECTED;
}

void clear_excepinfo(EXCEPINFO* excep) {
    if (!excep) return;
    SysFreeString(excep->bstrSource);
    SysFreeString(excep->bstrDescription);
    SysFreeString(excep->bstrHelpFile);
    *excep = EXCEPINFO{};
}

HRESULT invoke_by_name(IDispatch* object, std::u16string_view name, WORD flags,
                       std::span<VARIANT> args, VARIANT* result, EXCEPINFO* excep) {
    if (!object) return E_POINTER;
    std::u16string text(name);
    LPOLESTR names[] = {text.data()};
    DISPID id;
    if (HRESULT hr = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
        FAILED(hr))
        return hr;
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPID put_id = DISPID_PROPERTYPUT;
    const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
    DISPPARAMS dp{reversed.data(), put ? &put_id : nullptr, UINT(reversed.size()),
                  put && !reversed.empty() ? 1u : 0u};
    UINT arg_error = 0;
    const HRESULT hr =
        object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &dp, result, excep, &arg_error);
    // Reversing copied the VARIANTs bitwise; by-reference outs already went to their targets,
    // and by-value arguments that an object replaced do not exist.
    return hr;
}

}  // namespace com
