/*
 * Simulates a board with DAC and ADC channels and four digital ports, which answers text commands
 * and carries small built-in hardware errors. A command line is split into header and arguments,
 * then goes to the single-letter set or the SCPI set; nullopt from either means there is no reply
 * to send. Failures land in the error queue and are read back by a later SYST:ERR?. Each ADC
 * channel measures the output of the DAC with the same number, so a reading passes through both
 * hardware errors and both pairs of constants. Working constants last until a power cycle unless
 * CAL:PIC has copied them to eeprom_.
 */
#include "sim/sbc.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include "options.h"
#include "text.h"

namespace sim {

namespace {
// The highest 16-bit code: 0 V is code 0 and kFullScale is code 65535.
constexpr double kCounts = 65535.0;
constexpr double kMaxConstant = 100.0;  // a gain or offset beyond this is refused

// Rounds to the nearest code and clamps before the cast, because converting a double that does not
// fit an int is undefined. Negative volts give 0 and anything above kFullScale gives 65535.
int to_counts(double volts) {
    const double counts = std::nearbyint(volts / SingleBoardComputer::kFullScale * kCounts);
    return static_cast<int>(std::clamp(counts, 0.0, kCounts));
}
double to_volts(int counts) {
    return counts * SingleBoardComputer::kFullScale / kCounts;
}

// No prefix and no leading zeros: 10 gives "A" and 65535 gives "FFFF".
std::string upper_hex(int value) {
    char buffer[16];
    const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, 16);
    std::string out(buffer, end);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The header is the leading run of letters, ':', '*' and '?'; the rest are arguments.
std::pair<std::string_view, std::string_view> split_header(std::string_view line) {
    // Both returned views point into the caller's line, so they must not outlive it.
    line = text::trim(line);
    std::size_t end = 0;
    while (end < line.size() && (std::isalpha(static_cast<unsigned char>(line[end])) ||
                                 line[end] == ':' || line[end] == '*' || line[end] == '?'))
        ++end;
    // No blank is needed after the header, since the first digit ends it: "M3" gives "M" and "3",
    // and "DAC 3,1.0" gives "DAC" and "3,1.0".
    return {line.substr(0, end), text::trim(line.substr(end))};
}

// Deliberate, repeatable hardware errors: offsets of a few millivolts and gain errors of
// a few hundredths of a percent, small enough for the two-point calibration to remove.
SingleBoardComputer::HardwareError default_dac_error(int channel) {
    // Neighbouring channels err in opposite directions: channel 0 has gain 1.0004 and offset
    // +0.003 V, channel 1 has 1.0005 and -0.0035 V.
    const double sign = channel % 2 ? -1.0 : 1.0;
    return {1.0004 + 0.0001 * channel, sign * (0.003 + 0.0005 * channel)};
}
SingleBoardComputer::HardwareError default_adc_error(int channel) {
    const double sign = channel % 2 ? 1.0 : -1.0;
    return {0.9994 + 0.0001 * channel, sign * (0.002 + 0.0004 * channel)};
}
}  // namespace

SingleBoardComputer::SingleBoardComputer(const Options& options)
    : errors_(std::make_unique<text::ErrorQueue>()) {
    const OptionReader read("sbc", options, {"maker", "part", "rabbit", "pic", "serial", "tcpip"});
    maker_ = read.text("maker", "Vantu Engineering");
    part_ = read.text("part", "P/N_12");
    rabbit_ = read.text("rabbit", "R2.1");
    pic_ = read.text("pic", "P1.4");
    eeprom_.serial = read.text("serial", "07/0415");
    tcpip_ = read.text("tcpip", "192.168.0.50,255.255.255.0,192.168.0.1");
    // The hardware errors are set here and not in reset_volatile, so a power cycle keeps them,
    // including those changed through control_model.
    for (int c = 0; c < kChannels; ++c) {
        dac_error_[c] = default_dac_error(c);
        adc_error_[c] = default_adc_error(c);
    }
    // Comes last because it clears errors_ and copies the constants out of eeprom_, so both must
    // exist by now.
    reset_volatile();
}

// Defined here, where ErrorQueue is a complete type, as the unique_ptr needs in order to delete
// it.
SingleBoardComputer::~SingleBoardComputer() = default;

// Brings the board to its power-up state. The plug, the stuck directions and the hardware errors
// belong to the simulated hardware and stay as they are.
void SingleBoardComputer::reset_volatile() {
    for (int c = 0; c < kChannels; ++c) {
        // Outputs restart at 0 V with the saved constants; constants set by DAC or ADC commands
        // but not saved are dropped here.
        dac_[c] = Dac{0.0, eeprom_.dac[c]};
        adc_[c] = eeprom_.adc[c];
    }
    // A direction bit of 1 means input, so ports 0 and 1 start as outputs and ports 2 and 3 as
    // inputs.
    direction_ = {0, 0, 255, 255};
    data_ = {255, 255, 255, 255};
    // Runs after the defaults are written, so that a stuck register shows its stuck value from
    // power-up on.
    for (int p = 0; p < kPorts; ++p)
        if (stuck_direction_[p]) direction_[p] = *stuck_direction_[p];
    errors_->clear();
}

void SingleBoardComputer::on_power_cycle() {
    reset_volatile();
}

// Gives the true voltage at the DAC output, or nullopt for a channel that does not exist. The
// constants act before the value is rounded to a code and the hardware error acts after it, which
// is why suitable constants can cancel the error to within about a code. With 1.0 V set, gain 1
// and offset 0, the default error of channel 0 gives about 1.0034 V.
std::optional<double> SingleBoardComputer::output_voltage(int channel) const {
    if (channel < 0 || channel >= kChannels) return std::nullopt;
    const auto& dac = dac_[channel];
    const int code = to_counts(dac.constants.gain * dac.value + dac.constants.offset);
    const auto& hw = dac_error_[channel];
    return hw.gain * to_volts(code) + hw.offset;
}

// The channel must already be in range, because the optional from output_voltage is dereferenced
// unchecked; the callers here get it from channel_argument.
double SingleBoardComputer::adc_reading(int channel) const {
    const double input = *output_voltage(channel);
    const auto& hw = adc_error_.at(channel);
    // The hardware error comes before rounding and the constants after it. An input of 1.0034 V on
    // channel 0 becomes 1.0034 * 0.9994 - 0.002, about 1.0008 V raw. The raw value is clamped to
    // the converter's range, but the corrected one is not.
    const double raw = to_volts(to_counts(hw.gain * input + hw.offset));
    return adc_[channel].gain * raw + adc_[channel].offset;
}

// Works out the level of each pin from the direction registers, the data latches and the loop-back
// plug, with bit n of the result for pin n. With the power-up directions and the plug in, port 2
// reads what port 0 drives; with the plug out it reads 255.
std::uint8_t SingleBoardComputer::pin_levels(int port) const {
    // Flipping bit 1 pairs port 0 with 2 and port 1 with 3, in both directions.
    const int partner = port ^ 2;
    std::uint8_t levels = 0;
    for (int bit = 0; bit < kPins; ++bit) {
        const std::uint8_t mask = static_cast<std::uint8_t>(1u << bit);
        bool high = true;  // an input with nothing driving it is pulled up
        // A direction bit of 0 is an output, which shows its own latch whatever the plug does.
        if (!(direction_[port] & mask)) {
            high = data_[port] & mask;
        } else {
            // A broken plug lacks one wire. Both ports of a pair have the same port % 2, so the
            // break is seen from either end.
            const bool wired =
                plug_ == Plug::in ||
                (plug_ == Plug::broken && !(port % 2 == broken_pair_ && bit == broken_bit_));
            // The partner drives the wire when its own pin is an output; two inputs joined
            // together both stay pulled up.
            if (wired && !(direction_[partner] & mask)) high = data_[partner] & mask;
        }
        if (high) levels |= mask;
    }
    return levels;
}

void SingleBoardComputer::set_plug(Plug plug, int pair, int bit) {
    plug_ = plug;
    // Accepts either port of the pair: 1 and 3 both give pair 1. The pair and the bit matter to
    // pin_levels when the plug is broken.
    broken_pair_ = pair % 2;
    broken_bit_ = bit;
}

// Forces the direction register at once and keeps set_port from changing it. Passing nullopt
// releases the register but leaves its present value until the next write or power cycle.
void SingleBoardComputer::set_stuck_direction(int port, std::optional<std::uint8_t> value) {
    stuck_direction_.at(port) = value;
    if (value) direction_[port] = *value;
}

// Queues the error and returns nullopt, which converts to an empty optional, so a handler can
// report and leave in one return statement.
std::nullopt_t SingleBoardComputer::error(int code, std::string_view message) {
    errors_->push(code, message);
    return std::nullopt;
}

// Reads an index in 0..count-1 and queues the error itself, so callers return without adding
// another. It serves channels, pins and ports alike; an empty argument counts as a data type
// error.
std::optional<int> SingleBoardComputer::channel_argument(std::string_view s, int count) {
    const auto n = text::parse_integer(s);
    if (!n) {
        error(text::kDataTypeError, "Data type error");
        return std::nullopt;
    }
    // Checked while still a long long, so that a huge number cannot wrap into the range when
    // narrowed to int.
    if (*n < 0 || *n >= count) {
        error(text::kDataOutOfRange, "Data out of range");
        return std::nullopt;
    }
    return static_cast<int>(*n);
}

std::optional<std::string> SingleBoardComputer::execute(std::string_view line, Clock::time_point) {
    const auto [header, args] = split_header(line);
    // The whole header has to match, so "H?" needs its own entry and longer headers go on to
    // scpi_command.
    for (std::string_view letter : {"M", "W", "H", "L", "H?"})
        if (text::iequals(header, letter)) return letter_command(header, args);
    return scpi_command(header, args);
}

// The single-letter set: "M n" reads ADC n in counts, "W n hex" sets DAC n in counts,
// "H n" / "L n" drive pin n of port 0 high or low, "H? n" reads it.
std::optional<std::string> SingleBoardComputer::letter_command(std::string_view header,
                                                               std::string_view args) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(header[0])));
    if (letter == 'W') {
        if (args.empty()) return error(text::kMissingParameter, "Missing parameter");
        // The channel is exactly one character, so the blank before the hex digits is optional:
        // "W38000" sets channel 3 to 0x8000, which is 32768 counts.
        const auto channel = channel_argument(args.substr(0, 1), kChannels);
        if (!channel) return std::nullopt;
        const auto hex = text::trim(args.substr(1));
        int counts = 0;
        const auto [end, ec] = std::from_chars(hex.data(), hex.data() + hex.size(), counts, 16);
        // The digits must use up the whole text, so "12G" and "0x12" are refused along with an
        // empty value.
        if (hex.empty() || ec != std::errc{} || end != hex.data() + hex.size() || counts < 0 ||
            counts > 0xFFFF)
            return error(text::kDataOutOfRange, "Data out of range");
        // The stored value is in volts, as with the DAC command, so the channel's constants still
        // apply to it.
        dac_[*channel].value = to_volts(counts);
        return std::nullopt;
    }
    const auto index = channel_argument(args, letter == 'M' ? kChannels : kPins);
    if (!index) return std::nullopt;
    if (letter == 'M') return upper_hex(to_counts(adc_reading(*index)));
    const auto mask = static_cast<std::uint8_t>(1u << *index);
    // "H?" is the one two-character header that gets here. It reads the pin level and not the
    // latch, so an input pin shows what its wire carries.
    if (header.size() == 2) return (pin_levels(0) & mask) ? "1" : "0";
    // The latch changes even while the pin is an input; the new level appears once the pin becomes
    // an output.
    if (letter == 'H') data_[0] |= mask;
    else data_[0] &= static_cast<std::uint8_t>(~mask);
    return std::nullopt;
}

