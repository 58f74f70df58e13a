// Fuzzes the string-mode print. The format is cut into single conversions with the engine's
// own grammar, '*' becomes a digit and digit runs are kept short (so the output stays
// bounded), and each conversion is called with an argument of the type its letter and size
// letter take, so every argument the engine reads is valid.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fmt_engine.h"

namespace {

// The engine's result and error are not checked, so a rejected piece just counts as done. va_end
// has to follow the engine call because args was given the list's address.
int print(char* out, const char* format, ...) {
    va_list list;
    va_start(list, format);
    fmt_args args(&list);
    int error = 0;
    int count = fmt_sprintf(out, format, args, &error);
    va_end(list);
    return count;
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Copies a run of digits or a '*' from the fuzzed text, at most two digits.
void copy_number(const std::string& in, std::size_t& i, std::string& out) {
    // Left in place, a '*' would make the engine read an int that run_piece never passes.
    if (i < in.size() && in[i] == '*') {
        out += '7';
        ++i;
        return;
    }
    std::size_t kept = 0;
    // The whole run is consumed but only its start is copied: "12345" becomes "12", so no number
    // exceeds 99.
    while (i < in.size() && is_digit(in[i])) {
        if (kept++ < 2) out += in[i];
        ++i;
    }
}

// The arrays hold 100 elements because a count is at most 99.
struct arguments {
    const double reals[6] = {0.0, -2.5, 1e308, 4.9e-324, 9.9999996, 123456.789};
    long longs[100] = {};
    long double long_reals[100] = {};
    double doubles[100] = {};
    char text[128] = "a\"b\"c text \"quoted\"";
    int count = 0;
    arguments() {
        for (int i = 0; i < 100; ++i) {
            // Odd places are negated bitwise to give negative values: element 1 is 7919 ^ -1 =
            // -7920, element 2 is 15838.
            longs[i] = (i * 7919L) ^ -(i & 1);
            doubles[i] = reals[i % 6];
            long_reals[i] = reals[i % 6];
        }
    }
};

// The letter, size and array flag must describe the conversion in piece exactly, since nothing
// checks the type of a variadic argument.
void run_piece(char* out, const std::string& piece, char letter, char size, bool array,
               arguments& a, unsigned pick) {
    const char* f = piece.c_str();
    double real = a.reals[pick % 6];
    switch (letter) {
    case 'd':
    case 'i':
    case 'u':
    case 'o':
    case 'x':
    case 'X':
        if (array && (letter == 'd' || letter == 'i')) print(out, f, static_cast<void*>(a.longs));
        else if (size == 'l') print(out, f, a.longs[pick % 100]);
        else print(out, f, static_cast<int>(a.longs[pick % 100]));
        break;
    case 'f':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
        // Without a size letter the engine reads an array as floats, which takes fewer bytes than
        // the doubles provide.
        if (array && letter == 'f')
            print(out, f,
                  size == 'L' ? static_cast<void*>(a.long_reals) : static_cast<void*>(a.doubles));
        else if (size == 'L') print(out, f, static_cast<long double>(real));
        else print(out, f, real);
        break;
    case 'c':
    case 'C': print(out, f, static_cast<int>('A' + pick % 26)); break;
    case 's':
    // The text has 19 characters, so an offset of 19 points at its NUL and prints an empty string.
    case 'S': print(out, f, a.text + pick % 20); break;
    case 'n': print(out, f, &a.count); break;
    case 'F': {
        static char contents[] = "file contents\n";
        static FILE* file = fmemopen(contents, sizeof contents - 1, "r");
        // The stream is opened once and shared, and an earlier conversion may have left it at its
        // end.
        std::rewind(file);
        print(out, f, file);
        break;
    }
    case 'b':
    case 'B':
    case 'y': print(out, f, static_cast<void*>(a.longs)); break;
    default: print(out, f); break;  // takes no argument or fails on the letter
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 512) return 0;
    std::string in(reinterpret_cast<const char*>(data), size);
    in = in.substr(0, std::strlen(in.c_str()));
    // Widest piece: 100 elements of 309 digits, '.', 99 decimals, or a 99-digit width.
    static std::vector<char> out(1 << 20);
    static arguments a;
    std::size_t i = 0;
    unsigned pick = 0;
    while (i < in.size()) {
        std::string piece;
        while (i < in.size() && in[i] != '%') piece += in[i++];
        // Literal text after the last conversion has no letter to choose an argument by, so it is
        // printed alone.
        if (i == in.size()) {
            print(out.data(), piece.c_str());
            break;
        }
        piece += in[i++];
        while (i < in.size()) {  // flags
            char c = in[i];
            // The character after '@' belongs to the flag: in "%@Hd" the 'H' must not be taken for
            // the letter. An '@' that ends the input falls through and becomes the letter itself.
            if (c == '@' && i + 1 < in.size()) {
                piece += in.substr(i, 2);
                i += 2;
            } else if (c == ' ' || c == '#' || c == '+' || c == '-' || c == '0') {
                piece += c;
                ++i;
            } else {
                break;
            }
        }
        copy_number(in, i, piece);
        if (i < in.size() && in[i] == '.') {
            piece += in[i++];
            copy_number(in, i, piece);
        }
        if (i + 1 < in.size() && in[i] == '!' && in[i + 1] == 'o') {
            // The order mark takes three characters, as "!ol" in "%2!olhb"; the minimum covers
            // input that ends after "!o".
            piece += in.substr(i, std::min<std::size_t>(3, in.size() - i));
            i += std::min<std::size_t>(3, in.size() - i);
        }
        bool array = false;
        if (i < in.size() && in[i] == ',') {
            piece += in[i++];
            std::size_t before = piece.size();
            copy_number(in, i, piece);
            // Judged on the copied digits, which are what the engine sees: ",005" is cut to ",00"
            // and is no array, while ",*" became ",7" and is one.
            array = piece.size() > before &&
                    piece.substr(before).find_first_not_of('0') != std::string::npos;
        }
        char size_letter = 0;
        // strchr also finds the NUL that ends its list, hence the test before it.
        if (i < in.size() && in[i] != '\0' && std::strchr("hlLzZw", in[i])) {
            size_letter = in[i++];
            piece += size_letter;
        }
        char letter = i < in.size() ? in[i] : '\0';
        if (letter) piece += in[i++];
        // pick advances with each conversion, so the same input always gets the same arguments.
        run_piece(out.data(), piece, letter, size_letter, array, a, pick++);
    }
    return 0;
}
