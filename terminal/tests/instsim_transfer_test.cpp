// The example lists against the chamber of a real instsim process, over its pseudo-terminal
// and its TCP port.
#include "instsim_process.h"
#include "serial_map.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

// The starting values 23.0, 45 and 1.5 differ from the 25.0, 50 and 2.0 the settings test reads
// back, so that test cannot pass on values it never sent. The same chamber answers on both the TCP
// port and the pseudo-terminal.
const char* const kBench =
    "instrument chamber chamber address=1 set.TEMP=23.0 set.HUMIDITY=45 set.RAMP=1.5\n"
    "tcp 0 chamber\n"
    "pty chamber chamber\n";

class InstsimTransfers : public TerminalTest {
protected:
    void open_example(const char* name) {
        open_list(QStringLiteral(EXAMPLE_LISTS "/") + QLatin1String(name));
    }

    // Ticks the transfer on `index` until it ends, awaiting each reply between ticks.
    void run_transfer(int index) {
        // A disabled timer means a reply is still awaited. The wait also ends when the transfer
        // stops, as the timer may not be enabled again after the last reply. The limit of 200
        // counts waits and ticks alike.
        TerminalState& s = w_->shared();
        for (int ticks = 0; s.transfer_running(); ++ticks) {
            ASSERT_LT(ticks, 200) << "the transfer does not end";
            if (!w_->TimerTransfer[index]->Enabled())
                ASSERT_TRUE(wait_for(
                    [&] { return w_->TimerTransfer[index]->Enabled() || !s.transfer_running(); }));
            else advance(500);
        }
    }

    QStringList column(int col) {
        QStringList texts;
        for (int r = 1; r < w_->flexgridQDL->Rows(); ++r) texts << cell(r, col);
        return texts;
    }

    // GoogleTest builds a new fixture for each test, so values set over one link cannot reach the
    // other test.
    instsim::testing::Instsim bench_{kBench};
};

TEST_F(InstsimTransfers, SettingsSentAndReadBackOverRs485) {
    vb::testing::MapComPort(4, QString::fromStdString(bench_.link("chamber")));
    type(w_->txtPort[kRs485], QStringLiteral("4"));
    click(w_->cmdConnect[kRs485]);
    ASSERT_TRUE(w_->MSComm1[kRs485]->PortOpen());

    open_example("example.oxs");
    send_list(kRs485);
    run_transfer(kRs485);
    EXPECT_EQ(column(3), (QStringList{"OK", "OK", "OK"}));

    // Blanks the values loaded from the file; otherwise the check after Get List would pass
    // without anything being read from the chamber.
    for (int r = 1; r <= 3; ++r) w_->flexgridQDL->setTextMatrix(r, 2, QString());
    click(w_->cmdGetList);
    run_transfer(kRs485);
    EXPECT_EQ(column(2), (QStringList{"25.0", "50", "2.0"}));
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.prompts().join(QLatin1Char('/')).toStdString();
    vb::testing::UnmapComPort(4);
}

TEST_F(InstsimTransfers, ProfileAndTestRunOverTcp) {
    type(w_->txtAddress[kTcpIp1], QStringLiteral("127.0.0.1"));
    type(w_->txtPort[kTcpIp1], QString::number(bench_.port("chamber")));
    click(w_->cmdConnect[kTcpIp1]);
    // The socket connects asynchronously, so its state has to be awaited before anything is sent.
    ASSERT_TRUE(wait_for([&] { return w_->tcpClient1->State() == vb::sckConnected; }));

    open_example("example.oxp");
    send_list(kTcpIp1);
    run_transfer(kTcpIp1);
    // The response is the last column of each layout: 3 for settings, 4 for a profile and 5 for a
    // test list.
    EXPECT_EQ(column(4), (QStringList{"OK", "OK", "OK"}));

    open_example("example.tst");
    send_list(kTcpIp1);
    run_transfer(kTcpIp1);
    EXPECT_EQ(column(5), (QStringList{"OK", "PASSED", "25.0", "PASSED", "OK", "50", "PASSED", "OK",
                                      "1.5", "PASSED"}));
    EXPECT_EQ(ui_.prompts(), QStringList{"Test Passed."});
    EXPECT_EQ(w_->txtIn[kTcpIp1]->Text(), "Transfer complete.");
}

}  // namespace
}  // namespace morvane::testing