std::optional<std::string> SingleBoardComputer::scpi_command(std::string_view header,
                                                             std::string_view args) {
    if (text::iequals(header, "*IDN?"))
        return maker_ + "," + part_ + "," + rabbit_ + "," + pic_ + "," + eeprom_.serial;
    if (text::iequals(header, "TCPIP?")) return tcpip_;
    if (text::scpi_match("SYSTem:ERRor?", header)) return errors_->pop();
    if (text::iequals(header, "DAC?") || text::iequals(header, "ADC?")) {
        const auto channel = channel_argument(args, kChannels);
        if (!channel) return std::nullopt;
        // DAC? reports the value that was asked for, not the voltage at the output, while ADC?
        // takes a fresh reading with the constants applied.
        const bool dac = text::iequals(header, "DAC?");
        const double value = dac ? dac_[*channel].value : adc_reading(*channel);
        const Constants& k = dac ? dac_[*channel].constants : adc_[*channel];
        // The trailing comma keeps the maintenance window's grid rows aligned.
        return text::five_decimals(value) + "," + text::five_decimals(k.gain) + "," +
               text::five_decimals(k.offset) + ",";
    }
    if (text::iequals(header, "DAC")) return set_dac(args);
    if (text::iequals(header, "ADC")) return set_adc(args);
    if (text::scpi_match("PORT:DIRection", header)) return set_port(direction_, args, true);
    if (text::scpi_match("PORT:DATA", header)) return set_port(data_, args, false);
    // The data query answers with pin levels rather than the latch, so what was written to an
    // input pin is not read back.
    if (text::scpi_match("PORT:DIRection?", header) || text::scpi_match("PORT:DATA?", header)) {
        const auto port = channel_argument(args, kPorts);
        if (!port) return std::nullopt;
        const bool dir = text::scpi_match("PORT:DIRection?", header);
        return std::to_string(dir ? direction_[*port] : pin_levels(*port));
    }
    // Saves the working constants of all channels together; the DAC values are not saved.
    if (text::scpi_match("CALibrate:PIC", header)) {
        for (int c = 0; c < kChannels; ++c) {
            eeprom_.dac[c] = dac_[c].constants;
            eeprom_.adc[c] = adc_[c];
        }
        return std::nullopt;
    }
    // Nodes are compared whole, so "CAL:PICSN" does not match the CAL:PIC branch above.
    if (text::scpi_match("CALibrate:PICSerialNumber", header)) {
        if (args.empty()) return error(text::kMissingParameter, "Missing parameter");
        // A comma in the serial number would add a field to the comma-separated *IDN? reply.
        if (args.find(',') != std::string_view::npos) return error(-224, "Illegal parameter value");
        eeprom_.serial = std::string(args);  // the PIC stores it at once
        return std::nullopt;
    }
    return error(text::kUndefinedHeader, "Undefined header");
}

