#include "serial_options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <string_view>

namespace qvio {

namespace {

struct Choice {
    std::string_view text;
    LONG value;
};

bool is_value_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// The value of a keyword: it starts one character after the keyword and runs over letters,
// digits and "_". Empty when the keyword is absent or nothing follows it.
std::string_view value_of(std::string_view options, std::string_view keyword) {
    const size_t at = options.find(keyword);
    if (at == std::string_view::npos) return {};
    const size_t start = at + keyword.size() + 1;
    if (start >= options.size()) return {};
    size_t end = start;
    while (end < options.size() && is_value_char(options[end])) ++end;
    return options.substr(start, end - start);
}

template <size_t N>
void choose(std::string_view options, std::string_view keyword, const Choice (&choices)[N],
            LONG* setting) {
    const std::string_view value = value_of(options, keyword);
    for (const Choice& c : choices) {
        if (value == c.text) *setting = c.value;
    }
}

// A plain decimal from 1 to the largest long; anything else (signs, letters, overflow) is no
// rate at all.
void choose_rate(std::string_view options, LONG* setting) {
    const std::string_view value = value_of(options, "BAUD");
    int32_t rate = 0;
    const auto r = std::from_chars(value.data(), value.data() + value.size(), rate);
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || rate < 1)
        return;
    *setting = rate;
}

// The option text after the name: after the first "::", or after "INSTR::" when the options
// begin with "INSTR"; empty when there is none.
std::string_view options_of(std::string_view upper) {
    const size_t cut = upper.find("::");
    if (cut == std::string_view::npos) return {};
    std::string_view options = upper.substr(cut + 2);
    if (options.substr(0, 5) == "INSTR") {
        const size_t next = options.find("::");
        options = next == std::string_view::npos ? std::string_view() : options.substr(next + 2);
    }
    return options;
}

constexpr Choice kParity[] = {{"ODD", 2}, {"EVEN", 3}, {"NONE", 1}};
constexpr Choice kSize[] = {{"5", 5}, {"6", 6}, {"7", 7}, {"8", 8}};
constexpr Choice kStop[] = {{"1", 1}, {"2", 3}};
constexpr Choice kHandShake[] = {{"NONE", 1}, {"XON_XOFF", 2}, {"RTS_CTS", 3}, {"DTR_DSR", 4}};
constexpr Choice kDuplex[] = {{"FULL", 2}, {"HALF", 1}};

}  // namespace

std::string ParseSerialOptions(const std::string& name, VornData& data) {
    std::string upper = name;
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    std::string options(options_of(upper));
    options.erase(
        std::remove_if(options.begin(), options.end(),
                       [](char c) { return std::isspace(static_cast<unsigned char>(c)); }),
        options.end());
    choose_rate(options, &data.BaudRate);
    choose(options, "PARITY", kParity, &data.Parity);
    choose(options, "SIZE", kSize, &data.CharacterSize);
    choose(options, "STOP", kStop, &data.StopBits);
    choose(options, "HANDSHAKE", kHandShake, &data.HandShake);
    choose(options, "DUPLEX", kDuplex, &data.Duplex);
    return upper.substr(0, upper.find("::"));
}

void ApplySerialOptions(const VornData& data, INST session) {
    const auto control = data.VornEntryTable.iserialctrl;
    control(session, VORN_SERIAL_BAUD, data.BaudRate);
    constexpr int kParityCode[] = {0, 2, 1};  // none, odd, even as the driver counts them
    if (data.Parity >= 1 && data.Parity <= 3)
        control(session, VORN_SERIAL_PARITY, kParityCode[data.Parity - 1]);
    if (data.StopBits == 1 || data.StopBits == 3)
        control(session, VORN_SERIAL_STOP_BITS, data.StopBits == 1 ? 1 : 2);
    if (data.HandShake >= 1 && data.HandShake <= 4)
        control(session, VORN_SERIAL_HANDSHAKE, data.HandShake - 1);
    if (data.CharacterSize >= 5 && data.CharacterSize <= 8)
        control(session, VORN_SERIAL_DATA_BITS, data.CharacterSize);
    if (data.Duplex == 1 || data.Duplex == 2) control(session, VORN_SERIAL_DUPLEX, data.Duplex);
}

}  // namespace qvio
