/*
 * Checks the MSComm serial control from its settings text to real traffic, using a pseudo-terminal
 * in place of a cable. Settings are checked for form when assigned, and once more by the line
 * itself if the port is open. Received bytes arrive through the Qt event loop, so the tests wait
 * with qWaitFor before they look at the input buffer. Later tests cover closed and missing ports,
 * exclusive use of a line, and the table that maps COM numbers to devices.
 */
#include "controls/mscomm.h"

#include <QTest>
#include <gtest/gtest.h>

#include <cerrno>

#include "controls/vb_error.h"
#include "pty_pair.h"
#include "serial_map.h"

namespace vb {
namespace {

// Gives the number of the VbError raised by f, or 0 when f returns normally.
long error_number(const std::function<void()>& f) {
    try {
        f();
    } catch (const VbError& e) {
        return e.number();
    }
    return 0;
}

TEST(MSComm, SettingsAreCheckedOnAssignment) {
    MSComm port;
    // Lower-case parity, 1.5 stop bits and even 4 data bits pass while the port is closed, and the
    // text comes back exactly as it was given.
    for (const char* good :
         {"9600,N,8,1", "19200,n,8,1", "57600,E,7,2", "110,M,5,1.5", "256000,S,4,1"}) {
        EXPECT_NO_THROW(port.setSettings(QString::fromLatin1(good))) << good;
        EXPECT_EQ(port.Settings(), QString::fromLatin1(good));
    }
    port.setSettings(QStringLiteral("9600,N,8,1"));
    // Each text breaks one thing: an unknown rate, parity, data bits or stop bits, a missing
    // field, an empty text, a rate that is no number, or a parity of two letters.
    for (const char* bad : {"9601,N,8,1", "9600,X,8,1", "9600,N,9,1", "9600,N,8,3", "9600,N,8", "",
                            "x,N,8,1", "9600,NN,8,1"}) {
        try {
            port.setSettings(QString::fromLatin1(bad));
            ADD_FAILURE() << bad << " accepted";
        } catch (const VbError& e) {
            EXPECT_EQ(e.number(), 380) << bad;
            EXPECT_EQ(e.description(), "Invalid property value");
        }
    }
    EXPECT_EQ(port.Settings(), "9600,N,8,1") << "a refused value leaves the settings alone";
}

TEST(MSComm, TalksOverARealLine) {
    // The number given here and the one passed to setCommPort must agree, as it is what leads the
    // control to this pseudo-terminal.
    testing::PtyPair line(7);
    MSComm port;
    port.setSettings(QStringLiteral("19200,N,8,1"));
    port.setCommPort(7);
    port.setPortOpen(true);
    port.setInputLen(0);
    port.setRThreshold(1);
    ASSERT_TRUE(port.PortOpen());

    // The degree sign must leave as the single byte B0. As UTF-8 it would be two bytes, and the
    // line would carry 8 instead of 7.
    port.Output(QString::fromLatin1("*IDN?\xB0\r"));
    EXPECT_EQ(line.read(7), QByteArray("*IDN?\xB0\r"));

    std::vector<int> events;
    QObject::connect(&port, &MSComm::OnComm, [&] { events.push_back(port.CommEvent()); });
    line.write("23.5\r\n");
    // The wait runs the event loop, which delivers the bytes to the control; a plain sleep would
    // leave the count at 0. The six bytes may also come in more than one piece.
    ASSERT_TRUE(QTest::qWaitFor([&] { return port.InBufferCount() == 6; }, 5000));
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), comEvReceive);
    // A length of 2 takes "23" and leaves the rest in the buffer; 0 then takes everything that
    // remains.
    port.setInputLen(2);
    EXPECT_EQ(port.Input(), "23");
    port.setInputLen(0);
    EXPECT_EQ(port.Input(), ".5\r\n");
    EXPECT_EQ(port.Input(), "");
    const size_t before = events.size();
    line.write("more");  // every later arrival raises the event again
    ASSERT_TRUE(QTest::qWaitFor([&] { return port.InBufferCount() == 4; }, 5000));
    // Only growth is checked, because four bytes may arrive together or in several pieces, each
    // with its own event.
    EXPECT_GT(events.size(), before);

