// The output engine: format text and arguments to characters on the stream.
#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <new>

#include "fmt_stream.h"
#include "fmt_syntax.h"

using namespace fmt_syntax;

namespace {

// Selects what put_number writes before the digits: nothing, one of '-', '+' and space, or a
// two-character mark such as "#H".
enum sign_mode { no_sign, with_sign, with_prefix };

// Room for one conversion's text: on the stack when short, else on the heap, never cut.
class text_buffer {
public:
    // A failed allocation throws std::bad_alloc, which vprint turns into I_ERR_NO_RESOURCES.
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
    // May point into local_ of the same object, so a buffer must stay where it was constructed.
    char* data_;
};

// Longest integer part of a fixed form (DBL_MAX has 309 digits), with room for a carry.
constexpr std::size_t max_integer_digits = 310;

// Most decimals a real's text can have: with its integer digits, sign, point and exponent
// its length still fits an int, and so does every digit position reckoned in it.
constexpr int max_real_decimals = INT_MAX - 512;

// Must run before a buffer size is computed from decimals; it also keeps the later decimals + 1
// within an int.
void check_real_decimals(int decimals) {
    if (decimals > max_real_decimals) throw int(I_ERR_FORMAT);
}

std::size_t strip_trailing_zeros(const char* text, std::size_t length) {
    // Zeros of a whole number count: "100" stays as it is, while "1.500" becomes "1.5" and "2.000"
    // loses its point too and becomes "2".
    if (std::memchr(text, '.', length) == nullptr) return length;
    while (length > 0 && text[length - 1] == '0') --length;
    if (length > 0 && text[length - 1] == '.') --length;
    return length;
}

// A finite non-zero a is m * 2^e with m odd; returns e.
int lowest_bit_exponent(double a, std::uint64_t& m) {
    const auto bits = std::bit_cast<std::uint64_t>(a);
    const int biased = static_cast<int>(bits >> 52 & 0x7ff);
    m = bits & ((std::uint64_t{1} << 52) - 1);
    // A subnormal has no implicit leading bit and counts in units of 2^-1074; a normal number gets
    // bit 52 added and its exponent from the biased field.
    int e = -1074;
    if (biased != 0) {
        m |= std::uint64_t{1} << 52;
        e = biased - 1075;
    }
    // For 0.5 the fields give m = 2^52 and e = -53; shifting out 52 zero bits leaves 1 * 2^-1. A
    // zero m would give a shift by 64, which is undefined, hence the non-zero precondition.
    const int zeros = std::countr_zero(m);
    m >>= zeros;
    return e + zeros;
}

// Whether the exact value of a (finite, non-zero) lies halfway between two texts whose last
// digit is at decimal position place + 1, that is: its last non-zero digit is a 5 at place.
// Below the point that digit is always a 5 at the lowest bit's position; above it, a whole
// m * 2^e ends in 5 * 10^e only when 5^(e+1) divides m.
bool is_tie_at(double a, int place) {
    std::uint64_t m = 0;
    const int e = lowest_bit_exponent(a, m);
    // 0.125 is 1 * 2^-3, so it is a tie only at place -3, when two decimals are kept. 250 is 125 *
    // 2^1 and 5^2 divides 125, so it is a tie at place 1.
    if (e != place) return false;
    if (e < 0) return true;
    if (e >= 22) return false;  // 5^23 exceeds every m
    // The loop ends with 5^(e+1); e is at most 21 here, so the largest power is 5^22, which fits
    // 64 bits.
    std::uint64_t power = 5;
    for (int i = 0; i < e; ++i) power *= 5;
    return m % power == 0;
}

// Adds one unit in the last digit of a decimal text (a '.' is stepped over); a carry out
// of the first digit puts a '1' in front. Returns the new length.
std::size_t increment_decimal(char* text, std::size_t length) {
    // Works from the last digit while nines turn to zeros: "1.99" becomes "2.00" in the same
    // length, "99" becomes "100". The buffer needs one spare character for that carry.
    for (std::size_t i = length; i-- > 0;) {
        if (text[i] == '.') continue;
        if (text[i] != '9') {
            ++text[i];
            return length;
        }
        text[i] = '0';
    }
    std::memmove(text + 1, text, length);
    text[0] = '1';
    return length + 1;
}

// |x| in fixed form with `decimals` decimals, the exact value rounded half away from zero.
std::size_t fixed_text(double a, int decimals, char* out, std::size_t room) {
    // The result's error code is not looked at, so room must hold up to 309 integer digits, the
    // point and decimals + 1 further digits.
    auto r = std::to_chars(out, out + room, a, std::chars_format::fixed, decimals);
    // to_chars rounds an exact tie to the even digit, giving "0.12" for 0.125 with two decimals;
    // the steps below make it "0.13". Zero is left out because is_tie_at needs a non-zero value.
    if (a == 0.0 || !is_tie_at(a, -decimals - 1)) return static_cast<std::size_t>(r.ptr - out);
    // A tie: the text one decimal longer is exact and ends in 5; drop it and round up.
    r = std::to_chars(out, out + room, a, std::chars_format::fixed, decimals + 1);
    std::size_t length = static_cast<std::size_t>(r.ptr - out) - 1;
    // 2.5 without decimals is written as "2.5"; dropping the 5 leaves "2.", and the point must go
    // as well before "2" is raised to "3".
    if (decimals == 0) --length;  // the point before the 5
    return increment_decimal(out, length);
}

// The decimal exponent of a text "d.ddde+XX" whose 'e' is at e.
int text_exponent(const char* e, const char* end) {
    int value = 0;
    // Starts after the 'e' and its sign and reads to the end, since an exponent can have three
    // digits, as in "e-308".
    for (const char* p = e + 2; p < end; ++p) value = value * 10 + (*p - '0');
    return e[1] == '-' ? -value : value;
}

// |x| in exponent form "d.ddde+XX" with `decimals` decimals, rounded half away from zero.
std::size_t exponent_text(double a, int decimals, char* out, std::size_t room) {
    auto r = std::to_chars(out, out + room, a, std::chars_format::scientific, decimals);
    const auto length = static_cast<std::size_t>(r.ptr - out);
    // Zero returns early because it has no lowest set bit for is_tie_at to find.
    if (a == 0.0) return length;
    const char* e = static_cast<const char*>(std::memchr(out, 'e', length));
    int exponent = text_exponent(e, r.ptr);
    // The first dropped digit lies decimals + 1 places below the leading one. 2.5 with no decimals
    // gives exponent 0 and place -1, a tie, so the text becomes "3e+00".
    if (!is_tie_at(a, exponent - decimals - 1)) return length;
    // A tie: the text one decimal longer is exact and ends in 5; drop it and round up.
    std::to_chars(out, out + room, a, std::chars_format::scientific, decimals + 1);
    // Length of the kept mantissa: a lone digit without decimals, else digit, point and decimals.
    const std::size_t mantissa = decimals == 0 ? 1 : static_cast<std::size_t>(decimals) + 2;
    if (increment_decimal(out, mantissa) > mantissa) {  // 9.95 became 10.0
        out[0] = '1';
        if (decimals > 0) {
            out[1] = '.';
            std::memset(out + 2, '0', static_cast<std::size_t>(decimals));
        }
        ++exponent;
    }
    // The exponent is written again right after the shortened mantissa, over the dropped digit and
    // the old exponent.
    char* q = out + mantissa;
    *q++ = 'e';
    *q++ = exponent < 0 ? '-' : '+';
    const auto magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    // Keeps the exponent at two digits or more, as to_chars itself writes it, so tie and non-tie
    // texts look alike.
    if (magnitude < 10) *q++ = '0';
    return static_cast<std::size_t>(std::to_chars(q, out + room, magnitude).ptr - out);
}

// Whether a >= 10^n exactly (the exponent branch of g).
bool at_least_power_of_ten(double a, int n) {
    static constexpr double exact_powers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                              1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                              1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    // Powers of ten up to 1e22 are exact as doubles, so a plain comparison decides. n indexes the
    // table and must not be negative.
    if (n <= 22) return a >= exact_powers[n];
    if (a < 1e22) return false;
    // Above 2^53 every double is whole, so its fixed text has exactly its integer digits.
    char digits[max_integer_digits];
    auto r = std::to_chars(digits, digits + sizeof digits, a, std::chars_format::fixed, 0);
    // 10^n has n + 1 digits, so more than n digits means a has reached it. The double nearest 1e23
    // lies just below it and has 23 digits, so the answer for n = 23 is false.
    return r.ptr - digits > n;
}

}  // namespace

