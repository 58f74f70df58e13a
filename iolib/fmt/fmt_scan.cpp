// The input engine: a message read under a format into the caller's destinations.
#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <limits>
#include <type_traits>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "fmt_stream.h"
#include "fmt_syntax.h"

using namespace fmt_syntax;

namespace {

constexpr std::size_t max_number_length = 350;
// Float range as texts give it: 3.4028235e38 (the shortest text of the largest float) still
// rounds to that float; below the smallest normal float is out of range.
constexpr double float_max_text = 3.4028235e38;

using char_table = std::array<bool, 256>;

constexpr char_table table_of(const char* members, bool negate = false) {
    char_table table{};
    for (auto& entry : table) entry = negate;
    for (const char* m = members; *m; ++m) table[static_cast<unsigned char>(*m)] = !negate;
    return table;
}

constexpr char_table real_set = table_of("-+.0123456789eE");
constexpr char_table hex_set = table_of("0123456789ABCDEFabcdef");
constexpr char_table decimal_set = table_of("-+0123456789");
constexpr char_table octal_set = table_of("01234567");
constexpr char_table binary_set = table_of("01");
constexpr char_table any_char = table_of("", true);
constexpr char_table not_newline = table_of("\n", true);
constexpr char_table not_return = table_of("\r", true);

int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Whether a number text that from_chars found out of range is too large (else too small):
// the sign of its decimal magnitude, leading zeros left out.
bool beyond_largest(const char* p, const char* end) {
    long scale = 0;
    bool significant = false;
    for (; p < end && is_digit(*p); ++p) {
        significant = significant || *p != '0';
        if (significant) ++scale;
    }
    if (p < end && *p == '.') {
        for (++p; p < end && is_digit(*p) && !significant; ++p) {
            if (*p == '0') --scale;
            else significant = true;
        }
        while (p < end && is_digit(*p)) ++p;
    }
    long exponent = 0;
    bool down = false;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        if (p < end && (*p == '+' || *p == '-')) down = *p++ == '-';
        for (; p < end && is_digit(*p); ++p)
            exponent = std::min(exponent * 10 + (*p - '0'), 100000L);
    }
    return scale + (down ? -exponent : exponent) > 0;
}

// The nearest T to a number text by from_chars (see read_shape for the shape it is read in).
template <class T>
T real_from_text(const char* p, const char* end) {
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    T value = 0;
    // A second sign would be taken by from_chars; here it ends the number.
    if (p < end && (is_digit(*p) || *p == '.')) {
        const auto result = std::from_chars(p, end, value);
        if (result.ec == std::errc::result_out_of_range)
            value = beyond_largest(p, end) ? std::numeric_limits<T>::infinity() : T(0);
        else if (result.ec != std::errc{}) value = 0;
    }
    return negative ? -value : value;
}

// A decimal number as mantissa * 10^exponent; exact while it has at most 19 significant
// digits.
struct decimal_shape {
    bool negative = false;
    bool exact = true;
    int exponent = 0;
    std::uint64_t mantissa = 0;
};

// How many digits lead the eight bytes at p, and their value: all eight at a time.
unsigned leading_digits(const char* p, std::uint64_t& value) {
    std::uint64_t chunk;
    std::memcpy(&chunk, p, sizeof chunk);
    const std::uint64_t x = chunk ^ 0x3030303030303030;  // a digit byte becomes 0..9
    constexpr std::uint64_t high = 0xF0F0F0F0F0F0F0F0;
    // A byte is no digit when its high nibble is set or its low nibble plus 6 carries; the
    // carry out of such a byte only reaches bytes after it.
    const std::uint64_t others = (x & high) | ((x + 0x0606060606060606) & high);
    const auto n = static_cast<unsigned>(std::countr_zero(others)) / 8;
    if (n == 0) return 0;
    std::uint64_t v = x << (8 * (8 - n));  // the digits at the top, zeros before them
    v = v * 10 + (v >> 8);
    v = ((v & 0x000000FF000000FF) * (100 + (1000000ULL << 32)) +
         ((v >> 16) & 0x000000FF000000FF) * (1 + (10000ULL << 32))) >>
        32;
    value = v;
    return n;
}