    for (const char* settings : {"14400,E,7,2", "256000,N,8,1", "9600,O,8,1"}) {
        EXPECT_NO_THROW(port.setSettings(QString::fromLatin1(settings)))
            << settings << " on an open line";
    }
    // 4 data bits pass the check of the text, as on a closed port, but a termios line knows only 5
    // to 8, so the open line refuses them.
    EXPECT_EQ(error_number([&] { port.setSettings(QStringLiteral("9600,N,4,1")); }),
              comSetCommStateFailed);
    EXPECT_EQ(port.Settings(), "9600,O,8,1") << "a line that refuses settings keeps the old ones";

    EXPECT_EQ(error_number([&] { port.setPortOpen(true); }), comPortAlreadyOpen);
    EXPECT_EQ(error_number([&] { port.setCommPort(2); }), comPortAlreadyOpen);
    port.setPortOpen(false);
    EXPECT_FALSE(port.PortOpen());
}

TEST(MSComm, ClosedOrMissingPortsFail) {
    MSComm port;
    EXPECT_EQ(error_number([&] { port.Input(); }), comPortNotOpen);
    EXPECT_EQ(error_number([&] { port.Output(QStringLiteral("x")); }), comPortNotOpen);
    // 0 is refused on assignment. A number whose device does not exist is accepted, and fails only
    // when the port is opened.
    EXPECT_EQ(error_number([&] { port.setCommPort(0); }), comInvalidPortNumber);
    testing::MapComPort(9, QStringLiteral("/nonexistent/tty"));
    port.setCommPort(9);
    EXPECT_EQ(error_number([&] { port.setPortOpen(true); }), comInvalidPortNumber);
    EXPECT_FALSE(port.PortOpen());
    port.setPortOpen(false);  // closing a closed port is harmless
}

// The serial driver opens lines through the same piece: whichever holds a line, the other's
// open fails, even as root (whom TIOCEXCL alone does not stop).
TEST(MSComm, ALineHeldByAnotherUserIsNotAvailableEvenToRoot) {
    testing::PtyPair line(5);
    MSComm port;
    port.setCommPort(5);
    {
        // The inner block ends the driver's hold: its Line is closed at the brace, and the same
        // port can then open the device.
        serialline::Line driver_side;
        ASSERT_EQ(driver_side.open(line.device().toStdString(), {}), 0);
        EXPECT_EQ(error_number([&] { port.setPortOpen(true); }), comPortNotAvailable);
        EXPECT_FALSE(port.PortOpen());
    }
    port.setPortOpen(true);
    ASSERT_TRUE(port.PortOpen());
    // Now the other way round: with the control holding the line, both the driver's open and a
    // second control are turned away.
    serialline::Line driver_side;
    EXPECT_EQ(driver_side.open(line.device().toStdString(), {}), EBUSY);
    MSComm second;
    second.setCommPort(5);
    EXPECT_EQ(error_number([&] { second.setPortOpen(true); }), comPortNotAvailable);
}

TEST(MSComm, ComPortsMapToDevicesThroughTheRegistry) {
    // Starts from a known state, as a mapping for COM3 may already exist. Without one the device
    // number is one less than the COM number: COM3 is ttyS2.
    testing::UnmapComPort(3);
    EXPECT_EQ(ComPortDevice(3), "/dev/ttyS2");
    testing::MapComPort(3, QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(ComPortDevice(3), "/dev/ttyUSB0");
    testing::UnmapComPort(3);
    EXPECT_EQ(ComPortDevice(3), "/dev/ttyS2");
}

}  // namespace
}  // namespace vb
