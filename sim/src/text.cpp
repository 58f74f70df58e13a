/*
 * Parses and formats the short texts that the simulated instruments exchange. The parsing helpers
 * work on string_views into the caller's buffer, so their results last only as long as that
 * buffer, and they report bad input with nullopt or false. scpi_match builds on split and iequals
 * to compare headers node by node. ErrorQueue keeps its entries already formatted, ready to be
 * sent as replies.
 */
#include "text.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>

namespace sim::text {

std::string_view trim(std::string_view s) {
    // CR and LF are not blanks here and stay in the text.
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

static char upper(char c) {
    // The cast to unsigned char is needed because toupper is undefined for negative char values.
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// Returns one part more than there are separators and keeps empty ones: "1,,2" gives "1", "" and
// "2", and an empty text gives one empty part. Parts are not trimmed.
std::vector<std::string_view> split(std::string_view s, char separator) {
    std::vector<std::string_view> parts;
    for (;;) {
        const auto at = s.find(separator);
        parts.push_back(s.substr(0, at));
        if (at == std::string_view::npos) return parts;
        s.remove_prefix(at + 1);
    }
}

std::optional<double> parse_number(std::string_view s) {
    s = trim(s);
    // from_chars does not accept a leading plus, so it is removed first.
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    const std::size_t digits_at = (!s.empty() && s.front() == '-') ? 1 : 0;
    if (s.size() <= digits_at) return std::nullopt;
    // from_chars would read "inf" and "nan", so the first character after the sign must be a digit
    // or a point.
    const char first = s[digits_at];
    if (!std::isdigit(static_cast<unsigned char>(first)) && first != '.') return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Text left over, as in "1.5V", and values too large for a double, as in "1e999", are refused.
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(value))
        return std::nullopt;
    return value;
}

std::optional<long long> parse_integer(std::string_view s) {
    s = trim(s);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    long long value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // Parsing stops at a point, so "3.0" is not an integer. Numbers beyond long long are refused
    // as well.
    if (s.empty() || ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
    return value;
}

std::string five_decimals(double v) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::fixed, 5);
    // A number too long for the buffer, such as 1e100 in fixed form, ends up here.
    if (ec != std::errc{}) return "0.00000";
    std::string out(buffer, end);
    // Tiny negative values round to this text: -0.000001 becomes "0.00000".
    if (out == "-0.00000") out.erase(0, 1);
    return out;
}

std::string scientific(double v) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, v, std::chars_format::scientific, 5);
    if (ec != std::errc{}) return "+0.00000E+00";
    std::string out(buffer, end);  // "1.23456e+00" or "-1.23456e-05"
    if (out.front() != '-') out.insert(out.begin(), '+');
    // The mantissa is all zeros just for a negative zero; -1e-9 prints as "-1.00000e-09" and keeps
    // its sign.
    if (out.starts_with("-0.00000")) out[0] = '+';
    for (char& c : out) c = upper(c);
    return out;
}

// One node of a pattern ("ERRor?") against one node of a header ("err?").
static bool node_matches(std::string_view pattern, std::string_view node) {
    // The question mark must be on both sides or on neither, which keeps a query apart from the
    // command of the same name.
    const bool query = !pattern.empty() && pattern.back() == '?';
    if (query) {
        if (node.empty() || node.back() != '?') return false;
        pattern.remove_suffix(1);
        node.remove_suffix(1);
    } else if (!node.empty() && node.back() == '?') {
        return false;
    }
    std::string short_form;
    // Dropping the lowercase letters of "ERRor" leaves "ERR". Lengths between the two forms, such
    // as "erro", do not match.
    for (char c : pattern)
        if (!std::islower(static_cast<unsigned char>(c))) short_form += c;
    return iequals(node, pattern) || iequals(node, short_form);
}

bool scpi_match(std::string_view pattern, std::string_view header) {
    if (pattern.starts_with(':')) pattern.remove_prefix(1);
    if (header.starts_with(':')) header.remove_prefix(1);
    const auto want = split(pattern, ':');
    const auto have = split(header, ':');
    // The node counts must agree, so ":syst:err?" matches "SYSTem:ERRor?" but "err?" alone does
    // not.
    if (want.size() != have.size()) return false;
    for (std::size_t i = 0; i < want.size(); ++i)
        if (!node_matches(want[i], have[i])) return false;
    return true;
}

std::string escape(std::string_view bytes) {
    std::string out;
    // Taken as unsigned char so that bytes from 0x80 up print as two hex digits, such as \xFF,
    // without sign extension.
    for (unsigned char c : bytes) {
        if (c == '\\') out += "\\\\";
        else if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c >= 0x20 && c < 0x7f) out += static_cast<char>(c);
        else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

void ErrorQueue::push(int code, std::string_view message) {
    constexpr std::size_t kCapacity = 10;
    if (entries_.size() >= kCapacity) {
        // The newest entry is overwritten and the nine older ones stay. An eleventh error thus
        // replaces the tenth, and further ones change nothing until pop makes room.
        entries_.back() = "-350,\"Queue overflow\"";
        return;
    }
    entries_.push_back(std::to_string(code) + ",\"" + std::string(message) + "\"");
}

std::string ErrorQueue::pop() {
    if (entries_.empty()) return "0,\"No error\"";
    std::string oldest = std::move(entries_.front());
    entries_.pop_front();
    return oldest;
}

}  // namespace sim::text