// Walks the format once: literal runs go out as they are, and each '%' goes to print_conversion,
// which returns where to go on. The output helpers report failure by throwing an int, and this is
// the place where it becomes *error. What was written before a failure is not taken back.
int fmt_stream::vprint(char* string, const char* format, int* error, fmt_args& args) {
    int result = 0;
    // Cleared before the first throw can happen, so a call that fails at once returns 0.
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
        // %n reports this count, so it covers the current call alone.
        written_count = 0;
        // Each call starts with newlines active; a "%-t" lasts no longer than the call it stands
        // in.
        newline_mode = 1;
        for (const char* p = format; *p != '\0';) {
            if (*p == '%') {
                p = print_conversion(p + 1, args);
                continue;
            }
            // An active newline is put with the end flag set, while one after "%-t" falls through
            // to the literal run below and is copied like other text.
            if (*p == '\n' && newline_mode) {
                put_char('\n', 1);
                if (!session_mode) put_char('\0', 0);
                ++p;
                continue;
            }
            const char* run = p;
            while (*p != '\0' && *p != '%' && (*p != '\n' || !newline_mode)) ++p;
            // Shortcut for a whole line: with an empty buffer and room for the run plus its
            // newline, both go out in one put_line call. The strict comparison leaves the place
            // for the newline, so "*IDN?\n" needs a write_size of at least 6.
            if (*p == '\n' && session_mode && write_fill == 0 &&
                static_cast<std::size_t>(p - run) < write_size) {
                put_line(run, static_cast<std::size_t>(p - run) + 1);
                ++p;
                continue;
            }
            // Whatever stopped the run, be it '%', newline or the terminator, is left for the next
            // turn of the loop.
            put_chars(run, static_cast<std::size_t>(p - run));
        }
        end_print();
    } catch (int number) {
        // The 0 thrown after an indefinite block arrives here too: the call ends without error,
        // and the rest of the format and end_print are skipped.
        result = number;
    } catch (const std::bad_alloc&) {
        result = I_ERR_NO_RESOURCES;
    }
    // Terminates the string after an error as well. The pointer test matters for a null format,
    // which throws before write_pointer is set to the string.
    if (string != nullptr && write_pointer == string) string[write_fill] = '\0';
    if (error != nullptr) *error = result;
    return conversion_count;
}

