// Every member of an object, called through its vtable slot as a dispatch table lists it, with
// inputs made from the parameter types: the [out] parameters can be filled with garbage first,
// an allocation can be made to fail inside the call. Checked alike on every class.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "com/com.h"
#include "ioservers/object_model.h"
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
    // Each [out] text the member wrote.
    template <class F>
    void for_each_text(F f) {
        for_each_output([&](VARIANT& v, VARTYPE type, const char*) {
            if (type == VT_BSTR && !is_garbage(&v.llVal)) f(v.bstrVal);
        });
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

// The same through IDispatch::Invoke, as a client of another language calls: every
// by-reference [out] argument, the result and the exception hold garbage, the inputs are
// empty values of their types. Nothing of the garbage is read or freed, and what a member
// gives back is written over it.
inline void expect_outputs_written_never_read_through_invoke(
    const com::DispatchTable& table, const std::function<IDispatch*()>& reset) {
    for_each_member(table, reset, [](IDispatch* object, const com::DispatchRow& row) {
        const bool put = row.kind & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF);
        std::array<VARIANT, com::kMaxParams> held;  // what a by-reference argument points to
        std::array<VARIANT, com::kMaxParams> args;  // in parameter order, reversed below
        std::memset(held.data(), 0, sizeof held);
        size_t count = 0;
        for (size_t i = 0; i < row.count; ++i) {
            const com::ParamInfo& p = row.params[i];
            const VARTYPE base = VARTYPE(p.type & ~VT_BYREF);
            VARIANT& arg = args[count];
            std::memset(&arg, 0, sizeof arg);
            if (p.flags & com::kRetval) {
                continue;
            }
            ++count;
            if (p.flags & com::kOut) {
                if (!(p.flags & (com::kIn | com::kReplaced))) {
                    std::memset(&held[i], kGarbage, sizeof held[i]);
                    held[i].vt = VT_BSTR;
                } else if (base == VT_VARIANT) {  // a script's variable, replaced by the call
                    held[i].vt = VT_BSTR;
                    held[i].bstrVal = SysAllocString(u"held");
                }
                arg.vt = VARTYPE(VT_BYREF | base);
                arg.byref = base == VT_VARIANT ? static_cast<void*>(&held[i]) : &held[i].llVal;
            } else if (base == VT_BSTR) {
                arg.vt = VT_BSTR;
                arg.bstrVal = SysAllocString(u"");
            } else if (base != VT_VARIANT && base != VT_PTR) {
                arg.vt = p.type == base ? base : VARTYPE(VT_BYREF | base);
                if (arg.vt & VT_BYREF) arg.byref = &held[i].llVal;
                if (std::string_view(p.name) == "Timeout") arg.lVal = 1;
            }
        }
        std::reverse(args.begin(), args.begin() + count);
        DISPID put_id = DISPID_PROPERTYPUT;
        DISPPARAMS dp{args.data(), put ? &put_id : nullptr, UINT(count), put ? 1u : 0u};
        VARIANT result;
        std::memset(&result, kGarbage, sizeof result);
        result.vt = VT_BSTR;
        EXCEPINFO excep;
        std::memset(&excep, kGarbage, sizeof excep);
        UINT arg_error = 0;
        const HRESULT hr = object->Invoke(row.id, IID_NULL, LOCALE_USER_DEFAULT, row.kind, &dp,
                                          &result, &excep, &arg_error);
        std::string unwritten;
        const auto garbage = [](const void* value) {
            uint8_t first;
            std::memcpy(&first, value, 1);
            return first == kGarbage;
        };
        for (size_t i = 0; i < row.count; ++i) {
            const com::ParamInfo& p = row.params[i];
            if (!(p.flags & com::kOut) || (p.flags & com::kRetval)) continue;
            const VARTYPE base = VARTYPE(p.type & ~VT_BYREF);
            if (garbage(&held[i].llVal)) {
                unwritten += std::string(unwritten.empty() ? "" : ", ") + p.name;
            } else if (base == VT_VARIANT) {
                VariantClear(&held[i]);
            } else {
                held[i].vt = base;
                VariantClear(&held[i]);
            }
        }
        if (garbage(&result.llVal)) unwritten += " result";
        else VariantClear(&result);
        if (garbage(&excep.bstrSource)) unwritten += " exception";
        else com::clear_excepinfo(&excep);
        for (size_t k = 0; k < count; ++k)
            if (!(args[k].vt & VT_BYREF)) VariantClear(&args[k]);
        // A call refused before the member runs (an argument it cannot take) writes nothing.
        if (hr != DISP_E_TYPEMISMATCH && hr != DISP_E_PARAMNOTOPTIONAL) {
            EXPECT_EQ(unwritten, "") << "result 0x" << std::hex << hr;
        } else {
            EXPECT_EQ(unwritten.find("result"), std::string::npos);
        }
    });
}

