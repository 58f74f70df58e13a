// The reply log on a full disk: a file size limit makes the write short, as a full disk does.
#include <signal.h>
#include <sys/resource.h>

#include <QFile>

#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

class ReplyLogDisk : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        w_->LogFile = files_.filePath(QStringLiteral("Log.txt"));
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved_), 0);
    }
    void TearDown() override {
        setrlimit(RLIMIT_FSIZE, &saved_);
        TerminalTest::TearDown();
    }
    // The peer sends `line`; TCP/IP-1's reply box shows `shown`; one tick logs it.
    void log_reply(const QByteArray& line, const QString& shown) {
        peer_.client()->write(line);
        ASSERT_TRUE(wait_for([&] { return w_->txtIn[kTcpIp1]->Text() == shown; }));
        advance(1000);
    }
    // Writes past `bytes` in any file are cut short, or fail where they would start past it.
    void limit_files_to(rlim_t bytes) {
        rlimit full = saved_;
        full.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    }
    QByteArray log() const {
        QFile f(w_->LogFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    void a_line_that_does_not_fit();

    rlimit saved_{};
    TcpPeer peer_;
};

// The line that does not fit is not written in part, nor shown; the next that fits starts
// its own line.
TEST_F(ReplyLogDisk, ALineThatDoesNotFitIsNotWrittenInPart) {
    EXPECT_TRUE(lives_in_child([&] { a_line_that_does_not_fit(); }));
}

void ReplyLogDisk::a_line_that_does_not_fit() {
    connect_tcp(kTcpIp1, peer_);
    w_->chkLog[kTcpIp1]->setValue(1);
    log_reply("OK\r\n", QStringLiteral("OK"));
    ASSERT_EQ(log(), "OK\r\n");

    limit_files_to(4 + 10);
    log_reply("A REPLY TOO LONG FOR THE DISK\r\n", QStringLiteral("A REPLY TOO LONG FOR THE DISK"));
    const QByteArray after_full = log();
    log_reply("B\r\n", QStringLiteral("B"));
    const QByteArray after_next = log();
    setrlimit(RLIMIT_FSIZE, &saved_);

    EXPECT_EQ(after_full, "OK\r\n");
    EXPECT_EQ(after_next, "OK\r\nB\r\n");
    const QString view = w_->txtQDL->toPlainText();
    EXPECT_FALSE(view.contains(QStringLiteral("TOO LONG"))) << view.toStdString();
    EXPECT_TRUE(view.startsWith(QStringLiteral("B , "))) << view.toStdString();
}

// With the file at or past the limit a write fails outright (and raises SIGXFSZ, at its default
// action here): the window lives on, shows nothing of the lines, and logs again once there is
// room.
TEST_F(ReplyLogDisk, PastTheFileSizeLimitTheWindowLivesAndLogsNothing) {
    EXPECT_TRUE(lives_in_child([&] {
        connect_tcp(kTcpIp1, peer_);
        w_->chkLog[kTcpIp1]->setValue(1);
        struct Case {
            const char* name;
            rlim_t limit;
        } const cases[] = {{"at the end", 4}, {"below the end", 1}, {"one byte past", 5}};
        int round = 0;
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            w_->LogFile = files_.filePath(QStringLiteral("Log%1.txt").arg(++round));
            const QString tag = QString::number(round);
            log_reply("OK" + tag.toLatin1() + "\r\n", "OK" + tag);
            limit_files_to(c.limit + tag.size());
            log_reply("TOO LONG\r\n", QStringLiteral("TOO LONG"));
            log_reply("X\r\n", QStringLiteral("X"));
            const QByteArray full = log();
            setrlimit(RLIMIT_FSIZE, &saved_);
            log_reply("ROOM\r\n", QStringLiteral("ROOM"));
            EXPECT_EQ(full, "OK" + tag.toLatin1() + "\r\n");
            EXPECT_EQ(log(), "OK" + tag.toLatin1() + "\r\nROOM\r\n");
            const QString view = w_->txtQDL->toPlainText();
            EXPECT_FALSE(view.contains(QStringLiteral("TOO LONG")));
            EXPECT_FALSE(view.contains(QStringLiteral("X , ")));
        }
    }));
}

}  // namespace
}  // namespace morvane::testing