// Reads flags, width or block count, precision, byte order, array count and size letter in that
// fixed order and returns the position of the conversion letter. Each '*' takes an int from args,
// so skip_print_arguments uses the same parser to stay in step.
const char* fmt_stream::parse_print_spec(const char* p, fmt_args& args) {
    reset_conversion();
    for (;; ++p) {
        char c = *p;
        if (c == ' ') {
            space = 1;
        } else if (c == '#') {
            // "@H" wins over '#' in both orders: a later '#' is ignored here, and an earlier one
            // is cleared where "@H" is read.
            if (numeric_format != nf_h) alternate = 1;
        } else if (c == '+') {
            plus = 1;
        } else if (c == '-') {
            right_justify = 0;
        } else if (c == '0') {
            pad_char = '0';
        } else if (c == '@') {
            // With nothing after the '@', only the '@' itself is stepped over; skipping two
            // characters would run past the terminator. print_conversion then meets the NUL and
            // throws.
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
    // Wider than int so that the most negative '*' argument can be negated; the result is then
    // capped at INT_MAX.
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
        // The same number means an element count before a block letter and a field width before
        // other letters.
        if (names_block(p, "bBy")) {
            block_count = static_cast<std::int32_t>(number);
        } else if (number < 0) {
            // A negative '*' width asks for left justification: -8 gives a left-justified field of
            // 8.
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
        // A negative '*' precision counts as not given: integers and strings see -1, reals fall
        // back to 6 decimals.
        precision = value < 0 ? -1 : value;
        real_precision = value < 0 ? 6 : value;
        // A precision cancels the '0' flag, so "%08.3f" pads 3.14159 with three spaces to "
        // 3.142".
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
        // A comma without a number leaves value at 0 and is rejected here as well, so array_count
        // is at least 1 whenever a comma was given.
        if (value <= 0) throw int(I_ERR_FORMAT);
        array_count = value;
    }

    return parse_size_letter(p, size_letter);
}

// Handles one conversion from just after its '%' and returns the position after its letter.
// conversion_count is raised only after the output succeeded, so a conversion that throws is not
// counted; "%%", 't' and 'n' are not counted at all.
const char* fmt_stream::print_conversion(const char* p, fmt_args& args) {
    p = parse_print_spec(p, args);

    char letter = *p;
    // Must stop here, since returning p + 1 would lead vprint past the end of the format.
    if (letter == '\0') throw int(I_ERR_FORMAT);
    if (is_integer_conversion(letter)) {
        print_integer(letter, args);
        ++conversion_count;
        return p + 1;
    }
    switch (letter) {
    case '%': put_char('%', 0); break;
    case 'f':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
        if (size_letter & ~(sz_h | sz_l | sz_L)) throw int(I_ERR_FORMAT);
        if (letter == 'e' || letter == 'g') upper_case = 0;
        // 'g' drops trailing zeros unless '#' or a precision was given: "1.500000" becomes "1.5".
        if (letter == 'g' || letter == 'G') strip_zeros = (!alternate && precision < 0) ? 1 : 0;
        if (letter == 'f' && array_count > 0) {
            const void* array = va_arg(args.list, const void*);
            if (array == nullptr) throw int(I_ERR_PARAMETER);
            for (int i = 0; i < array_count; ++i) {
                if (i > 0) put_char(',', 0);
                // The size letter gives the element type: L for long double, l for double, h or
                // none for float.
                double x = size_letter == sz_L
                               ? static_cast<double>(static_cast<const long double*>(array)[i])
                           : size_letter == sz_l ? static_cast<const double*>(array)[i]
                                                 : static_cast<const float*>(array)[i];
                print_real(letter, x);
            }
        } else {
            // A float argument is promoted to double when passed, so only L changes the type that
            // is fetched.
            double x = size_letter == sz_L ? static_cast<double>(va_arg(args.list, long double))
                                           : va_arg(args.list, double);
            print_real(letter, x);
        }
        ++conversion_count;
        break;
    }
    case 'c': {
        char c = static_cast<char>(va_arg(args.list, int));
        // Without a width this is -1, which put_fill ignores. The padding is blanks even when the
        // '0' flag is set.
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
        // Precision 0 has to take the padded path, because "%.0s" prints nothing of the text.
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
        // The flag loop has already consumed the sign, so it is looked up just before the letter.
        // p[-1] exists in any case, as the '%' precedes it.
        if (p[-1] == '+') newline_mode = 1;
        else if (p[-1] == '-') newline_mode = 0;
        else throw int(I_ERR_FORMAT);
        break;
    case 'n': store_sized_count(va_arg(args.list, void*), size_letter, written_count); break;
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
        if (letter == 'B') {
            // An indefinite block ends the message and the call; a prompt's read half
            // still needs the arguments that the rest of this format would have taken.
            skip_print_arguments(p + 1, args);
            // Thrown as an int so that it leaves by the path of an error, with the number that
            // means none.
            throw int(0);
        }
        ++conversion_count;
        break;
    }
    default: throw int(I_ERR_FORMAT);
    }
    return p + 1;
}

// Fetches and drops the arguments of the remaining format without printing. The types fetched must
// match print_conversion and print_integer letter by letter, or the read half would start at the
// wrong argument; a change there needs the same change here.
void fmt_stream::skip_print_arguments(const char* p, fmt_args& args) {
    try {
        while ((p = std::strchr(p, '%')) != nullptr) {
            p = parse_print_spec(p + 1, args);
            // Size h needs no case of its own, because a short is passed as an int.
            const bool wide = size_letter == sz_l;
            if (is_signed_conversion(*p)) {
                if (array_count > 0) static_cast<void>(va_arg(args.list, const void*));
                else if (wide) static_cast<void>(va_arg(args.list, long));
                else static_cast<void>(va_arg(args.list, int));
                ++p;
                continue;
            }
            if (is_integer_conversion(*p)) {
                // Unsigned conversions have no array form in print_integer either, so an array
                // count is disregarded here.
                if (wide) static_cast<void>(va_arg(args.list, unsigned long));
                else static_cast<void>(va_arg(args.list, unsigned));
                ++p;
                continue;
            }
            switch (*p) {
            case 'f':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
                // Of the real conversions only 'f' takes an array pointer.
                if (*p == 'f' && array_count > 0) static_cast<void>(va_arg(args.list, const void*));
                else if (size_letter == sz_L) static_cast<void>(va_arg(args.list, long double));
                else static_cast<void>(va_arg(args.list, double));
                break;
            case 'c':
            case 'C': static_cast<void>(va_arg(args.list, int)); break;
            case 's':
            case 'S':
            case 'n':
            case 'F':
            case 'b':
            case 'B':
            case 'y': static_cast<void>(va_arg(args.list, const void*)); break;
            case '%':
            case 't': break;
            default: return;  // the format is broken here; what follows is unknown
            }
            // Steps past the letter. For "%%" this keeps the second '%' from being found again as
            // the start of a new specification.
            ++p;
        }
    } catch (int) {
        // a broken specification ends the skipping the same way
    }
}

void fmt_stream::print_integer(char letter, fmt_args& args) {
    if (size_letter & ~(sz_h | sz_l)) throw int(I_ERR_FORMAT);
    bool is_signed = is_signed_conversion(letter);
    // "%i" is plain decimal whatever '@' modifier was given.
    if (letter == 'i') numeric_format = nf_1;
    if (letter == 'x') upper_case = 0;
    int bits = size_letter == sz_h ? 16 : size_letter == sz_l ? 64 : 32;
    int base = conversion_base(letter);

    // Array elements are separated by commas, and width, precision and sign apply to each element
    // by itself.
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
        // A short arrives as an int; narrowing makes an argument of 65535 print as -1 with size h.
        if (bits == 16) v = static_cast<short>(v);
        print_signed(v, bits);
        return;
    }
    unsigned long long v =
        bits == 64 ? va_arg(args.list, unsigned long) : va_arg(args.list, unsigned);
    // The mirror case: an argument of -1 with size h prints as 65535.
    if (bits == 16) v = static_cast<unsigned short>(v);
    print_unsigned(v, base);
}

