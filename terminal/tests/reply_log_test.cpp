// Reply logging of the two TCP/IP ports over peers on 127.0.0.1, on virtual time and a fixed
// clock; the hidden "Log" boxes are ticked as code would tick them.
#include <QFile>
#include <QTest>

#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

// Checks what the reply log writes to its file and shows in its view when the timer ticks. Each
// test ticks the hidden boxes through setValue, lets a peer send a reply into a port's box, then
// moves virtual time so that TimerLog fires. The fixture pins the clock and points LogFile into
// the test's own folder, so whole lines can be compared, time included. A reply has to be in its
// box before time is advanced, because a tick logs what the boxes hold at that moment.
const QDateTime kNow(QDate(2026, 12, 17), QTime(15, 4, 5));

TEST(GeneralDate, IsTheShortDateAndTheLongTimeWithoutTheZone) {
    EXPECT_EQ(GeneralDate(kNow, QLocale(QLocale::German, QLocale::Germany)), "17.12.26 15:04:05");
    EXPECT_EQ(GeneralDate(kNow, QLocale(QLocale::English, QLocale::UnitedStates)),
              "12/17/26 3:04:05 PM");
}

class ReplyLog : public TerminalTest {
protected:
    // The base SetUp comes first because it provides w_, which the next lines change. now_ is
    // formatted with the system locale, so the expected lines follow the machine's settings
    // instead of one fixed format.
    void SetUp() override {
        TerminalTest::SetUp();
        w_->LogFile = files_.filePath(QStringLiteral("Log.txt"));
        w_->Now = [] { return kNow; };
        now_ = GeneralDate(kNow, QLocale::system());
    }
    // The peer sends `line`; the port's reply box shows `shown`.
    void reply(int index, TcpPeer& peer, const QByteArray& line, const QString& shown) {
        peer.client()->write(line);
        ASSERT_TRUE(wait_for([&] { return w_->txtIn[index]->Text() == shown; }))
            << w_->txtIn[index]->Text().toStdString();
    }
    // A file that cannot be opened reads as empty, so comparing with "" covers both a missing log
    // and one without lines.
    QByteArray log() const {
        QFile f(w_->LogFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    QString view() const { return w_->txtQDL->toPlainText(); }
    QByteArray latin1_now() const { return now_.toLatin1(); }

    QString now_;
    TcpPeer peer1_, peer2_;
};

TEST_F(ReplyLog, TicksStartAndStopTheTimerAndTheLights) {
    choose(w_->cboMs[kTcpIp1], QStringLiteral("500"));
    w_->chkLog[kTcpIp1]->setValue(1);
    EXPECT_TRUE(w_->TimerLog->Enabled());
    EXPECT_EQ(w_->TimerLog->Interval(), w_->Timer1[kTcpIp1]->Interval());
    EXPECT_FALSE(w_->Shape1[kTcpIp1]->isHidden());
    EXPECT_TRUE(w_->chkLog[kTcpIp1]->isHidden()) << "no operator can start logging";
    w_->chkLog[kTcpIp2]->setValue(1);
    EXPECT_EQ(w_->TimerLog->Interval(), 1000);
    w_->chkLog[kTcpIp1]->setValue(0);
    EXPECT_TRUE(w_->TimerLog->Enabled());
    EXPECT_TRUE(w_->Shape1[kTcpIp1]->isHidden());
    EXPECT_FALSE(w_->Shape1[kTcpIp2]->isHidden());
    w_->chkLog[kTcpIp2]->setValue(0);
    EXPECT_FALSE(w_->TimerLog->Enabled());
    EXPECT_TRUE(w_->Shape1[kTcpIp2]->isHidden());

    // While a transfer runs a tick starts nothing; starting one unticks its port's box.
    w_->shared().gbSendList = true;
    // The flag is set by hand, so only its effect on the tick is seen: the box keeps its tick
    // while timer and light stay off.
    w_->chkLog[kTcpIp1]->setValue(1);
    EXPECT_EQ(w_->chkLog[kTcpIp1]->Value(), 1);
    EXPECT_FALSE(w_->TimerLog->Enabled());
    EXPECT_TRUE(w_->Shape1[kTcpIp1]->isHidden());
    w_->shared().gbSendList = false;
    // The box still holds 1 from the refused tick, so it is cleared first to make the next
    // setValue a real change.
    w_->chkLog[kTcpIp1]->setValue(0);
    w_->chkLog[kTcpIp1]->setValue(1);
    ASSERT_TRUE(w_->TimerLog->Enabled());
    load_list(QStringLiteral("set.oxs"), "TEMP 25\r\n");
    send_list(kTcpIp1);
    EXPECT_EQ(w_->chkLog[kTcpIp1]->Value(), 0);
    EXPECT_FALSE(w_->TimerLog->Enabled());
    EXPECT_TRUE(w_->Shape1[kTcpIp1]->isHidden());
}

TEST_F(ReplyLog, EachPortCodeWritesItsLineAndPutsItOnTopOfTheView) {
    connect_tcp(kTcpIp1, peer1_);
    connect_tcp(kTcpIp2, peer2_);
    w_->txtQDL->setPlainText(QStringLiteral("comment"));

    // With TCP/IP-1 alone the file gets the bare reply, its tab dropped and no time added; the
    // view gets the same text with the time.
    w_->chkLog[kTcpIp1]->setValue(1);
    reply(kTcpIp1, peer1_,
          "25\xB0"
          "C\tX\r\n",
          QString::fromLatin1("25\xB0"
                              "C\tX"));
    advance(1000);
    EXPECT_EQ(log(),
              "25\xB0"
              "CX\r\n");
    EXPECT_EQ(view(), QString::fromLatin1("25\xB0"
                                          "CX , ") +
                          now_ + QStringLiteral("\ncomment"));
    EXPECT_TRUE(w_->TimerLED->Enabled()) << "the tick starts the light's blink";

    w_->chkLog[kTcpIp1]->setValue(0);
    // With TCP/IP-2 alone the reply keeps its tab, and the file line is quoted and carries the
    // time, unlike the line of TCP/IP-1.
    w_->chkLog[kTcpIp2]->setValue(1);
    reply(kTcpIp2, peer2_, "OK\tY\r\n", QStringLiteral("OK\tY"));
    advance(1000);
    EXPECT_EQ(log(),
              "25\xB0"
              "CX\r\n\"OK\tY , " +
                  latin1_now() + "\"\r\n");
    EXPECT_TRUE(view().startsWith(QStringLiteral("OK\tY , ") + now_ + QStringLiteral("\n25")));

    w_->chkLog[kTcpIp1]->setValue(1);
    reply(kTcpIp1, peer1_, "A\r\n", QStringLiteral("A"));
    // Removing the file leaves only the line for both ports to compare, and shows that a tick
    // creates the file anew.
    QFile::remove(w_->LogFile);
    advance(1000);
    EXPECT_EQ(log(), "\"A , OK\tY , " + latin1_now() + "\"\r\n");
    EXPECT_TRUE(view().startsWith(QStringLiteral("A , OK\tY , ") + now_ + u'\n'));
    advance(1000);  // the same replies again: a tick logs what the boxes hold
    EXPECT_EQ(log().count('\n'), 2);
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ReplyLog, NothingIsWrittenWithoutAReplyOrWithOneOfTwoSockets) {
    connect_tcp(kTcpIp2, peer2_);
    w_->txtQDL->setPlainText(QStringLiteral("comment"));
    w_->chkLog[kTcpIp1]->setValue(1);
    w_->chkLog[kTcpIp2]->setValue(1);
    reply(kTcpIp2, peer2_, "OK\r\n", QStringLiteral("OK"));
    // Three seconds give the timer several ticks, so one late write would show up too.
    advance(3000);  // both boxes ticked, TCP/IP-1 not connected
    EXPECT_EQ(log(), "");

    w_->chkLog[kTcpIp1]->setValue(0);
    w_->txtIn[kTcpIp2]->setText(QString());
    advance(1000);  // an empty reply box
    EXPECT_EQ(log(), "");
    EXPECT_EQ(view(), "comment");
}

TEST_F(ReplyLog, AViewPastItsLimitIsReplacedByTheResetMessage) {
    connect_tcp(kTcpIp1, peer1_);
    w_->chkLog[kTcpIp1]->setValue(1);
    reply(kTcpIp1, peer1_, "OK\r\n", QStringLiteral("OK"));
    // The view counts its line breaks as CR LF, as it held them.
    const qsizetype added = (QStringLiteral("OK , ") + now_).size() + 2;
    // The new line goes on top with one line break. The text is then 29999 characters long, and
    // its break counted twice makes exactly 30000; one more x below passes the limit.
    w_->txtQDL->setPlainText(QString(30000 - added, u'x'));
    advance(1000);
    EXPECT_EQ(view().size() + view().count(u'\n'), 30000) << "at the limit: kept";
    w_->txtQDL->setPlainText(QString(30001 - added, u'x'));
    advance(1000);
    EXPECT_EQ(view(), "Text Box > 32000 Characters: Buffer Over Run: Text Box Reset");
}

TEST_F(ReplyLog, ALogFileThatCannotBeOpenedMakesTheTickDoNothingVisible) {
    connect_tcp(kTcpIp1, peer1_);
    // A plain file stands where the path needs a folder, so opening the log fails whatever rights
    // the test runs with.
    const QString not_a_folder = write_file(QStringLiteral("file"), "x");
    w_->LogFile = not_a_folder + QStringLiteral("/Log.txt");
    // This text is already past the limit, so a size check would replace it with the reset
    // message; finding it unchanged proves that the tick stopped before that.
    w_->txtQDL->setPlainText(QString(30001, u'x'));
    w_->chkLog[kTcpIp1]->setValue(1);
    reply(kTcpIp1, peer1_, "OK\r\n", QStringLiteral("OK"));
    advance(1000);
    EXPECT_EQ(view(), QString(30001, u'x')) << "no line and no size check";
    EXPECT_TRUE(ui_.boxes.empty());
    w_->LogFile = files_.filePath(QStringLiteral("Log.txt"));
    advance(1000);  // the next tick tries again
    EXPECT_EQ(log(), "OK\r\n");
}

}  // namespace
}  // namespace morvane::testing
