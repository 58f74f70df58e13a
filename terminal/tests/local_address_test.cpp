/*
 * Checks how LocalIPAddress turns the answers of a socket layer into a dotted address, a fallback
 * or an error result. The layer is passed in as an argument, so the tests set the host entry and
 * startup result of a fake, then read back the name looked up and the number of clean-ups. Message
 * boxes land in a recorder, and the last test uses the system's own sockets instead.
 */
#include "local_address.h"

#include <gtest/gtest.h>

#include "controls/ui_seams.h"
#include "recording_ui.h"
#include "virtual_clock.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

using modWinsockAPI::HostEntry;
using modWinsockAPI::LocalIPAddress;

class LocalAddress : public ::testing::Test {
protected:
    void SetUp() override { vb::set_ui(&ui_); }
    // The recorder is a member of the fixture, so it must be taken out before the fixture is
    // destroyed, or the global pointer would outlive it.
    void TearDown() override { vb::set_ui(nullptr); }
    vb::testing::RecordingUi ui_;
    FakeSockets sockets_;
};

TEST_F(LocalAddress, TakesTheLastAddressOfTheTrimmedHostName) {
    EXPECT_EQ(LocalIPAddress(sockets_), "192.168.1.20");
    EXPECT_EQ(sockets_.looked_up, "bench");
    sockets_.entry =
        HostEntry{4, {QByteArray("\x0A\x00\x00\x01", 4), QByteArray("\xAC\x10\xFF\x07", 4)}};
    EXPECT_EQ(LocalIPAddress(sockets_), "172.16.255.7");
    // A host that is found but has no addresses gives the same fallback as a failed lookup, but
    // without a box.
    sockets_.entry = HostEntry{4, {}};
    EXPECT_EQ(LocalIPAddress(sockets_), "255.255.255.0");
    EXPECT_TRUE(ui_.boxes.empty());
    // Three calls so far, so three clean-ups.
    EXPECT_EQ(sockets_.cleanups, 3);
}

TEST_F(LocalAddress, FailuresShowTheirBoxesAndYieldTheirResults) {
    // A failed startup shows two boxes, the critical one first, and ends without the fallback
    // address that a failed lookup yields.
    const struct {
        int startup;
        bool lookup_fails;
        const char* result;
        std::vector<std::pair<const char*, int>> boxes;
    } cases[] = {
        {0, true, "255.255.255.0", {{"Authoritative answer host not found.", vb::vbExclamation}}},
        {10091,
         false,
         "",
         {{"The underlying network subsystem is not ready for network communication.",
           vb::vbCritical},
          {"A successful WSAStartup call must occur before using this function.",
           vb::vbExclamation}}},
        {12345,
         false,
         "",
         {{"", vb::vbCritical},
          {"A successful WSAStartup call must occur before using this function.",
           vb::vbExclamation}}},
    };
    for (const auto& c : cases) {
        // A new fake per case starts the clean-up count afresh and keeps one case's failure out of
        // the next; the recorder is shared, so its boxes are cleared by hand.
        FakeSockets sockets;
        sockets.startup_result = c.startup;
        if (c.lookup_fails) sockets.entry.reset();
        ui_.boxes.clear();
        EXPECT_EQ(LocalIPAddress(sockets), QString::fromLatin1(c.result));
        // This has to stop the test on a mismatch, because the loop below indexes both lists by
        // the same count.
        ASSERT_EQ(ui_.boxes.size(), c.boxes.size()) << c.startup;
        for (size_t i = 0; i < c.boxes.size(); ++i) {
            EXPECT_EQ(ui_.boxes[i].prompt, QString::fromLatin1(c.boxes[i].first));
            EXPECT_EQ(ui_.boxes[i].style, c.boxes[i].second);
        }
        EXPECT_EQ(sockets.cleanups, 1) << "exactly one clean-up per call";
    }
}

// The address depends on the machine running the test, so just its form, four parts between dots,
// is checked.
TEST_F(LocalAddress, TheSystemResolverFindsAnAddress) {
    modWinsockAPI::SystemSockets system;
    const QString address = LocalIPAddress(system);
    EXPECT_EQ(address.split(u'.').size(), 4) << address.toStdString();
}

}  // namespace
}  // namespace morvane::testing
