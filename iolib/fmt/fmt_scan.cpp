// The input engine: a message read under a format into the caller's destinations.
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <new>

#include "fmt_stream.h"
#include "fmt_syntax.h"

using namespace fmt_syntax;

namespace {

constexpr std::size_t max_number_length = 350;
constexpr int max_exponent = 100000;  // far beyond any double; keeps the scaling loop short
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

}  // namespace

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
            consumed_count += static_cast<std::int32_t>(pos - read_position);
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
            if (read_consumed() && end_seen) discard_read();
        }
        consumed_count = 0;
        reset_conversion();
        for (const char* p = format; *p != '\0';) {
            if (*p == '%') p = scan_conversion(p + 1, args);
            else if (is_whitespace(*p)) ++p;
            else match_literal(p);
        }
        end_scan();
    } catch (int number) {
        result = number;
    } catch (const std::bad_alloc&) {
        result = I_ERR_NO_RESOURCES;
    }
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
    for (;;) {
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
    if (dest) dest[stored] = '\0';
    if (read_count) *read_count = read;
    return stored;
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
    reset_conversion();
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
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (size_letter & ~(sz_h | sz_l)) throw int(I_ERR_FORMAT);
        scan_numbers(letter, suppress, destination());
        ++conversion_count;
        break;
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
    case 'n': *take_pointer() = consumed_count; break;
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
        double v = scan_double();
        if (size_letter == sz_none) {
            double a = std::fabs(v);
            if (a > float_max_text || (a != 0.0 && a < FLT_MIN)) throw int(I_ERR_OVERFLOW);
        }
        if (suppress) return;
        if (size_letter == sz_L) static_cast<long double*>(dest)[index] = v;
        else if (size_letter == sz_l) static_cast<double*>(dest)[index] = v;
        else static_cast<float*>(dest)[index] = static_cast<float>(v);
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
            if (message_consumed() || i + 1 == array_count) break;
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

double fmt_stream::scan_double() {
    // A number lying whole in the buffer is parsed in place; the stream is left exactly as
    // the character-wise path below leaves it, terminator pushed back included.
    if (!pushback_valid) {
        const char* base = read_pointer;
        std::uint32_t pos = read_position;
        const std::uint32_t fill = read_fill;
        while (pos < fill && is_whitespace(base[pos])) ++pos;
        const std::uint32_t start = pos;
        // The sign and leading digits are gathered while finding the number's end.
        bool negative = false;
        if (pos < fill && (base[pos] == '-' || base[pos] == '+')) negative = base[pos++] == '-';
        std::uint64_t whole = 0;
        const std::uint32_t digit_limit = fill - pos > 15 ? pos + 15 : fill;
        for (; pos < digit_limit; ++pos) {
            unsigned d = static_cast<unsigned char>(base[pos]) - unsigned('0');
            if (d > 9) break;
            whole = whole * 10 + d;
        }
        const std::uint32_t digits_end = pos;
        while (pos < fill && real_set[static_cast<unsigned char>(base[pos])]) ++pos;
        const std::size_t length = pos - start;
        if (length > 0 && length < max_number_length && (pos < fill || end_seen)) {
            consumed_count += static_cast<std::int32_t>(pos - read_position);
            read_position = pos;
            if (pos < fill) {
                pushback_char = base[pos];
                pushback_end = end_seen && pos + 1 == fill;
                pushback_valid = 1;
                read_position = pos + 1;
            }
            if (digits_end == pos) {  // all digits: nothing left for finish_real
                double value = static_cast<double>(whole);
                return negative ? -value : value;
            }
            return finish_real(base + start, length, digits_end - start, negative, whole);
        }
    }
    return scan_double_slow();
}

double fmt_stream::scan_double_slow() {
    if (skip_whitespace()) throw int(0);
    char c;
    bool end = get_char(c);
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
        double base = radix == 'B' ? 2.0 : radix == 'H' ? 16.0 : 8.0;
        char digits[max_number_length];
        std::size_t length = collect(digits, sizeof digits, set->data());
        if (length == 0) throw int(I_ERR_FORMAT);
        double value = 0.0;
        for (std::size_t i = 0; i < length; ++i) value = value * base + digit_value(digits[i]);
        return value;
    }
    push_back(c, end);
    char text[max_number_length];
    std::size_t length = collect(text, sizeof text, real_set.data());
    if (length == 0) throw int(I_ERR_FORMAT);
    return parse_real(text, length);
}

double fmt_stream::parse_real(const char* text, std::size_t length) {
    std::size_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Below 2^53 every step of value * 10 + digit is exact, so whole numbers gather faster
    // in an integer and give the same double.
    std::uint64_t whole = 0;
    for (int n = 0; n < 15 && i < length && is_digit(text[i]); ++n, ++i)
        whole = whole * 10 + static_cast<unsigned>(text[i] - '0');
    return finish_real(text, length, i, negative, whole);
}

double fmt_stream::finish_real(const char* text, std::size_t length, std::size_t i, bool negative,
                               std::uint64_t whole) {
    double value = static_cast<double>(whole);
    for (; i < length && is_digit(text[i]); ++i) value = value * 10.0 + (text[i] - '0');
    if (i < length && text[i] == '.') {
        // Powers up to 1e22 are exact, so the table gives what repeated multiplying gives.
        static constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        double scale = 1.0;
        int place = 0;
        for (++i; i < length && is_digit(text[i]); ++i) {
            ++place;
            scale = place <= 22 ? exact_powers[place] : scale * 10.0;
            value += (text[i] - '0') / scale;
        }
    }
    if (i < length && (text[i] == 'e' || text[i] == 'E')) {
        ++i;
        bool down = false;
        if (i < length && (text[i] == '+' || text[i] == '-')) down = text[i++] == '-';
        int exponent = 0;
        for (; i < length && is_digit(text[i]); ++i)
            exponent = std::min(exponent * 10 + (text[i] - '0'), max_exponent);
        // Stops once the value is settled at zero or infinity.
        for (int k = 0; k < exponent && value != 0.0 && std::isfinite(value); ++k)
            value = down ? value / 10.0 : value * 10.0;
    }
    return negative ? -value : value;
}

long long fmt_stream::scan_int(int bits) {
    double v = scan_double();
    double limit = bits == 16 ? 32768.0 : bits == 32 ? 2147483648.0 : 9223372036854775808.0;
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
    int base = letter == 'o' ? 8 : (letter == 'x' || letter == 'X') ? 16 : 10;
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
    long long stored = 0;
    auto keep = [&](char c) {
        if (width <= 0 || stored < width) {
            if (dest) dest[stored] = c;
            ++stored;
        }
    };
    auto finish = [&]() {
        if (dest) dest[stored] = '\0';
        if (width > 0) store_count(count_pointer, stored);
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
        end = get_char(c);
        if (c != '#' || end) {
            if (c != '#') push_back(c, end);
            throw int(I_ERR_FORMAT);
        }
        end = get_char(c);
        if (!is_digit(c)) {
            push_back(c, end);
            throw int(I_ERR_FORMAT);
        }
        int digits = c - '0';
        if (digits > 0) {
            unsigned long long length = 0;
            for (int k = 0; k < digits; ++k) {
                if (end) throw int(I_ERR_FORMAT);
                end = get_char(c);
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
