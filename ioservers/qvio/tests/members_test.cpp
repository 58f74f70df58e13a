// Every member of every qvio class (the GPIB and RS-232 objects and their initialize
// objects), called through its vtable slot as the dispatch tables list it.
#include <gtest/gtest.h>

#include <functional>

#include "com_testing.h"
#include "comscript.h"
#include "ioservers/object_model.h"
#include "member_calls.h"
#include "server_fixture.h"

namespace {

struct Class {
    const char16_t* prog_id;
    const com::DispatchTable& table;
    bool initialize;  // the object's initialize object, by its table
};
const Class kClasses[] = {
    {u"QVIO.GPIB.1", ioservers::kIIOGPIBTable, false},
    {u"QVIO.RS232.1", ioservers::kIIORS232Table, false},
    {u"QVIO.GPIB.1", ioservers::kIInitializeTable, true},
    {u"QVIO.RS232.1", ioservers::kIInitializeTable, true},
};

class QvioMembers : public qvio::testing::ServerTest {
protected:
    void SetUp() override {
        write_bridged_bus("d22", 9);  // nothing listens: the objects stay unconnected
        ASSERT_NO_FATAL_FAILURE(register_servers());
    }
    // A fresh object of the class for each member.
    std::function<IDispatch*()> fresh(const Class& c) {
        return [this, &c]() -> IDispatch* {
            object_.reset();
            init_.reset();
            CLSID clsid{};
            if (FAILED(CLSIDFromProgID(c.prog_id, &clsid))) return nullptr;
            if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IIO,
                                        object_.put_void())))
                return nullptr;
            if (!c.initialize) return object_.get();
            if (FAILED(object_->get_Initialize(init_.put()))) return nullptr;
            return init_.get();
        };
    }

    com::ComPtr<IIO> object_;
    com::ComPtr<IInitialize> init_;
};

TEST_F(QvioMembers, EveryOutParameterOfEveryMemberIsWrittenNeverRead) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(
            std::string(c.prog_id, c.prog_id + std::char_traits<char16_t>::length(c.prog_id)));
        ioservers::testing::expect_outputs_written_never_read(c.table, fresh(c));
    }
}

TEST_F(QvioMembers, AnAllocationFailingInAnyMemberIsReportedWithItsText) {
    for (const Class& c : kClasses) {
        SCOPED_TRACE(
            std::string(c.prog_id, c.prog_id + std::char_traits<char16_t>::length(c.prog_id)));
        ioservers::testing::expect_allocation_failures_reported(c.table, fresh(c));
    }
}

}  // namespace
