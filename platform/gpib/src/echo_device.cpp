#include "echo_device.h"

namespace gpib {
namespace {

constexpr std::uint8_t kRequestService = 0x40;

class EchoDevice final : public Device {
public:
    std::string Receive(std::string_view message) override { return std::string(message); }

    std::uint8_t SerialPoll() override {
        const std::uint8_t status = status_;
        status_ &= static_cast<std::uint8_t>(~kRequestService);
        return status;
    }

    bool RequestsService() override { return (status_ & kRequestService) != 0; }

    bool SetStatusByte(std::uint8_t status) override {
        status_ = status;
        return true;
    }

private:
    std::uint8_t status_ = 0;
};

}  // namespace

std::unique_ptr<Device> MakeEchoDevice(const DeviceSettings& settings, DeviceHost&) {
    RequireOnlyOptions(settings, {});
    return std::make_unique<EchoDevice>();
}

}  // namespace gpib
