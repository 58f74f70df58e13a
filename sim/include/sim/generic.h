// A generic IEEE 488.2 instrument: the common commands, a status byte with service
// requests, an echo and a binary block, for testing every host's I/O paths.
#pragma once

#include <optional>
#include <string>

#include "sim/instrument.h"

namespace sim {

namespace text {
class ErrorQueue;
}

class GenericInstrument : public Instrument {
public:
    // Options: "idn" (the *IDN? answer), "srq-after" (milliseconds after the first
    // command until the instrument requests service; 0 = never).
    explicit GenericInstrument(const Options& options);
    ~GenericInstrument() override;

    std::uint8_t serial_poll(Clock::time_point now) override;
    bool requesting_service(Clock::time_point now) override;
    std::string_view kind() const override { return "generic"; }

    // Requests service once `after` from now (the status byte's bit 0 says why).
    void arm_service_request(Clock::time_point now, Clock::duration after);

    static constexpr std::uint8_t kTimerEvent = 0x01;
    static constexpr std::uint8_t kErrorAvailable = 0x04;
    static constexpr std::uint8_t kEventSummary = 0x20;
    static constexpr std::uint8_t kRequestService = 0x40;

protected:
    void on_power_cycle() override;
    std::optional<std::string> execute(std::string_view line, Clock::time_point now) override;
    std::optional<std::string> control_model(std::string_view word, std::string_view args,
                                             Clock::time_point now) override;

private:
    std::optional<std::string> query(std::string_view header, std::string_view args);
    void set_register(std::uint8_t& reg, std::string_view args);
    void error(int code, std::string_view message);
    std::uint8_t summary_bits() const;
    void update(Clock::time_point now);

    std::string idn_;
    Clock::duration srq_after_{};
    bool first_command_seen_ = false;
    std::optional<Clock::time_point> srq_at_;
    std::uint8_t sre_ = 0, ese_ = 0, esr_ = 0;
    bool timer_event_ = false;
    bool rqs_ = false;
    std::uint8_t last_enabled_ = 0;  // summary bits enabled by *SRE at the last update
    std::unique_ptr<text::ErrorQueue> errors_;
};

}  // namespace sim
