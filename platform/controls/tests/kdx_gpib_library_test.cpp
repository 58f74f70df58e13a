// The control over the real GPIB library and its simulated bus, loaded by path as the
// programs load it.
#include <QTemporaryDir>
#include <QFile>
#include <gtest/gtest.h>
#include <cstdlib>

#include "controls/kdx_control.h"
#include "controls/vb_error.h"
#include "gpib_client.h"

namespace vb {
namespace {

TEST(KdxControlOverTheGpibLibrary, TalksToASimulatedInstrumentAndTimesOutOnAnAbsentOne) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString config = dir.filePath(QStringLiteral("gpib.conf"));
    QFile file(config);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("board 0 pad=0 sc=yes\ndevice DEV22 board=0 pad=22 kind=generic\n");
    file.close();
    // Read by the library on its first call; each test runs in a process of its own.
    setenv("VORN_GPIB_CONFIG", config.toLocal8Bit().constData(), 1);
    setenv("VORN_GPIB_LIBRARY", GPIB_LIBRARY, 1);

    std::string error;
    ASSERT_NE(gpib::LoadApi(&error), nullptr) << error;

    KDXControl control;
    control.setTimeout(250);
    control.setIOAddress(QStringLiteral("GPIB0::22"));
    control.WriteString(QStringLiteral("*IDN?\r"));
    QString reply;
    control.ReadString(reply);
    EXPECT_EQ(reply, "QUENVARDT SIM,GENERIC-1,000001,1.00");

    control.setIOAddress(QStringLiteral("GPIB0::5"));
    EXPECT_NO_THROW(control.WriteString(QStringLiteral("*IDN?\r")));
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

}  // namespace
}  // namespace vb