// Reads a text of the real set as optional sign, integer digits, optional '.' and fraction
// digits, optional 'e' or 'E' with optional sign and digits. Whatever does not fit that
// shape ends the number (p is left there); no digits at all read as 0.
[[gnu::always_inline]] inline decimal_shape read_shape(const char*& text, const char* end) {
    const char* p = text;  // a local cursor: no store per digit
    decimal_shape shape;
    if (p < end && (*p == '+' || *p == '-')) shape.negative = *p++ == '-';
    // Every digit goes into the mantissa; past 19 it may have wrapped (checked below).
    const char* first = p;
    std::uint64_t mantissa = 0;
    auto digits = [&mantissa, &p, end] {
        static constexpr std::uint64_t scale[] = {1,      10,      100,      1000,     10000,
                                                  100000, 1000000, 10000000, 100000000};
        if constexpr (std::endian::native == std::endian::little) {
            while (end - p >= 8) {
                std::uint64_t value = 0;
                const unsigned n = leading_digits(p, value);
                mantissa = mantissa * scale[n] + value;
                p += n;
                if (n < 8) return;
            }
        }
        for (; p < end; ++p) {
            const unsigned d = static_cast<unsigned char>(*p) - unsigned('0');
            if (d > 9) break;
            mantissa = mantissa * 10 + d;
        }
    };
    digits();
    std::size_t count = static_cast<std::size_t>(p - first);
    if (p < end && *p == '.') {
        const char* fraction = ++p;
        digits();
        shape.exponent = -static_cast<int>(std::min<std::ptrdiff_t>(p - fraction, 100000));
        count += static_cast<std::size_t>(p - fraction);
    }
    if (count > 19) {  // leading zeros do not count
        std::size_t zeros = 0;
        for (const char* q = first; q < p && (*q == '0' || *q == '.'); ++q) zeros += *q == '0';
        shape.exact = count - zeros <= 19;
    }
    shape.mantissa = mantissa;
    if (p < end && (*p == 'e' || *p == 'E')) {
        const char* q = p + 1;
        bool down = false;
        if (q < end && (*q == '+' || *q == '-')) down = *q++ == '-';
        if (q < end && is_digit(*q)) {  // else the number ended before the 'e'
            int exponent = 0;
            for (; q < end && is_digit(*q); ++q)
                exponent = std::min(exponent * 10 + (*q - '0'), 100000);
            shape.exponent += down ? -exponent : exponent;
            p = q;
        }
    }
    text = p;
    return shape;
}

// The value of a shape when one rounding gives it: a mantissa and a power of ten both exact
// in T, so the product or quotient is the nearest T. False leaves it to from_chars.
template <class T>
bool exact_value(const decimal_shape& shape, T& value) {
    static constexpr double double_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    static constexpr float float_powers[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                             1e6f, 1e7f, 1e8f, 1e9f, 1e10f};
    constexpr bool is_float = std::is_same_v<T, float>;
    constexpr int max_power = is_float ? 10 : 22;
    constexpr std::uint64_t max_mantissa = std::uint64_t{1} << std::numeric_limits<T>::digits;
    if (!shape.exact) return false;
    if (shape.mantissa == 0) {
        value = shape.negative ? -T(0) : T(0);
        return true;
    }
    if (shape.mantissa > max_mantissa || shape.exponent < -max_power || shape.exponent > max_power)
        return false;
    const auto m = static_cast<T>(shape.mantissa);
    const int n = shape.exponent < 0 ? -shape.exponent : shape.exponent;
    const T power = is_float ? static_cast<T>(float_powers[n]) : static_cast<T>(double_powers[n]);
    value = shape.exponent < 0 ? m / power : m * power;
    if (shape.negative) value = -value;
    return true;
}

// A radix integer of digit_bits per digit, rounded once to each type: the top 64 bits are
// kept, and a dropped non-zero bit is folded into the lowest one so ties still round right.
void radix_value(const char* digits, std::size_t length, int digit_bits, double& as_double,
                 float& as_float) {
    std::uint64_t bits = 0;
    int dropped = 0;
    bool sticky = false;
    for (std::size_t i = 0; i < length; ++i) {
        const auto d = static_cast<std::uint64_t>(digit_value(digits[i]));
        if (bits >> (64 - digit_bits) == 0) {
            bits = bits << digit_bits | d;
        } else {
            dropped += digit_bits;
            sticky = sticky || d != 0;
        }
    }
    if (sticky) bits |= 1;
    as_double = std::ldexp(static_cast<double>(bits), dropped);
    as_float = std::ldexp(static_cast<float>(bits), dropped);
}

