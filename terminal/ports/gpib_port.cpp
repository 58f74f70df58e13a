#include "gpib_port.h"

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"

namespace morvane {

GpibPort::GpibPort(vb::KDXControl& control, std::function<bool()> borrowed, QObject* parent)
    : Port(parent), control_(control), borrowed_(std::move(borrowed)) {}

void GpibPort::connect_to(const QString&, const QString&) {
    control_.ShowPanel();
}

void GpibPort::send(const QString& command) {
    ++sends_;
    read_pending_ = true;
    control_.WriteString(command + vb::vbCr);
    reply_.clear();
}

bool GpibPort::tick() {
    if (borrowed_()) return false;  // another window has the control; next tick
    if (!read_pending_) return true;
    QString reply;
    const int sent = sends_;
    try {
        control_.ReadString(reply);
    } catch (const vb::VbError&) {
        reply.clear();  // a failed read is a read that got nothing
    }
    // The read waits pumping events: a command sent meanwhile is read at the next tick.
    if (sends_ != sent) return false;
    reply_ = reply;
    read_pending_ = false;
    emit read_done(reply_);
    return false;
}

}  // namespace morvane
