/*
 * Takes one reading from a meter over the main window's GPIB control and turns the reply text into
 * a number. ReadGpibMeter saves the control's address, points it at the meter, asks, and hands the
 * reply to LeadingNumber; restore_address then puts the old address back, on the failing path too.
 * The parsing keeps no state, while the read changes the control's address and session for as long
 * as it lasts.
 */
#include "module1.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <string>

#include "controls/clock.h"
#include "controls/vb_error.h"
#include "main_window.h"

namespace morvane::Module1 {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

size_t skip_digits(const std::string& s, size_t i) {
    while (i < s.size() && is_digit(s[i])) ++i;
    return i;
}

}  // namespace

// Rebuilds the number in a form std::from_chars accepts, then converts that: "  -.5E3V" becomes
// "-0.5e3" and gives -500.
std::optional<double> LeadingNumber(const QString& text) {
    const std::string s = text.toLatin1().toStdString();
    size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    std::string number;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        // A plus sign is dropped, since std::from_chars accepts only a minus in front.
        if (s[i] == '-') number += '-';
        ++i;
    }
    number += '0';  // so that ".5" and "5." read as the C++ reader expects
    size_t end = skip_digits(s, i);
    bool digits = end > i;
    number += s.substr(i, end - i);
    if (end < s.size() && s[end] == '.') {
        const size_t fraction = skip_digits(s, end + 1);
        digits = digits || fraction > end + 1;
        number += s.substr(end, fraction - end);
        end = fraction;
    }
    if (!digits) return std::nullopt;
    if (end < s.size() && (s[end] == 'E' || s[end] == 'e')) {
        size_t j = end + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        const size_t exponent = skip_digits(s, j);
        // An "E" without digits after it is left out, so "5E" reads as 5.
        if (exponent > j) number += 'e' + s.substr(end + 1, exponent - end - 1);
    }
    double value = 0;
    const auto [ptr, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Too large for a double: out of every range the callers narrow to. Too small: zero.
        const bool huge =
            number.find('e') != std::string::npos && number[number.find('e') + 1] != '-';
        if (!huge) return 0.0;
        return number[0] == '-' ? -std::numeric_limits<double>::infinity()
                                : std::numeric_limits<double>::infinity();
    }
    return value;
}

MeterReading ReadGpibMeter(Main& main, int16_t address, const std::function<bool()>& abandon) {
    vb::KDXControl& control = *main.KDXControl1;
    // Held until the function leaves, so the borrowing also covers the restoring of the address.
    GpibBorrow borrow(main);
    const QString saved = control.IOAddress();
    MeterReading reading;
    try {
        control.setIOAddress(QStringLiteral("GPIB0::") + QString::number(address));
        control.OpenSession();
        vb::PauseMS(1000);
        if (!abandon || !abandon()) {
            control.WriteString(QStringLiteral("data?\r"));
            QString reply;
            vb::PauseMS(1000);
            if (!abandon || !abandon()) {
                control.ReadString(reply);
                if (const auto number = LeadingNumber(reply)) {
                    reading.number = true;
                    // Checked before the cast, which is undefined for a double beyond float's
                    // range; an infinity from LeadingNumber ends here too.
                    if (std::fabs(*number) > std::numeric_limits<float>::max())
                        vb::RaiseError(vb::kErrOverflow);  // CSng of the reading
                    reading.value = static_cast<float>(*number);
                }
            }
        }
    } catch (...) {
        restore_address(control, saved, /*quiet=*/true);
        throw;
    }
    // Not quiet: with no earlier failure to pass on, one in restoring is raised and the reading is
    // not returned.
    restore_address(control, saved, /*quiet=*/false);
    return reading;
}

void restore_address(vb::KDXControl& control, const QString& saved, bool quiet) {
    control.setIOAddress(saved);
    try {
        control.OpenSession();
    } catch (const vb::VbError&) {
        if (!quiet) throw;
    }
}

}  // namespace morvane::Module1