// "DAC n,value[,gain[,offset]]": the value in volts, then the constants to apply.
std::optional<std::string> SingleBoardComputer::set_dac(std::string_view args) {
    const auto fields = text::split(args, ',');
    if (fields.size() < 2) return error(text::kMissingParameter, "Missing parameter");
    if (fields.size() > 4) return error(text::kParameterNotAllowed, "Parameter not allowed");
    const auto channel = channel_argument(fields[0], kChannels);
    if (!channel) return std::nullopt;
    std::array<double, 3> numbers{};
    for (std::size_t i = 1; i < fields.size(); ++i) {
        const auto n = text::parse_number(fields[i]);
        if (!n) return error(text::kDataTypeError, "Data type error");
        numbers[i - 1] = *n;
    }
    // Changes go into a copy that is stored after the last check, so a refused command leaves the
    // channel untouched. Gain and offset left out keep their present values: "3,.5" changes the
    // value alone.
    Dac next = dac_[*channel];
    next.value = numbers[0];
    if (fields.size() > 2) next.constants.gain = numbers[1];
    if (fields.size() > 3) next.constants.offset = numbers[2];
    // The limit applies to the value as given; a result pushed past full scale by the constants is
    // clamped later in to_counts.
    if (next.value < 0 || next.value > kFullScale || std::abs(next.constants.gain) > kMaxConstant ||
        std::abs(next.constants.offset) > kMaxConstant)
        return error(text::kDataOutOfRange, "Data out of range");
    dac_[*channel] = next;
    return std::nullopt;
}

