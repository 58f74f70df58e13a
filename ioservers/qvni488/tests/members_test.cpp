// Every member of every NI488 class (the GPIB object, unconnected and connected, and its
// initialize object), called through its vtable slot as the dispatch tables list it.
#include <functional>

#include "ioservers/object_model.h"
#include "member_calls.h"
#include "server_fixture.h"

namespace {

struct Class {
    const char* name;
    const com::DispatchTable& table;
    bool initialize;     // the object's initialize object, by its table
    const char16_t* at;  // the device it is connected to, or null
};
const Class kClasses[] = {
    {"NI488.GPIB.1", ioservers::kIIOGPIBTable, false, nullptr},
    {"NI488.GPIB.1 connected", ioservers::kIIOGPIBTable, false, u"GPIB0::22::INSTR"},
    {"its initialize object", ioservers::kIInitializeTable, true, nullptr},
    {"its initialize object, connected", ioservers::kIInitializeTable, true, u"GPIB0::5"},
};

class Qvni488Members : public qvni488::test::ServerTest {
protected:
    // A fresh object of the class for each member.
    std::function<IDispatch*()> fresh(const Class& c) {
        return [this, &c]() -> IDispatch* {
            object_.reset();
            init_.reset();
            CLSID clsid{};
            if (FAILED(CLSIDFromProgID(u"NI488.GPIB.1", &clsid)) ||
                FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IIO,
                                        object_.put_void())))
                return nullptr;
            // A read that finds nothing ends at once.
            if (c.at && (FAILED(object_->Connect(com::Variant::text(c.at))) ||
                         FAILED(object_->put_Timeout(1))))
                return nullptr;
            if (!c.initialize) return object_.get();
            if (FAILED(object_->get_Initialize(init_.put()))) return nullptr;
            return init_.get();
        };
    }

    com::ComPtr<IIO> object_;
    com::ComPtr<IInitialize> init_;
};

TEST_F(Qvni488Members, EveryOutParameterOfEveryMemberIsWrittenNeverRead) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_outputs_written_never_read(c.table, fresh(c));
    }
}

TEST_F(Qvni488Members, EveryOutParameterOfEveryMemberIsWrittenNeverReadThroughInvoke) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_outputs_written_never_read_through_invoke(c.table, fresh(c));
    }
}

TEST_F(Qvni488Members, NoExceptionLeavesACreationAConnectionPointOrATypeDescription) {
    for (const char16_t* prog_id : {u"NI488.GPIB.1"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(prog_id, &clsid), S_OK);
        ioservers::testing::expect_creation_connections_and_type_info_never_throw(clsid);
    }
}

TEST_F(Qvni488Members, ATextThatCannotBeMadeInAnyMemberIsReportedWithItsText) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_text_failures_reported(c.table, fresh(c));
    }
}

TEST_F(Qvni488Members, AnAllocationFailingInAnyMemberIsReportedWithItsText) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_allocation_failures_reported(c.table, fresh(c));
    }
}

}  // namespace