// Where the last block conversion (%b, %y) of a scan format starts; null without one. Lenient:
// a conversion the engine refuses is refused where the scan reaches it.
const char* last_block_conversion(const char* p) {
    const char* last = nullptr;
    while ((p = std::strchr(p, '%')) != nullptr) {
        const char* start = p++;
        if (*p == '%') {
            ++p;
            continue;
        }
        if (*p == '*') ++p;
        if (*p == '#') ++p;
        while (is_digit(*p)) ++p;
        if (p[0] == '!' && p[1] == 'o' && p[2] != '\0') p += 3;
        if (*p == ',') {
            if (*++p == '#') ++p;
            while (is_digit(*p)) ++p;
        }
        int size = 0;
        p = parse_size_letter(p, size);
        if (*p == 'b' || *p == 'y') last = start;
        if (*p == '[') {
            p += p[1] == '^' ? 2 : 1;
            if (*p == ']') ++p;
            while (*p != '\0' && *p != ']') ++p;
        }
        if (*p != '\0') ++p;
    }
    return last;
}

void check_float_range(double value) {
    const double a = std::fabs(value);
    if (a > float_max_text || (a != 0.0 && a < FLT_MIN)) throw int(I_ERR_OVERFLOW);
}

}  // namespace

// One number's text, in place in the read buffer or gathered into the caller's storage,
// with its decimal shape; a radix-prefixed integer comes converted.
struct fmt_stream::number_text {
    const char* text = nullptr;
    std::size_t length = 0;
    decimal_shape shape;
    bool radix = false;
    double radix_double = 0;
    float radix_float = 0;
};

// Gathers up to max characters of the set; the first one outside it is pushed back and a
// character that carries END is the last. Runs over the buffered bytes without the
// per-character bookkeeping, then lets get_char handle refills and the END byte.
std::size_t fmt_stream::collect(char* text, std::size_t max, const bool* set) {
    std::size_t n = 0;
    while (n < max) {
        if (!pushback_valid) {
            std::uint32_t pos = read_position;
            const std::uint32_t last = end_seen ? read_fill - (read_fill > 0) : read_fill;
            const char* base = read_pointer;
            while (n < max && pos < last && set[static_cast<unsigned char>(base[pos])])
                text[n++] = base[pos++];
            add_count(consumed_count, pos - read_position);
            read_position = pos;
            if (n == max) break;
        }
        char c;
        bool end = false;
        if (n == 0) end = get_char(c);
        else if (!next_in_message(c, end)) break;
        if (!set[static_cast<unsigned char>(c)]) {
            push_back(c, end);
            break;
        }
        text[n++] = c;
        if (end) break;
    }
    return n;
}

// Returns true when the message ended on a white-space character.
bool fmt_stream::skip_whitespace() {
    for (bool skipped = false;; skipped = true) {
        // A buffered non-blank is left in place: whoever called this reads it next anyway.
        if (!pushback_valid && read_position < read_fill &&
            !is_whitespace(read_pointer[read_position]))
            return false;
        char c;
        bool end = false;
        if (!skipped) end = get_char(c);
        else if (!next_in_message(c, end)) return true;
        if (!is_whitespace(c)) {
            push_back(c, end);
            return false;
        }
        if (end) return true;
    }
}

int fmt_stream::vscan(const char* string, const char* format, int* error, fmt_args& args) {
    int result = 0;
    conversion_count = 0;
    try {
        if (format == nullptr) throw int(I_ERR_FORMAT);
        if (string != nullptr) {
            std::size_t length = std::strlen(string);
            if (length > UINT32_MAX) throw int(I_ERR_OVERFLOW);
            read_pointer = string;
            read_fill = static_cast<std::uint32_t>(length);
            read_position = 0;
            end_seen = 1;
            pushback_valid = 0;
            session_read_mode = 0;
        } else {
            ensure_read_buffer();
            session_read_mode = 1;
            if ((read_consumed() && end_seen) || block_ended()) discard_read();
        }
        consumed_count = 0;
        // Text before a block is refilled a byte at a time: a driver that ends a read only at
        // a line feed would otherwise wait for one that a block need not bring.
        const char* last_block = session_read_mode ? last_block_conversion(format) : nullptr;
        for (const char* p = format; *p != '\0';) {
            small_refills = last_block != nullptr && p <= last_block;
            if (p[0] == '%' && p[1] == 't' && reads_straight()) {
                // A bare %t on an empty buffer, the usual reply format: nothing to parse.
                reset_scan_conversion();
                char* dest = va_arg(args.list, char*);
                if (dest == nullptr) throw int(I_ERR_PARAMETER);
                read_message(dest);
                ++conversion_count;
                p += 2;
            } else if (*p == '%') p = scan_conversion(p + 1, args);
            else if (is_whitespace(*p)) ++p;
            else match_literal(p);
        }
        small_refills = false;
        end_scan();
    } catch (int number) {
        result = number;
    } catch (const std::bad_alloc&) {
        result = I_ERR_NO_RESOURCES;
    }
    small_refills = false;
    if (error != nullptr) *error = result;
    return conversion_count;
}

