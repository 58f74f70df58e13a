// Simulated instruments: bytes in, bytes out, and a clock.
//
// A model does no I/O and starts no thread. A host (instsim's transports, the simulated
// GPIB bus, a test) hands it the bytes it received and sends back what it returns. Hosts
// call one model from one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

using Clock = std::chrono::steady_clock;

// Knobs that hosts honour when they deliver a reply; the model only keeps them.
struct Faults {
    std::chrono::milliseconds reply_delay{0};  // wait before the first byte of a reply
    int split_pieces = 1;                      // a reply goes out in this many pieces...
    std::chrono::milliseconds split_gap{0};    // ...with this pause between them
};

// A command being assembled from one source of bytes. Each source (a TCP client, a line)
// keeps its own, so that bytes of two sources never join into one command.
struct LineInput {
    std::string pending;             // a command still waiting for its line end
    bool last_was_cr = false;        // a LF right after a CR belongs to the same line end
    bool discarding = false;         // an overlong command is skipped up to its line end
    std::uint64_t power_cycles = 0;  // unfinished input does not outlive a power cycle
};

// Settings for make_instrument, as "key" -> "value" texts (what a configuration file
// holds); probe_target lets a meter read a board's DAC outputs in the same process.
struct Options {
    std::map<std::string, std::string, std::less<>> values;
    class Instrument* probe_target = nullptr;  // not owned; must outlive the meter
};

class Instrument {
public:
    Instrument() = default;
    Instrument(const Instrument&) = delete;
    Instrument& operator=(const Instrument&) = delete;
    virtual ~Instrument();

    // Bytes the instrument received; returns the bytes it sends back, possibly none.
    // A command ends at CR, LF or CR LF; end_of_message (GPIB's EOI) ends one too.
    std::string receive(std::string_view bytes, Clock::time_point now, bool end_of_message = false);
    // The same for bytes of one source among several, whose unfinished command `input` holds.
    std::string receive(LineInput& input, std::string_view bytes, Clock::time_point now,
                        bool end_of_message = false);

    // Serial poll: the status byte; reading it clears RQS (0x40).
    virtual std::uint8_t serial_poll(Clock::time_point now);
    // True while the instrument asserts SRQ.
    virtual bool requesting_service(Clock::time_point now);

    // Switches the instrument off and on: volatile state (and unfinished input) goes,
    // stored state stays.
    void power_cycle();

    // The voltage on an output a probe can touch (a board's DAC output), if there is one.
    virtual std::optional<double> output_voltage(int channel) const;

    virtual std::string_view kind() const = 0;

    // Scripting and fault injection, one line such as "delay 250" or "mute on"; returns
    // "OK", a value, or a text starting with "ERROR". The commands are in sim/README.md.
    std::string control(std::string_view command, Clock::time_point now);

    Faults& faults() { return faults_; }
    const Faults& faults() const { return faults_; }
    bool muted() const { return muted_; }

    // Every byte received since the last clear, as received (the newest 1 MiB).
    std::string_view received() const;
    void clear_received() { received_.clear(); }

protected:
    // One command without its line end; returns the reply text without its line end, or
    // nothing when the command has no answer.
    virtual std::optional<std::string> execute(std::string_view line, Clock::time_point now) = 0;
    // Model-specific control commands; nullopt when the word is not the model's.
    virtual std::optional<std::string> control_model(std::string_view word, std::string_view args,
                                                     Clock::time_point now);
    // The model's part of a power cycle.
    virtual void on_power_cycle();

private:
    std::string finish_line(LineInput& input, Clock::time_point now);

    Faults faults_;
    bool muted_ = false;
    LineInput input_;  // for hosts with one source
    std::uint64_t power_cycles_ = 0;
    std::string received_;  // trimmed only once it holds twice the limit: a long run stays cheap
};

// Kinds: "generic", "chamber", "sbc", "meter". Every kind also takes the options "delay"
// (milliseconds) and "mute" (on or off). Throws std::invalid_argument for an unknown kind
// or option.
std::unique_ptr<Instrument> make_instrument(std::string_view kind, const Options& options);

}  // namespace sim
