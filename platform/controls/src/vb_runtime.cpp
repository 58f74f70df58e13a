/*
 * Reproduces Visual Basic's number and string functions on Qt strings, raising failures as VbError
 * through RaiseError. Val and IsNumeric read text with the same helpers: scan_number cuts out a
 * decimal number, decimal_value converts it, and prefixed_value handles hexadecimal and octal.
 * CSng asks IsNumeric first and then Val. Str, CStrSingle and Format5 go the other way, starting
 * from std::to_chars and reshaping its text. Nothing is remembered between calls.
 */
#include "controls/vb_runtime.h"

#include <charconv>
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "controls/vb_error.h"

namespace vb {

// Never returns, as each branch throws; or_overflow and the range checks below rely on that. A
// number outside the list is kept in the error, with the general description.
void RaiseError(long number) {
    switch (number) {
    case kErrInvalidCall:
        throw VbError(number, QStringLiteral("Invalid procedure call or argument"));
    case kErrOverflow: throw VbError(number, QStringLiteral("Overflow"));
    case kErrSubscript: throw VbError(number, QStringLiteral("Subscript out of range"));
    case kErrDivisionByZero: throw VbError(number, QStringLiteral("Division by zero"));
    case kErrTypeMismatch: throw VbError(number, QStringLiteral("Type mismatch"));
    case kErrDeviceIO: throw VbError(number, QStringLiteral("Device I/O error"));
    case kErrPathFileAccess: throw VbError(number, QStringLiteral("Path/File access error"));
    case kErrInvalidProperty: throw VbError(number, QStringLiteral("Invalid property value"));
    default: throw VbError(number, QStringLiteral("Application-defined or object-defined error"));
    }
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Where the first significant digit of a from_chars-form number stands, as a power of ten
// (saturated): positive for a number of at least 1. Tells overflow from underflow.
long long decimal_magnitude(const std::string& text) {
    // "123.4" gives 3, as its first digit stands three places before the point. "0.005e3" gives -2
    // from the mantissa plus 3 from the exponent, so 1, which fits its value of 5.
    const size_t e = text.find('e');
    const std::string mantissa = text.substr(0, e);
    long long exponent = 0;
    if (e != std::string::npos) {
        size_t p = e + 1;
        const bool negative = p < text.size() && text[p] == '-';
        if (p < text.size() && (text[p] == '-' || text[p] == '+')) ++p;
        // The cap of 2^40 keeps a very long run of exponent digits from overflowing the sum, and
        // is still far beyond the range of a Double.
        for (; p < text.size(); ++p)
            exponent = std::min(exponent * 10 + (text[p] - '0'), 1LL << 40);
        if (negative) exponent = -exponent;
    }
    const size_t point = std::min(mantissa.find('.'), mantissa.size());
    const size_t first = mantissa.find_first_of("123456789");
    // With no digit but zeros there is no magnitude; the lowest value makes the number count as
    // small, not as overflow.
    if (first == std::string::npos) return std::numeric_limits<long long>::min();
    const long long place = first < point ? static_cast<long long>(point - first)
                                          : -static_cast<long long>(first - point) + 1;
    return place + exponent;
}

// A number in from_chars form; nullopt when it is beyond the range of a Double. One too
// small to hold is 0, as the runtime reads it.
std::optional<double> decimal_value(const std::string& text) {
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars reports too large and too small with the same code and leaves `value` alone, so
    // the magnitude decides: "1e400" gives 401 and becomes nullopt, "1e-400" gives -399 and
    // becomes 0.
    if (ec != std::errc::result_out_of_range) return value;
    return decimal_magnitude(text) > 0 ? std::nullopt : std::optional<double>(0.0);
}

// "&H..." and "&O..." (or "&" and octal digits): the value in its 16- or 32-bit reading;
// nullopt past 32 bits.
std::optional<double> prefixed_value(const std::string& digits, int base) {
    // Expects upper-case digits without the prefix and stops at the first character that is no
    // digit of the base. No digits at all give 0.
    unsigned long long value = 0;
    for (char c : digits) {
        int d = is_digit(c) ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0 || d >= base) break;
        value = value * base + d;
        // Tested after each digit, so `value` is cut off long before it could wrap around.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    // The size of the value picks the width, not the count of digits: in base 16 "FFFF" and
    // "0000FFFF" are both -1, "8000" is -32768, and "10000" is 65536.
    if (value <= 0xFFFF) return static_cast<int16_t>(static_cast<uint16_t>(value));
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

double or_overflow(std::optional<double> value) {
    if (!value) RaiseError(kErrOverflow);
    return *value;
}

// The characters of a number at the start of `s` (sign, digits, point, exponent) in the
// form from_chars reads; `whole` tells whether nothing follows them.
std::string scan_number(const std::string& s, size_t& pos) {
    // `pos` is left just past the last character used, so it equals s.size() when nothing follows
    // the number. An empty result means that no number was found.
    std::string out;
    if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        // A plus sign is skipped but not copied, because from_chars does not accept one in front.
        if (s[pos] == '-') out += '-';
        ++pos;
    }
    bool digits = false;
    while (pos < s.size() && is_digit(s[pos])) out += s[pos++], digits = true;
    if (pos < s.size() && s[pos] == '.') {
        out += s[pos++];
        while (pos < s.size() && is_digit(s[pos])) out += s[pos++], digits = true;
    }
    // A lone sign or point, as in "-.", is no number.
    if (!digits) return {};
    if (pos < s.size() && (s[pos] == 'E' || s[pos] == 'e' || s[pos] == 'D' || s[pos] == 'd')) {
        // Looks ahead with its own position, so an exponent mark without digits is left unread:
        // "1E+" yields "1" and `pos` stays on the E. A D is written as e, so "1D5" yields "1e5".
        size_t p = pos + 1;
        std::string exp = "e";
        if (p < s.size() && (s[p] == '+' || s[p] == '-')) exp += s[p++];
        if (p < s.size() && is_digit(s[p])) {
            while (p < s.size() && is_digit(s[p])) exp += s[p++];
            out += exp;
            pos = p;
        }
    }
    // Puts a zero before a bare point: ".5" becomes "0.5" and "-.5" becomes "-0.5".
    if (out.front() == '.' || (out.front() == '-' && out.size() > 1 && out[1] == '.')) {
        out.insert(out.front() == '-' ? 1 : 0, "0");
    }
    return out;
}

std::string upper_latin1(const QString& text) {
    std::string s = text.toLatin1().toStdString();
    // Through unsigned char, as toupper is undefined for the negative values that a signed char
    // gives above 127.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// A general-format text ("1.5e-05") with an upper-case E and at least two exponent digits.
std::string vb_exponent(const std::string& s) {
    const size_t e = s.find('e');
    if (e == std::string::npos) return s;
    // to_chars writes a sign after the e, so the digits start two places on and s[e + 1] is the
    // sign.
    const std::string digits = s.substr(e + 2);
    return s.substr(0, e) + 'E' + s[e + 1] + (digits.size() < 2 ? "0" : "") + digits;
}

}  // namespace

// Reads as much of the text as forms a number and ignores the rest: "12abc" is 12, and text that
// starts with no number is 0. Only a value out of range raises an error.
double Val(const QString& text) {
    std::string s;
    // Blanks, tabs and line feeds go even from between digits, so "1 2 3" is read as 123.
    for (char c : upper_latin1(text))
        if (c != ' ' && c != '\t' && c != '\n') s += c;
    if (s.rfind("&H", 0) == 0) return or_overflow(prefixed_value(s.substr(2), 16));
    if (s.rfind("&O", 0) == 0) return or_overflow(prefixed_value(s.substr(2), 8));
    // An & with a digit right after it is octal: "&17" is 15.
    if (s.size() > 1 && s[0] == '&' && is_digit(s[1]))
        return or_overflow(prefixed_value(s.substr(1), 8));
    size_t pos = 0;
    std::string number = scan_number(s, pos);
    return number.empty() ? 0.0 : or_overflow(decimal_value(number));
}

// Stricter than Val: the whole text must be a number once the outer blanks are off. "1 2" and
// "12abc" fail here although Val reads both as 12.
bool IsNumeric(const QString& text) {
    std::string s = upper_latin1(Trim(text));
    if (s.empty()) return false;
    if (s.rfind("&H", 0) == 0 || s.rfind("&O", 0) == 0) {
        const int base = s[1] == 'H' ? 16 : 8;
        // The bare prefix is refused here, whereas prefixed_value would read it as 0.
        if (s.size() == 2) return false;
        for (size_t i = 2; i < s.size(); ++i) {
            int d = is_digit(s[i])                 ? s[i] - '0'
                    : (s[i] >= 'A' && s[i] <= 'F') ? s[i] - 'A' + 10
                                                   : 99;
            if (d >= base) return false;
        }
        return prefixed_value(s.substr(2), base).has_value();  // agrees with Val's Overflow
    }
    size_t pos = 0;
    const std::string number = scan_number(s, pos);
    return !number.empty() && pos == s.size() && decimal_value(number).has_value();
}

float CSng(const QString& text) {
    // Comes before Val, which would quietly turn text without a number into 0.
    if (!IsNumeric(text)) RaiseError(kErrTypeMismatch);
    const double value = Val(text);  // raises Overflow beyond a Double
    // "1e39" fits a Double but not a Single and ends here; casting it would be undefined.
    if (!(std::fabs(value) <= std::numeric_limits<float>::max())) RaiseError(kErrOverflow);
    return static_cast<float>(value);
}

// In the default rounding mode halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The
// range is tested after rounding, so 32767.4 passes and 32767.5 overflows. The negated test also
// catches NaN, which fails both comparisons.
int16_t CInt(double value) {
    double r = std::nearbyint(value);
    if (!(r >= -32768.0 && r <= 32767.0)) RaiseError(kErrOverflow);
    return static_cast<int16_t>(r);
}

// Rounds and checks as CInt does; a Double holds both limits exactly.
int32_t CLng(double value) {
    double r = std::nearbyint(value);
    if (!(r >= -2147483648.0 && r <= 2147483647.0)) RaiseError(kErrOverflow);
    return static_cast<int32_t>(r);
}

QString Str(double value) {
    // Taken out first, so that a negative zero shows no minus sign.
    if (value == 0) return QStringLiteral(" 0");
    char buf[64];
    // Fifteen digits hide binary noise: 0.1 + 0.2 comes out as " .3".
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 15).ptr;
    std::string s = vb_exponent(std::string(buf, end));
    bool negative = s[0] == '-';
    std::string body = negative ? s.substr(1) : s;
    // The zero before the point is dropped and the sign's place is kept: 0.5 gives " .5" and -0.25
    // gives "-.25".
    if (body.rfind("0.", 0) == 0) body.erase(0, 1);
    return QString::fromLatin1((negative ? "-" : " ") + body);
}

// Unlike Str, puts no blank before a positive number and keeps the zero before the point. Seven
// digits suit a Single: 0.1f gives "0.1", and 1e7f gives "1E+07".
QString CStrSingle(float value) {
    if (value == 0) return QStringLiteral("0");
    char buf[64];
    auto end = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 7).ptr;
    return QString::fromLatin1(vb_exponent(std::string(buf, end)));
}