void fmt_stream::match_literal(const char*& p) {
    skip_whitespace();
    while (*p != '\0' && *p != '%') {
        char c;
        bool end = get_char(c);
        if (c != *p) {
            push_back(c, end);
            throw int(I_ERR_FORMAT);
        }
        ++p;
    }
}

std::size_t fmt_stream::scan_set(char* dest, long long limit, const bool* members, bool& end,
                                 std::size_t* read_count, bool stop_after) {
    std::size_t read = 0, stored = 0;
    end = false;
    const text_end terminate(dest, stored);
    for (;;) {
        take_buffered_members(dest, limit, members, read, stored);
        char c;
        bool mark = false;
        if (read == 0) {
            mark = get_char(c);
        } else if (!next_in_message(c, mark)) {
            end = true;
            break;
        }
        bool member = members[static_cast<unsigned char>(c)];
        if (!member && !stop_after) {
            push_back(c, mark);
            break;
        }
        ++read;
        if (limit <= 0 || stored < static_cast<unsigned long long>(limit)) {
            if (dest) dest[stored] = c;
            ++stored;
        }
        if (mark) {
            end = true;
            break;
        }
        if (!member) break;
    }
    if (read_count) *read_count = read;
    return stored;
}

void fmt_stream::take_buffered_members(char* dest, long long limit, const bool* members,
                                       std::size_t& read, std::size_t& stored) {
    if (pushback_valid) return;
    // The byte that carries END is left to get_char, like the first one outside the set.
    const std::uint32_t last = end_seen ? read_fill - (read_fill > 0) : read_fill;
    std::uint32_t pos = read_position;
    if (members == any_char.data()) pos = std::max(pos, last);  // %t takes every byte
    while (pos < last && members[static_cast<unsigned char>(read_pointer[pos])]) ++pos;
    const std::size_t n = pos - read_position;
    if (n == 0) return;
    std::size_t keep = n;
    if (limit > 0)
        keep = stored < static_cast<unsigned long long>(limit)
                   ? std::min<std::size_t>(n, static_cast<std::size_t>(limit) - stored)
                   : 0;
    if (dest != nullptr) std::memcpy(dest + stored, read_pointer + read_position, keep);
    stored += keep;
    read += n;
    add_count(consumed_count, n);
    read_position = pos;
}

std::size_t fmt_stream::scan_notset(char* dest, long long limit, const bool* set, bool& end) {
    char_table members;
    for (int c = 0; c < 256; ++c) members[c] = !set[c];
    return scan_set(dest, limit, members.data(), end);
}

void fmt_stream::store_count(int* pointer, long long value) {
    if (pointer) *pointer = static_cast<int>(value);
}

