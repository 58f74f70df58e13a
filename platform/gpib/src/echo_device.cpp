/*
 * Echoes messages and derives its service request from bit 0x40 of a single status byte, which
 * set_status_byte writes and serial_poll clears unless the device is stuck.
 */
#include "echo_device.h"

namespace gpib {
namespace {

constexpr std::uint8_t kRequestService = 0x40;

class EchoDevice final : public Device {
public:
    explicit EchoDevice(bool stuck) : stuck_(stuck) {}

    std::string receive(std::string_view message) override { return std::string(message); }

    std::uint8_t serial_poll() override {
        // The poll reports the byte as it stood before the request is dropped: 0x41 is returned
        // and 0x01 stays, or 0x41 stays when stuck.
        const std::uint8_t status = status_;
        if (!stuck_) status_ &= static_cast<std::uint8_t>(~kRequestService);
        return status;
    }

    bool requests_service() override { return (status_ & kRequestService) != 0; }

    bool set_status_byte(std::uint8_t status) override {
        status_ = status;
        return true;
    }

private:
    const bool stuck_;  // a poll does not end its request
    std::uint8_t status_ = 0;
};

}  // namespace

std::unique_ptr<Device> make_echo_device(const DeviceSettings& settings, DeviceHost&) {
    require_only_options(settings, {"srq"});
    const auto srq = settings.options.find("srq");
    if (srq != settings.options.end() && srq->second != "stuck")
        throw ConfigError("echo takes srq=stuck, not srq=" + srq->second);
    // Any value but "stuck" has thrown by now, so the presence of the option alone decides.
    return std::make_unique<EchoDevice>(srq != settings.options.end());
}

}  // namespace gpib