QString Format5(double value) {
    constexpr int kDecimals = 5;
    // The runtime's own texts for what has no digits.
    if (std::isnan(value)) return QStringLiteral("-1.#IND");
    if (std::isinf(value)) return value < 0 ? QStringLiteral("-1.#INF") : QStringLiteral("1.#INF");
    const bool negative = value < 0;
    // The fifteen significant digits the value is shown with, then decimal rounding.
    char buf[64];
    auto end =
        std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific, 14)
            .ptr;
    std::string sci(buf, end);
    size_t e = sci.find('e');
    // Leaves out the point, which makes exactly 15 digits. For 1.234565 they start with 1234565,
    // `point` is 1 and `keep` is 6: "123456" stays, the next digit 5 rounds it to "123457", and
    // the text is "1.23457".
    std::string mantissa = sci.substr(0, 1) + sci.substr(2, e - 2);
    int point = std::stoi(sci.substr(e + 1)) + 1;  // value = 0.mantissa * 10^point
    int keep = point + kDecimals;
    std::string scaled;  // value * 10^5 as a decimal integer
    // A negative `keep` means a value below 0.000001, which cannot round up to a fifth decimal;
    // `scaled` stays empty and is filled with zeros below.
    if (keep >= 0) {
        scaled = keep <= 15 ? mantissa.substr(0, keep) : mantissa + std::string(keep - 15, '0');
        if (keep < 15 && mantissa[keep] >= '5') {
            int i = static_cast<int>(scaled.size()) - 1;
            for (; i >= 0 && scaled[i] == '9'; --i) scaled[i] = '0';
            // The carry ran off the front: 9.999999 turns "999999" into "1000000", hence
            // "10.00000". An empty `scaled` also gets its 1 here, so 0.000007 shows as "0.00001".
            if (i < 0) scaled.insert(0, "1");
            else ++scaled[i];
        }
    }
    while (scaled.size() < kDecimals + 1) scaled.insert(0, "0");
    std::string whole = scaled.substr(0, scaled.size() - kDecimals);
    size_t nonzero = whole.find_first_not_of('0');
    whole = nonzero == std::string::npos ? "0" : whole.substr(nonzero);
    std::string text = whole + "." + scaled.substr(scaled.size() - kDecimals);
    // A negative value that rounds to nothing loses its sign: -0.000001 gives "0.00000".
    bool zero = scaled.find_first_not_of('0') == std::string::npos;
    return QString::fromLatin1((negative && !zero ? "-" : "") + text);
}