const char* fmt_stream::scan_conversion(const char* p, fmt_args& args) {
    reset_scan_conversion();
    bool suppress = false;
    if (*p == '*') {
        suppress = true;
        ++p;
    }
    auto take_pointer = [&args]() {
        int* pointer = va_arg(args.list, int*);
        if (pointer == nullptr) throw int(I_ERR_PARAMETER);
        return pointer;
    };

    if (*p == '#') {
        ++p;
        int* pointer = take_pointer();
        if (names_block(p, "by")) {
            block_pointer = pointer;
            block_count = *pointer;
        } else {
            if (*pointer < 0) throw int(I_ERR_PARAMETER);
            count_pointer = pointer;
            width = *pointer;
        }
    } else if (is_digit(*p)) {
        int number = parse_count(p);
        if (names_block(p, "by")) block_count = number;
        else width = number;
    }

    p = parse_byte_order(p, byte_order);

    if (*p == ',') {
        ++p;
        if (*p == '#') {
            ++p;
            array_pointer = take_pointer();
            array_count = *array_pointer;
        } else if (is_digit(*p)) {
            array_count = parse_count(p);
        } else {
            throw int(I_ERR_FORMAT);
        }
        if (array_count <= 0) throw int(I_ERR_FORMAT);
    }

    p = parse_size_letter(p, size_letter);

    auto destination = [&]() -> void* {
        if (suppress) return nullptr;
        void* target = va_arg(args.list, void*);
        if (target == nullptr) throw int(I_ERR_PARAMETER);
        return target;
    };

    char letter = *p;
    // A text or file destination has one size; a size letter would promise another.
    if (size_letter != sz_none && letter != '\0' && std::strchr("csS[tTRF", letter) != nullptr)
        throw int(I_ERR_FORMAT);
    // A text room of no characters given by '#': 0 would read as no limit, as in a format.
    if (count_pointer != nullptr && width == 0 && letter != '\0' &&
        std::strchr("sS[tTR", letter) != nullptr)
        throw int(I_ERR_FORMAT);
    if (is_integer_conversion(letter)) {
        if (size_letter & ~(sz_h | sz_l)) throw int(I_ERR_FORMAT);
        scan_numbers(letter, suppress, destination());
        ++conversion_count;
        return p + 1;
    }
    switch (letter) {
    case '%': {
        char c;
        bool end = get_char(c);
        if (c != '%') {
            push_back(c, end);
            throw int(I_ERR_FORMAT);
        }
        break;
    }
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'f':
        if (size_letter & ~(sz_l | sz_L)) throw int(I_ERR_FORMAT);
        scan_numbers(letter, suppress, destination());
        ++conversion_count;
        break;
    case 'c': {
        char* dest = static_cast<char*>(destination());
        long long wanted = width > 0 ? width : 1;
        long long stored = 0;
        while (stored < wanted) {
            char c;
            bool end = false;
            if (stored == 0) end = get_char(c);
            else if (!next_in_message(c, end)) break;
            if (dest) dest[stored] = c;
            ++stored;
            if (end) break;
        }
        store_count(count_pointer, stored);
        ++conversion_count;
        break;
    }
    case 's': {
        char* dest = static_cast<char*>(destination());
        std::size_t stored = 0;
        if (skip_whitespace()) {
            if (dest) *dest = '\0';
        } else {
            char_table white{};
            for (const char* w = whitespace; *w && w < whitespace + sizeof whitespace; ++w)
                white[static_cast<unsigned char>(*w)] = true;
            bool end;
            stored = scan_notset(dest, width, white.data(), end);
        }
        store_count(count_pointer, static_cast<long long>(stored));
        ++conversion_count;
        break;
    }
    case 'S':
        scan_quoted_string(static_cast<char*>(destination()), suppress);
        ++conversion_count;
        break;
    case '[': {
        char_table members;
        p = parse_scanset(p + 1, members.data());
        char* dest = static_cast<char*>(destination());
        bool end;
        std::size_t read = 0;
        scan_set(dest, width, members.data(), end, &read);
        if (read > 0) ++conversion_count;
        break;
    }
    case 't':
    case 'T':
    case 'R': {
        const char_table& members = letter == 't'   ? any_char
                                    : letter == 'T' ? not_newline
                                                    : not_return;
        char* dest = static_cast<char*>(destination());
        bool end;
        std::size_t stored = scan_set(dest, width, members.data(), end, nullptr, true);
        store_count(count_pointer, static_cast<long long>(stored));
        ++conversion_count;
        break;
    }
    case 'F': {
        if (suppress) throw int(I_ERR_FORMAT);
        scan_file(static_cast<std::FILE*>(destination()));
        ++conversion_count;
        break;
    }
    case 'n':
        // Suppressed, it has no destination: the next argument belongs to what follows.
        if (suppress) throw int(I_ERR_FORMAT);
        store_sized_count(va_arg(args.list, void*), size_letter, consumed_count);
        break;
    case 'b':
    case 'y':
        scan_block(letter, static_cast<char*>(destination()));
        ++conversion_count;
        break;
    default: throw int(I_ERR_FORMAT);
    }
    return p + 1;
}

