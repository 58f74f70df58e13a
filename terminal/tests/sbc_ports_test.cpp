// The Digital I/O tab and the Digital Test frame against the board: the register commands
// byte for byte, the converter, the pin panel, and the port tests with the loop-back plug in,
// out or broken, a stuck direction register, a cancel and a link error.
#include <QTest>
#include <set>

#include "controls/vb_runtime.h"
#include "sbc_bench.h"
#include "window_grab.h"

namespace morvane::testing {
namespace {

using SbcPorts = SbcBench;

// Decimal text is range-checked but goes out as typed: a data write keeps the blanks around " 7 ",
// a direction write drops them, and 12.5 passes. Hexadecimal text is converted first, so fF leaves
// as 15*16+15 = 255, and one or two digits are accepted but not three.
TEST_F(SbcPorts, RegisterCommandsReachTheBoardByteForByte) {
    frmSBC& f = open_from_tab(kRs232);
    const struct {
        int units;  // 0 hexadecimal, 1 decimal
        bool direction;
        int port;
        const char* text;
        const char* sent;  // "" when refused
        // Null when the write must go through without a message box.
        const char* box;
    } cases[] = {
        {1, true, 2, "255", "PORT:DIR  2,255\r", nullptr},
        {1, false, 0, " 7 ", "PORT:DATA  0, 7 \r", nullptr},
        {1, true, 0, " 7 ", "PORT:DIR  0,7\r", nullptr},
        {1, true, 1, "12.5", "PORT:DIR  1,12.5\r", nullptr},
        {1, false, 1, "256", "", "Error: data is invalid."},
        {1, false, 1, "abc", "", "Error: data is invalid."},
        {0, false, 1, "fF", "PORT:DATA  1,255\r", nullptr},
        {0, true, 3, "00", "PORT:DIR  3,0\r", nullptr},
        {0, true, 3, "0", "PORT:DIR  3,0\r", nullptr},
        {0, true, 3, "000", "", "Error: data is invalid."},
        {0, false, 2, "100", "", "Error: data is invalid."},
        {0, false, 2, "zz", "", "Error: Invalid data."},
    };
    for (const auto& c : cases) {
        // The unit is chosen before the text is typed, because a change of unit resets the port
        // fields and would wipe the entry.
        if (f.IoUnits != c.units) click(f.optIoUnits[c.units]);
        vb::TextBox* box = c.direction ? f.txtDirIo[c.port] : f.txtWriteIo[c.port];
        type(box, QLatin1String(c.text));
        // Reading what the board received also empties it, so the comparison after the click sees
        // only the bytes of that click.
        board_received();
        ui_.boxes.clear();
        click(c.direction ? f.cmdWriteDirIo[c.port] : f.cmdWriteIo[c.port]);
        EXPECT_EQ(board_received(), c.sent) << c.text;
        // This one is fatal, since the next check indexes the first box.
        ASSERT_EQ(ui_.boxes.size(), c.box ? 1u : 0u) << c.text << ": " << boxes();
        if (c.box) {
            EXPECT_EQ(ui_.boxes[0].prompt, c.box);
        }
    }
}

TEST_F(SbcPorts, ReadsShowTheRegisterInTheChosenUnits) {
    frmSBC& f = open_from_tab(kRs232);
    type(f.txtDirIo[3], QStringLiteral("0"));
    click(f.cmdWriteDirIo[3]);
    type(f.txtWriteIo[3], QStringLiteral("170"));
    click(f.cmdWriteIo[3]);
    // Drops the two write commands, so that the next comparison holds the read command alone.
    board_received();
    click(f.cmdReadIo[3]);
    EXPECT_EQ(board_received(), "PORT:DATA? 3\r");
    EXPECT_EQ(f.lblReadIo[3]->text(), "170");
    // Nothing in this test wrote the direction of port 2, so 255 is the board's own value and not
    // an echo of an entry.
    click(f.cmdReadDirIo[2]);
    EXPECT_EQ(board_received(), "PORT:DIR?  2\r");
    EXPECT_EQ(f.txtDirIoRead[2]->text(), "255");

    // Hexadecimal: every port field is reset, then reads show hexadecimal digits.
    click(f.optIoUnits[0]);
    EXPECT_EQ(f.lblIoRange->text(), "Range: 00 to FF hex");
    // The fields are reset, not converted: port 3 showed 170, which would have become AA, yet it
    // must read FF like the others.
    for (int p = 0; p < 4; ++p)
        for (const QString& text : {f.txtDirIo[p]->Text(), f.txtDirIoRead[p]->text(),
                                    f.txtWriteIo[p]->Text(), f.lblReadIo[p]->text()})
            EXPECT_EQ(text, "FF") << p;
    // The board still holds the 170 written above, and 170 = 10*16+10 gives AA.
    click(f.cmdReadIo[3]);
    EXPECT_EQ(f.lblReadIo[3]->text(), "AA");
    click(f.optIoUnits[1]);
    EXPECT_EQ(f.lblReadIo[3]->text(), "255");
    EXPECT_EQ(f.lblIoRange->text(), "Range: 0 to 255 decimal");

    // A muted board's read shows 0.
    control("board mute on");
    // The change of unit left 255 in this field, so the 0 can only come from the unanswered read.
    click(f.cmdReadIo[0]);
    EXPECT_EQ(f.lblReadIo[0]->text(), "0");
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcPorts, AClosedPortOnARegisterWriteShowsTheBox) {
    const struct {
        int tab;
        // The prompt starts with an error number that depends on the transport, followed by a line
        // break; only that head is compared.
        const char* start;
    } cases[] = {{kRs232, "8018\r\n"}, {kTcpIp1, "40006\r\n"}};
    for (const auto& c : cases) {
        frmSBC& f = open_from_tab(c.tab);
        // The link is closed while the maintenance window stays open, so the click reaches a form
        // that still offers the write.
        w_->cmdDisconnect_Click(c.tab);
        ui_.boxes.clear();
        click(f.cmdWriteDirIo[0]);
        ASSERT_EQ(ui_.boxes.size(), 1u) << c.tab;
        EXPECT_TRUE(ui_.boxes[0].prompt.startsWith(QLatin1String(c.start)))
            << ui_.boxes[0].prompt.toStdString();
        EXPECT_FALSE(f.Busy());
        w_->mnuSBC->trigger();
    }
}

// 10000001 is 128+1 = 129, hexadecimal 81. That pattern reads the same from both ends, so it does
// not show which box is the low bit. The last step does: setting box 3 adds 8, giving 137 or
// hexadecimal 89, so box i weighs 2 to the power i.
TEST_F(SbcPorts, TheConverterReadsTheEightBitBoxesOnEachKeyRelease) {
    frmSBC& f = open_from_tab(kIeee488);
    f.SSTab1->setTab(1);
    const char* bits = "10000001";
    for (int i = 0; i < 8; ++i) type(f.txtBin[i], QString(QLatin1Char(bits[i])));
    EXPECT_EQ(f.lblBinVal->text(), "129");
    EXPECT_EQ(f.lblHexVal->text(), "81");
    f.txtBin[3]->setFocus();
    // An empty box makes the whole byte unknown, and both results show X instead of counting the
    // gap as 0.
    QTest::keyClick(f.txtBin[3], Qt::Key_Backspace);
    EXPECT_EQ(f.lblBinVal->text(), "X");
    EXPECT_EQ(f.lblHexVal->text(), "X");
    QTest::keyClicks(f.txtBin[3], QStringLiteral("2"));
    EXPECT_EQ(f.lblBinVal->text(), "X");
    type(f.txtBin[3], QStringLiteral("1"));
    EXPECT_EQ(f.lblBinVal->text(), "137");
    EXPECT_EQ(f.lblHexVal->text(), "89");
}

TEST_F(SbcPorts, ThePinPanelDrivesPortZeroOnePinAtATime) {
    frmSBC& f = open_from_tab(kRs232);
    // Hexadecimal is chosen first so that the panel's own switch to decimal can be seen.
    click(f.optIoUnits[0]);
    click(f.chkBertan);
    EXPECT_TRUE(f.fraPortPins->isVisible());
    EXPECT_FALSE(f.lblIoRange->isVisible());
    EXPECT_TRUE(f.optIoUnits[1]->Value());
    EXPECT_FALSE(f.optIoUnits[0]->isEnabled());
    grab(QStringLiteral("sbc_tab1_pin_panel"));

    board_received();
    // The L and H buttons read the pin back at once, so the label shows the board's answer and not
    // the level that was asked for.
    click(f.cmdL[5]);
    EXPECT_EQ(board_received(), "L 5\rH? 5\r");
    EXPECT_EQ(f.lblPortPinRead[5]->text(), "0");
    click(f.cmdH[5]);
    EXPECT_EQ(board_received(), "H 5\rH? 5\r");
    EXPECT_EQ(f.lblPortPinRead[5]->text(), "1");
    // Only 0 and 1 send a command, L and H in turn and without a read-back. The texts 2 and x are
    // dropped silently, which the check for no boxes at the end confirms.
    for (const char* text : {"0", "1", "2", "x"}) {
        type(f.txtPortPinWrite[2], QLatin1String(text));
        click(f.cmdPortPinWrite[2]);
    }
    EXPECT_EQ(board_received(), "L 2\rH 2\r");
    click(f.cmdReadAllIo);
    EXPECT_EQ(board_received(), "H? 0\rH? 1\rH? 2\rH? 3\rH? 4\rH? 5\rH? 6\rH? 7\r");
    for (int pin = 0; pin < 8; ++pin)
        EXPECT_EQ(f.lblPortPinRead[pin]->text(), pin == 2 ? "1" : "1") << pin;
    click(f.cmdL[2]);
    click(f.cmdReadAllIo);
    EXPECT_EQ(f.lblPortPinRead[2]->text(), "0");

    click(f.chkBertan);
    EXPECT_FALSE(f.fraPortPins->isVisible());
    EXPECT_TRUE(f.optIoUnits[0]->isEnabled());
    // The second opening must lock the units again; the click on the disabled hexadecimal button
    // then has to leave decimal chosen.
    click(f.chkBertan);
    click(f.optIoUnits[0]);  // not while the panel locks it
    EXPECT_TRUE(f.optIoUnits[1]->Value());
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

}  // namespace
}  // namespace morvane::testing

namespace morvane::testing {
namespace {

// The tests run hundreds of exchanges: larger virtual steps, still several pumps per wait.
class SbcPortTests : public SbcBench {
protected:
    void SetUp() override {
        SbcBench::SetUp();
        clock_.set_step_per_pump(25);
    }
};

constexpr const char* kDirectionPassed = "Testing write direction register PASSED";
constexpr const char* kDirectionFailed = "Testing write direction register FAILED";
// This prompt separates the direction test from the loop-back test. The cancel test starts its
// delay from it, and the link error test requires that it does not appear.
constexpr const char* kInstall = "Install Loop Back connector now";
constexpr const char* kLoopPassed = "Testing readback data loop back PASSED, remove jumper";
constexpr const char* kLoopFailed = "Testing readback data loop back FAILED, remove jumper";

// What a finished or cancelled port test must leave behind: the three progress labels at 0, the
// normal pointer and the abort flag cleared, so that the next test does not start out cancelled.
void expect_idle(const frmSBC& f) {
    for (const QLabel* label : {f.lblChannel, f.lblPData, f.lblPortValue})
        EXPECT_EQ(label->text(), "0");
    EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
    EXPECT_FALSE(f.AbortDigTest);
}

// Steps 0 to 7 walk a single one through the byte, steps 8 to 15 walk a single zero, and step 16
// sets every bit. Step 10, for example, is 255 - 4 = 251. No pattern is 0, so a register stuck at
// 0 fails every step.
TEST_F(SbcPortTests, ThePatternsOfTheSeventeenSteps) {
    const int16_t expected[17] = {1,   2,   4,   8,   16,  32,  64,  128, 254,
                                  253, 251, 247, 239, 223, 191, 127, 255};
    for (int16_t p = 0; p < 17; ++p) EXPECT_EQ(frmSBC::test_data(p), expected[p]) << p;
}

TEST_F(SbcPortTests, AFullTestWithThePlugInPassesBothAndShowsItsProgress) {
    frmSBC& f = open_from_tab(kRs232);
    control("board plug in");
    // The labels as the operator sees them, every 500 ms.
    std::vector<QString> seen;
    vb::Timer watch;
    watch.setInterval(500);
    // The samples are taken while the click below is still running the test, because the form
    // keeps handling events during its waits. The equality test on the count takes the picture
    // once.
    QObject::connect(&watch, &vb::Timer::tick, [&] {
        seen.push_back(f.lblChannel->text() + u'|' + f.lblPData->text() + u'|' +
                       f.lblPortValue->text());
        EXPECT_EQ(vb::MousePointer(f), vb::vbHourglass);
        if (seen.size() == 30) grab(QStringLiteral("sbc_port_test_running"));
    });
    click(f.cmdDigTestFull);
    // The watch must stop as soon as the test returns: a later tick would find the default pointer
    // and fail the hourglass check.
    watch.setEnabled(false);
    EXPECT_EQ(ui_.prompts(), QStringList({kDirectionPassed, kInstall, kLoopPassed}));
    expect_idle(f);
    // Every port and pair came up, with steps and patterns moving on.
    const QString all = QStringList(seen.begin(), seen.end()).join(u' ');
    // A pair is shown as written port > read port: 1 > 3 goes with the commands below that write
    // data to port 1 and read port 3.
    for (const char* shown : {"0|", "1|", "2|", "3|", "0 > 2|", "3 > 1|", "2 > 0|", "1 > 3|"})
        EXPECT_TRUE(all.contains(QLatin1String(shown))) << shown << " in " << all.toStdString();
    // The set drops repeats. The four ports and four pairs alone would give eight texts, so more
    // than 40 needs the other two labels to move as well.
    EXPECT_GT(std::set<QString>(seen.begin(), seen.end()).size(), 40u);
    // The board is left as the last steps set it.
    const std::string sent = board_received();
    EXPECT_NE(sent.find("PORT:DIR  2, 1\rPORT:DIR?  2\r"), std::string::npos);
    EXPECT_NE(sent.find("PORT:DATA  1, 255\rPORT:DATA?  3\r"), std::string::npos);
    // These directions match the pairs 0 > 2 and 3 > 1: the written ports 0 and 3 get 0, the read
    // ports 1 and 2 get 255.
    EXPECT_NE(sent.find("PORT:DIR 0,0\rPORT:DIR 3,0\rPORT:DIR 1,255\rPORT:DIR 2,255\r"),
              std::string::npos);
}

TEST_F(SbcPortTests, AStuckDirectionRegisterFailsEachOfItsSteps) {
    frmSBC& f = open_from_tab(kRs232);
    // Port 3 reads back 0 whatever is written. Its 17 patterns each raise a box and the verdict
    // adds one, hence 18; the other three ports raise none.
    control("board stuck-dir 3 0");
    click(f.cmdDigTestWrite);
    ASSERT_EQ(ui_.boxes.size(), 18u) << boxes();
    EXPECT_EQ(ui_.boxes[0].prompt,
              "Error testing direction register, port  3, data= 0 ,expected 1");
    EXPECT_EQ(ui_.boxes[16].prompt,
              "Error testing direction register, port  3, data= 0 ,expected 255");
    EXPECT_EQ(ui_.boxes[17].prompt, kDirectionFailed);
    expect_idle(f);
}

TEST_F(SbcPortTests, WithoutThePlugOrWithOneWireOpenTheFailingPairsSayError) {
    frmSBC& f = open_from_tab(kTcpIp1);
    control("board plug out");
    // A failing pair raises one error box, not one for each pattern, so an absent plug gives four
    // between the prompt and the verdict.
    click(f.cmdDigTestRead);
    EXPECT_EQ(ui_.prompts(),
              QStringList({kInstall, "error", "error", "error", "error", kLoopFailed}));
    ui_.boxes.clear();
    // One open wire at port 0 breaks 0 > 2 and 2 > 0, while 3 > 1 and 1 > 3 still pass.
    control("board plug broken 0 0");
    click(f.cmdDigTestRead);
    // Only the pairs through port 0 and 2's first wire fail.
    EXPECT_EQ(ui_.prompts(), QStringList({kInstall, "error", "error", kLoopFailed}));
    expect_idle(f);
}

TEST_F(SbcPortTests, CancelStopsTheLoopBackTestWithinAStepAndTheNextTestRuns) {
    frmSBC& f = open_from_tab(kRs232);
    control("board plug in");
    size_t sent_at_cancel = 0;
    ui_.on_box = [&](const vb::testing::RecordingUi::Box& box) {
        if (box.prompt != kInstall) return;
        // The delay is started from the connector prompt, so the cancel lands inside the loop-back
        // steps however long the operator part takes.
        at(3000, [&] {
            EXPECT_EQ(f.lblChannel->text(), "0 > 2");
            // Taking the size also empties the record, so the size read after the test counts only
            // bytes sent after the cancel.
            sent_at_cancel = board_received().size();
            click(f.cmdDigTestAbort);
        });
    };
    click(f.cmdDigTestRead);
    // The callback refers to locals of this test and must not outlive them.
    ui_.on_box = nullptr;
    EXPECT_EQ(ui_.prompts(), QStringList({kInstall})) << "no final message";
    EXPECT_GT(sent_at_cancel, 0u);
    // At most the rest of the step under way: its read command.
    EXPECT_LE(board_received().size(), std::string("PORT:DATA?  2\r").size());
    expect_idle(f);

    ui_.boxes.clear();
    click(f.cmdDigTestWrite);
    EXPECT_EQ(ui_.prompts(), QStringList({kDirectionPassed}));
}

TEST_F(SbcPortTests, ALinkErrorEndsTheFullTestBeforeTheConnectorPrompt) {
    frmSBC& f = open_from_tab(kRs232);
    at(2000, [&] {
        // Patterns are never 0, so any other text proves that a step is under way when the link is
        // closed.
        EXPECT_NE(f.lblPData->text(), "0");
        w_->cmdDisconnect_Click(kRs232);
    });
    click(f.cmdDigTestFull);
    // A read cut off by the close may fail its step first; the error box ends the test.
    ASSERT_FALSE(ui_.boxes.empty());
    EXPECT_TRUE(ui_.boxes.back().prompt.startsWith(QLatin1String("8018\r\n"))) << boxes();
    EXPECT_LE(ui_.boxes.size(), 2u) << boxes();
    EXPECT_FALSE(ui_.prompts().contains(kInstall)) << boxes();
    // Unlike after a cancel, the progress labels are not checked here, only the pointer and the
    // flags.
    EXPECT_EQ(vb::MousePointer(f), vb::vbDefault);
    EXPECT_FALSE(f.AbortDigTest);
    EXPECT_FALSE(f.Busy());
}

}  // namespace
}  // namespace morvane::testing
