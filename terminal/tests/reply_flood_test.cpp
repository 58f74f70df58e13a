// A peer that floods a port with 100 MiB and no line end, over real TCP on 127.0.0.1 and a
// pseudo-terminal: the process's memory stays flat, the window stays live, the reply box holds
// a bounded part of the flood, and a command typed afterwards reaches the peer at once.
#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QTest>
#include <QTimer>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include "pty_pair.h"
#include "terminal_fixture.h"
#include "window_grab.h"

namespace morvane::testing {
namespace {

constexpr qint64 kFlood = 100 * 1024 * 1024;
constexpr qint64 kChunk = 256 * 1024;
#ifndef __SANITIZE_ADDRESS__
constexpr long kGrowthLimitKib = 200 * 1024;  // tens of MB expected; a copy per piece is GBs
#else
constexpr long kGrowthLimitKib = 1024 * 1024;  // its quarantine keeps freed memory resident
#endif
constexpr qint64 kLongestStallMs = 1500;      // the window froze for 16 to 50 s
constexpr qint64 kPromptMs = 2000;            // a command came 5.5 s late

long resident_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// What a flood did to the window: the highest resident size reached over the one before it,
// and the longest a timer of the window thread had to wait meanwhile.
struct FloodEffect {
    long growth_kib = 0;
    qint64 longest_stall_ms = 0;
};

// Pumps events until `done` holds, with a timer ticking every 20 ms; false once `timeout_ms`
// have passed or the flood has done more than the bounds allow.
bool pump_watching(const std::function<bool()>& done, int timeout_ms, FloodEffect& effect) {
    const long before = resident_kib();
    QElapsedTimer since_tick, elapsed;
    since_tick.start();
    elapsed.start();
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        effect.longest_stall_ms = std::max(effect.longest_stall_ms, since_tick.restart());
        effect.growth_kib = std::max(effect.growth_kib, resident_kib() - before);
    });
    ticks.start(20);
    while (!done()) {
        if (elapsed.hasExpired(timeout_ms) || effect.longest_stall_ms >= kLongestStallMs ||
            effect.growth_kib >= kGrowthLimitKib)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void expect_within_bounds(const FloodEffect& effect) {
    EXPECT_LT(effect.growth_kib, kGrowthLimitKib) << "KiB grown over a " << kFlood << " byte flood";
    EXPECT_LT(effect.longest_stall_ms, kLongestStallMs) << "the window thread was held up";
}

class ReplyFloods : public TerminalTest, public ::testing::WithParamInterface<int> {
protected:
    int port() const { return GetParam(); }
    QString response() const { return w_->txtIn[port()]->Text(); }

    // Each starts the flood once the command has gone out.
    void flood_over_tcp() {
        connect_tcp(port(), peer_);
        type(w_->cboOut[port()], QStringLiteral("FLOOD"));
        click(w_->cmdSend[port()]);
        ASSERT_TRUE(wait_for([&] { return !peer_.commands.empty(); }));
        // Topped up as the line drains, so that the peer's own buffer stays small.
        QObject::connect(peer_.client(), &QTcpSocket::bytesWritten, peer_.client(), [this] {
            while (peer_.client()->bytesToWrite() < 2 * kChunk && sent_ < kFlood)
                sent_ += peer_.client()->write(chunk_);
        });
        sent_ += peer_.client()->write(chunk_);
    }

    void flood_over_serial() {
        line_ = std::make_unique<vb::testing::PtyPair>(1);  // the serial tabs open COM1 at first
        click(w_->cmdConnect[port()]);
        type(w_->cboOut[port()], QStringLiteral("FLOOD"));
        click(w_->cmdSend[port()]);
        ASSERT_EQ(line_->read_until('\r'), "FLOOD\r");
        writer_ = std::thread([this] {
            for (; sent_ < kFlood && !stop_; sent_ += kChunk) line_->write(chunk_);
        });
    }

    // All of the flood has been handed to the line.
    bool flooded() const {
        return sent_ >= kFlood && (line_ || peer_.client()->bytesToWrite() == 0);
    }

    // Enter in the focused command box, queued as the window system queues a key.
    void press_enter_in_command_box() {
        type(w_->cboOut[port()], QStringLiteral("PING"));
        QWidget* focus = QApplication::focusWidget();
        ASSERT_TRUE(focus);
        QCoreApplication::postEvent(focus,
                                    new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
        QCoreApplication::postEvent(
            focus, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Return, Qt::NoModifier));
    }

    void TearDown() override {
        TerminalTest::TearDown();
        if (writer_.joinable()) stop_writer();
    }

    // A test that failed midway leaves the writer blocked on a full line: what waits on the
    // line is discarded until it sees the stop.
    void stop_writer() {
        stop_ = true;
        const int fd = ::open(line_->device().toLocal8Bit().constData(),
                              O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        std::atomic<bool> joined{false};
        std::thread flusher([&] {
            while (!joined) {
                tcflush(fd, TCIFLUSH);
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        writer_.join();
        joined = true;
        flusher.join();
        if (fd >= 0) ::close(fd);
    }

    const QByteArray chunk_ = QByteArray(kChunk, 'x');
    std::atomic<qint64> sent_{0};
    std::atomic<bool> stop_{false};
    TcpPeer peer_;
    std::unique_ptr<vb::testing::PtyPair> line_;
    std::thread writer_;
};

TEST_P(ReplyFloods, KeepMemoryFlatTheWindowLiveAndTheBoxBounded) {
    const bool serial = port() == kRs485 || port() == kRs232;
    serial ? flood_over_serial() : flood_over_tcp();
    if (HasFatalFailure()) return;
    FloodEffect effect;
    const bool drained = pump_watching([&] { return flooded(); }, 180000, effect);
    expect_within_bounds(effect);
    ASSERT_TRUE(drained) << sent_ << " bytes sent";
    if (writer_.joinable()) writer_.join();

    // The box shows the part of the flood it has reached, never more than it holds.
    advance(kTcp1QuietMs);  // what TCP/IP-1 holds shows too
    const QString shown = response();
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_LE(shown.size(), kReplyBoxLimit);
    EXPECT_EQ(shown.count(u'x'), shown.size());
    grab(*w_, QStringLiteral("reply_flood_port%1").arg(port()));

    // The rest of the flood is still on its way when the operator sends the next command.
    QElapsedTimer since_enter;
    since_enter.start();
    press_enter_in_command_box();
    QByteArray got;
    const auto reached = [&] {
        if (serial) got += line_->read(5, 10);
        return (serial ? got : peer_.received).endsWith("PING\r");
    };
    const bool sent = pump_watching(reached, 60000, effect);
    expect_within_bounds(effect);
    ASSERT_TRUE(sent) << got.toStdString();
    EXPECT_LT(since_enter.elapsed(), kPromptMs) << "the command waited behind the flood";
}

INSTANTIATE_TEST_SUITE_P(EachGrowingBox, ReplyFloods,
                         ::testing::Values(int{kRs232}, int{kTcpIp1}, int{kTcpIp2}),
                         [](const auto& info) {
                             return std::string(info.param == kRs232    ? "Rs232"
                                                : info.param == kTcpIp1 ? "TcpIp1"
                                                                        : "TcpIp2");
                         });

}  // namespace
}  // namespace morvane::testing