void fmt_stream::scan_number(char letter, bool suppress, void* dest, long index) {
    const int bits = size_letter == sz_h ? 16 : size_letter == sz_l ? 64 : 32;
    if (letter == 'd') {
        long long v = scan_int(bits);
        if (suppress) return;
        if (bits == 16) static_cast<short*>(dest)[index] = static_cast<short>(v);
        else if (bits == 64) static_cast<long*>(dest)[index] = static_cast<long>(v);
        else static_cast<int*>(dest)[index] = static_cast<int>(v);
    } else if (letter == 'e' || letter == 'E' || letter == 'f' || letter == 'g' || letter == 'G') {
        char storage[max_number_length];
        const number_text number = next_number(storage);
        if (size_letter == sz_none) {
            float v = parse_real_float(number);
            if (!suppress) static_cast<float*>(dest)[index] = v;
            return;
        }
        double v = parse_real(number);
        if (suppress) return;
        if (size_letter == sz_L) static_cast<long double*>(dest)[index] = v;
        else static_cast<double*>(dest)[index] = v;
    } else {
        unsigned long long v = scan_based_int(letter);
        if (suppress) return;
        if (bits == 16) static_cast<unsigned short*>(dest)[index] = static_cast<unsigned short>(v);
        else if (bits == 64) static_cast<unsigned long*>(dest)[index] = v;
        else static_cast<unsigned*>(dest)[index] = static_cast<unsigned>(v);
    }
}

void fmt_stream::scan_numbers(char letter, bool suppress, void* dest) {
    if (array_count <= 0 || (letter != 'd' && letter != 'f'))
        scan_number(letter, suppress, dest, 0);
    else scan_array(letter, suppress, dest);
}

void fmt_stream::scan_array(char letter, bool suppress, void* dest) {
    auto read_one = [&](long index) { scan_number(letter, suppress, dest, index); };
    int read = 0;
    try {
        for (int i = 0; i < array_count; ++i) {
            read_one(i);
            ++read;
            if (i + 1 == array_count) break;
            if (skip_separator_in_buffer()) continue;
            if (message_consumed()) break;
            if (skip_whitespace()) break;
            char c;
            bool end = get_char(c);
            if (c != ',') {
                push_back(c, end);
                break;
            }
            while (!end) {
                if (!next_in_message(c, end)) break;
                if (c != ',') {
                    push_back(c, end);
                    break;
                }
            }
            if (message_consumed()) break;
        }
    } catch (int) {
        store_count(array_pointer, read);
        throw;
    }
    store_count(array_pointer, read);
}

bool fmt_stream::skip_separator_in_buffer() {
    if (pushback_valid) unpush();
    if (pushback_valid) return false;
    const char* base = read_pointer;
    std::uint32_t pos = read_position;
    const std::uint32_t fill = read_fill;
    while (pos < fill && is_whitespace(base[pos])) ++pos;
    if (pos >= fill || base[pos] != ',') return false;
    do ++pos;
    while (pos < fill && base[pos] == ',');
    // Pushed back, the last character of a whole message would go with the message.
    if (pos >= fill || (end_seen && pos + 1 == fill)) return false;
    add_count(consumed_count, pos - read_position);
    read_position = pos;
    return true;
}

void fmt_stream::unpush() {
    if (read_position > 0 && read_pointer[read_position - 1] == pushback_char &&
        (pushback_end != 0) == (end_seen && read_position == read_fill)) {
        --read_position;
        pushback_valid = 0;
    }
}

// Inlined with the reader below it: for one number per call, calls are much of the cost.
[[gnu::always_inline]] inline fmt_stream::number_text fmt_stream::next_number(char* storage) {
    // A number lying whole in the buffer is taken in place; the stream reads on exactly as
    // after the character-wise path below.
    if (pushback_valid) unpush();
    if (!pushback_valid) {
        const char* base = read_pointer;
        std::uint32_t pos = read_position;
        const std::uint32_t fill = read_fill;
        while (pos < fill && is_whitespace(base[pos])) ++pos;
        const std::uint32_t start = pos;
        const char* shape_end = base + pos;
        const decimal_shape shape = read_shape(shape_end, base + fill);
        pos = static_cast<std::uint32_t>(shape_end - base);
        while (pos < fill && real_set[static_cast<unsigned char>(base[pos])]) ++pos;
        const std::size_t length = pos - start;
        if (length > 0 && length < max_number_length && (pos < fill || end_seen)) {
            add_count(consumed_count, pos - read_position);
            read_position = pos;
            // The terminator stays unread, which reads the same as pushed back, except as
            // the last character of a whole message: pushed back, that one goes with it.
            if (end_seen && pos + 1 == fill) {
                pushback_char = base[pos];
                pushback_end = 1;
                pushback_valid = 1;
                read_position = pos + 1;
            }
            number_text number;
            number.text = base + start;
            number.length = length;
            number.shape = shape;
            return number;
        }
    }
    return next_number_slow(storage);
}

