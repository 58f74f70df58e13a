// Serial port names as on Windows: HARDWARE\DEVICEMAP\SERIALCOMM maps a device to "COMn".
#include <charconv>

#include "registry.h"
#include "view.h"

namespace registry {

namespace {

constexpr std::string_view kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";
constexpr std::string_view kDefaultPrefix = "/dev/ttyS";

// The n of a "COMn" text (letter case aside); -1 when it is none.
int port_number(std::string_view text) {
    if (text.size() < 4 || !detail::names_equal(text.substr(0, 3), "COM")) return -1;
    int n = -1;
    auto [end, ec] = std::from_chars(text.data() + 3, text.data() + text.size(), n);
    return ec == std::errc() && end == text.data() + text.size() && n >= 1 ? n : -1;
}

int port_number(const detail::Value& v) {
    if (v.type != REG_SZ && v.type != REG_EXPAND_SZ) return -1;
    const std::string_view text(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    return port_number(text.substr(0, text.find('\0')));
}

}  // namespace

std::string com_port_device(int n) {
    if (n < 1) return {};
    try {
        const detail::View view(detail::Root::machine);
        for (const auto& [device, value] : *view.values(kSerialComm))
            if (port_number(*value) == n) return device;
    } catch (...) {
        // An unreadable map leaves the default.
    }
    return std::string(kDefaultPrefix) + std::to_string(n - 1);
}

int com_port_number(const std::string& device) {
    try {
        const detail::View view(detail::Root::machine);
        const auto mapped = view.values(kSerialComm);
        for (const auto& [name, value] : *mapped)
            if (name == device) return port_number(*value);
        if (device.compare(0, kDefaultPrefix.size(), kDefaultPrefix) != 0) return -1;
        int k = -1;
        const char* digits = device.data() + kDefaultPrefix.size();
        auto [end, ec] = std::from_chars(digits, device.data() + device.size(), k);
        if (ec != std::errc() || end != device.data() + device.size() || k < 0 || k == INT32_MAX)
            return -1;
        // The default name holds only while no other device has taken that number.
        for (const auto& [name, value] : *mapped)
            if (port_number(*value) == k + 1) return -1;
        return k + 1;
    } catch (...) {
        return -1;
    }
}

}  // namespace registry
