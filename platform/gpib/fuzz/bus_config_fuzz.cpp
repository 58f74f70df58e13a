// The bus file is read or refused with a reason; nothing in it crashes the reader.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const gpib::BusConfig config = gpib::parse_config(text, "fuzz");
        if (config.boards.empty() && !config.devices.empty()) std::abort();
    } catch (const gpib::ConfigError& error) {
        if (std::string(error.what()).rfind("fuzz:", 0) != 0) std::abort();  // names its line
    }
    return 0;
}
