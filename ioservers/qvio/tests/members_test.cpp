// Every member of every qvio class (the GPIB and RS-232 objects and their initialize
// objects), called through its vtable slot as the dispatch tables list it.
#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <functional>
#include <thread>

#include "com_testing.h"
#include "comscript.h"
#include "ioservers/ioutils.h"
#include "ioservers/object_model.h"
#include "member_calls.h"
#include "member_classes.h"
#include "server_fixture.h"

namespace {

using Class = ioservers::testing::MemberClass;
const Class kClasses[] = {
    {"GPIB", u"QVIO.GPIB.1", ioservers::kIIOGPIBTable, false, nullptr},
    {"GPIB connected", u"QVIO.GPIB.1", ioservers::kIIOGPIBTable, false, u"GPIB0::22"},
    {"RS232", u"QVIO.RS232.1", ioservers::kIIORS232Table, false, nullptr},
    {"GPIB initialize", u"QVIO.GPIB.1", ioservers::kIInitializeTable, true, nullptr},
    {"GPIB initialize connected", u"QVIO.GPIB.1", ioservers::kIInitializeTable, true, u"GPIB0::22"},
    {"RS232 initialize", u"QVIO.RS232.1", ioservers::kIInitializeTable, true, nullptr},
};

class QvioMembers : public qvio::testing::ServerTest, public ioservers::testing::FreshObjects {
protected:
    void SetUp() override {
        write_bridged_bus("d22", 9);
        // Device 22 the simulated generic instrument on the bus itself.
        std::ofstream(hive_.folder() + "/gpib.conf")
            << "board 0 pad=0 timeout=11\ndevice GEN board=0 pad=22 kind=generic\n";
        ASSERT_NO_FATAL_FAILURE(register_servers());
    }

    // The GPIB object's class, and the I/O utilities created.
    static void gpib_class_and_utilities(CLSID& gpib, com::ComPtr<IIOUtils>& utils) {
        ASSERT_EQ(CLSIDFromProgID(u"QVIO.GPIB.1", &gpib), S_OK);
        ASSERT_EQ(CoCreateInstance(CLSID_IOUtils, nullptr, CLSCTX_INPROC_SERVER, IID_IIOUtils,
                                   utils.put_void()),
                  S_OK);
    }
};

TEST_F(QvioMembers, EveryOutParameterOfEveryMemberIsWrittenNeverRead) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_outputs_written_never_read(c.table, fresh(c));
    }
}

TEST_F(QvioMembers, EveryOutParameterOfEveryMemberIsWrittenNeverReadThroughInvoke) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_outputs_written_never_read_through_invoke(c.table, fresh(c));
    }
}

TEST_F(QvioMembers, NoExceptionLeavesACreationAConnectionPointOrATypeDescription) {
    for (const char16_t* prog_id : {u"QVIO.GPIB.1", u"QVIO.RS232.1"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(prog_id, &clsid), S_OK);
        ioservers::testing::expect_creation_connections_and_type_info_never_throw(clsid);
    }
}

// An initialize object whose client let go of the object itself: every member still runs
// on an object that is there, with its outputs written.
TEST_F(QvioMembers, EveryMemberOfAnInitializeObjectHeldAloneRuns) {
    for (const Class& c : kClasses) {
        if (!c.initialize) continue;
        SCOPED_TRACE(c.name);
        const auto alone = [this, reset = fresh(c)]() -> IDispatch* {
            IDispatch* init = reset();
            release_object();
            return init;
        };
        ioservers::testing::expect_outputs_written_never_read(c.table, alone);
        ioservers::testing::expect_outputs_written_never_read_through_invoke(c.table, alone);
    }
}

TEST_F(QvioMembers, ATextThatCannotBeMadeInAnyMemberIsReportedWithItsText) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_text_failures_reported(c.table, fresh(c));
    }
}

TEST_F(QvioMembers, AnAllocationFailingInAnyMemberIsReportedWithItsText) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(c.name);
        ioservers::testing::expect_allocation_failures_reported(c.table, fresh(c));
    }
}

}  // namespace

namespace {

// A log registration dropped while its object's last reference goes on another thread: the
// registration never reaches the object once it is gone.
TEST_F(QvioMembers, DisconnectLogWhileTheObjectGoesOnAnotherThread) {
    CLSID clsid{};
    com::ComPtr<IIOUtils> utils;
    ASSERT_NO_FATAL_FAILURE(gpib_class_and_utilities(clsid, utils));
    for (int i = 0; i < 100; ++i) {
        com::ComPtr<IIO> g;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IIO, g.put_void()),
                  S_OK);
        ASSERT_EQ(g->Connect(com::Variant::text(u"GPIB0::22")), S_OK);
        LONG cookie = 0;
        ASSERT_EQ(utils->ConnectLog(g.get(), nullptr, &cookie), S_OK);
        std::atomic<int> ready{0};
        std::thread releaser([&] {
            ++ready;
            while (ready < 2) {
            }
            g.reset();
        });
        ++ready;
        while (ready < 2) {
        }
        utils->DisconnectLog(cookie);
        releaser.join();
    }
}

}  // namespace

namespace {

// A client that enumerated the object's log sinks keeps the registration's sink past the
// object: DisconnectLog then finds its object gone all the same.
TEST_F(QvioMembers, DisconnectLogAfterTheObjectWentWithItsSinkStillEnumerated) {
    CLSID clsid{};
    com::ComPtr<IIOUtils> utils;
    ASSERT_NO_FATAL_FAILURE(gpib_class_and_utilities(clsid, utils));
    com::ComPtr<IEnumConnections> kept;
    LONG cookie = 0;
    {
        com::ComPtr<IConnectionPointContainer> g;
        ASSERT_EQ(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER,
                                   IID_IConnectionPointContainer, g.put_void()),
                  S_OK);
        com::ComPtr<IIO> io;
        ASSERT_EQ(g->QueryInterface(IID_IIO, io.put_void()), S_OK);
        ASSERT_EQ(utils->ConnectLog(io.get(), nullptr, &cookie), S_OK);
        com::ComPtr<IConnectionPoint> point;
        ASSERT_EQ(g->FindConnectionPoint(IID_ILog, point.put()), S_OK);
        ASSERT_EQ(point->EnumConnections(kept.put()), S_OK);
    }
    EXPECT_EQ(utils->DisconnectLog(cookie), S_OK);
}

}  // namespace
