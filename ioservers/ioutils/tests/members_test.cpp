// Every member of every class of the component (IOUtils, Read, Write and a read's Fields),
// called through its vtable slot as the dispatch tables list it; and a log registration that
// outlives its object.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "com_testing.h"
#include "comscript.h"
#include "ioservers/ioutils.h"
#include "ioservers/object_model.h"
#include "member_calls.h"

COM_MODULE()

namespace {

// Fixture for all tests here: it registers the component for each test and holds the object under
// test in object_, so the pointers that made() and read() return are borrowed and stay valid only
// until the next call of either.
class IoutilsMembers : public ::testing::Test {
protected:
    void SetUp() override {
        const auto r = comscript::comreg(COMREG_PATH, IOUTILS_PATH);
        // A failed registration is fatal in SetUp, so gtest skips the test body instead of
        // reporting a failure for each member.
        ASSERT_EQ(r.status, 0) << r.output;
    }
    void TearDown() override {
        // The objects go before CoFreeUnusedLibraries, since a server module with live objects
        // cannot be unloaded.
        object_.reset();
        keep_.reset();
        CoFreeUnusedLibraries();
    }

    template <class I>
    IDispatch* made(const CLSID& clsid, const IID& iid) {
        // Dropping the previous object first means a failed creation leaves object_ empty, not
        // pointing at an older instance.
        object_.reset();
        keep_.reset();
        com::ComPtr<I> made;
        if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid, made.put_void())))
            return nullptr;
        object_ = com::ComPtr<IDispatch>(made.get());
        return object_.get();
    }
    // A read holding a reply of three numbers, or its fields.
    IDispatch* read(bool fields) {
        IDispatch* object = made<IRead>(CLSID_IORead, IID_IRead);
        if (!object) return nullptr;
        const char reply[] = "1,2.5,3\n";
        auto* buffer = static_cast<char*>(CoTaskMemAlloc(sizeof reply));
        // The copy takes all 9 bytes with the terminating zero, while SetBuffer below is told 8,
        // the length of the text alone.
        std::memcpy(buffer, reply, sizeof reply);
        // This downcast holds because made<IRead> obtained the pointer as an IRead before widening
        // it to IDispatch.
        auto* read = static_cast<IRead*>(object);
        if (FAILED(read->SetBuffer(buffer, LONG(sizeof reply - 1)))) return nullptr;
        if (!fields) return object;
        com::ComPtr<IFields> made;
        if (FAILED(read->get_Fields(made.put()))) return nullptr;
        // The read moves to keep_ before object_ is overwritten; in the other order the fixture
        // would drop its only reference to the read while its fields are being tested.
        keep_ = object_;
        object_ = com::ComPtr<IDispatch>(made.get());
        return object_.get();
    }

    struct Class {
        const char* name;
        // A reference, not a copy: the dispatch tables must outlive the list.
        const com::DispatchTable& table;
        // Makes a new object in a known state on each call and returns null when that fails. The
        // lambdas capture the fixture, so the list must not outlive it.
        std::function<IDispatch*()> fresh;
    };
    std::vector<Class> classes() {
        return {
            {"QVIOUtil.IOUtils.1", ioservers::kIIOUtilsTable,
             [this] { return made<IIOUtils>(CLSID_IOUtils, IID_IIOUtils); }},
            {"QVIOUtil.Read.1", ioservers::kIReadTable, [this] { return read(false); }},
            {"QVIOUtil.Write.1", ioservers::kIWriteTable,
             [this] { return made<IWrite>(CLSID_IOWrite, IID_IWrite); }},
            {"a read's fields", ioservers::kIFieldsTable, [this] { return read(true); }},
        };
    }

    // Declared before the object pointers and so destroyed after them.
    comscript::TemporaryHive hive_;
    com::ComPtr<IDispatch> object_;
    com::ComPtr<IDispatch> keep_;  // the read behind the fields
};

TEST_F(IoutilsMembers, EveryOutParameterOfEveryMemberIsWrittenNeverRead) {
    for (const Class& c : classes()) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_outputs_written_never_read(c.table, c.fresh);
    }
}

TEST_F(IoutilsMembers, EveryOutParameterOfEveryMemberIsWrittenNeverReadThroughInvoke) {
    for (const Class& c : classes()) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_outputs_written_never_read_through_invoke(c.table, c.fresh);
    }
}

TEST_F(IoutilsMembers, ATextThatCannotBeMadeInAnyMemberIsReportedWithItsText) {
    for (const Class& c : classes()) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_text_failures_reported(c.table, c.fresh);
    }
}

TEST_F(IoutilsMembers, AnAllocationFailingInAnyMemberIsReportedWithItsText) {
    for (const Class& c : classes()) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_allocation_failures_reported(c.table, c.fresh);
    }
}

// An object with a log point and nothing else: all ConnectLog asks of an I/O object.
class LogSource : public IConnectionPointContainer, public com::ObjectRoot {
public:
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
        return points_.enumerate(points);
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        return points_.find(iid, point);
    }
    // Tells whether the first sink slot of the only connection point is taken; it is not a true
    // count, so a second sink would still give 1.
    size_t sinks() { return points_.at(0).sink_at(0) ? 1 : 0; }

protected:
    void* find_interface(REFIID iid) override {
        // The cast picks the right base subobject before the pointer becomes a void*; without it
        // the caller could get the wrong vtable.
        return iid == IID_IConnectionPointContainer ? static_cast<IConnectionPointContainer*>(this)
                                                    : nullptr;
    }

private:
    com::ConnectionPoints points_{this, {IID_ILog}};
};

// A registration ends alike whether its object is still there or has gone (ASan sees that
// nothing of a gone object is touched); a cookie ends once.
TEST_F(IoutilsMembers, DisconnectLogNeverReachesAnObjectThatHasGone) {
    struct Case {
        const char* name;
        bool release_first;
    };
    for (const Case& c : {Case{"object alive", false}, Case{"object released", true}}) {
        SCOPED_TRACE(c.name);
        com::ComPtr<IIOUtils> utils;
        ASSERT_EQ(CoCreateInstance(CLSID_IOUtils, nullptr, CLSCTX_INPROC_SERVER, IID_IIOUtils,
                                   utils.put_void()),
                  S_OK);
        com::ComPtr<IConnectionPointContainer> source;
        ASSERT_EQ(com::make_object<LogSource>(IID_IConnectionPointContainer, source.put()), S_OK);
        // A borrowed pointer for looking at the sinks; it dangles once source is reset, which is
        // why the check after the disconnect runs only in the "object alive" case.
        auto* log_source = static_cast<LogSource*>(source.get());
        LONG cookie = 0;
        // ConnectLog only asks its IIO for the container.
        ASSERT_EQ(
            utils->ConnectLog(reinterpret_cast<IIO*>(source.get()), com::Bstr(u"G").get(), &cookie),
            S_OK);
        EXPECT_EQ(log_source->sinks(), 1u);
        // Drops the test's own reference while the registration is still open, so the next call
        // has to cope with an object that may no longer exist.
        if (c.release_first) source.reset();
        EXPECT_EQ(utils->DisconnectLog(cookie), S_OK);
        if (!c.release_first) {
            EXPECT_EQ(log_source->sinks(), 0u);
        }
        // The first call used the cookie up, so repeating it is refused in both cases.
        EXPECT_EQ(utils->DisconnectLog(cookie), E_INVALIDARG);
        // This IOUtils made just one registration, so the next number up belongs to none.
        EXPECT_EQ(utils->DisconnectLog(cookie + 1), E_INVALIDARG);
    }
}

}  // namespace