fmt_stream::number_text fmt_stream::next_number_slow(char* storage) {
    if (skip_whitespace()) throw int(0);
    char c;
    bool end = get_char(c);
    number_text number;
    if (c == '#') {
        if (end) throw int(I_ERR_FORMAT);
        char radix;
        bool radix_end = get_char(radix);
        const char_table* set = radix == 'B'   ? &binary_set
                                : radix == 'H' ? &hex_set
                                : radix == 'Q' ? &octal_set
                                               : nullptr;
        if (set == nullptr) {
            push_back(radix, radix_end);
            throw int(I_ERR_FORMAT);
        }
        if (radix_end) throw int(I_ERR_FORMAT);
        std::size_t length = collect(storage, max_number_length, set->data());
        if (length == 0) throw int(I_ERR_FORMAT);
        const int digit_bits = radix == 'B' ? 1 : radix == 'H' ? 4 : 3;
        number.radix = true;
        radix_value(storage, length, digit_bits, number.radix_double, number.radix_float);
        return number;
    }
    push_back(c, end);
    number.length = collect(storage, max_number_length, real_set.data());
    if (number.length == 0) throw int(I_ERR_FORMAT);
    number.text = storage;
    const char* p = storage;
    number.shape = read_shape(p, storage + number.length);
    return number;
}

double fmt_stream::parse_real(const number_text& number) {
    if (number.radix) return number.radix_double;
    double value = 0;
    if (exact_value(number.shape, value)) return value;
    return real_from_text<double>(number.text, number.text + number.length);
}

float fmt_stream::parse_real_float(const number_text& number) {
    if (number.radix) {
        check_float_range(number.radix_double);
        return number.radix_float;
    }
    float value = 0;
    if (exact_value(number.shape, value)) return value;
    const char* end = number.text + number.length;
    value = real_from_text<float>(number.text, end);
    const float magnitude = std::fabs(value);
    // The range is that of the text's nearest double; only at the edges can it differ.
    if (!(magnitude > FLT_MIN && magnitude < FLT_MAX))
        check_float_range(real_from_text<double>(number.text, end));
    return value;
}

[[gnu::always_inline]] inline long long fmt_stream::scan_int(int bits) {
    char storage[max_number_length];
    const number_text number = next_number(storage);
    const decimal_shape& shape = number.shape;
    if (!number.radix && shape.exact && shape.exponent == 0 &&
        shape.mantissa < (std::uint64_t{1} << 53)) {  // a whole number, exact in a double
        const auto whole = static_cast<long long>(shape.mantissa);
        if (bits < 64 && whole > (1LL << (bits - 1)) - (shape.negative ? 0 : 1))
            throw int(I_ERR_OVERFLOW);
        return shape.negative ? -whole : whole;
    }
    const double limit = bits == 16 ? 32768.0 : bits == 32 ? 2147483648.0 : 9223372036854775808.0;
    const double v = parse_real(number);
    if (!(v >= -limit && v <= limit - 1.0)) throw int(I_ERR_OVERFLOW);
    // A whole value needs no rounding; the library round is a call. (limit - 1.0 is limit
    // itself for 64 bits, so v may still be out of range here.)
    if (v < limit) {
        auto whole = static_cast<long long>(v);
        if (static_cast<double>(whole) == v) return whole;
    }
    double rounded = std::round(v);  // half away from zero
    if (rounded >= limit) throw int(I_ERR_OVERFLOW);
    return static_cast<long long>(rounded);
}

