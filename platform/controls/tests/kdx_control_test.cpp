/*
 * Runs KDXControl over a simulated GPIB bus and checks how it opens sessions, trims replies,
 * parses addresses and reports errors. The fixture hands the bus's function table to the control,
 * and the tests then read the bus's records of writes, opens and time-out codes. An absent
 * instrument is not an error here, while a missing board or a malformed address is. The last two
 * tests leave the control out: one calls the fake bus's table after the bus is destroyed, the
 * other checks the step from milliseconds to GPIB time-out codes.
 */
#include "controls/kdx_control.h"

#include <gtest/gtest.h>

#include "controls/vb_error.h"
#include "fake_gpib.h"

namespace vb {
namespace {

// Gives each test board 0 with one instrument at address 22. Other addresses on that board are
// valid but have nobody listening, and board 1 does not exist.
class KdxControlTest : public ::testing::Test {
protected:
    void SetUp() override {
        bus_.add_board(0);
        // The second reply has carriage returns inside it, so a read that strips more than the
        // line end at the tail would show.
        bus_.add_device(0, 22, [](const QByteArray& m) {
            return m == "*IDN?\r" ? QByteArray("MAKER,METER,1,0\r\n") : QByteArray("A\r\rB\n");
        });
        control_.setGpibApi(bus_.api());
        control_.setTimeout(250);
    }
    // Returns the number of the VbError that f raises, or 0 if it raises none.
    long error_of(const std::function<void()>& f) {
        try {
            f();
        } catch (const VbError& e) {
            return e.number();
        }
        return 0;
    }
    testing::FakeGpibBus bus_;
    KDXControl control_;
};

TEST_F(KdxControlTest, WritesAndReadsAtTheCurrentAddressWithoutOpenSession) {
    control_.setIOAddress(QStringLiteral("GPIB0::22"));
    control_.WriteString(QStringLiteral("*IDN?\r"));
    QString reply;
    control_.ReadString(reply);
    EXPECT_EQ(reply, "MAKER,METER,1,0") << "one CR LF terminator removed";
    control_.WriteString(QStringLiteral("other\r"));
    control_.ReadString(reply);
    EXPECT_EQ(reply, "A\r\rB") << "only the terminator goes";
    ASSERT_EQ(bus_.writes.size(), 2u);
    EXPECT_EQ(bus_.writes[0].pad, 22);
    // Two writes and two reads went through a single open.
    EXPECT_EQ(bus_.opened, 1) << "the session is kept while the address stays";
    EXPECT_EQ(bus_.timeouts_set.front(), 10) << "250 ms takes the 300 ms step";
}

TEST_F(KdxControlTest, AnAbsentInstrumentTakesWritesAndReadsEmpty) {
    control_.setIOAddress(QStringLiteral("GPIB0::5"));
    EXPECT_NO_THROW(control_.WriteString(QStringLiteral("*IDN?\r")));
    // Filled beforehand to tell a reply that was emptied from one that was left untouched.
    QString reply = QStringLiteral("stale");
    control_.ReadString(reply);
    EXPECT_EQ(reply, "");
}

TEST_F(KdxControlTest, AddressChangesAndOpenSessionReachTheNewDevice) {
    control_.setIOAddress(QStringLiteral("GPIB0::5"));
    control_.WriteString(QStringLiteral("x"));
    control_.setIOAddress(QStringLiteral("GPIB::22"));  // board text without number: board 0
    EXPECT_EQ(control_.IOAddress(), "GPIB::22") << "kept verbatim";
    control_.WriteString(QStringLiteral("*IDN?\r"));
    EXPECT_EQ(bus_.writes.back().pad, 22);
    control_.OpenSession();
    // One open for address 5, one for 22, and a third because OpenSession opens anew although the
    // address has not changed.
    EXPECT_EQ(bus_.opened, 3);
    control_.setTimeout(30);
    // The new time-out reaches the open session at once, without waiting for the next read or
    // write.
    EXPECT_EQ(bus_.timeouts_set.back(), 8);
}

TEST_F(KdxControlTest, OnlyAMissingBoardOrABadAddressFails) {
    // No primary address, one above the limit of 30, another kind of port, nothing at all, a
    // secondary address out of range, and a single colon. Setting such an address raises nothing;
    // the error comes with the first bus call.
    const char* bad[] = {"GPIB0", "GPIB0::31", "COM1", "", "GPIB0::5::200", "GPIB0:5"};
    for (const char* address : bad) {
        control_.setIOAddress(QString::fromLatin1(address));
        EXPECT_EQ(error_of([&] { control_.WriteString(QStringLiteral("x")); }), kKdxErrNoDevice)
            << address;
    }
    // This address is well formed, but its board was not added to the bus.
    control_.setIOAddress(QStringLiteral("GPIB1::22"));
    EXPECT_EQ(error_of([&] { control_.OpenSession(); }), kKdxErrNoDevice);
    QString reply;
    EXPECT_EQ(error_of([&] { control_.ReadString(reply); }), kKdxErrNoDevice);
    // As a signed 32-bit number this is -2147221445, the form in which callers see it.
    EXPECT_EQ(kKdxErrNoDevice, static_cast<int32_t>(0x8004003Bu));
}

TEST_F(KdxControlTest, PanelSetsAddressAndTimeout) {
    control_.setPanel([](KDXControl& c) {
        c.setIOAddress(QStringLiteral("GPIB0::9"));
        c.setTimeout(1000);
    });
    control_.ShowPanel();
    EXPECT_EQ(control_.IOAddress(), "GPIB0::9");
    EXPECT_EQ(control_.Timeout(), 1000);
}

// A bus call runs on a thread of its own and may come after the window, and the bus, have gone.
TEST(KdxFakeBus, ACallAfterTheBusHasGoneFindsNoBoard) {
    // Declared outside the block so that the function table outlives the bus it came from.
    std::shared_ptr<const GpibApi> api;
    {
        testing::FakeGpibBus bus;
        bus.add_board(0);
        api = bus.api();
        ASSERT_EQ(api->ibdev(0, 3, 0, 10, 1, 0), 1);
    }
    EXPECT_EQ(api->ibdev(0, 3, 0, 10, 1, 0), -1);
    char byte = 0;
    // All four calls run before the loop body starts, so sta is each call's own result, while
    // *ibsta and *iberr are as the last call, ibonl, left them.
    for (const int sta :
         {api->ibwrt(1, "x", 1), api->ibrd(1, &byte, 1), api->ibtmo(1, 10), api->ibonl(1, 0)}) {
        EXPECT_TRUE(sta & ERR) << sta;
        EXPECT_TRUE(*api->ibsta & ERR);
        EXPECT_EQ(*api->iberr, ENEB);
    }
}

TEST(GpibTimeoutCode, TakesTheShortestStepNotShorterThanTheTime) {
    // 30 ms matches a step exactly and takes code 8, but 31 ms has to go up to the 100 ms step,
    // code 9. Code 0 means no time-out, and 2000000 ms is held at the longest step, 1000 s, code
    // 17.
    const struct {
        long ms;
        int code;
    } cases[] = {
        {0, 0},  {1, 5},    {2, 6},     {10, 7},     {30, 8},
        {31, 9}, {250, 10}, {1000, 11}, {59999, 15}, {2000000, 17},
    };
    for (const auto& c : cases) EXPECT_EQ(gpib::timeout_code(c.ms), c.code) << c.ms;
}

}  // namespace
}  // namespace vb
