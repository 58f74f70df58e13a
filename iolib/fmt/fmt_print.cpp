// The output engine: format text and arguments to characters on the stream.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "fmt_stream.h"
#include "fmt_syntax.h"

using namespace fmt_syntax;

namespace {

enum sign_mode { no_sign, with_sign, with_prefix };

// Entry n is 0.5 times ten to the minus n.
constexpr double rounding_terms[20] = {0.5,   0.05,  0.005, 5e-4,  5e-5,  5e-6,  5e-7,
                                       5e-8,  5e-9,  5e-10, 5e-11, 5e-12, 5e-13, 5e-14,
                                       5e-15, 5e-16, 5e-17, 5e-18, 5e-19, 5e-20};

// Room for one conversion's text: on the stack when short, else on the heap, never cut.
class text_buffer {
public:
    explicit text_buffer(std::size_t capacity) {
        data_ = local_;
        if (capacity > sizeof local_) {
            heap_ = std::make_unique_for_overwrite<char[]>(capacity);
            data_ = heap_.get();
        }
    }
    char* data() { return data_; }

private:
    char local_[400];
    std::unique_ptr<char[]> heap_;
    char* data_;
};

// Digits of m (scaled so that its leading digit sits at decimal position `exponent`) from
// position max(exponent, 0) down to -decimals, with a '.' before position -1.
std::size_t fixed_digits(double m, int exponent, bool zero, int decimals, char* out,
                         bool& all_zero) {
    char* q = out;
    all_zero = true;
    long top = zero ? 0 : std::max(exponent, 0);
    for (long pos = top; pos >= -static_cast<long>(decimals); --pos) {
        if (pos == -1) *q++ = '.';
        int digit = 0;
        if (!zero && pos <= exponent) {
            digit = std::clamp(static_cast<int>(m), 0, 9);
            m = (m - digit) * 10.0;
        }
        if (digit != 0) all_zero = false;
        *q++ = static_cast<char>('0' + digit);
    }
    return static_cast<std::size_t>(q - out);
}

std::size_t strip_trailing_zeros(const char* text, std::size_t length) {
    if (std::memchr(text, '.', length) == nullptr) return length;
    while (length > 0 && text[length - 1] == '0') --length;
    if (length > 0 && text[length - 1] == '.') --length;
    return length;
}

double power_of_ten(int n) {
    if (n > 308) return HUGE_VAL;
    double p = 1.0;
    for (int i = 0; i < n; ++i) p *= 10.0;
    return p;
}

}  // namespace

double fmt_stream::normalize_decimal(double magnitude, int& exponent) {
    exponent = 0;
    while (magnitude >= 10.0) {
        magnitude /= 10.0;
        ++exponent;
    }
    while (magnitude < 1.0) {
        magnitude *= 10.0;
        --exponent;
    }
    return magnitude;
}

int fmt_stream::vprint(char* string, const char* format, int* error, fmt_args& args) {
    int result = 0;
    conversion_count = 0;
    try {
        if (format == nullptr) throw int(I_ERR_FORMAT);
        if (string != nullptr) {
            write_pointer = string;
            write_fill = 0;
            session_mode = 0;
        } else {
            ensure_write_buffer();
            session_mode = 1;
        }
        written_count = 0;
        newline_mode = 1;
        reset_conversion();
        for (const char* p = format; *p != '\0';) {
            if (*p == '%') {
                p = print_conversion(p + 1, args);
                continue;
            }
            if (*p == '\n' && newline_mode) {
                put_char('\n', 1);
                if (!session_mode) put_char('\0', 0);
            } else {
                put_char(*p, 0);
            }
            ++p;
        }
        end_print();
    } catch (int number) {
        result = number;
    } catch (const std::bad_alloc&) {
        result = I_ERR_NO_RESOURCES;
    }
    if (string != nullptr && write_pointer == string) string[write_fill] = '\0';
    if (error != nullptr) *error = result;
    return conversion_count;
}