// "ADC n,gain,offset": the constants the channel applies to its readings.
std::optional<std::string> SingleBoardComputer::set_adc(std::string_view args) {
    const auto fields = text::split(args, ',');
    if (fields.size() < 3) return error(text::kMissingParameter, "Missing parameter");
    if (fields.size() > 3) return error(text::kParameterNotAllowed, "Parameter not allowed");
    const auto channel = channel_argument(fields[0], kChannels);
    if (!channel) return std::nullopt;
    const auto gain = text::parse_number(fields[1]);
    const auto offset = text::parse_number(fields[2]);
    if (!gain || !offset) return error(text::kDataTypeError, "Data type error");
    if (std::abs(*gain) > kMaxConstant || std::abs(*offset) > kMaxConstant)
        return error(text::kDataOutOfRange, "Data out of range");
    adc_[*channel] = {*gain, *offset};
    return std::nullopt;
}

// "PORT:DIR p,value" / "PORT:DATA p,value": a whole number 0..255.
std::optional<std::string> SingleBoardComputer::set_port(std::array<std::uint8_t, kPorts>& reg,
                                                         std::string_view args, bool direction) {
    const auto fields = text::split(args, ',');
    if (fields.size() < 2) return error(text::kMissingParameter, "Missing parameter");
    if (fields.size() > 2) return error(text::kParameterNotAllowed, "Parameter not allowed");
    const auto port = channel_argument(fields[0], kPorts);
    if (!port) return std::nullopt;
    const auto value = text::parse_integer(fields[1]);
    if (!value) return error(text::kDataTypeError, "Data type error");
    if (*value < 0 || *value > 255) return error(text::kDataOutOfRange, "Data out of range");
    // A stuck register drops a valid write without an error, so the host notices it by reading the
    // direction back. Bad arguments are still reported, as the checks come first.
    if (direction && stuck_direction_[*port]) return std::nullopt;
    reg[*port] = static_cast<std::uint8_t>(*value);
    return std::nullopt;
}

