#include "terminal_fixture.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QTest>
#include <cstring>

namespace morvane::testing {

int FakeSockets::WSAStartup(uint16_t version) {
    ++startups;
    started_ = startup_result == 0 && version == 0x0101;
    return startup_result;
}

int FakeSockets::gethostname(char* name, int length) {
    if (!started_ || hostname_fails) {
        last_error_ = started_ ? 10050 : 10093;
        return -1;
    }
    std::strncpy(name, host_name.constData(), static_cast<size_t>(length));
    return 0;
}

const modWinsockAPI::HostEntry* FakeSockets::gethostbyname(const char* name) {
    looked_up = name;
    if (!entry) {
        last_error_ = lookup_error;
        return nullptr;
    }
    return &*entry;
}

TcpPeer::TcpPeer() {
    if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen");
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        client_ = server_.nextPendingConnection();
        QObject::connect(client_, &QTcpSocket::readyRead, [this] {
            const QByteArray data = client_->readAll();
            received += data;
            for (char c : data) {
                line_ += c;
                if (c != '\r') continue;
                commands.push_back(line_);
                const QByteArray answer = responder(line_);
                line_.clear();
                if (!answer.isEmpty()) client_->write(answer);
            }
        });
    });
}

void TerminalTest::SetUp() {
    vb::NestedWaits::reset_for_tests();
    vb::set_clock(&clock_);
    vb::set_ui(&ui_);
    bus_.add_board(0);
    load();
}

void TerminalTest::TearDown() {
    w_.reset();
    vb::set_ui(nullptr);
    vb::set_clock(nullptr);
    vb::NestedWaits::reset_for_tests();
}

void TerminalTest::load() {
    w_.reset();
    w_ = std::make_unique<Main>(&sockets_);
    w_->KDXControl1->setGpibApi(bus_.api());
    w_->Form_Load();
}

bool TerminalTest::wait_for(const std::function<bool()>& condition, int timeout_ms) {
    return QTest::qWaitFor(condition, timeout_ms);
}

void TerminalTest::connect_tcp(int index, TcpPeer& peer) {
    w_->txtAddress[index]->setText(QStringLiteral("127.0.0.1"));
    w_->txtPort[index]->setText(QString::number(peer.port()));
    w_->cmdConnect_Click(index);
    vb::Winsock& s = index == kTcpIp1 ? *w_->tcpClient1 : *w_->tcpClient2;
    ASSERT_TRUE(wait_for([&] { return s.State() == vb::sckConnected && peer.client(); }));
}

QString TerminalTest::write_file(const QString& name, const QByteArray& bytes) {
    const QString path = files_.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

void TerminalTest::grab(QWidget& window, const QString& name) {
    window.show();
    QCoreApplication::processEvents();
    const QImage picture = window.grab().toImage();
    EXPECT_FALSE(picture.isNull()) << name.toStdString();
    if (const QString dir = qEnvironmentVariable("VORN_GRAB_DIR");
        !dir.isEmpty() && QDir().mkpath(dir)) {
        EXPECT_TRUE(picture.save(QDir(dir).filePath(name + QStringLiteral(".png"))));
    }
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window)) continue;
        const auto* label = qobject_cast<QLabel*>(w);
        if (!label && !qobject_cast<QAbstractButton*>(w)) continue;
        const QString text = label ? label->text() : static_cast<QAbstractButton*>(w)->text();
        const bool fits = label && label->wordWrap() ? w->height() >= w->heightForWidth(w->width())
                                                     : w->width() >= w->sizeHint().width();
        EXPECT_TRUE(fits) << name.toStdString() << ": \"" << text.toStdString() << "\" is clipped";
    }
}

void TerminalTest::open_list(const QString& path) {
    w_->shared().gFilePath = path;
    w_->OpenFile();
}

}  // namespace morvane::testing
