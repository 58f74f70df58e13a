// The DAC/ADC tab against the board: commands in volts and counts, refusals, the
// single-letter command set, raw reads and Read All; and the reply fields of a channel read.
#include <QRegularExpression>

#include "controls/vb_runtime.h"
#include "pty_pair.h"
#include "sbc_bench.h"

namespace morvane::testing {
namespace {

using SbcChannels = SbcBench;

// Expected for a voltage outside 0 to 2.5, for volts text that is no number, for counts above FFFF
// and for an empty box; Send All raises it once per refused channel.
const char* const kInvalid = "Error: data is invalid.";

// One window serves all the rows, so units and command set carry over from row to row. Counts go
// out as volts, counts / 65535 * 2.5: hex 8000 is 32768, which gives 1.25002. With the
// single-letter set the typed digits are sent unconverted, in the letter case they were typed.
TEST_F(SbcChannels, SendingADacValueInVoltsOrCounts) {
    frmSBC& f = open_from_tab(kRs232);
    const struct {
        int units;  // 0 HEX, 1 Volts
        bool letters;
        const char* text;
        const char* sent;  // what the board receives, or "" with the box
        const char* box;
    } cases[] = {
        {1, false, "1.25", "DAC  3,1.25\r", ""},
        {1, false, "2.5", "DAC  3,2.5\r", ""},
        {1, false, " 1.5 ", "DAC  3,1.5\r", ""},
        {1, false, "2.5001", "", kInvalid},
        {1, false, "-0.1", "", kInvalid},
        {1, false, "abc", "", kInvalid},
        {0, false, "8000", "DAC  3,1.25002\r", ""},
        {0, false, "FFFF", "DAC  3,2.50000\r", ""},
        {0, false, "0", "DAC  3,0.00000\r", ""},
        {0, false, "00", "DAC  3,0.00000\r", ""},
        {0, false, "10000", "", kInvalid},
        {0, false, "", "", kInvalid},
        {0, false, "xyz", "", "Error: data is invalid.\r\n13: Type mismatch"},
        {0, true, "8000", "W38000\r", ""},
        {0, true, "ffff", "W3ffff\r", ""},
        {1, true, "1.0", "",
         "Warning, you can not send data in volts while using the Bertan command set."},
    };
    for (const auto& c : cases) {
        // A click toggles the box, so it is made only when the state differs. This comes before
        // the units because switching the letters on from volts also moves the units to counts.
        if ((f.chkBertanDac->Value() == 1) != c.letters) click(f.chkBertanDac);
        if (f.DacUnits != c.units) click(f.optDacUnits[c.units]);
        type(f.txtSendDac[3], QLatin1String(c.text));
        // Drops what the board has received so far, so that the comparison below sees this row's
        // command alone.
        board_received();
        // A box raised while switching modes must not count as the answer to the send.
        ui_.boxes.clear();
        click(f.cmdSendDac[3]);
        EXPECT_EQ(board_received(), c.sent) << c.text;
        // Joining with a bar makes a second, unexpected box fail the comparison too.
        EXPECT_EQ(ui_.prompts().join(u'|'), QLatin1String(c.box)) << c.text;
    }
}

TEST_F(SbcChannels, ReadingAdcsInVoltsCountsAndRaw) {
    frmSBC& f = open_from_tab(kRs232);
    type(f.txtSendDac[3], QStringLiteral("1.25"));
    click(f.cmdSendDac[3]);
    board_received();

    click(f.cmdReadAdc[3]);
    EXPECT_EQ(board_received(), "ADC?  3\r");
    const double volts = f.lblReadAdc[3]->text().toDouble();
    EXPECT_NEAR(volts, 1.25, 0.01) << f.lblReadAdc[3]->text().toStdString();
    // Formatting the parsed number again as a Single must give the same text, which pins the
    // label's format and not just its value.
    EXPECT_EQ(f.lblReadAdc[3]->text(), vb::CStrSingle(static_cast<float>(volts)));

    click(f.optDacUnits[0]);
    click(f.cmdReadAdc[3]);
    const int counts = f.lblReadAdc[3]->text().toInt(nullptr, 16);
    // The tolerance of 0x180 is 384 counts, about 0.015 V on the 2.5 V scale.
    EXPECT_NEAR(counts, 0x8000, 0x180) << f.lblReadAdc[3]->text().toStdString();
    EXPECT_EQ(f.lblDacRange->text(), "Range: 0000 to FFFF hex");

    click(f.chkBertanDac);
    board_received();
    click(f.cmdReadAdc[3]);
    EXPECT_EQ(board_received(), "M3\r");
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]{4}$"))
                    .match(f.lblReadAdc[3]->text())
                    .hasMatch())
        << f.lblReadAdc[3]->text().toStdString();
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

TEST_F(SbcChannels, TheSingleLetterSwitchConvertsAndRelabels) {
    frmSBC& f = open_from_tab(kRs232);
    click(f.chkBertanDac);  // from volts: the values go to counts first
    EXPECT_EQ(f.DacUnits, 0);
    EXPECT_TRUE(f.optDacUnits[0]->Value());
    EXPECT_EQ(f.txtSendDac[0]->Text(), "FFFF");
    EXPECT_EQ(f.lblReadAdc[7]->text(), "FFFF");
    EXPECT_EQ(f.lblReadDacLabel[3]->text(), "W 3");
    EXPECT_EQ(f.lblReadAdcLabel[3]->text(), "M 3");
    // A mid-scale value in one box shows that each box is converted from its own text on the way
    // back to volts.
    f.txtSendDac[1]->setText(QStringLiteral("8000"));
    click(f.chkBertanDac);
    EXPECT_EQ(f.DacUnits, 1);
    EXPECT_EQ(f.txtSendDac[0]->Text(), "2.50000");
    EXPECT_EQ(f.txtSendDac[1]->Text(), "1.25002");
    EXPECT_EQ(f.lblReadDacLabel[3]->text(), "DAC 3");
    EXPECT_EQ(f.lblReadAdcLabel[3]->text(), "ADC 3");
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();

    // A box that is not hexadecimal stops the switch to volts where it stands.
    click(f.optDacUnits[0]);
    type(f.txtSetAllDac, QStringLiteral("2.5"));
    click(f.cmdSetAllDac);
    f.txtSendDac[0]->setText(QStringLiteral("8000"));
    // Box 0 converts to 1.25002, then the "2.5" in box 1 raises the type mismatch. The later boxes
    // keep their text, yet the units already stand at volts.
    click(f.optDacUnits[1]);
    EXPECT_EQ(ui_.prompts(), QStringList{"13\r\nType mismatch"});
    EXPECT_EQ(f.DacUnits, 1);
    EXPECT_EQ(f.txtSendDac[0]->Text(), "1.25002");
    EXPECT_EQ(f.txtSendDac[1]->Text(), "2.5");
    EXPECT_EQ(f.txtSendDac[7]->Text(), "2.5");
}

TEST_F(SbcChannels, SendAllAndReadAllGoThroughTheEightChannels) {
    frmSBC& f = open_from_tab(kTcpIp1);
    type(f.txtSetAllDac, QStringLiteral("0.75"));
    click(f.cmdSetAllDac);
    f.txtSendDac[5]->setText(QStringLiteral("3"));  // refused; the others go on
    board_received();
    click(f.cmdSendAllDacs);
    std::string sent;
    for (int c = 0; c < 8; ++c)
        if (c != 5) sent += "DAC  " + std::to_string(c) + ",0.75\r";
    EXPECT_EQ(board_received(), sent);
    EXPECT_EQ(ui_.prompts(), QStringList{kInvalid});

    click(f.cmdReadAdcAll);
    std::string asked;
    for (int c = 0; c < 8; ++c) asked += "ADC?  " + std::to_string(c) + "\r";
    EXPECT_EQ(board_received(), asked);
    for (int c = 0; c < 8; ++c) {
        // Channel 5 was refused above, so its output was never set and reads back as zero.
        const double expected = c == 5 ? 0.0 : 0.75;
        EXPECT_NEAR(f.lblReadAdc[c]->text().toDouble(), expected, 0.01) << c;
    }
}

// Reply fields of a channel read, from a board on a line the test answers itself.
TEST_F(SbcChannels, ReplyFieldsFillTheRecordAsFarAsTheyReach) {
    // The bench's own connection has to go first, so that the connect below opens the test's line
    // on port 3.
    w_->cmdDisconnect_Click(kRs232);
    vb::testing::PtyPair line(3);
    w_->txtPort[kRs232]->setText(QStringLiteral("3"));
    w_->cmdConnect_Click(kRs232);
    QByteArray answer;
    // The answer is captured by reference, so each row changes the next reply just by assigning
    // it.
    line.serve([&](const QByteArray&) { return answer; });
    frmSBC& f = open_from_tab(kRs232);
    const struct {
        const char* reply;
        const char* value;
        const char* gain;
        const char* offset;
    } cases[] = {
        {"1.234567,1.0,0.0\r\n", "1.23457", "1", "0"},
        {"1.2,x\r\n", "1.2", "999999", "0"},
        {"1.2\r\n", "0", "0", "0"},
        {"", "0", "0", "0"},
        {" 2 . 5 ,1,-0.00231,\r\n", "2.5", "1", "-0.00231"},
    };
    // Without a comma even the value stays 0, while a gain of "x" reads as 999999. The zeros
    // expected after that row also show that nothing is left over from the previous reply. Blanks
    // inside a number are dropped, so " 2 . 5 " reads as 2.5.
    for (const auto& c : cases) {
        answer = c.reply;
        click(f.cmdReadCal[1]);
        EXPECT_EQ(f.lblValue[1]->text(), c.value) << c.reply;
        EXPECT_EQ(f.lblGain[1]->text(), c.gain) << c.reply;
        EXPECT_EQ(f.lblOffset[1]->text(), c.offset) << c.reply;
    }
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
}

}  // namespace
}  // namespace morvane::testing
