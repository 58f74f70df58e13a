// The control over the real GPIB library and its simulated bus, loaded by path as the
// programs load it.
#include <QCursor>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>
#include <cstdio>
#include <cstdlib>

#include "controls/clock.h"
#include "controls/kdx_control.h"
#include "controls/vb_error.h"
#include "gpib_client.h"

namespace vb {
namespace {

// Board 0 with a generic instrument at 22, as the library reads it on its first call; each
// test runs in a process of its own.
void use_bus(const QTemporaryDir& dir) {
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("gpib.conf"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("board 0 pad=0 sc=yes\ndevice DEV22 board=0 pad=22 kind=generic\n");
    file.close();
    setenv("VORN_GPIB_CONFIG", config.toLocal8Bit().constData(), 1);
    setenv("VORN_GPIB_LIBRARY", GPIB_LIBRARY, 1);
    std::string error;
    ASSERT_NE(gpib::load_api(&error), nullptr) << error;
}

TEST(KdxControlOverTheGpibLibrary, TalksToASimulatedInstrumentAndTimesOutOnAnAbsentOne) {
    QTemporaryDir dir;
    ASSERT_NO_FATAL_FAILURE(use_bus(dir));

    KDXControl control;
    control.setTimeout(250);
    control.setIOAddress(QStringLiteral("GPIB0::22"));
    control.WriteString(QStringLiteral("*IDN?\r"));
    EXPECT_EQ(control.LastWriteError(), "");
    QString reply;
    control.ReadString(reply);
    EXPECT_EQ(reply, "QUENVARDT SIM,GENERIC-1,000001,1.00");

    control.setIOAddress(QStringLiteral("GPIB0::5"));
    EXPECT_NO_THROW(control.WriteString(QStringLiteral("*IDN?\r")));
    EXPECT_EQ(control.LastWriteError(), "No listener at GPIB0::5") << "the refusal is told";
    reply = QStringLiteral("stale");
    control.ReadString(reply);
    EXPECT_EQ(reply, "") << "no instrument: the read times out empty";

    control.setIOAddress(QStringLiteral("GPIB1::22"));
    try {
        control.OpenSession();
        ADD_FAILURE() << "a board missing from the bus fails";
    } catch (const VbError& e) {
        EXPECT_EQ(e.number(), kKdxErrNoDevice);
    }
}

// A silent instrument keeps the read waiting one time-out at most, and the window thread's
// timers, repaints and clicks run meanwhile under a busy cursor.
TEST(KdxControlOverTheGpibLibrary, ASilentReadLastsOneTimeOutWhileTheWindowThreadRuns) {
    QTemporaryDir dir;
    ASSERT_NO_FATAL_FAILURE(use_bus(dir));
    KDXControl control;
    control.setTimeout(2000);
    control.setIOAddress(QStringLiteral("GPIB0::22"));
    control.OpenSession();

    int ticks = 0;
    bool busy_cursor_seen = false;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        ++ticks;
        const QCursor* cursor = QGuiApplication::overrideCursor();
        busy_cursor_seen |= cursor && cursor->shape() == Qt::WaitCursor;
    });
    timer.start(50);
    QElapsedTimer elapsed;
    elapsed.start();
    QString reply = QStringLiteral("stale");
    control.ReadString(reply);  // nothing was asked: the instrument stays silent
    const qint64 ms = elapsed.elapsed();
    std::printf("silent read at 2000 ms: %lld ms, %d ticks of a 50 ms timer\n",
                static_cast<long long>(ms), ticks);
    EXPECT_EQ(reply, "");
    EXPECT_GE(ms, 1900);
    EXPECT_LT(ms, 2900) << "one time-out, not the bus's rounded-up code nor two";
    EXPECT_GE(ticks, 20) << "the window thread ran during the wait";
    EXPECT_TRUE(busy_cursor_seen);
    EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the cursor is put back";

    // The stopped read leaves the instrument in step for the next query.
    control.WriteString(QStringLiteral("*IDN?\r"));
    control.ReadString(reply);
    EXPECT_EQ(reply, "QUENVARDT SIM,GENERIC-1,000001,1.00");
}

// A program that is closing (its waits cancelled) gets an empty read at once.
TEST(KdxControlOverTheGpibLibrary, AReadEndsAtOnceWhenTheProgramCloses) {
    QTemporaryDir dir;
    ASSERT_NO_FATAL_FAILURE(use_bus(dir));
    KDXControl control;
    control.setTimeout(10000);
    control.setIOAddress(QStringLiteral("GPIB0::22"));
    QTimer::singleShot(200, [] { NestedWaits::cancel_all(); });
    QElapsedTimer elapsed;
    elapsed.start();
    QString reply = QStringLiteral("stale");
    control.ReadString(reply);
    NestedWaits::reset_for_tests();
    EXPECT_EQ(reply, "");
    EXPECT_LT(elapsed.elapsed(), 3000);
}

}  // namespace
}  // namespace vb
