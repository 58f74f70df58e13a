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
    // Writes past `bytes` in any file are cut short; SIGXFSZ is ignored meanwhile.
    void limit_files_to(rlim_t bytes) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit full = saved_;
        full.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    }
    QByteArray log() const {
        QFile f(w_->LogFile);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    rlimit saved_{};
    TcpPeer peer_;
};

// The line that does not fit is not written in part, nor shown; the next that fits starts
// its own line.
TEST_F(ReplyLogDisk, ALineThatDoesNotFitIsNotWrittenInPart) {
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

}  // namespace
}  // namespace morvane::testing
