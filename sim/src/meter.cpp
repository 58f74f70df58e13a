/*
 * Answers reading queries from a queue of scripted values or, once that is empty, from the output
 * voltage of another instrument. Control commands supply the script and move the probe, while a
 * DATA? query takes one scripted value off the queue.
 */
#include "sim/meter.h"

#include "options.h"
#include "text.h"

namespace sim {

Meter::Meter(const Options& options) : target_(options.probe_target) {
    const OptionReader read("meter", options, {"idn", "probe"});
    idn_ = read.text("idn", "QUENVARDT SIM,DVM-100,000001,1.00");
    const double channel = read.number("probe", 0, 0, 1000);
    // 2.5 becomes 2 in the cast and is refused. The range given to number keeps the cast within
    // int.
    if (channel != static_cast<int>(channel))
        throw std::invalid_argument("meter option \"probe\" needs a whole channel number");
    channel_ = static_cast<int>(channel);
}

// The scripted readings go, but the probe stays on its channel.
void Meter::on_power_cycle() {
    script_.clear();
}

double Meter::reading() {
    if (!script_.empty()) {
        const double next = script_.front();
        script_.pop_front();
        return next;
    }
    // No target, or a channel without a voltage, reads as 0.
    if (!target_) return 0.0;
    return target_->output_voltage(channel_).value_or(0.0);
}

// Anything but "*IDN?" and "data?" is not the meter's and stays unanswered.
std::optional<std::string> Meter::execute(std::string_view line, Clock::time_point) {
    const auto command = text::trim(line);
    if (text::iequals(command, "*IDN?")) return idn_;
    if (text::scpi_match("DATA?", command)) return text::scientific(reading());
    return std::nullopt;
}

std::optional<std::string> Meter::control_model(std::string_view word, std::string_view args,
                                                Clock::time_point) {
    if (word == "probe") {
        const auto channel = text::parse_integer(args);
        if (!channel || *channel < 0 || *channel > 1000) return "ERROR: probe needs a channel";
        channel_ = static_cast<int>(*channel);
        return "OK";
    }
    if (word == "readings") {
        std::deque<double> readings;
        for (auto field : text::split(args, ' ')) {
            if (text::trim(field).empty()) continue;
            const auto value = text::parse_number(field);
            // Values are gathered first, so one bad field leaves the current script as it was.
            if (!value) return "ERROR: readings needs numbers";
            readings.push_back(*value);
        }
        script(std::move(readings));
        return "OK";
    }
    return std::nullopt;
}

}  // namespace sim
