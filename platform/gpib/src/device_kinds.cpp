// The one place where a device kind name meets the code that makes it.
#include "device.h"
#include "echo_device.h"
#include "bridge_device.h"
#include "sim_device.h"

#include <algorithm>

namespace gpib {
namespace {

struct DeviceKind {
    std::string_view name;
    DeviceFactory make;
};

// The simulated kinds share one factory, which passes settings.kind on to tell them apart, so a
// new simulated kind needs its own row here too.
constexpr DeviceKind kDeviceKinds[] = {
    {.name = "echo", .make = make_echo_device},   {.name = "bridge", .make = make_bridge_device},
    {.name = "generic", .make = make_sim_device}, {.name = "chamber", .make = make_sim_device},
    {.name = "sbc", .make = make_sim_device},     {.name = "meter", .make = make_sim_device},
};

}  // namespace

// Matches the whole name, case included, and gives null for an unknown kind, so the result must be
// tested before it is called.
DeviceFactory find_device_kind(std::string_view kind) {
    for (const auto& entry : kDeviceKinds)
        if (entry.name == kind) return entry.make;
    return nullptr;
}

// Throws at the first key that is not in known: with {"srq"}, a key "rate" is refused. An empty
// list refuses every option.
void require_only_options(const DeviceSettings& settings,
                          std::initializer_list<std::string_view> known) {
    for (const auto& [key, value] : settings.options)
        if (std::find(known.begin(), known.end(), key) == known.end())
            throw ConfigError("device kind \"" + settings.kind + "\" takes no option \"" + key +
                              "\"");
}

}  // namespace gpib