// Handles the commands that set up faults on the simulated board. They answer "OK" or "ERROR: ..."
// directly and leave the board's own error queue alone.
std::optional<std::string> SingleBoardComputer::control_model(std::string_view word,
                                                              std::string_view args,
                                                              Clock::time_point) {
    // split returns at least one field even for empty args, so fields[0] below always exists. Two
    // blanks in a row make an empty field, which then counts.
    const auto fields = text::split(args, ' ');
    const auto number = [&](std::size_t i) {
        return i < fields.size() ? text::parse_number(fields[i]) : std::nullopt;
    };
    // A whole number within [low, high], checked before it becomes an int.
    const auto index = [&](std::size_t i, long long low, long long high) -> std::optional<int> {
        const auto n = i < fields.size() ? text::parse_integer(fields[i]) : std::nullopt;
        if (!n || *n < low || *n > high) return std::nullopt;
        return static_cast<int>(*n);
    };
    if (word == "plug") {
        if (args == "in") set_plug(Plug::in);
        else if (args == "out") set_plug(Plug::out);
        else if (fields[0] == "broken" && (fields.size() == 1 || fields.size() == 3)) {
            // Plain "broken" cuts port 0, bit 0.
            const auto port = fields.size() == 3 ? index(1, 0, kPorts - 1) : 0;
            const auto bit = fields.size() == 3 ? index(2, 0, 7) : 0;
            if (!port || !bit) return "ERROR: plug broken needs a port 0-3 and a bit 0-7";
            set_plug(Plug::broken, *port, *bit);
        } else {
            return "ERROR: plug needs in, out or broken [PORT BIT]";
        }
        return "OK";
    }
    if (word == "dac-error" || word == "adc-error") {
        const auto channel = number(0), gain = number(1), offset = number(2);
        // The channel was parsed as a double, so "3.0" passes and "3.5" is refused by the floor
        // test before the cast.
        if (fields.size() != 3 || !channel || !gain || !offset || *channel < 0 ||
            *channel >= kChannels || *channel != std::floor(*channel))
            return "ERROR: " + std::string(word) + " needs CHANNEL GAIN OFFSET";
        const HardwareError e{*gain, *offset};
        if (word == "dac-error") set_dac_error(static_cast<int>(*channel), e);
        else set_adc_error(static_cast<int>(*channel), e);
        return "OK";
    }
    if (word == "stuck-dir") {
        const auto port = index(0, 0, kPorts - 1);
        // The field count is tested before fields[1] is read below.
        if (fields.size() != 2 || !port)
            return "ERROR: stuck-dir needs PORT and a value 0-255 or off";
        if (fields[1] == "off") {
            set_stuck_direction(*port, std::nullopt);
            return "OK";
        }
        const auto value = index(1, 0, 255);
        if (!value) return "ERROR: stuck-dir needs PORT and a value 0-255 or off";
        set_stuck_direction(*port, static_cast<std::uint8_t>(*value));
        return "OK";
    }
    // Nullopt tells the caller that the word is none of those above, as distinct from a known word
    // with bad arguments.
    return std::nullopt;
}

}  // namespace sim
