// Every member of every NI488 class (the GPIB object, unconnected and connected, and its
// initialize object), called through its vtable slot as the dispatch tables list it.
#include <functional>

#include "ioservers/object_model.h"
#include "member_calls.h"
#include "member_classes.h"
#include "server_fixture.h"

namespace {

using Class = ioservers::testing::MemberClass;
constexpr char16_t kProgId[] = u"NI488.GPIB.1";
// Each row pairs an object with the dispatch table that lists its members. The flag is true where
// the object under test is the initialize object, and the last field is the name to connect to, or
// null to leave it unconnected.
const Class kClasses[] = {
    {"NI488.GPIB.1", kProgId, ioservers::kIIOGPIBTable, false, nullptr},
    {"NI488.GPIB.1 connected", kProgId, ioservers::kIIOGPIBTable, false, u"GPIB0::22::INSTR"},
    {"its initialize object", kProgId, ioservers::kIInitializeTable, true, nullptr},
    {"its initialize object, connected", kProgId, ioservers::kIInitializeTable, true, u"GPIB0::5"},
};

// Bases are destroyed in reverse order, so FreshObjects ends while the server fixture still
// stands.
class Qvni488Members : public qvni488::test::ServerTest, public ioservers::testing::FreshObjects {};

// Each row asks for its own object through fresh, and the trace names the row when a check fails.
TEST_F(Qvni488Members, EveryOutParameterOfEveryMemberIsWrittenNeverRead) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_outputs_written_never_read(c.table, fresh(c));
    }
}

// The same rule as above, reached through Invoke instead of the vtable, where arguments pass
// through variants.
TEST_F(Qvni488Members, EveryOutParameterOfEveryMemberIsWrittenNeverReadThroughInvoke) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_outputs_written_never_read_through_invoke(c.table, fresh(c));
    }
}

TEST_F(Qvni488Members, NoExceptionLeavesACreationAConnectionPointOrATypeDescription) {
    for (const char16_t* prog_id : {u"NI488.GPIB.1"}) {
        CLSID clsid{};
        // Stops here on failure, as the checks below would otherwise run on a zeroed class id.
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

// Wider than the text test above: it covers allocations of any kind, and the failure still has to
// carry its text.
TEST_F(Qvni488Members, AnAllocationFailingInAnyMemberIsReportedWithItsText) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_allocation_failures_reported(c.table, fresh(c));
    }
}

}  // namespace
