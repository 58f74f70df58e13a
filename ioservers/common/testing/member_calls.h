// Every member of an object, called through its vtable slot as a dispatch table lists it, with
// inputs made from the parameter types: the [out] parameters can be filled with garbage first,
// an allocation can be made to fail inside the call. Checked alike on every class.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "com/com.h"
#include "failing_new.h"

namespace ioservers::testing {

inline constexpr uint8_t kGarbage = 0x5a;

// Written, never read: an [out] parameter, and Enter's Result, which the tables mark ByRef
// for VB but which carries nothing in.
inline bool written_only(const com::ParamInfo& p) {
    if (!(p.flags & com::kOut)) return false;
    return !(p.flags & com::kIn) || (p.type & ~VT_BYREF) == VT_VARIANT;
}

inline std::string row_name(const com::DispatchTable& table, const com::DispatchRow& row) {
    const char* kind = row.kind == DISPATCH_PROPERTYGET   ? " get"
                       : row.kind == DISPATCH_METHOD      ? ""
                       : row.kind == DISPATCH_PROPERTYPUT ? " put"
                                                          : " putref";
    return std::string(table.name) + "." + row.name + kind;
}

// One call's parameter slots (see com::detail::slot_value): an input is empty or zero (a
// wait's Timeout 1 ms, so that it ends), an [out] pointer points into its slot. A pointer the
// member reads (ReadBytes' Length) is 0.
class MemberCall {
public:
    explicit MemberCall(const com::DispatchRow& row) : row_(row) {
        for (VARIANT& v : slots_) std::memset(&v, 0, sizeof v);
        for (size_t i = 0; i < row.count; ++i)
            if (std::string_view(row.params[i].name) == "Timeout") slots_[i].lVal = 1;
    }
    MemberCall(const MemberCall&) = delete;
    MemberCall& operator=(const MemberCall&) = delete;
    ~MemberCall() { release_outputs(); }

    void fill_outputs_with_garbage() {
        for_each_output([](VARIANT& v, VARTYPE type, const char*) {
            if (type == VT_VARIANT) {
                std::memset(&v, kGarbage, sizeof v);
                v.vt = VT_BSTR;  // what VariantClear would take for a string to free
            } else {
                std::memset(&v.llVal, kGarbage, sizeof v.llVal);
            }
        });
    }
    HRESULT invoke(IDispatch* object) { return row_.invoke(object, slots_.data()); }
    // The [out] parameters still holding the garbage put in them.
    std::string unwritten() {
        std::string names;
        for_each_output([&](VARIANT& v, VARTYPE type, const char* name) {
            const bool garbage =
                type == VT_VARIANT ? is_garbage(&v.llVal) && v.vt == VT_BSTR : is_garbage(&v.llVal);
            if (garbage) names += std::string(names.empty() ? "" : ", ") + name;
        });
        return names;
    }
    // Frees what the member wrote; the slots then hold nothing.
    void release_outputs() {
        for_each_output([](VARIANT& v, VARTYPE type, const char*) {
            if (type == VT_VARIANT) {
                if (!(v.vt == VT_BSTR && is_garbage(&v.llVal))) VariantClear(&v);
            } else if (!is_garbage(&v.llVal)) {
                if (type == VT_BSTR) SysFreeString(v.bstrVal);
                else if (type == VT_DISPATCH || type == VT_UNKNOWN) {
                    if (v.punkVal) v.punkVal->Release();
                } else if (type & VT_ARRAY) {
                    SafeArrayDestroy(v.parray);
                }
            }
            std::memset(&v, 0, sizeof v);
        });
    }

private:
    static bool is_garbage(const void* value) {
        std::array<uint8_t, sizeof(VARIANT::llVal)> bytes;
        std::memcpy(bytes.data(), value, bytes.size());
        for (uint8_t b : bytes)
            if (b != kGarbage) return false;
        return true;
    }
    template <class F>
    void for_each_output(F f) {
        for (size_t i = 0; i < row_.count; ++i)
            if (written_only(row_.params[i]))
                f(slots_[i], VARTYPE(row_.params[i].type & ~VT_BYREF), row_.params[i].name);
    }

    const com::DispatchRow& row_;
    std::array<VARIANT, com::kMaxParams> slots_;
};

// The description of the calling thread's error info, empty without one.
inline std::u16string error_description() {
    com::ComPtr<IErrorInfo> info;
    if (GetErrorInfo(0, info.put()) != S_OK || !info) return {};
    BSTR text = nullptr;
    info->GetDescription(&text);
    std::u16string description(text ? text : u"", SysStringLen(text));
    SysFreeString(text);
    return description;
}

// Each row of the table whose member the object answers, as `object` is after `reset`.
template <class Reset, class Check>
void for_each_member(const com::DispatchTable& table, Reset reset, Check check) {
    for (size_t i = 0; i < com::row_count(table); ++i) {
        const com::DispatchRow& row = *com::row_at(table, i);
        if (!row.invoke) continue;
        SCOPED_TRACE(row_name(table, row));
        IDispatch* object = reset();
        ASSERT_NE(object, nullptr);
        check(object, row);
    }
}

// Every [out] parameter of every member is written whatever the call's result, and the
// garbage a client left in it is never read or freed (ASan sees to the second).
inline void expect_outputs_written_never_read(const com::DispatchTable& table,
                                              const std::function<IDispatch*()>& reset) {
    for_each_member(table, reset, [](IDispatch* object, const com::DispatchRow& row) {
        MemberCall call(row);
        call.fill_outputs_with_garbage();
        const HRESULT hr = call.invoke(object);
        EXPECT_EQ(call.unwritten(), "") << "result 0x" << std::hex << hr;
    });
}

// An allocation failing at each point of each member's call (std::bad_alloc, or anything
// else thrown there) never escapes it, and an E_OUTOFMEMORY it ends with carries "Out of
// resources" (the member may also do without, or report it its own way). Each member is
// tried at its first `points` allocations.
inline void expect_allocation_failures_reported(const com::DispatchTable& table,
                                                const std::function<IDispatch*()>& reset,
                                                int points = 40) {
    for_each_member(table, reset, [&](IDispatch* object, const com::DispatchRow& row) {
        for (FailingNew::Kind kind : {FailingNew::kBadAlloc, FailingNew::kOther}) {
            for (int at = 1; at <= points; ++at) {
                SetErrorInfo(0, nullptr);
                MemberCall call(row);
                HRESULT hr;
                bool failed;
                {
                    const FailingNew failing(at, kind);
                    hr = call.invoke(object);
                    failed = failing.reached();
                }
                if (!failed) break;  // the call made fewer allocations than that
                SCOPED_TRACE("allocation " + std::to_string(at));
                // Thrown through a std::nothrow allocation, anything is a null pointer there.
                if (hr == E_OUTOFMEMORY) {
                    EXPECT_EQ(error_description(), u"Out of resources");
                }
            }
        }
    });
}

}  // namespace ioservers::testing