const char* fmt_stream::print_conversion(const char* p, fmt_args& args) {
    reset_conversion();
    for (;; ++p) {
        char c = *p;
        if (c == ' ') {
            space = 1;
        } else if (c == '#') {
            if (numeric_format != nf_h) alternate = 1;
        } else if (c == '+') {
            plus = 1;
        } else if (c == '-') {
            right_justify = 0;
        } else if (c == '0') {
            pad_char = '0';
        } else if (c == '@') {
            if (p[1] == '\0') continue;
            switch (p[1]) {
            case '1': numeric_format = nf_1; break;
            case '2': numeric_format = nf_2; break;
            case '3': numeric_format = nf_3; break;
            case 'H':
                numeric_format = nf_h;
                alternate = 0;
                break;
            case 'Q': numeric_format = nf_q; break;
            case 'B': numeric_format = nf_b; break;
            default: break;
            }
            ++p;
        } else {
            break;
        }
    }

    bool have_number = true;
    long long number = 0;
    if (*p == '*') {
        number = va_arg(args.list, int);
        ++p;
    } else if (is_digit(*p)) {
        number = parse_count(p);
    } else {
        have_number = false;
    }
    if (have_number) {
        if (names_block(p, "bBy")) {
            block_count = static_cast<std::int32_t>(number);
        } else if (number < 0) {
            right_justify = 0;
            width = static_cast<std::int32_t>(std::min<long long>(-number, INT_MAX));
        } else {
            width = static_cast<std::int32_t>(number);
        }
    }

    if (*p == '.') {
        ++p;
        int value = 0;
        if (*p == '*') {
            value = va_arg(args.list, int);
            ++p;
        } else {
            value = parse_count(p);
        }
        precision = value < 0 ? -1 : value;
        real_precision = value < 0 ? 6 : value;
        pad_char = ' ';
    }

    p = parse_byte_order(p, byte_order);

    if (*p == ',') {
        ++p;
        int value = 0;
        if (*p == '*') {
            value = va_arg(args.list, int);
            ++p;
        } else if (is_digit(*p)) {
            value = parse_count(p);
        }
        if (value <= 0) throw int(I_ERR_FORMAT);
        array_count = value;
    }

    p = parse_size_letter(p, size_letter);

    char letter = *p;
    if (letter == '\0') throw int(I_ERR_FORMAT);
    switch (letter) {
    case '%': put_char('%', 0); break;
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        print_integer(letter, args);
        ++conversion_count;
        break;
    case 'f':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
        if (size_letter & ~(sz_h | sz_l | sz_L)) throw int(I_ERR_FORMAT);
        if (letter == 'e' || letter == 'g') upper_case = 0;
        if (letter == 'g' || letter == 'G') strip_zeros = (!alternate && precision < 0) ? 1 : 0;
        if (letter == 'f' && array_count > 0) {
            const void* array = va_arg(args.list, const void*);
            if (array == nullptr) throw int(I_ERR_PARAMETER);
            for (int i = 0; i < array_count; ++i) {
                if (i > 0) put_char(',', 0);
                double x = size_letter == sz_L
                               ? static_cast<double>(static_cast<const long double*>(array)[i])
                           : size_letter == sz_l ? static_cast<const double*>(array)[i]
                                                 : static_cast<const float*>(array)[i];
                print_real(letter, x);
            }
        } else {
            double x = size_letter == sz_L ? static_cast<double>(va_arg(args.list, long double))
                                           : va_arg(args.list, double);
            print_real(letter, x);
        }
        ++conversion_count;
        break;
    }
    case 'c': {
        char c = static_cast<char>(va_arg(args.list, int));
        long long padding = width - 1;
        if (right_justify) put_fill(' ', padding);
        put_char(c, 0);
        if (!right_justify) put_fill(' ', padding);
        ++conversion_count;
        break;
    }
    case 'C':
        put_char(static_cast<char>(va_arg(args.list, int)), 1);
        ++conversion_count;
        break;
    case 's': {
        const char* text = va_arg(args.list, const char*);
        if (text == nullptr) throw int(I_ERR_PARAMETER);
        if (width > 0 || precision >= 0) put_padded(text);
        else put_block(text, std::strlen(text), 0);
        ++conversion_count;
        break;
    }
    case 'S': {
        const char* text = va_arg(args.list, const char*);
        if (text == nullptr) throw int(I_ERR_PARAMETER);
        print_quoted_string(text);
        ++conversion_count;
        break;
    }
    case 't':
        if (p[-1] == '+') newline_mode = 1;
        else if (p[-1] == '-') newline_mode = 0;
        else throw int(I_ERR_FORMAT);
        break;
    case 'n': {
        int* target = va_arg(args.list, int*);
        if (target == nullptr) throw int(I_ERR_PARAMETER);
        *target = written_count;
        break;
    }
    case 'F': {
        std::FILE* file = va_arg(args.list, std::FILE*);
        if (file == nullptr) throw int(I_ERR_PARAMETER);
        print_file(file);
        ++conversion_count;
        break;
    }
    case 'b':
    case 'B':
    case 'y': {
        const void* data = va_arg(args.list, const void*);
        if (data == nullptr) throw int(I_ERR_PARAMETER);
        print_block(letter, data);
        ++conversion_count;
        break;
    }
    default: throw int(I_ERR_FORMAT);
    }
    return p + 1;
}

