#include "echo_device.h"

namespace gpib {
namespace {

constexpr std::uint8_t kRequestService = 0x40;

class EchoDevice final : public Device {
public:
    explicit EchoDevice(bool stuck) : stuck_(stuck) {}

    std::string Receive(std::string_view message) override { return std::string(message); }

    std::uint8_t SerialPoll() override {
        const std::uint8_t status = status_;
        if (!stuck_) status_ &= static_cast<std::uint8_t>(~kRequestService);
        return status;
    }

    bool RequestsService() override { return (status_ & kRequestService) != 0; }

    bool SetStatusByte(std::uint8_t status) override {
        status_ = status;
        return true;
    }

private:
    const bool stuck_;  // a poll does not end its request
    std::uint8_t status_ = 0;
};

}  // namespace

std::unique_ptr<Device> MakeEchoDevice(const DeviceSettings& settings, DeviceHost&) {
    RequireOnlyOptions(settings, {"srq"});
    const auto srq = settings.options.find("srq");
    if (srq != settings.options.end() && srq->second != "stuck")
        throw ConfigError("echo takes srq=stuck, not srq=" + srq->second);
    return std::make_unique<EchoDevice>(srq != settings.options.end());
}

}  // namespace gpib
