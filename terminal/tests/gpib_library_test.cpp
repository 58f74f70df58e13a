// The IEEE 488 tab over the real GPIB library and its simulated bus, loaded by path as the
// program loads it: a chamber controller and an instrument-free address.
#include <QFile>
#include <cstdlib>

#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

class GpibLibrary : public TerminalTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(files_.isValid());
        const QString config =
            write_file(QStringLiteral("gpib.conf"),
                       "board 0 pad=0 sc=yes\n"
                       "device CHAMBER board=0 pad=9 kind=chamber set.TEMP=23.0 set.RAMP=1.5\n");
        // Read by the library on its first call; each test runs in a process of its own.
        setenv("VORN_GPIB_CONFIG", config.toLocal8Bit().constData(), 1);
        setenv("VORN_GPIB_LIBRARY", GPIB_LIBRARY, 1);
        TerminalTest::SetUp();
        w_->KDXControl1->setGpibApi(nullptr);  // the library, not the fake bus
        choose(w_->cboIEEEAddress, QStringLiteral("9"));
    }
};

TEST_F(GpibLibrary, SendReadLoopTimeOutAndAListTransfer) {
    type(w_->cboOut[kIeee488], QStringLiteral("? TEMP"));
    click(w_->cmdSend[kIeee488]);
    EXPECT_TRUE(w_->GpibReadPending());
    advance(1000);
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "23.0");

    // Nobody at address 3: the loop reports its time-out and goes on.
    choose(w_->cboIEEEAddress, QStringLiteral("3"));
    click(w_->chkLoop[kIeee488]);
    advance(1000);
    advance(1000);
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "Loop timed out: 250 ms.");
    EXPECT_EQ(w_->chkLoop[kIeee488]->Value(), 1);
    click(w_->chkLoop[kIeee488]);
    advance(1000);  // the loop's last write is read (empty) and nothing more is sent

    choose(w_->cboIEEEAddress, QStringLiteral("9"));
    load_list(QStringLiteral("set.oxs"), "TEMP 30.5\r\nRAMP 2.0\r\n");
    send_list(kIeee488);
    for (int ticks = 0; w_->shared().transfer_running() && ticks < 40; ++ticks) advance(500);
    EXPECT_FALSE(w_->shared().transfer_running());
    EXPECT_EQ(cell(1, 3), "OK");
    EXPECT_EQ(cell(2, 3), "OK");
    EXPECT_EQ(w_->txtIn[kIeee488]->Text(), "Transfer complete.");

    get_list(kIeee488);
    for (int ticks = 0; w_->shared().transfer_running() && ticks < 40; ++ticks) advance(500);
    EXPECT_EQ(cell(1, 2), "30.5");
    EXPECT_EQ(cell(2, 2), "2.0");
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.prompts().join(u'/').toStdString();
}

}  // namespace
}  // namespace morvane::testing
