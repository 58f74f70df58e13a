// A GPIB voltmeter: "data?" answers one reading such as "+1.23456E+00", taken from a
// scripted list while it has entries, else from the board output its probe touches.
#pragma once

#include <deque>
#include <optional>
#include <string>

#include "sim/instrument.h"

namespace sim {

class Meter : public Instrument {
public:
    // Options: "idn"; "probe" (the channel the probe is on, default 0). The probe touches
    // options.probe_target's output_voltage(channel); without a target it reads 0 V.
    explicit Meter(const Options& options);

    std::string_view kind() const override { return "meter"; }

    void attach(Instrument* target) { target_ = target; }
    void set_probe_channel(int channel) { channel_ = channel; }
    int probe_channel() const { return channel_; }
    // Readings answered before the probe is read again, oldest first.
    void script(std::deque<double> readings) { script_ = std::move(readings); }

    double reading();  // the next reading; takes it from the script when there is one

protected:
    void on_power_cycle() override;
    std::optional<std::string> execute(std::string_view line, Clock::time_point now) override;
    std::optional<std::string> control_model(std::string_view word, std::string_view args,
                                             Clock::time_point now) override;

private:
    std::string idn_;
    Instrument* target_ = nullptr;
    int channel_ = 0;
    std::deque<double> script_;
};

}  // namespace sim