// Has no 16-bit reading, unlike prefixed_value: "FFFF" is 65535, while "FFFFFFFF" is -1. Either
// letter case is accepted, and an empty text gives 0.
int32_t CLngHex(const QString& digits) {
    uint64_t value = 0;
    for (const QChar ch : digits) {
        const char16_t c = ch.unicode();
        const int d = (c >= u'0' && c <= u'9')   ? c - u'0'
                      : (c >= u'A' && c <= u'F') ? c - u'A' + 10
                      : (c >= u'a' && c <= u'f') ? c - u'a' + 10
                                                 : -1;
        if (d < 0) RaiseError(kErrTypeMismatch);
        // Stops growing past 32 bits so that it cannot wrap, yet the loop goes on: a bad digit
        // further along still raises Type mismatch rather than Overflow.
        if (value <= 0xFFFFFFFFull) value = value * 16 + static_cast<uint64_t>(d);
    }
    if (value > 0xFFFFFFFFull) RaiseError(kErrOverflow);
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// The unsigned cast shows the bit pattern instead of a minus sign: -1 gives "FFFFFFFF" here and
// "FFFF" in the 16-bit form.
QString Hex(int32_t value) {
    return QString::number(static_cast<uint32_t>(value), 16).toUpper();
}

QString Hex(int16_t value) {
    return QString::number(static_cast<uint16_t>(value), 16).toUpper();
}

// Takes off blanks alone; tabs and line ends stay, and so they do in RTrim and Trim.
QString LTrim(const QString& text) {
    qsizetype i = 0;
    while (i < text.size() && text[i] == u' ') ++i;
    return text.mid(i);
}

QString RTrim(const QString& text) {
    qsizetype n = text.size();
    while (n > 0 && text[n - 1] == u' ') --n;
    return text.left(n);
}

QString Trim(const QString& text) {
    return LTrim(RTrim(text));
}

QStringList Split(const QString& text, const QString& delimiter) {
    // An empty text has no parts, where QString::split would give one empty part. Empty parts
    // inside a text are kept: "a,,b" makes three.
    if (text.isEmpty()) return {};
    if (delimiter.isEmpty()) return {text};
    return text.split(delimiter, Qt::KeepEmptyParts, Qt::CaseSensitive);
}

QString Replace(const QString& text, const QString& find, const QString& with) {
    // QString::replace would find an empty text between the characters and insert `with` there.
    if (find.isEmpty()) return text;
    QString out = text;
    return out.replace(find, with, Qt::CaseSensitive);
}

QByteArray ToLatin1(const QString& text) {
    return text.toLatin1();
}

QString FromLatin1(const QByteArray& bytes) {
    return QString::fromLatin1(bytes);
}

}  // namespace vb