// Writes the digits backwards so that the last one ends just before end, adds no NUL and returns
// their number; the text starts at end minus that number. The caller needs room for 20 decimal or
// 64 binary digits.
std::size_t fmt_stream::utoa_reversed(unsigned long long value, int base, char* end) {
    char* q = end;
    if (base == 10) {
        // Two digits per step; the constant divisor becomes a multiplication.
        static constexpr char pairs[] =
            "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
            "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
            "8081828384858687888990919293949596979899";
        while (value > UINT32_MAX) {
            unsigned pair = static_cast<unsigned>(value % 100) * 2;
            value /= 100;
            *--q = pairs[pair + 1];
            *--q = pairs[pair];
        }
        // The rest in 32 bits, where dividing by 100 is a cheaper multiplication.
        auto small = static_cast<std::uint32_t>(value);
        // 1234 leaves "34" at the end in one step and 12 for the code below, which writes the last
        // one or two digits; 0 gets there directly and gives "0".
        while (small >= 100) {
            unsigned pair = small % 100 * 2;
            small /= 100;
            *--q = pairs[pair + 1];
            *--q = pairs[pair];
        }
        value = small;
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
    // The body runs before the test so that 0 still yields one digit.
    do {
        *--q = digits[value & mask];
        value >>= shift;
    } while (value != 0);
    return static_cast<std::size_t>(end - q);
}

void fmt_stream::print_signed(long long v, int bits) {
    switch (numeric_format) {
    // "@2" and "@3" print the integer as a real: 5 with six decimals becomes "5.000000".
    case nf_2: format_fixed(static_cast<double>(v), real_precision, true); return;
    case nf_3: print_exponent(static_cast<double>(v), true); return;
    case nf_h:
    case nf_q:
    case nf_b: {
        unsigned long long u = static_cast<unsigned long long>(v);
        // Removes the sign extension: -1 with size h becomes 65535 and shows four hex digits
        // rather than sixteen. Size 64 is left out because a shift by 64 is undefined.
        if (bits < 64) u &= (1ULL << bits) - 1;
        print_based(u);
        return;
    }
    default: break;
    }
    char digits[24];
    char* end = digits + sizeof digits;
    // Negating in unsigned arithmetic also works for the most negative value, whose magnitude a
    // long long cannot hold.
    unsigned long long magnitude = v < 0 ? 0ULL - static_cast<unsigned long long>(v) : v;
    std::size_t length = (precision == 0 && v == 0) ? 0 : utoa_reversed(magnitude, 10, end);
    // The precision is a minimum number of digits: 42 with precision 5 gets three zeros. An absent
    // precision of -1 gives a negative difference, which is raised to 0.
    long long zeros = std::max<long long>(0, precision - static_cast<long long>(length));
    put_number(end - length, length, zeros, v < 0, with_sign);
}

void fmt_stream::print_based(unsigned long long value) {
    int base = numeric_format == nf_h ? 16 : numeric_format == nf_q ? 8 : 2;
    // Holds the 64 binary digits that the largest value needs.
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
    // Zero padding has to stand between "0x" and the digits, so it is built in here and not left
    // to put_number: 255 in a field of 8 gets 8 - 2 - 2 = 4 zeros after the prefix.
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

// Callers pass width minus length unchecked, so a zero or negative count writes nothing. 150
// characters go out as 64, 64 and 22.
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

// Common end of the number conversions; length counts the digits and zeros the extra leading ones.
// The parts go out as blanks, sign or prefix, padding zeros, precision zeros, digits, trailing
// blanks.
void fmt_stream::put_number(const char* digits, std::size_t length, long long zeros, bool negative,
                            int mode) {
    char sign[2];
    std::size_t sign_length = 0;
    if (mode == with_prefix) {
        sign[0] = '#';
        sign[1] = numeric_format == nf_h ? 'H' : numeric_format == nf_q ? 'Q' : 'B';
        sign_length = 2;
    } else if (mode == with_sign) {
        // A minus goes before '+', and '+' before the space flag.
        char c = negative ? '-' : plus ? '+' : space ? ' ' : '\0';
        if (c != '\0') sign[sign_length++] = c;
    }
    // Signed and wide, so a text longer than its field gives a negative padding, not a huge one.
    long long padding = static_cast<long long>(width) - static_cast<long long>(length) - zeros -
                        static_cast<long long>(sign_length);
    const bool pad = padding > 0;
    // Blanks go before the sign and zeros after it: -42 in a field of 6 is "   -42" or "-00042".
    if (pad && right_justify && pad_char != '0') put_fill(' ', padding);
    for (std::size_t i = 0; i < sign_length; ++i) put_char(sign[i], 0);
    if (pad && right_justify && pad_char == '0') put_fill('0', padding);
    if (zeros > 0) put_fill('0', zeros);
    put_block(digits, length, 0);
    // Blanks even with the '0' flag, since trailing zeros would change the number.
    if (pad && !right_justify) put_fill(' ', padding);
}

void fmt_stream::print_real(char letter, double x) {
    // Infinite and NaN values have no decimal form here; nothing of them is written.
    if (!std::isfinite(x)) throw int(I_ERR_OVERFLOW);
    // "@3" turns only 'f' into exponent form; 'g' has already chosen its form from the size of the
    // value.
    bool fixed_branch = letter == 'f';
    if (letter == 'e' || letter == 'E') {
        print_exponent(x, upper_case != 0);
        return;
    }
    if (letter == 'g' || letter == 'G') {
        double a = std::fabs(x);
        // With real_precision 6, 999999 stays in fixed form and 1000000 goes to exponent form. The
        // unrounded value decides.
        if (a < 1e-4 || at_least_power_of_ten(a, real_precision)) {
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
        // The based forms show 32 bits, so a whole part of larger magnitude is an overflow.
        if (std::fabs(whole) > 4294967295.0) throw int(I_ERR_OVERFLOW);
        // Goes through long long because converting a negative double straight to unsigned is
        // undefined. -1.0 thus shows as its 32-bit two's complement, all bits set.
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
    check_real_decimals(decimals);
    // Without rounding ("@1") the digits end at the point: the whole part, truncated.
    const double a = add_rounding ? std::fabs(x) : std::trunc(std::fabs(x));
    // Covers the integer digits, the decimals, the point and the one extra decimal that fixed_text
    // writes for a tie.
    const std::size_t room = static_cast<std::size_t>(decimals) + max_integer_digits + 4;
    text_buffer text(room);
    std::size_t length = fixed_text(a, decimals, text.data(), room);
    // Judged on the rounded text, so that -0.001 with two decimals prints "0.00" without a minus.
    const bool all_zero =
        std::all_of(text.data(), text.data() + length, [](char c) { return c == '0' || c == '.'; });
    if (strip_zeros) length = strip_trailing_zeros(text.data(), length);
    put_number(text.data(), length, 0, x < 0 && !all_zero, with_sign);
}

void fmt_stream::print_exponent(double x, bool upper) {
    if (!std::isfinite(x)) throw int(I_ERR_OVERFLOW);
    check_real_decimals(real_precision);
    // The 16 extra characters hold the leading digit, the point, the extra decimal of a tie and an
    // exponent of up to five characters.
    const std::size_t room = static_cast<std::size_t>(real_precision) + 16;
    text_buffer text(room);
    char* out = text.data();
    std::size_t length = exponent_text(std::fabs(x), real_precision, out, room);
    char* e = static_cast<char*>(std::memchr(out, 'e', length));
    if (upper) *e = 'E';
    if (strip_zeros) {
        const std::size_t mantissa = strip_trailing_zeros(out, static_cast<std::size_t>(e - out));
        // Closes the gap left by the stripped zeros: "1.500000e+03" becomes "1.5e+03". The pieces
        // can overlap, hence memmove.
        std::memmove(out + mantissa, e, static_cast<std::size_t>(out + length - e));
        length -= static_cast<std::size_t>(e - out) - mantissa;
    }
    put_number(out, length, 0, x < 0, with_sign);
}

void fmt_stream::put_padded(const char* text) {
    // With a precision the search stops after that many characters, so the text need not be
    // terminated within them.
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
    // The precision limits the content characters; added quotes do not count against it.
    if (precision >= 0) length = std::min<std::size_t>(length, static_cast<std::size_t>(precision));
    // The full width must be known before the first fill: a"b takes 2 + 3 and one more for its
    // inner quote, 6 in all.
    long long field = 2 + static_cast<long long>(length);
    for (std::size_t i = 0; i < length; ++i)
        if (text[i] == '"') ++field;
    long long padding = width - field;
    if (right_justify) put_fill(pad_char, padding);
    put_char('"', 0);
    std::size_t start = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (text[i] != '"') continue;
        // Writes the text up to and including the inner quote, then a second quote, so a"b goes
        // out as "a""b".
        put_block(text + start, i + 1 - start, 0);
        put_char('"', 0);
        start = i + 1;
    }
    put_block(text + start, length - start, 0);
    put_char('"', 0);
    if (!right_justify) put_fill(pad_char, padding);
}

// Sends block_count elements as raw bytes: 'b' puts a header with the length in front, 'B' puts
// "#0" in front and a newline at the end, 'y' adds neither.
void fmt_stream::print_block(char letter, const void* data) {
    if (block_count <= 0) throw int(I_ERR_FORMAT);
    std::size_t element = block_element_size(size_letter);
    // The length is in bytes, and the product is taken in 64 bits, as a large count times the
    // element size can exceed 32.
    unsigned long long length = static_cast<unsigned long long>(block_count) * element;
    if (letter == 'b') {
        char digits[24];
        char* end = digits + sizeof digits;
        std::size_t count = utoa_reversed(length, 10, end);
        // The header has a single digit for the number of length digits: 1024 bytes give "#41024".
        // A length of ten digits is refused before a character is written.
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
        // Rounds the chunk down to whole elements, so none is split between two reversals.
        std::size_t step = sizeof chunk - sizeof chunk % element;
        for (unsigned long long done = 0; done < length;) {
            std::size_t n =
                static_cast<std::size_t>(std::min<unsigned long long>(step, length - done));
            // The bytes are reversed in a copy, which leaves the caller's data untouched.
            std::memcpy(chunk, bytes + done, n);
            reverse_elements(chunk, n, element);
            put_block(chunk, n, 0);
            done += n;
        }
    }
    // This newline carries the end flag whatever "%-t" said, because nothing else marks the end of
    // an indefinite block.
    if (letter == 'B') put_char('\n', 1);
}

// Copies from the file's current position to its end and leaves the file open.
void fmt_stream::print_file(std::FILE* file) {
    char piece[4096];
    for (;;) {
        std::size_t n = std::fread(piece, 1, sizeof piece, file);
        if (n > 0) put_block(piece, n, 0);
        if (n < sizeof piece) break;
    }
    // A short read means either end of file or a failure; they are told apart only after the bytes
    // that did arrive have been written.
    if (std::ferror(file)) throw int(I_ERR_IO);
}
