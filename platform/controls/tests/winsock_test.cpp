/*
 * Connects a Winsock client to a real QTcpServer on the loopback address and follows its State
 * through connecting, closing and a refused connection. Network events are handled by the event
 * loop, so the tests wait with qWaitFor, up to 5 s, before they check. The fixture gives the
 * client the server's address; accept hands over the server's end of the connection, or nullptr
 * when none came.
 */
#include "controls/winsock.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <gtest/gtest.h>

#include "controls/vb_error.h"

namespace vb {
namespace {

class WinsockTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Port 0 lets the system pick a free port, which serverPort then tells.
        ASSERT_TRUE(server_.listen(QHostAddress::LocalHost, 0));
        client_.setRemoteHost(QStringLiteral("127.0.0.1"));
        client_.setRemotePort(server_.serverPort());
    }
    QTcpSocket* accept() {
        if (!QTest::qWaitFor([&] { return server_.hasPendingConnections(); }, 5000)) return nullptr;
        return server_.nextPendingConnection();
    }
    QTcpServer server_;
    Winsock client_;
};

TEST_F(WinsockTest, ConnectsSendsReceivesAndSeesThePeerClose) {
    client_.Connect();
    EXPECT_NE(client_.State(), sckClosed);
    QTcpSocket* peer = accept();
    ASSERT_NE(peer, nullptr);
    // The server can accept before the client has seen the connection, so State needs a wait of
    // its own.
    ASSERT_TRUE(QTest::qWaitFor([&] { return client_.State() == sckConnected; }, 5000));
    EXPECT_THROW(client_.Connect(), VbError);

    // Seven bytes go out: five characters, 0xB0 and CR. As UTF-8 the sixth character would take
    // two.
    client_.SendData(QString::fromLatin1("TEMP?\xB0\r"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return peer->bytesAvailable() >= 7; }, 5000));
    EXPECT_EQ(peer->readAll(), QByteArray("TEMP?\xB0\r"));

    long arrived = 0;
    QObject::connect(&client_, &Winsock::DataArrival, [&](long n) { arrived = n; });
    peer->write("23.5\r\n");
    ASSERT_TRUE(QTest::qWaitFor([&] { return arrived == 6; }, 5000));
    QString data;
    client_.GetData(data);
    EXPECT_EQ(data, "23.5\r\n");
    EXPECT_EQ(client_.BytesReceived(), 0);

    peer->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return client_.State() == sckClosing; }, 5000));
    client_.Close();
    EXPECT_EQ(client_.State(), sckClosed);
}

TEST_F(WinsockTest, RefusedConnectionEndsInTheErrorState) {
    // Read before close, after which serverPort gives 0.
    const quint16 port = server_.serverPort();
    server_.close();  // nothing listens there now
    client_.setRemotePort(port);
    long number = 0;
    QString description;
    QObject::connect(&client_, &Winsock::Error,
                     [&](long n, const QString& d) { number = n, description = d; });
    client_.Connect();
    ASSERT_TRUE(QTest::qWaitFor([&] { return number != 0; }, 5000));
    EXPECT_EQ(number, sckConnectionRefused);
    EXPECT_EQ(description, "Connection is forcefully rejected");
    EXPECT_EQ(client_.State(), sckError);
    client_.Close();
    EXPECT_EQ(client_.State(), sckClosed);
}

TEST_F(WinsockTest, SendingWithoutAConnectionFails) {
    try {
        client_.SendData(QStringLiteral("x"));
        ADD_FAILURE();
    } catch (const VbError& e) {
        EXPECT_EQ(e.number(), sckBadState);
    }
    EXPECT_THROW(client_.setRemotePort(65536), VbError);
    // 65535 is the highest port; the refused value leaves the old one in place.
    EXPECT_EQ(client_.RemotePort(), server_.serverPort());
}

}  // namespace
}  // namespace vb
