// Serial port control: one serial line, opened by COM port number, with the members and
// the event that the programs use. Text goes out and comes in one byte per character.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <memory>

#include "serialline.h"

class QSocketNotifier;

namespace vb {

// The device path of port COMn: the device that HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM
// names "COMn", else /dev/ttyS<n-1>.
QString ComPortDevice(int n);

// CommEvent codes.
enum CommEventCode : int {
    comEvSend = 1,
    comEvReceive = 2,
    comEvCTS = 3,
    comEvDSR = 4,
    comEvCD = 5,
    comEvRing = 6,
    comEvEOF = 7,
    comEventBreak = 1001,
    comEventFrame = 1004,
    comEventOverrun = 1006,
    comEventRxOver = 1008,
    comEventRxParity = 1009,
    comEventTxFull = 1010,
    comEventDCB = 1011,
};

// Errors the control raises (numbers and texts of its kind of control).
inline constexpr long comInvalidPortNumber = 8002;
inline constexpr long comPortAlreadyOpen = 8005;
inline constexpr long comPortNotAvailable = 8010;
inline constexpr long comSetCommStateFailed = 8015;
inline constexpr long comPortNotOpen = 8018;

class MSComm : public QObject {
    Q_OBJECT
public:
    explicit MSComm(QObject* parent = nullptr);
    ~MSComm() override;

    int CommPort() const { return comm_port_; }
    void setCommPort(int port);  // 1..16; not while open

    // "baud,parity,data,stop", checked on every assignment: error 380 when invalid.
    QString Settings() const { return settings_; }
    void setSettings(const QString& settings);

    bool PortOpen() const { return line_.is_open(); }
    void setPortOpen(bool open);

    int InputLen() const { return input_len_; }
    void setInputLen(int n);  // 0: Input takes everything received
    int RThreshold() const { return r_threshold_; }
    void setRThreshold(int n);  // 0: no receive events
    int InBufferCount() const { return static_cast<int>(received_.size()); }

    // Takes (and removes) up to InputLen received characters.
    QString Input();
    void Output(const QString& text);

    int CommEvent() const { return comm_event_; }

signals:
    void OnComm();

private:
    void open_line();
    void close_line();
    void on_readable();
    void on_writable();
    void apply_settings(const QString& settings);

    int comm_port_ = 1;
    QString settings_ = QStringLiteral("9600,N,8,1");
    int input_len_ = 0;
    int r_threshold_ = 0;
    int comm_event_ = 0;
    serialline::Line line_;  // held exclusively while open
    QByteArray received_;
    QByteArray pending_out_;
    std::unique_ptr<QSocketNotifier> read_notifier_;
    std::unique_ptr<QSocketNotifier> write_notifier_;
};

}  // namespace vb
