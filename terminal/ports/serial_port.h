// A serial port over MSComm; RS-485 addresses each command to a board.
#pragma once

#include <functional>

#include "controls/mscomm.h"
#include "port.h"

namespace morvane {

class SerialPort final : public Port {
    Q_OBJECT
public:
    // `address` gives the board's address; with `addressed` each command is framed for it.
    // Its reply prefix "<address:" is removed from replies either way.
    SerialPort(vb::MSComm& comm, std::function<QString()> address, bool addressed, QObject* parent);
    void connect_to(const QString& address, const QString& port) override;
    void disconnect() override;
    bool connected() const override { return comm_.PortOpen(); }
    bool take_port_field(const QString& port) override;
    void end_reply() override;
    void send(const QString& command) override;
    QString status() const override;
    // The receive event.
    void on_comm();

private:
    vb::MSComm& comm_;
    std::function<QString()> address_;
    bool addressed_;
    SplitLineEnd line_end_;
    QString tail_;  // the end of what this reply showed: a prefix may be split across pieces
};

}  // namespace morvane
