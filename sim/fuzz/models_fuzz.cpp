// Every model fed any bytes and control lines: no crash, and nothing it keeps or answers grows
// without bound. The first byte picks the model; then each line starting with '!' is a control
// line, '>' ends a message (as EOI does on the bus), anything else is received as it stands.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "sim/instrument.h"

namespace {

constexpr size_t kMaxReply = 4 * 1024 * 1024 + 64;
constexpr size_t kMaxReceived = 1024 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kinds[] = {"generic", "chamber", "sbc", "meter"};
    if (size == 0) return 0;
    auto model = sim::make_instrument(kinds[data[0] % 4], sim::Options{});
    auto now = sim::Clock::time_point{};
    std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        const std::string_view line =
            rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
        rest.remove_prefix(line.size());
        now += std::chrono::milliseconds(7);
        std::string reply;
        if (line.front() == '!') {
            model->control(line.substr(1), now);
        } else {
            const bool end_of_message = line.front() == '>';
            reply = model->receive(end_of_message ? line.substr(1) : line, now, end_of_message);
        }
        model->serial_poll(now);
        if (reply.size() > kMaxReply || model->received().size() > kMaxReceived) std::abort();
    }
    return 0;
}
