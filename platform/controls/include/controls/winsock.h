// TCP client control: one connection at a time, made in the background, with the socket
// states, members and events that the programs use. Text travels one byte per character.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

class QTcpSocket;

namespace vb {

enum SocketState : int {
    sckClosed = 0,
    sckOpen = 1,
    sckListening = 2,
    sckConnectionPending = 3,
    sckResolvingHost = 4,
    sckHostResolved = 5,
    sckConnecting = 6,
    sckConnected = 7,
    sckClosing = 8,  // the peer closed; stays until Close
    sckError = 9,
};

// Error numbers of the Error event and of raised errors.
inline constexpr long sckConnectionRefused = 10061;
inline constexpr long sckTimedout = 10060;
inline constexpr long sckHostNotFound = 11001;
inline constexpr long sckConnectAborted = 10053;
inline constexpr long sckConnectionReset = 10054;
inline constexpr long sckNetworkUnreachable = 10051;
inline constexpr long sckBadState = 40006;
inline constexpr long sckInvalidOp = 40020;

class Winsock : public QObject {
    Q_OBJECT
public:
    explicit Winsock(QObject* parent = nullptr);
    ~Winsock() override;

    int State() const { return state_; }
    QString RemoteHost() const { return remote_host_; }
    void setRemoteHost(const QString& host);
    long RemotePort() const { return remote_port_; }
    void setRemotePort(long port);  // 0..65535, else error 380

    void Connect();  // returns at once; state moves on in the background
    void Close();    // state 0, whatever it was
    void SendData(const QString& text);
    // Takes (and removes) everything received so far.
    void GetData(QString& data);
    long BytesReceived() const { return static_cast<long>(received_.size()); }

signals:
    void DataArrival(long bytes_total);
    void Error(long number, const QString& description);

private:
    void on_state_changed();
    void on_ready_read();
    void on_error();
    void on_disconnected();

    std::unique_ptr<QTcpSocket> socket_;
    int state_ = sckClosed;
    QString remote_host_;
    long remote_port_ = 0;
    QByteArray received_;
};

}  // namespace vb