unsigned long long fmt_stream::scan_based_int(char letter) {
    if (skip_whitespace()) throw int(I_ERR_IO);
    int base = conversion_base(letter);
    bool lone_zero = false;
    if (letter != 'o') {
        char c;
        bool end = get_char(c);
        if (c == '0') {
            char next;
            bool next_end = false;
            if (end || !next_in_message(next, next_end)) return 0;
            if (next == 'x' || next == 'X') {
                base = 16;
            } else {
                push_back(next, next_end);
                lone_zero = true;
                if (base == 10) base = 8;
            }
        } else {
            push_back(c, end);
        }
    }
    const char_table& set = base == 16 ? hex_set : base == 8 ? octal_set : decimal_set;
    char text[max_number_length];
    std::size_t length = collect(text, sizeof text, set.data());
    if (length == 0) {
        if (lone_zero) return 0;
        throw int(I_ERR_FORMAT);
    }
    std::size_t i = 0;
    bool negative = false;
    if (base == 10 && (text[0] == '+' || text[0] == '-')) negative = text[i++] == '-';
    unsigned long long value = 0;
    for (; i < length; ++i) {
        int d = digit_value(text[i]);
        if (d < 0 || d >= base) break;
        value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    return negative ? 0ULL - value : value;
}

void fmt_stream::scan_quoted_string(char* dest, bool) {
    std::size_t stored = 0;
    const text_end terminate(dest, stored);
    auto keep = [&](char c) {
        if (width <= 0 || stored < static_cast<std::size_t>(width)) {
            if (dest) dest[stored] = c;
            ++stored;
        }
    };
    auto finish = [&]() {
        if (width > 0) store_count(count_pointer, static_cast<long long>(stored));
    };
    if (skip_whitespace()) return finish();
    char c;
    bool end = get_char(c);
    if (c != '"' || end) return finish();
    for (;;) {
        if (!next_in_message(c, end)) break;
        if (c == '"') {
            if (end) break;
            char next;
            bool next_end = false;
            if (!next_in_message(next, next_end)) break;
            if (next != '"') {
                push_back(next, next_end);
                break;
            }
            keep('"');
            if (next_end) break;
            continue;
        }
        keep(c);
        if (end) break;
    }
    finish();
}

const char* fmt_stream::parse_scanset(const char* p, bool* members) {
    char_table set{};
    bool negate = false;
    if (*p == '^') {
        negate = true;
        ++p;
    }
    if (*p == ']' || *p == '-') set[static_cast<unsigned char>(*p++)] = true;
    while (*p != ']') {
        if (*p == '\0') throw int(I_ERR_FORMAT);
        auto from = static_cast<unsigned char>(*p);
        if (p[1] == '-' && p[2] != ']' && p[2] != '\0') {
            auto to = static_cast<unsigned char>(p[2]);
            if (to < from) {
                set[from] = true;
                set['-'] = true;
                p += 2;  // the end is read again as an ordinary member
                continue;
            }
            for (unsigned c = from; c <= to; ++c) set[c] = true;
            p += 3;
            continue;
        }
        set[from] = true;
        ++p;
    }
    for (int c = 0; c < 256; ++c) members[c] = set[c] != negate;
    return p;
}

void fmt_stream::scan_block(char letter, char* dest) {
    if (block_count <= 0) throw int(I_ERR_FORMAT);
    std::size_t element = block_element_size(size_letter);
    unsigned long long capacity = static_cast<unsigned long long>(block_count) * element;
    unsigned long long stored = 0;
    auto keep = [&](char c) {
        if (stored < capacity) {
            if (dest) dest[stored] = c;
            ++stored;
        }
    };
    char c;
    bool end = false;
    if (letter == 'b') {
        end = get_header_char(c, 2);
        if (c != '#' || end) {
            if (c != '#') push_back(c, end);
            throw int(I_ERR_FORMAT);
        }
        end = get_header_char(c, 1);
        if (!is_digit(c)) {
            push_back(c, end);
            throw int(I_ERR_FORMAT);
        }
        int digits = c - '0';
        if (digits > 0) {
            unsigned long long length = 0;
            for (int k = 0; k < digits; ++k) {
                if (end) throw int(I_ERR_FORMAT);
                end = get_header_char(c, static_cast<unsigned long long>(digits - k));
                if (!is_digit(c)) throw int(I_ERR_FORMAT);
                length = length * 10 + static_cast<unsigned>(c - '0');
            }
            // The announced length governs; a real message end before it ends the block.
            bool ended = end;
            if (!end) stored = std::min(read_counted(dest, capacity, length, ended), capacity);
            if (!ended) skip_block_terminator();
        } else {
            while (!end) {
                if (!next_in_message(c, end)) break;
                if (!end) keep(c);
            }
        }
    } else {
        end = get_char(c);
        keep(c);
        for (unsigned long long i = 1; i < capacity && !end && next_in_message(c, end); ++i)
            keep(c);
    }
    unsigned long long elements = stored / element;
    if (dest && block_needs_swap(byte_order, element))
        reverse_elements(dest, elements * element, element);
    store_count(block_pointer, static_cast<long long>(elements));
}

void fmt_stream::scan_file(std::FILE* file) {
    char piece[4096];
    std::size_t fill = 0;
    char c;
    bool end = get_char(c);
    for (bool more = true; more;) {
        piece[fill++] = c;
        more = !end && next_in_message(c, end);
        if (fill == sizeof piece || !more) {
            if (std::fwrite(piece, 1, fill, file) != fill) throw int(I_ERR_IO);
            fill = 0;
        }
    }
}
