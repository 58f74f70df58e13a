// An environmental-test-chamber controller as the terminal uses it: named settings set
// with "=" and read with "?", on RS-232 and TCP as plain lines and on RS-485 in frames
// ">" address " " command CR, answered "<" address ":" text CR LF.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "sim/instrument.h"

namespace sim {

namespace text {
class ErrorQueue;
}

class ChamberController : public Instrument {
public:
    // Options: "idn"; "address" (RS-485 address, default 1); "rs485" (yes: only frames
    // are answered, so several units can share a line); "set.NAME" (a setting at start).
    explicit ChamberController(const Options& options);
    ~ChamberController() override;

    std::string_view kind() const override { return "chamber"; }

    // The stored value of a setting, if any (names match without regard to case).
    std::optional<std::string> setting(std::string_view name) const;

    static constexpr std::size_t kMaxSettings = 10'000;

protected:
    std::optional<std::string> execute(std::string_view line, Clock::time_point now) override;

private:
    struct Caseless {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const;
    };

    std::string command(std::string_view line);
    std::string store(std::string_view name_and_value);
    std::string recall(std::string_view name);
    std::string failure(int code, std::string_view message);

    std::string idn_;
    long long address_ = 1;
    bool frames_only_ = false;
    std::map<std::string, std::string, Caseless> settings_;
    std::unique_ptr<text::ErrorQueue> errors_;
};

}  // namespace sim