void fmt_stream::print_integer(char letter, fmt_args& args) {
    if (size_letter & ~(sz_h | sz_l)) throw int(I_ERR_FORMAT);
    bool is_signed = letter == 'd' || letter == 'i';
    if (letter == 'i') numeric_format = nf_1;
    if (letter == 'x') upper_case = 0;
    int bits = size_letter == sz_h ? 16 : size_letter == sz_l ? 64 : 32;
    int base = letter == 'o' ? 8 : (letter == 'x' || letter == 'X') ? 16 : 10;

    if (is_signed && array_count > 0) {
        const void* array = va_arg(args.list, const void*);
        if (array == nullptr) throw int(I_ERR_PARAMETER);
        for (int i = 0; i < array_count; ++i) {
            if (i > 0) put_char(',', 0);
            long long v = bits == 16   ? static_cast<const short*>(array)[i]
                          : bits == 64 ? static_cast<const long*>(array)[i]
                                       : static_cast<const int*>(array)[i];
            print_signed(v, bits);
        }
        return;
    }
    if (is_signed) {
        long long v = bits == 64 ? va_arg(args.list, long) : va_arg(args.list, int);
        if (bits == 16) v = static_cast<short>(v);
        print_signed(v, bits);
        return;
    }
    unsigned long long v =
        bits == 64 ? va_arg(args.list, unsigned long) : va_arg(args.list, unsigned);
    if (bits == 16) v = static_cast<unsigned short>(v);
    print_unsigned(v, base);
}

std::size_t fmt_stream::utoa_reversed(unsigned long long value, int base, char* end) {
    char* q = end;
    if (base == 10) {
        // Two digits per step; the constant divisor becomes a multiplication.
        static constexpr char pairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        while (value >= 100) {
            unsigned pair = static_cast<unsigned>(value % 100) * 2;
            value /= 100;
            *--q = pairs[pair + 1];
            *--q = pairs[pair];
        }
        if (value >= 10) {
            *--q = pairs[value * 2 + 1];
            *--q = pairs[value * 2];
        } else {
            *--q = static_cast<char>('0' + value);
        }
        return static_cast<std::size_t>(end - q);
    }
    // The other bases are powers of two.
    const char* digits = upper_case ? "0123456789ABCDEF" : "0123456789abcdef";
    int shift = base == 16 ? 4 : base == 8 ? 3 : 1;
    unsigned long long mask = static_cast<unsigned long long>(base) - 1;
    do {
        *--q = digits[value & mask];
        value >>= shift;
    } while (value != 0);
    return static_cast<std::size_t>(end - q);
}

void fmt_stream::print_signed(long long v, int bits) {
    switch (numeric_format) {
    case nf_2: format_fixed(static_cast<double>(v), real_precision, true); return;
    case nf_3: print_exponent(static_cast<double>(v), true); return;
    case nf_h:
    case nf_q:
    case nf_b: {
        unsigned long long u = static_cast<unsigned long long>(v);
        if (bits < 64) u &= (1ULL << bits) - 1;
        print_based(u);
        return;
    }
    default: break;
    }
    char digits[24];
    char* end = digits + sizeof digits;
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
    std::size_t length = (precision == 0 && v == 0) ? 0 : utoa_reversed(magnitude, 10, end);
    long long zeros = std::max<long long>(0, precision - static_cast<long long>(length));
    put_number(end - length, length, zeros, v < 0, with_sign);
}

void fmt_stream::print_based(unsigned long long value) {
    int base = numeric_format == nf_h ? 16 : numeric_format == nf_q ? 8 : 2;
    char digits[72];
    char* end = digits + sizeof digits;
    std::size_t length = utoa_reversed(value, base, end);
    long long zeros = std::max<long long>(0, precision - static_cast<long long>(length));
    put_number(end - length, length, zeros, false, with_prefix);
}

