// The single-board computer as its maintenance window uses it: eight DAC outputs and eight
// ADC inputs with calibration constants kept in a simulated EEPROM, four 8-bit digital
// ports with a loop-back plug, its identity and network settings.
//
// The hardware is imperfect on purpose: each DAC output and ADC input has a gain and an
// offset error, so a two-point calibration has something to correct. ADC input n is wired
// to DAC output n.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "sim/instrument.h"

namespace sim {

namespace text {
class ErrorQueue;
}

class SingleBoardComputer : public Instrument {
public:
    static constexpr int kChannels = 8;
    static constexpr int kPorts = 4;
    static constexpr int kPins = 8;            // per port
    static constexpr double kFullScale = 2.5;  // volts at 65535 counts

    struct Constants {
        double gain = 1.0;
        double offset = 0.0;
    };
    struct HardwareError {
        double gain = 1.0;
        double offset = 0.0;
    };
    enum class Plug { in, out, broken };

    // Options: "maker", "part", "rabbit", "pic", "serial" (the five *IDN? fields),
    // "tcpip" (the TCPIP? answer).
    explicit SingleBoardComputer(const Options& options);
    ~SingleBoardComputer() override;

    std::optional<double> output_voltage(int channel) const override;
    std::string_view kind() const override { return "sbc"; }

    // What the channel's ADC reports for its input, calibration applied.
    double adc_reading(int channel) const;

    void set_dac_error(int channel, HardwareError error) { dac_error_.at(channel) = error; }
    void set_adc_error(int channel, HardwareError error) { adc_error_.at(channel) = error; }
    // The plug joins port 0 with 2 and 1 with 3; broken, one wire (port % 2, bit) is open.
    void set_plug(Plug plug, int pair = 0, int bit = 0);
    // A direction register that keeps `value` whatever is written (nullopt: healthy).
    void set_stuck_direction(int port, std::optional<std::uint8_t> value);
    // The level each pin of a port shows: outputs drive, inputs follow the plug or float high.
    std::uint8_t pin_levels(int port) const;

protected:
    void on_power_cycle() override;
    std::optional<std::string> execute(std::string_view line, Clock::time_point now) override;
    std::optional<std::string> control_model(std::string_view word, std::string_view args,
                                             Clock::time_point now) override;

private:
    struct Dac {
        double value = 0.0;
        Constants constants;
    };

    std::optional<std::string> letter_command(std::string_view header, std::string_view args);
    std::optional<std::string> scpi_command(std::string_view header, std::string_view args);
    std::optional<std::string> set_dac(std::string_view args);
    std::optional<std::string> set_adc(std::string_view args);
    std::optional<std::string> set_port(std::array<std::uint8_t, kPorts>& reg,
                                        std::string_view args, bool direction);
    std::optional<int> channel_argument(std::string_view s, int count);
    std::nullopt_t error(int code, std::string_view message);
    void reset_volatile();

    std::string maker_, part_, rabbit_, pic_, tcpip_;
    struct Eeprom {
        std::array<Constants, kChannels> dac, adc;
        std::string serial;
    } eeprom_;
    std::array<Dac, kChannels> dac_;
    std::array<Constants, kChannels> adc_;
    std::array<HardwareError, kChannels> dac_error_, adc_error_;
    std::array<std::uint8_t, kPorts> direction_{}, data_{};
    std::array<std::optional<std::uint8_t>, kPorts> stuck_direction_;
    Plug plug_ = Plug::in;
    int broken_pair_ = 0, broken_bit_ = 0;
    std::unique_ptr<text::ErrorQueue> errors_;
};

}  // namespace sim
