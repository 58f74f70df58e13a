// A hive read from any bytes, written and read again, is the same hive: nothing a file can
// hold is lost or changed by a rewrite.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hive_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using registry::detail::format_hive;
    using registry::detail::parse_hive;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto first = parse_hive(bytes, "HKEY_LOCAL_MACHINE");
    const std::string written = format_hive(first.hive, "HKEY_LOCAL_MACHINE");
    const auto second = parse_hive(written, "HKEY_LOCAL_MACHINE");
    if (!second.problems.empty() || !(second.hive == first.hive)) std::abort();
    return 0;
}