// A sink taken for any of the objects' outgoing interfaces; no event reaches it in the checks
// below.
class AnySink final : public IUnknown {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (!object) return E_POINTER;
        *object = nullptr;
        if (!(iid == IID_IUnknown) && !(iid == IID_IIOEvents) && !(iid == IID_ILog) &&
            !(iid == IID_IPropertyNotifySink))
            return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override { return --refs_; }
    ULONG refs() const { return refs_; }

private:
    std::atomic<ULONG> refs_{1};
};

// Creating an object of the class, then walking its type description and its connection
// points (the enumerators, Clone, Advise, Unadvise), with an allocation made to fail at each
// point: no exception leaves a call, a failed one reports it, and no sink is kept once
// unadvised.
inline void expect_creation_connections_and_type_info_never_throw(REFCLSID clsid,
                                                                  int points = 2000) {
    AnySink sink;
    const auto describe = [](IDispatch* object) {
        com::ComPtr<ITypeInfo> info;
        if (FAILED(object->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.put()))) return;
        TYPEATTR* attr = nullptr;
        if (FAILED(info->GetTypeAttr(&attr))) return;
        const UINT funcs = attr->cFuncs;
        info->ReleaseTypeAttr(attr);
        for (UINT i = 0; i < funcs; ++i) {
            FUNCDESC* desc = nullptr;
            if (FAILED(info->GetFuncDesc(i, &desc))) continue;
            BSTR names[com::kMaxParams + 1];
            UINT count = 0;
            if (SUCCEEDED(info->GetNames(desc->memid, names, com::kMaxParams + 1, &count)))
                for (UINT n = 0; n < count; ++n) SysFreeString(names[n]);
            BSTR name = nullptr;
            if (SUCCEEDED(info->GetDocumentation(desc->memid, &name, nullptr, nullptr, nullptr)))
                SysFreeString(name);
            info->ReleaseFuncDesc(desc);
        }
    };
    const auto walk = [&] {
        com::ComPtr<IConnectionPointContainer> container;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                    IID_IConnectionPointContainer, container.put_void())))
            return;
        com::ComPtr<IDispatch> object;
        if (FAILED(container->QueryInterface(IID_IDispatch, object.put_void()))) return;
        describe(object.get());
        com::ComPtr<IEnumConnectionPoints> points_enum, copy;
        if (FAILED(container->EnumConnectionPoints(points_enum.put()))) return;
        if (FAILED(points_enum->Clone(copy.put()))) return;
        for (;;) {
            com::ComPtr<IConnectionPoint> point;
            ULONG fetched = 0;
            if (copy->Next(1, point.put(), &fetched) != S_OK || !point) return;
            DWORD cookie = 0;
            if (FAILED(point->Advise(&sink, &cookie))) continue;
            com::ComPtr<IEnumConnections> connections, again;
            if (SUCCEEDED(point->EnumConnections(connections.put())) &&
                SUCCEEDED(connections->Clone(again.put()))) {
                CONNECTDATA data{};
                if (again->Next(1, &data, nullptr) == S_OK && data.pUnk) data.pUnk->Release();
            }
            EXPECT_EQ(point->Unadvise(cookie), S_OK);
        }
    };
    for (FailingNew::Kind kind : {FailingNew::kBadAlloc, FailingNew::kOther}) {
        for (int at = 1; at <= points; ++at) {
            SCOPED_TRACE("allocation " + std::to_string(at));
            bool failed;
            {
                const FailingNew failing(at, kind);
                EXPECT_NO_THROW(walk());
                failed = failing.reached();
            }
            EXPECT_EQ(sink.refs(), 1u);
            if (!failed) break;
        }
    }
}

// A text (BSTR) that cannot be made at any point of a member's call never gives a success
// with another text in an [out] parameter than the call gives otherwise: the call ends with
// E_OUTOFMEMORY and "Out of resources", or fails on its own account, or does without.
inline void expect_text_failures_reported(const com::DispatchTable& table,
                                          const std::function<IDispatch*()>& reset,
                                          int points = 10) {
    for_each_member(table, reset, [&](IDispatch* object, const com::DispatchRow& row) {
        const auto texts = [](MemberCall& call) {
            std::vector<std::u16string> given;
            call.for_each_text([&](BSTR text) {
                given.push_back(text ? std::u16string(text, SysStringLen(text)) : u"<null>");
            });
            return given;
        };
        MemberCall first(row);
        if (FAILED(first.invoke(object))) return;
        const std::vector<std::u16string> expected = texts(first);
        if (expected.empty()) return;
        for (int at = 1; at <= points; ++at) {
            SetErrorInfo(0, nullptr);
            MemberCall call(row);
            HRESULT hr;
            bool failed;
            {
                const FailingText failing(at);
                hr = call.invoke(object);
                failed = failing.reached();
            }
            if (!failed) break;
            SCOPED_TRACE("text " + std::to_string(at));
            if (SUCCEEDED(hr)) {
                EXPECT_TRUE(texts(call) == expected);
            } else if (hr == E_OUTOFMEMORY) {
                EXPECT_EQ(error_description(), u"Out of resources");
            }
        }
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
