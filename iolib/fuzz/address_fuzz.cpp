// Any address text through the grammar and through iopen/iclose on the programmable test
// driver: parsed or refused, every session opened is closed, nothing crashes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <vorn.h>

#include "m_open.h"
#include "session_fixture.h"

namespace {

using vorn::testing::intf_key;
using vorn::testing::vorn_key;

// Interfaces tst (7) and lan (30) on the test driver; "dmm" names "tst,5".
std::string configuration() {
    const std::string params = "\"LU Name Unused Num1 Num2 P1\"";
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"testdrv\"=" + params + "\n\n" + vorn_key("Devices") + "\"dmm\"=\"tst,5\"\n\n" +
           intf_key(0, "testdrv", "\"LU\"=\"7\"\n\"Name\"=\"tst\"") +
           intf_key(1, "testdrv", "\"LU\"=\"30\"\n\"Name\"=\"lan\"");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    static const auto registry = std::make_unique<vorn::testing::test_registry>(configuration());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string address(reinterpret_cast<const char*>(data), std::min<size_t>(size, 600));
    char buffer[vorn::kAddressBuffer];
    vorn::parsed_address parsed;
    if (vorn::parse_address(address.c_str(), parsed, buffer, sizeof buffer) == 0) {
        const auto inside = [&](const char* p) {
            return p == nullptr || (p >= buffer && p < buffer + sizeof buffer) || *p == '\0';
        };
        if (!inside(parsed.interface_name) || !inside(parsed.name) || !inside(parsed.remainder))
            std::abort();
    }
    const INST id = iopen(const_cast<char*>(address.c_str()));
    if (id != 0 && iclose(id) != 0) std::abort();
    return 0;
}
