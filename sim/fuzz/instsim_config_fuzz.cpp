// instsim's configuration is read or refused with a reason naming its line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    try {
        const instsim::Config config = instsim::parse_config(text);
        for (const auto& transport : config.transports)
            if (transport.kind == instsim::TransportSpec::Kind::pty &&
                !instsim::is_plain_file_name(transport.link))
                std::abort();  // a link name never leaves the run folder
        if (!instsim::is_plain_file_name(config.control)) std::abort();
    } catch (const instsim::ConfigError&) {
    }
    return 0;
}
