// The IEEE 488 port over the instrument-control control: a command's reply is read at the
// tab's next tick.
#pragma once

#include <functional>

#include "controls/kdx_control.h"
#include "port.h"

namespace morvane {

class GpibPort final : public Port {
    Q_OBJECT
public:
    // `borrowed` holds while another window uses the control: ticks skip meanwhile.
    GpibPort(vb::KDXControl& control, std::function<bool()> borrowed, QObject* parent);
    void connect_to(const QString& address, const QString& port) override;
    void disconnect() override {}
    bool connected() const override { return true; }
    bool take_port_field(const QString&) override { return true; }
    void send(const QString& command) override;
    bool tick() override;
    bool read_pending() const { return read_pending_; }
    QString reply() const { return reply_; }

signals:
    // A read ended with `reply` (empty when it got nothing).
    void read_done(const QString& reply);

private:
    vb::KDXControl& control_;
    std::function<bool()> borrowed_;
    bool read_pending_ = false;
    int sends_ = 0;  // commands sent: one sent during a read makes that read's reply no reply
    QString reply_;
};

}  // namespace morvane
