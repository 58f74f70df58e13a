// The instrument-control control: one GPIB instrument at a time, addressed by a text such as
// "GPIB0::22", reached through the NI-488.2 interface.
//
// Reads and writes go to the current IOAddress, opening a device session for it when the
// address changed (OpenSession forces a fresh one). A write to an absent instrument
// succeeds and a read then returns "" after Timeout. Only a missing board or library and an
// address that cannot be parsed fail, with kKdxErrNoDevice.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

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

private:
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
};

}  // namespace vb
