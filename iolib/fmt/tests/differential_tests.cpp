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

std::string c_format(const char* format, int precision, double x) {
    char out[1200];
    std::snprintf(out, sizeof out, format, precision, x);
    return out;
}

std::string c_real(char letter, int precision, double x) {
    const char format[] = {'%', '.', '*', letter, '\0'};
    return c_format(format, precision, x);
}

std::string engine_real(char letter, int precision, double x, int* error) {
    char out[1200];
    if (precision < 0) {
        const char format[] = {'%', letter, '\0'};
        test_sprintf(out, error, format, x);
    } else {
        const char format[] = {'%', '.', '*', letter, '\0'};
        test_sprintf(out, error, format, precision, x);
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

// Whether the digits of text after its point, from place `from` on, are a 5 and zeros only.
bool five_then_zeros(const std::string& text, std::size_t from) {
    const std::size_t point = text.find('.');
    const std::size_t end = std::min(text.find('e'), text.size());
    const std::size_t at = point + from;
    if (point == std::string::npos || at >= end || text[at] != '5') return false;
    return text.find_first_not_of('0', at + 1) >= end;
}

// Whether |x| lies exactly halfway between two texts of "%.{n}{letter}", from the C
// library's own digits: a 5 then zeros one place further, confirmed on the exact value.
bool is_tie(char letter, int n, double a) {
    if (!five_then_zeros(c_real(letter, n + 26, a), static_cast<std::size_t>(n) + 1)) return false;
    return five_then_zeros(c_real(letter, letter == 'f' ? 1100 : 800, a),
                           static_cast<std::size_t>(n) + 1);
}

bool digits_all_zero(const std::string& text) {
    const std::size_t end = std::min(text.find('e'), text.size());
    return text.find_first_not_of("-0.") >= end;
}

std::string strip_zeros(const std::string& text) {
    const std::size_t e = std::min(text.find('e'), text.size());
    std::string mantissa = text.substr(0, e);
    if (mantissa.find('.') != std::string::npos) {
        mantissa.erase(mantissa.find_last_not_of('0') + 1);
        if (mantissa.back() == '.') mantissa.pop_back();
    }
    return mantissa + text.substr(e);
}

// What the engine prints where the C library's text is the starting point.
//  - ties round half away from zero (C: half to even): the C library's text rounded upward;
//  - a negative value printed with only zero digits in fixed form, and -0 in exponent form,
//    carry no '-';
//  - g is the exponent form when |x| < 1e-4 or |x| >= 10^N, else the fixed form with N
//    decimals (not N digits); trailing zeros go only when no precision was given, and zero
//    is "0e+00".
std::string expected_real(char letter, int precision, double x) {
    const int n = precision < 0 ? 6 : precision;
    const double a = std::fabs(x);
    if (letter == 'g') {
        // floor(|x|) has exactly as many digits as |x| has before its point.
        const bool exponent =
            a < 1e-4 || (a >= 1 && static_cast<int>(c_format("%.*f", 0, std::floor(a)).size()) > n);
        const std::string text = expected_real(exponent ? 'e' : 'f', n, x);
        return precision < 0 ? strip_zeros(text) : text;
    }
    std::string digits;
    if (is_tie(letter, n, a)) {  // the C library rounds the positive |x| up when asked to
        std::fesetround(FE_UPWARD);
        digits = c_real(letter, n, a);
        std::fesetround(FE_TONEAREST);
    } else {
        digits = c_real(letter, n, a);
    }
    const bool no_sign = letter == 'f' ? digits_all_zero(digits) : x == 0.0;
    return (std::signbit(x) && !no_sign ? "-" : "") + digits;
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
        std::string line;
        double d[form_count];
        float f[form_count];
        int float_count = form_count;
        for (int i = 0; i < form_count; ++i) {
            char text[400];
            if (forms[i] != nullptr) std::snprintf(text, sizeof text, forms[i], x);
            else *std::to_chars(text, text + sizeof text, x).ptr = '\0';  // shortest
            line += text;
            line += ' ';
            d[i] = std::strtod(text, nullptr);
            f[i] = std::strtof(text, nullptr);
            if (!in_float_range(d[i]) && float_count == form_count) float_count = i;
        }
        double read_d[form_count] = {};
        float read_f[form_count] = {};
        int error_d = -1, error_f = -1;
        const int count_d = test_sscanf(line.c_str(), &error_d, "%lf%lf%lf%lf%lf%lf", &read_d[0],
                                        &read_d[1], &read_d[2], &read_d[3], &read_d[4], &read_d[5]);
        const int count_f = test_sscanf(line.c_str(), &error_f, "%f%f%f%f%f%f", &read_f[0],
                                        &read_f[1], &read_f[2], &read_f[3], &read_f[4], &read_f[5]);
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
            const std::string got = engine_real(letter, precision, x, &error);
            const std::string expected = expected_real(letter, precision, x);
            if (got != expected || error != 0) {
                ADD_FAILURE() << "%." << precision << letter << " of " << c_format("%.*g", 17, x)
                              << ": " << got << " (error " << error << "), expected " << expected;
                if (++failures == 10) return;
            }
        }
    }
}