void fmt_stream::print_unsigned(unsigned long long value, int base) {
    char digits[72];
    char* end = digits + sizeof digits;
    std::size_t length =
        (precision == 0 && value == 0 && base != 8) ? 0 : utoa_reversed(value, base, end);
    if (!alternate || base == 10) {
        put_number(end - length, length, 0, false, no_sign);
        return;
    }
    if (base == 8) {
        text_buffer text(length + 1);
        text.data()[0] = '0';
        std::memcpy(text.data() + 1, end - length, length);
        put_number(text.data(), length + 1, 0, false, no_sign);
        return;
    }
    long long zeros = std::max<long long>(0, precision - static_cast<long long>(length));
    if (pad_char == '0')
        zeros = std::max<long long>(zeros, width - 2LL - static_cast<long long>(length));
    text_buffer text(static_cast<std::size_t>(zeros) + length + 2);
    char* q = text.data();
    *q++ = '0';
    *q++ = upper_case ? 'X' : 'x';
    std::memset(q, '0', static_cast<std::size_t>(zeros));
    std::memcpy(q + zeros, end - length, length);
    put_number(text.data(), static_cast<std::size_t>(zeros) + length + 2, 0, false, no_sign);
}

void fmt_stream::put_fill(char c, long long count) {
    if (count <= 0) return;
    char run[64];
    std::memset(run, c, sizeof run);
    while (count > 0) {
        std::size_t n = static_cast<std::size_t>(std::min<long long>(count, sizeof run));
        put_block(run, n, 0);
        count -= static_cast<long long>(n);
    }
}

void fmt_stream::put_number(const char* digits, std::size_t length, long long zeros, bool negative,
                            int mode) {
    char sign[2];
    std::size_t sign_length = 0;
    if (mode == with_prefix) {
        sign[0] = '#';
        sign[1] = numeric_format == nf_h ? 'H' : numeric_format == nf_q ? 'Q' : 'B';
        sign_length = 2;
    } else if (mode == with_sign) {
        char c = negative ? '-' : plus ? '+' : space ? ' ' : '\0';
        if (c != '\0') sign[sign_length++] = c;
    }
    long long padding = static_cast<long long>(width) - static_cast<long long>(length) - zeros -
                        static_cast<long long>(sign_length);
    if (right_justify && pad_char != '0') put_fill(' ', padding);
    if (sign_length > 0) put_block(sign, sign_length, 0);
    if (right_justify && pad_char == '0') put_fill('0', padding);
    put_fill('0', zeros);
    put_block(digits, length, 0);
    if (!right_justify) put_fill(' ', padding);
}

void fmt_stream::print_real(char letter, double x) {
    // Infinite and NaN values have no decimal form here; nothing of them is written.
    if (!std::isfinite(x)) throw int(I_ERR_OVERFLOW);
    bool fixed_branch = letter == 'f';
    if (letter == 'e' || letter == 'E') {
        print_exponent(x, upper_case != 0);
        return;
    }
    if (letter == 'g' || letter == 'G') {
        double a = std::fabs(x);
        if (a < 1e-4 || a >= power_of_ten(real_precision)) {
            print_exponent(x, upper_case != 0);
            return;
        }
    }
    switch (numeric_format) {
    case nf_1: format_fixed(x, 0, false); return;
    case nf_3:
        if (fixed_branch) {
            print_exponent(x, true);
            return;
        }
        break;
    case nf_h:
    case nf_q:
    case nf_b: {
        double whole = std::trunc(x);
        if (std::fabs(whole) > 4294967295.0) throw int(I_ERR_OVERFLOW);
        auto value = static_cast<std::uint32_t>(static_cast<long long>(whole));
        print_based(value);
        return;
    }
    default: break;
    }
    format_fixed(x, real_precision, true);
}

void fmt_stream::format_fixed(double x, int decimals, bool add_rounding) {
    if (!std::isfinite(x)) throw int(I_ERR_OVERFLOW);
    double a = std::fabs(x);
    if (add_rounding && decimals < 20) a += rounding_terms[decimals];
    int exponent = 0;
    bool zero = a == 0.0;
    double m = zero ? 0.0 : normalize_decimal(a, exponent);
    text_buffer text(static_cast<std::size_t>(decimals) + 16 +
                     static_cast<std::size_t>(std::max(exponent, 0)));
    bool all_zero = true;
    std::size_t length = fixed_digits(m, exponent, zero, decimals, text.data(), all_zero);
    if (strip_zeros) length = strip_trailing_zeros(text.data(), length);
    put_number(text.data(), length, 0, x < 0 && !all_zero, with_sign);
}

