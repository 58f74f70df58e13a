// The instrument-control control: one GPIB instrument at a time, addressed by a text such as
// "GPIB0::22", reached through the NI-488.2 interface.
//
// Reads and writes go to the current IOAddress, opening a device session for it when the
// address changed (OpenSession forces a fresh one). A write to an absent instrument
// raises nothing (LastWriteError tells why it was refused) and a read then returns "" after
// Timeout. Only a missing board or library and an address that cannot be parsed fail, with
// kKdxErrNoDevice.
//
// Every bus call runs on a thread of its own, one at a time, while the calling (window)
// thread pumps events under a busy cursor: a silent instrument never freezes the windows.
// A read gives up after Timeout, and at once when the program cancels its waits.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace gpib {
struct Api;  // the GPIB library's calls, bound by platform/gpib's client
}

namespace vb {

using GpibApi = gpib::Api;

inline constexpr long kKdxErrNoDevice = -2147221445;  // 0x8004003B

class KDXControl : public QObject {
    Q_OBJECT
public:
    explicit KDXControl(QObject* parent = nullptr);
    ~KDXControl() override;

    QString IOAddress() const { return io_address_; }
    void setIOAddress(const QString& address);  // kept verbatim
    long Timeout() const { return timeout_ms_; }
    void setTimeout(long ms);

    void OpenSession();
    void WriteString(const QString& text);
    // Why the bus refused the last WriteString (no listener, time-out); "" when it went out.
    QString LastWriteError() const { return last_write_error_; }
    // The reply without its message terminator (one trailing LF or CR LF); "" when none came.
    void ReadString(QString& reply);
    void ShowPanel();
    void AboutBox();

    // Seams: the bus binding (else the library loaded by path) and the settings panel.
    void setGpibApi(std::shared_ptr<const GpibApi> api) {
        api_ = std::move(api);
        close_session();
    }
    void setPanel(std::function<void(KDXControl&)> panel) { panel_ = std::move(panel); }

    // The outcome of one bus call made on its own thread.
    struct BusOutcome {
        int sta = 0, err = 0;
        long count = 0;
        QByteArray data;
    };

private:
    using BusCall = std::function<BusOutcome(const GpibApi&)>;
    // Runs `call` off the window thread, pumping events until it ends; nothing when the wait
    // gave up first (`limit_ms` passed, or waits were cancelled), the call stopped on `ud`.
    std::optional<BusOutcome> on_bus(BusCall call, int ud = -1, long limit_ms = 0);
    int session();
    void close_session();
    const GpibApi& api();
    [[noreturn]] void fail(const QString& why) const;
    void run_default_panel();

    QString io_address_ = QStringLiteral("GPIB0::0");
    long timeout_ms_ = 10000;
    std::shared_ptr<const GpibApi> api_;
    std::function<void(KDXControl&)> panel_;
    int ud_ = -1;
    QString session_address_;
    QString last_write_error_;
    // Held by the thread of each bus call: the calls reach the library one at a time.
    std::shared_ptr<std::mutex> bus_lock_ = std::make_shared<std::mutex>();
};

}  // namespace vb
