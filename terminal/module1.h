// Module1: the meter read that borrows the main window's GPIB control, and the leading-number
// rule that the meter read and the calibration share.
#pragma once

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace vb {
class KDXControl;
}

namespace morvane {

class Main;

namespace Module1 {

// The longest decimal number at the start of `text` after leading blanks: optional sign,
// digits, optional point and fraction, optional exponent ("E"/"e", sign, digits). Nothing
// when the text does not begin with a number. Unlike Val, inner blanks end the number and
// "&H" is no number.
std::optional<double> LeadingNumber(const QString& text);

struct MeterReading {
    float value = 0;      // 0 when no number came
    bool number = false;  // the reply began with a number
};

// One reading of the meter at GPIB0::<address>: the control is pointed at the meter, sent
// "data?", read, and pointed back (also when a step fails; the failure is raised after).
// Main's GPIB ticks stay off the control meanwhile. `abandon`, checked after each wait,
// skips the rest (the window is closing): no number then.
MeterReading ReadGpibMeter(Main& main, int16_t address,
                           const std::function<bool()>& abandon = nullptr);

// Points a borrowed control back at the address it had. `quiet` swallows a failure of its
// own, so that the failure which ended the borrowing is the one passed on.
void restore_address(vb::KDXControl& control, const QString& saved, bool quiet);

}  // namespace Module1
}  // namespace morvane
