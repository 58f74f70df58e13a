// The engine against the C library (C locale) on random numbers: every text the C library
// writes reads back as strtod and strtof read it, and every "%.Nf", "%.Ne" and "%.Ng" prints
// as snprintf prints it, except where the engine's own rules differ (the table below).
#include <gtest/gtest.h>

#include <locale.h>

#include <bit>
#include <cfloat>
#include <charconv>
#include <cfenv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "test_stream.h"

namespace {

// The C library's conversions run in the C locale whatever the process's locale is.
class c_locale {
public:
    c_locale() : locale_(newlocale(LC_ALL_MASK, "C", nullptr)), saved_(uselocale(locale_)) {}
    ~c_locale() {
        uselocale(saved_);
        freelocale(locale_);
    }

private:
    locale_t locale_;
    locale_t saved_;
};

// A text on the stack: the C library's and the engine's outputs, with no allocation per value.
struct text {
    char chars[1600];
    std::string_view view() const { return chars; }
};

text c_format(const char* format, int precision, double x) {
    text out;
    std::snprintf(out.chars, sizeof out.chars, format, precision, x);
    return out;
}

text c_real(char letter, int precision, double x) {
    const char format[] = {'%', '.', '*', letter, '\0'};
    return c_format(format, precision, x);
}

text engine_real(char letter, int precision, double x, int* error) {
    text out;
    if (precision < 0) {
        const char format[] = {'%', letter, '\0'};
        test_sprintf(out.chars, error, format, x);
    } else {
        const char format[] = {'%', '.', '*', letter, '\0'};
        test_sprintf(out.chars, error, format, precision, x);
    }
    return out;
}

// Random doubles of four kinds: any bit pattern, decimal readings (k * 10^-j), short binary
// fractions (k / 2^j, which land on exact ties when printed) and floats.
std::vector<double> random_values(std::size_t count) {
    std::mt19937_64 random(14);
    std::vector<double> values;
    values.reserve(count);
    while (values.size() < count) {
        double x = 0;
        const std::uint64_t bits = random();
        switch (values.size() % 4) {
        case 0: x = std::bit_cast<double>(bits); break;
        case 1: x = static_cast<double>(bits % 100000000) / std::pow(10.0, bits >> 40 & 15); break;
        case 2:
            x = std::ldexp(static_cast<double>(bits % 100000), -static_cast<int>(bits >> 40 & 31));
            break;
        case 3: x = std::bit_cast<float>(static_cast<std::uint32_t>(bits)); break;
        }
        if (!std::isfinite(x)) continue;
        values.push_back(bits >> 63 ? -x : x);
    }
    return values;
}

bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool same_bits(float a, float b) {
    return std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The float range the engine accepts, judged on the text's nearest double.
bool in_float_range(double d) {
    const double a = std::fabs(d);
    return a <= 3.4028235e38 && (a == 0.0 || a >= FLT_MIN);
}

// ---------------------------------------------------------------- the engine's own rules

// The digit at place `from` after the point of text, and whether only zeros follow it.
char digit_at(std::string_view text, std::size_t from, bool& zeros_after) {
    const std::size_t point = text.find('.');
    const std::size_t end = std::min(text.find('e'), text.size());
    const std::size_t at = point + from;
    if (point == std::string_view::npos || at >= end) return '\0';
    zeros_after = text.find_first_not_of('0', at + 1) >= end;
    return text[at];
}

// Whether |x| lies exactly halfway between two texts of "%.{n}{letter}", from the C
// library's own digits: one place further a 5, and nothing but zeros after it in the exact
// value (the C library writes every digit of a double at 1100 decimals or 800 digits).
bool is_tie(char letter, int n, double a) {
    const auto place = static_cast<std::size_t>(n) + 1;
    bool zeros = false;
    if (digit_at(c_real(letter, n + 1, a).view(), place, zeros) != '5') return false;
    const text exact = c_real(letter, letter == 'f' ? 1100 : 800, a);
    return digit_at(exact.view(), place, zeros) == '5' && zeros;
}

bool digits_all_zero(std::string_view text) {
    const std::size_t end = std::min(text.find('e'), text.size());
    return text.find_first_not_of("-0.") >= end;
}

// Drops the trailing zeros of the mantissa, and then a point that ends it.
void strip_zeros(text& t) {
    const std::string_view all = t.view();
    const std::size_t e = std::min(all.find('e'), all.size());
    std::string_view mantissa = all.substr(0, e);
    if (mantissa.find('.') == std::string_view::npos) return;
    std::size_t keep = mantissa.find_last_not_of('0') + 1;
    if (mantissa[keep - 1] == '.') --keep;
    std::memmove(t.chars + keep, t.chars + e, all.size() - e + 1);
}

// What the engine prints where the C library's text is the starting point.
//  - ties round half away from zero (C: half to even): the C library's text rounded upward;
//  - a negative value printed with only zero digits in fixed form, and -0 in exponent form,
//    carry no '-';
//  - g is the exponent form when |x| < 1e-4 or |x| >= 10^N, else the fixed form with N
//    decimals (not N digits); trailing zeros go only when no precision was given, and zero
//    is "0e+00".
text expected_real(char letter, int precision, double x) {
    const int n = precision < 0 ? 6 : precision;
    const double a = std::fabs(x);
    if (letter == 'g') {
        // floor(|x|) has exactly as many digits as |x| has before its point.
        const bool exponent =
            a < 1e-4 ||
            (a >= 1 && static_cast<int>(c_format("%.*f", 0, std::floor(a)).view().size()) > n);
        text t = expected_real(exponent ? 'e' : 'f', n, x);
        if (precision < 0) strip_zeros(t);
        return t;
    }
    text t;
    t.chars[0] = '-';
    char* digits = t.chars + 1;
    const bool tie = is_tie(letter, n, a);
    if (tie) std::fesetround(FE_UPWARD);  // the C library then rounds the positive |x| up
    const char format[] = {'%', '.', '*', letter, '\0'};
    std::snprintf(digits, sizeof t.chars - 1, format, n, a);
    if (tie) std::fesetround(FE_TONEAREST);
    const bool no_sign = letter == 'f' ? digits_all_zero(digits) : x == 0.0;
    if (!std::signbit(x) || no_sign) std::memmove(t.chars, digits, std::strlen(digits) + 1);
    return t;
}

struct own_rule_case {
    const char* rule;
    const char* format;
    double value;
    const char* c_text;
    const char* engine_text;
};

// Each rule where the engine and the C library part, shown on a case of its own.
const own_rule_case own_rules[] = {
    {"ties away from zero", "%.0f", 2.5, "2", "3"},
    {"ties away from zero", "%.2f", 0.125, "0.12", "0.13"},
    {"ties away from zero", "%.0e", 2.5, "2e+00", "3e+00"},
    {"ties away from zero", "%.0e", -8.5, "-8e+00", "-9e+00"},
    {"ties away from zero, deep", "%.29f", 0x1p-30, "0.00000000093132257461547851562",
     "0.00000000093132257461547851563"},
    {"no '-' on zero digits", "%.2f", -0.001, "-0.00", "0.00"},
    {"no '-' on zero digits", "%e", -0.0, "-0.000000e+00", "0.000000e+00"},
    {"g decimals, not digits", "%.3g", 123.4567, "123", "123.457"},
    {"g keeps zeros with a precision", "%.3g", 2.0, "2", "2.000"},
    {"g form from the value", "%.2g", 99.7, "1e+02", "99.70"},
    {"g form from the value", "%.2g", 100.0, "1e+02", "1.00e+02"},
    {"g zero", "%g", 0.0, "0", "0e+00"},
    {"g small", "%g", 0.00012345, "0.00012345", "0.000123"},
};

}  // namespace

TEST(Differential, OwnRulesTable) {
    c_locale c;
    for (const own_rule_case& r : own_rules) {
        SCOPED_TRACE(std::string(r.rule) + " " + r.format);
        char out[256];
        int error = -1;
        std::snprintf(out, sizeof out, r.format, r.value);
        EXPECT_STREQ(out, r.c_text);
        test_sprintf(out, &error, r.format, r.value);
        EXPECT_STREQ(out, r.engine_text);
        EXPECT_EQ(error, 0);
    }
}

TEST(Differential, ReadsTheCLibrarysTextsAsStrtodAndStrtof) {
    // Each value in every form on one line, read by one call per destination type; a float
    // out of range stops that call with 16.
    c_locale c;
    const char* const forms[] = {"%+.8E", "%.6f", "%.15g", "%.17g", "%g", nullptr};
    constexpr int form_count = 6;
    int failures = 0;
    for (double x : random_values(100000)) {
        char line[2400];
        char* end = line;
        double d[form_count];
        float f[form_count];
        int float_count = form_count;
        for (int i = 0; i < form_count; ++i) {
            char* text = end;
            if (forms[i] != nullptr) end += std::snprintf(text, 400, forms[i], x);
            else end = std::to_chars(text, text + 400, x).ptr;  // shortest
            *end = '\0';
            d[i] = std::strtod(text, nullptr);
            f[i] = std::strtof(text, nullptr);
            *end++ = ' ';
            if (!in_float_range(d[i]) && float_count == form_count) float_count = i;
        }
        *end = '\0';
        double read_d[form_count] = {};
        float read_f[form_count] = {};
        int error_d = -1, error_f = -1;
        const int count_d = test_sscanf(line, &error_d, "%lf%lf%lf%lf%lf%lf", &read_d[0],
                                        &read_d[1], &read_d[2], &read_d[3], &read_d[4], &read_d[5]);
        const int count_f = test_sscanf(line, &error_f, "%f%f%f%f%f%f", &read_f[0], &read_f[1],
                                        &read_f[2], &read_f[3], &read_f[4], &read_f[5]);
        bool same = count_d == form_count && error_d == 0 && count_f == float_count &&
                    error_f == (float_count < form_count ? 16 : 0);
        for (int i = 0; i < form_count; ++i)
            same = same && same_bits(read_d[i], d[i]) &&
                   (i >= float_count || same_bits(read_f[i], f[i]));
        if (!same) {
            ADD_FAILURE() << line << "read as doubles: " << count_d << " (error " << error_d
                          << "), as floats: " << count_f << " (error " << error_f << ")";
            if (++failures == 10) return;
        }
    }
}

TEST(Differential, PrintsAsTheCLibraryExceptItsOwnRules) {
    c_locale c;
    std::mt19937 random(21);
    std::uniform_int_distribution<int> any_precision(-1, 30);
    int failures = 0;
    for (double x : random_values(100000)) {
        const int precision = any_precision(random);
        for (char letter : {'f', 'e', 'g'}) {
            int error = -1;
            const text got = engine_real(letter, precision, x, &error);
            const text expected = expected_real(letter, precision, x);
            if (got.view() != expected.view() || error != 0) {
                ADD_FAILURE() << "%." << precision << letter << " of "
                              << c_format("%.*g", 17, x).chars << ": " << got.chars << " (error "
                              << error << "), expected " << expected.chars;
                if (++failures == 10) return;
            }
        }
    }
}
