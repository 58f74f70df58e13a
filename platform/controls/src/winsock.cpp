/*
 * Puts a Winsock control's states, events and errors on top of a QTcpSocket. Connect makes a new
 * socket and ties its signals to the on_ handlers, which move state_ along and emit DataArrival
 * and Error. Incoming bytes collect in received_ until GetData takes them. After an error or a
 * close by the other side the state stays put until Close is called, and Connect works only from
 * sckClosed.
 */
#include "controls/winsock.h"

#include <QTcpSocket>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"

namespace vb {

namespace {

struct SocketError {
    long number;
    const char* text;
};

// Errors without a case of their own are reported as an aborted connection.
SocketError describe(QAbstractSocket::SocketError e) {
    switch (e) {
    case QAbstractSocket::ConnectionRefusedError:
        return {sckConnectionRefused, "Connection is forcefully rejected"};
    case QAbstractSocket::HostNotFoundError:
        return {sckHostNotFound, "Authoritative answer: Host not found"};
    case QAbstractSocket::SocketTimeoutError: return {sckTimedout, "Connection timed out"};
    case QAbstractSocket::NetworkError: return {sckNetworkUnreachable, "Network is unreachable"};
    default: return {sckConnectAborted, "Connection is aborted due to timeout or other failure"};
    }
}

}  // namespace

Winsock::Winsock(QObject* parent) : QObject(parent) {}

Winsock::~Winsock() {
    if (socket_) socket_->abort();
}

void Winsock::setRemoteHost(const QString& host) {
    remote_host_ = host;
}

void Winsock::setRemotePort(long port) {
    // Keeps the later cast to 16 bits exact; 70000 would turn into port 4464.
    if (port < 0 || port > 65535) RaiseError(kErrInvalidProperty);
    remote_port_ = port;
}

void Winsock::Connect() {
    if (state_ != sckClosed)
        throw VbError(sckInvalidOp, QStringLiteral("Invalid operation at current state"));
    received_.clear();
    socket_ = std::make_unique<QTcpSocket>();
    QTcpSocket* s = socket_.get();
    connect(s, &QTcpSocket::stateChanged, this, [this] { on_state_changed(); });
    connect(s, &QTcpSocket::readyRead, this, [this] { on_ready_read(); });
    connect(s, &QTcpSocket::errorOccurred, this, [this] { on_error(); });
    connect(s, &QTcpSocket::disconnected, this, [this] { on_disconnected(); });
    // Set before connectToHost, which may signal a new state during the call; set afterwards, it
    // would overwrite that.
    state_ = sckResolvingHost;
    s->connectToHost(remote_host_, static_cast<quint16>(remote_port_));
}

void Winsock::Close() {
    if (socket_) {
        // The socket may be the sender of the handler that closes it: let it go later.
        QTcpSocket* s = socket_.release();
        // Cut off first, so that the signals of abort() do not come back into the handlers.
        s->disconnect(this);
        s->abort();
        s->deleteLater();
    }
    state_ = sckClosed;
    received_.clear();
}

void Winsock::SendData(const QString& text) {
    if (state_ != sckConnected || !socket_)
        throw VbError(
            sckBadState,
            QStringLiteral(
                "Wrong protocol or connection state for the requested transaction or request"));
    socket_->write(ToLatin1(text));
    socket_
        ->flush();  // handed to the system now, as a send does: a Close right after loses nothing
}

void Winsock::GetData(QString& data) {
    // Takes whatever has arrived so far, possibly nothing, and starts over with an empty buffer.
    data = FromLatin1(received_);
    received_.clear();
}

void Winsock::on_state_changed() {
    // An error or a close by the other side must outlast the state changes that follow it.
    if (!socket_ || state_ == sckError || state_ == sckClosing) return;
    switch (socket_->state()) {
    case QAbstractSocket::HostLookupState: state_ = sckResolvingHost; break;
    case QAbstractSocket::ConnectingState: state_ = sckConnecting; break;
    case QAbstractSocket::ConnectedState: state_ = sckConnected; break;
    default: break;
    }
}

void Winsock::on_ready_read() {
    if (!socket_) return;
    const QByteArray data = socket_->readAll();
    if (data.isEmpty()) return;
    received_ += data;
    // Reports the total waiting, not just the new part: 5 bytes on top of 10 unread ones give 15.
    // Kept last, as a handler may call GetData or Close.
    emit DataArrival(static_cast<long>(received_.size()));
}

void Winsock::on_error() {
    if (!socket_) return;
    const auto e = socket_->error();
    // The other side hanging up is an ordinary end: the state changes but no Error is emitted.
    if (e == QAbstractSocket::RemoteHostClosedError) {
        state_ = sckClosing;
        return;
    }
    // Set before the signal, so a handler sees sckError and can already call Close.
    state_ = sckError;
    const SocketError d = describe(e);
    emit Error(d.number, QString::fromLatin1(d.text));
}

void Winsock::on_disconnected() {
    // Only from sckConnected, so an earlier sckError is kept.
    if (state_ == sckConnected) state_ = sckClosing;
}

}  // namespace vb
