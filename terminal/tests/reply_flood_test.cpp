// A peer that floods a port with 100 MiB of each framing (no line end, short CR LF lines, CR
// only, binary with every byte value, words), over real TCP on 127.0.0.1 and a pseudo-terminal:
// the process's memory stays flat, the window stays live, the reply box holds a bounded part of
// the flood, and a command typed during and after it reaches the peer at once.
#include <QApplication>
#include <QElapsedTimer>
#include <optional>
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

#include "own_time.h"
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
constexpr qint64 kLongestStallMs = 1000;  // the window froze for 10 to 50 s
constexpr qint64 kPromptMs = 2000;        // a command came 5.5 s late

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
    qint64 stall_limit_ms = kLongestStallMs;
};

// Pumps events until `done` holds, with a timer ticking every 20 ms; false once `timeout_ms`
// have passed or the flood has done more than the bounds allow.
bool pump_watching(const std::function<bool()>& done, int timeout_ms, FloodEffect& effect) {
    const long before = resident_kib();
    vb::testing::OwnTimer since_tick;  // a busy machine's wait for a processor is not a stall
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        effect.longest_stall_ms =
            std::max<qint64>(effect.longest_stall_ms, since_tick.restart_ms());
        effect.growth_kib = std::max(effect.growth_kib, resident_kib() - before);
    });
    ticks.start(20);
    while (!done()) {
        if (elapsed.hasExpired(timeout_ms) || effect.longest_stall_ms >= effect.stall_limit_ms ||
            effect.growth_kib >= kGrowthLimitKib)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void expect_within_bounds(const FloodEffect& effect) {
    EXPECT_LT(effect.growth_kib, kGrowthLimitKib) << "KiB grown over a " << kFlood << " byte flood";
    EXPECT_LT(effect.longest_stall_ms, effect.stall_limit_ms) << "the window thread was held up";
}

// An arrival's own work is the reply box laid out afresh with a full part of the flood; a slow
// or busy machine may take a good part of a second for it. The window may be held a second, or
// a few times that work measured here, whichever is longer: never the time of many arrivals.
qint64 stall_limit_ms(const vb::TextBox& box, const QByteArray& part) {
    vb::TextBox probe;
    probe.setFont(box.font());
    probe.resize(box.size());
    qint64 longest = 0;
    for (int i = 0; i < 3; ++i) {
        const vb::testing::OwnTimer took;
        probe.setText(QString::fromLatin1(part.chopped(i)));
        probe.repaint();
        longest = std::max<qint64>(longest, took.elapsed_ms());
    }
    return std::max(kLongestStallMs, 4 * longest);
}

struct Framing {
    const char* name;
    QByteArray pattern;  // repeated to fill a chunk
};

QByteArray every_byte() {
    QByteArray bytes(256, '\0');
    for (int b = 0; b < 256; ++b) bytes[b] = char(b);
    return bytes;
}

const Framing kFramings[] = {
    {"NoLineEnd", "x"},       {"CrLfLines", "25.0\r\n"},
    {"CrOnly", "25.0\r"},     {"LfOnly", "OK\n"},
    {"Binary", every_byte()}, {"Words", "hello world the chamber is at temperature "},
};

QByteArray chunk_of(const QByteArray& pattern) {
    QByteArray chunk;
    chunk.reserve(kChunk + pattern.size());
    while (chunk.size() < kChunk) chunk += pattern;
    return chunk.left(kChunk - kChunk % pattern.size());
}

class ReplyFloods : public TerminalTest,
                    public ::testing::WithParamInterface<std::tuple<int, int>> {
protected:
    int port() const { return std::get<0>(GetParam()); }
    const Framing& framing() const { return kFramings[std::get<1>(GetParam())]; }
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
        QCoreApplication::postEvent(
            focus, new QKeyEvent(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier));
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

    const QByteArray chunk_ = chunk_of(framing().pattern);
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
    QByteArray got;
    const auto reached = [&] {
        if (serial) got += line_->read(5, 10);
        return (serial ? got : peer_.received).endsWith("PING\r");
    };

    // Halfway through the flood the operator sends a command: it goes out while the flood
    // still comes.
    FloodEffect effect;
    effect.stall_limit_ms = stall_limit_ms(*w_->txtIn[port()], chunk_.left(kReplyBoxLimit));
    std::optional<vb::testing::OwnTimer> since_enter;
    qint64 reached_after_ms = -1;
    const bool drained = pump_watching(
        [&] {
            if (!since_enter && sent_ >= kFlood / 2) {
                since_enter.emplace();
                press_enter_in_command_box();
            }
            if (since_enter && reached_after_ms < 0 && reached())
                reached_after_ms = since_enter->elapsed_ms();
            return flooded() && reached_after_ms >= 0;
        },
        180000, effect);
    expect_within_bounds(effect);
    ASSERT_TRUE(drained) << sent_ << " bytes sent";
    EXPECT_LT(reached_after_ms, kPromptMs) << "the command waited behind the flood";
    if (writer_.joinable()) writer_.join();

    // The box shows the part of the flood it has reached, never more than it holds.
    advance(kTcp1QuietMs);  // what TCP/IP-1 holds shows too
    const QString shown = response();
    const QString sent_chars = QString::fromLatin1(framing().pattern);
    EXPECT_FALSE(shown.isEmpty());
    EXPECT_LE(shown.size(), kReplyBoxLimit);
    EXPECT_TRUE(std::all_of(shown.begin(), shown.end(), [&](QChar c) {
        return sent_chars.contains(c);
    })) << "the box shows what the peer sent";
    if (framing().pattern.size() > 1 && QByteArray(framing().name) != "Binary")
        grab(*w_, QStringLiteral("reply_flood_port%1_%2").arg(port()).arg(framing().name));

    // The rest of the flood is still on its way when the operator sends the next command.
    got.clear();
    since_enter.emplace();
    press_enter_in_command_box();
    const bool sent = pump_watching(reached, 60000, effect);
    expect_within_bounds(effect);
    ASSERT_TRUE(sent) << got.toStdString();
    EXPECT_LT(since_enter->elapsed_ms(), kPromptMs) << "the command waited behind the flood";
}

INSTANTIATE_TEST_SUITE_P(EachGrowingBox, ReplyFloods,
                         ::testing::Combine(::testing::Values(int{kRs232}, int{kTcpIp1},
                                                              int{kTcpIp2}),
                                            ::testing::Range(0, int(std::size(kFramings)))),
                         [](const auto& info) {
                             const int port = std::get<0>(info.param);
                             return std::string(port == kRs232    ? "Rs232"
                                                : port == kTcpIp1 ? "TcpIp1"
                                                                  : "TcpIp2") +
                                    "_" + kFramings[std::get<1>(info.param)].name;
                         });

}  // namespace
}  // namespace morvane::testing