void fmt_stream::print_exponent(double x, bool upper) {
    if (!std::isfinite(x)) throw int(I_ERR_OVERFLOW);
    int decimals = real_precision;
    double a = std::fabs(x);
    int exponent = 0;
    double m = 0.0;
    if (a != 0.0) {
        m = normalize_decimal(a, exponent);
        if (decimals < 20) m += rounding_terms[decimals];
        // Rounding may carry into a new leading digit: 9.9999996 becomes 1.000000e+01.
        if (m >= 10.0) {
            m /= 10.0;
            ++exponent;
        }
    }
    text_buffer text(static_cast<std::size_t>(decimals) + 16);
    bool all_zero = true;
    std::size_t length = fixed_digits(m, 0, a == 0.0, decimals, text.data(), all_zero);
    if (strip_zeros) length = strip_trailing_zeros(text.data(), length);
    char* q = text.data() + length;
    *q++ = upper ? 'E' : 'e';
    *q++ = exponent < 0 ? '-' : '+';
    char digits[8];
    char* end = digits + sizeof digits;
    std::size_t count = utoa_reversed(static_cast<unsigned>(std::abs(exponent)), 10, end);
    if (count < 2) *q++ = '0';
    std::memcpy(q, end - count, count);
    q += count;
    put_number(text.data(), static_cast<std::size_t>(q - text.data()), 0, x < 0, with_sign);
}

void fmt_stream::put_padded(const char* text) {
    std::size_t length =
        precision >= 0 ? strnlen(text, static_cast<std::size_t>(precision)) : std::strlen(text);
    long long padding = static_cast<long long>(width) - static_cast<long long>(length);
    if (right_justify) put_fill(pad_char, padding);
    put_block(text, length, 0);
    if (!right_justify) put_fill(pad_char, padding);
}

void fmt_stream::print_quoted_string(const char* text) {
    std::size_t length = std::strlen(text);
    // Only a real pair of surrounding quotes is dropped; a lone '"' is content.
    if (length >= 2 && text[0] == '"' && text[length - 1] == '"') {
        ++text;
        length -= 2;
    }
    if (precision >= 0) length = std::min<std::size_t>(length, static_cast<std::size_t>(precision));
    long long field = 2 + static_cast<long long>(length);
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == '"') ++field;
    long long padding = width - field;
    if (right_justify) put_fill(pad_char, padding);
    put_char('"', 0);
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != '"') continue;
        put_block(text + start, i + 1 - start, 0);
        put_char('"', 0);
        start = i + 1;
    }
    put_block(text + start, length - start, 0);
    put_char('"', 0);
    if (!right_justify) put_fill(pad_char, padding);
}

void fmt_stream::print_block(char letter, const void* data) {
    if (block_count <= 0) throw int(I_ERR_FORMAT);
    std::size_t element = block_element_size(size_letter);
    unsigned long long length = static_cast<unsigned long long>(block_count) * element;
    if (letter == 'b') {
        char digits[24];
        char* end = digits + sizeof digits;
        std::size_t count = utoa_reversed(length, 10, end);
        if (count >= 10) throw int(I_ERR_FORMAT);
        put_char('#', 0);
        put_char(static_cast<char>('0' + count), 0);
        put_block(end - count, count, 0);
    } else if (letter == 'B') {
        put_block("#0", 2, 0);
    }
    const char* bytes = static_cast<const char*>(data);
    if (!block_needs_swap(byte_order, element)) {
        put_block(bytes, length, 0);
    } else {
        char chunk[4096];
        std::size_t step = sizeof chunk - sizeof chunk % element;
        for (unsigned long long done = 0; done < length;) {
            std::size_t n =
                static_cast<std::size_t>(std::min<unsigned long long>(step, length - done));
            std::memcpy(chunk, bytes + done, n);
            reverse_elements(chunk, n, element);
            put_block(chunk, n, 0);
            done += n;
        }
    }
    if (letter == 'B') {
        put_char('\n', 1);
        throw int(0);  // an indefinite block ends the message and the call
    }
}

void fmt_stream::print_file(std::FILE* file) {
    char piece[4096];
    for (;;) {
        std::size_t n = std::fread(piece, 1, sizeof piece, file);
        if (n > 0) put_block(piece, n, 0);
        if (n < sizeof piece) break;
    }
    if (std::ferror(file)) throw int(I_ERR_IO);
}
