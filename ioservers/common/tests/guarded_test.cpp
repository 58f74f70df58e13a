// Every member of every interface bound through Guarded, called through its vtable slot as
// the dispatch tables list it, with an implementation that throws.
#include "ioservers/guarded.h"

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>

#include "member_calls.h"

namespace ioservers {
namespace {

enum class Throw { kBadAlloc, kLogicError, kInt };
// Shared by every Throwing class: thrown() reads it at the moment of the call, so a test sets it
// before calling a member.
Throw what = Throw::kBadAlloc;

// Takes arguments of any number and type and reads none of them, so one macro body serves members
// of every signature.
template <class... Args>
HRESULT thrown(Args&&...) {
    switch (what) {
    case Throw::kBadAlloc: throw std::bad_alloc();
    case Throw::kLogicError: throw std::logic_error("broken");
    case Throw::kInt: throw 42;
    }
    // None of the three enumerators gets here; the return gives the function a value on every
    // path.
    return S_OK;
}

// The IUnknown and IDispatch a table's rows do not reach, and a count the guard must leave
// as it found it.
template <class Interface>
class Stub : public Guarded<Interface> {
public:
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return ++count; }
    ULONG Release() override { return --count; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }
    // Starts at 1 for the test's own hold on the object. Release only counts down and deletes
    // nothing, so the object can live on the stack.
    ULONG count = 1;

protected:
    CallGuard call_guard() override { return {this, u"Test.Source.1", IID_IIO}; }
};

// `params` and `args` bring their own parentheses, so `thrown args` becomes a call. `outs` is
// accepted because the member lists pass it, but the body writes no output.
#define THROWING_MEMBER(name, params, args, outs) \
    HRESULT do_##name params override {           \
        return thrown args;                       \
    }
// MEMBERS is a list macro that applies the macro it is given to each member; IIO, for example,
// yields a class ThrowingIIO with one throwing override per entry.
#define THROWING(Interface, MEMBERS)                           \
    class Throwing##Interface final : public Stub<Interface> { \
        MEMBERS(THROWING_MEMBER)                               \
    };
THROWING(IComponent, IOSERVERS_ICOMPONENT_MEMBERS)
THROWING(IIO, IOSERVERS_IIO_MEMBERS)
THROWING(IIOGPIB, IOSERVERS_IIOGPIB_MEMBERS)
THROWING(IIORS232, IOSERVERS_IIORS232_MEMBERS)
THROWING(IInitialize, IOSERVERS_IINITIALIZE_MEMBERS)
THROWING(IRead, IOSERVERS_IREAD_MEMBERS)
THROWING(IFields, IOSERVERS_IFIELDS_MEMBERS)
THROWING(IWrite, IOSERVERS_IWRITE_MEMBERS)
THROWING(IIOUtils, IOSERVERS_IIOUTILS_MEMBERS)
#undef THROWING
#undef THROWING_MEMBER

template <class Object>
void expect_every_member_guarded(const com::DispatchTable& table) {
    Object object;
    struct Case {
        Throw thrown;
        HRESULT result;
        const char16_t* description;
    };
    // Only std::bad_alloc maps to E_OUTOFMEMORY with a text; an exception of another class and a
    // plain int both end as E_UNEXPECTED with an empty description.
    for (const Case& c :
         {Case{Throw::kBadAlloc, E_OUTOFMEMORY, u"Out of resources"},
          Case{Throw::kLogicError, E_UNEXPECTED, u""}, Case{Throw::kInt, E_UNEXPECTED, u""}}) {
        what = c.thrown;
        size_t members = 0;
        testing::for_each_member(
            table, [&]() -> IDispatch* { return &object; },
            [&](IDispatch* self, const com::DispatchRow& row) {
                // A description left on the thread by an earlier call would otherwise be taken for
                // this one's.
                SetErrorInfo(0, nullptr);
                testing::MemberCall call(row);
                // The throwing members never touch their outputs, so whatever replaces the garbage
                // was written by the guard.
                call.fill_outputs_with_garbage();
                EXPECT_EQ(call.invoke(self), c.result);
                EXPECT_EQ(call.unwritten(), "");  // emptied before the member ran
                EXPECT_EQ(testing::error_description(), c.description);
                EXPECT_EQ(object.count, 1u);  // the guard's reference is given back
                ++members;
            });
        // for_each_member passes over a row without an invoke function; equal counts show that no
        // row was skipped.
        EXPECT_EQ(members, com::row_count(table));
    }
}

TEST(CommonGuarded, EveryMemberOfEveryInterfaceEmptiesItsOutputsAndTurnsWhatItThrowsIntoItsResult) {
    expect_every_member_guarded<ThrowingIComponent>(kIComponentTable);
    expect_every_member_guarded<ThrowingIIO>(kIIOTable);
    expect_every_member_guarded<ThrowingIIOGPIB>(kIIOGPIBTable);
    expect_every_member_guarded<ThrowingIIORS232>(kIIORS232Table);
    expect_every_member_guarded<ThrowingIInitialize>(kIInitializeTable);
    expect_every_member_guarded<ThrowingIRead>(kIReadTable);
    expect_every_member_guarded<ThrowingIFields>(kIFieldsTable);
    expect_every_member_guarded<ThrowingIWrite>(kIWriteTable);
    expect_every_member_guarded<ThrowingIIOUtils>(kIIOUtilsTable);
}

TEST(CommonGuarded, TheErrorInfoOfAnAllocationFailureNamesTheObjectsSource) {
    // The table test ends with this set to kInt, which would give E_UNEXPECTED here when both run
    // in one process.
    what = Throw::kBadAlloc;
    ThrowingIIO object;
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(object.Connect(com::Variant::text(u"GPIB0::22")), E_OUTOFMEMORY);
    com::ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    BSTR source = nullptr;
    info->GetSource(&source);
    EXPECT_EQ(std::u16string_view(source, SysStringLen(source)), u"Test.Source.1");
    SysFreeString(source);
}

}  // namespace
}  // namespace ioservers
