// Text helpers shared by the models: numbers in the forms the instruments speak, SCPI
// headers, and the error queue behind "syst:err?".
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim::text {

std::string_view trim(std::string_view s);  // blanks and tabs
bool iequals(std::string_view a, std::string_view b);
std::vector<std::string_view> split(std::string_view s, char separator);

// A whole decimal number: optional sign, digits with an optional point (".5" too), an
// optional exponent; blanks around it are allowed. No inf, nan or hexadecimal.
std::optional<double> parse_number(std::string_view s);
// A whole non-negative or negative integer in decimal, blanks around it allowed.
std::optional<long long> parse_integer(std::string_view s);

// "0.00000": five decimals, a point whatever the locale, no "-" on a zero.
std::string five_decimals(double v);
// "+1.23456E+00": the meter's reading form.
std::string scientific(double v);

// Matches a SCPI header against a pattern such as "SYSTem:ERRor?": each node in its short
// form (the capitals) or its long form, any letter case, a leading colon optional.
bool scpi_match(std::string_view pattern, std::string_view header);

// Bytes made readable: printable ASCII as is, "\\" as "\\\\", the rest as \r, \n or \xNN.
std::string escape(std::string_view bytes);

// The SCPI error queue: oldest first, "0,\"No error\"" when empty, at most 10 entries
// (the newest then becomes -350 "Queue overflow").
class ErrorQueue {
public:
    void push(int code, std::string_view message);
    std::string pop();
    bool empty() const { return entries_.empty(); }
    void clear() { entries_.clear(); }

private:
    std::deque<std::string> entries_;
};

// The error numbers the models report.
inline constexpr int kCommandError = -100;
inline constexpr int kDataTypeError = -104;
inline constexpr int kParameterNotAllowed = -108;
inline constexpr int kMissingParameter = -109;
inline constexpr int kUndefinedHeader = -113;
inline constexpr int kDataOutOfRange = -222;

}  // namespace sim::text
