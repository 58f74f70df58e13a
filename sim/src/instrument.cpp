/*
 * Splits incoming bytes into command lines, passes them to the model's execute and joins the
 * replies, and answers the control commands common to the models. A source of bytes may bring its
 * own LineInput, so half a command from one is not mixed with another's, while received_ logs them
 * together. muted_ acts here, in finish_line; the delay and split settings are only recorded in
 * faults_. make_instrument builds a model by kind and applies its starting faults.
 */
#include "sim/instrument.h"

#include <stdexcept>
#include <utility>
#include <vector>

#include "sim/chamber.h"
#include "sim/generic.h"
#include "sim/meter.h"
#include "sim/sbc.h"
#include "text.h"

namespace sim {

namespace {
// A command longer than this without a line end is garbage; it is dropped unread.
constexpr std::size_t kMaxLine = 64 * 1024;
// The read-back keeps the newest bytes up to this size.
constexpr std::size_t kMaxReceived = 1024 * 1024;
// Replies of one delivery beyond this are lost, as from a real instrument's full output
// queue; the commands still take effect.
constexpr std::size_t kMaxOutput = 4 * 1024 * 1024;

std::optional<int> parse_count(std::string_view s, long long low, long long high) {
    const auto n = text::parse_integer(s);
    if (!n || *n < low || *n > high) return std::nullopt;
    return static_cast<int>(*n);
}
}  // namespace

Instrument::~Instrument() = default;

// The log can grow to twice kMaxReceived, so only its tail is shown. The view is valid until
// received_ next changes.
std::string_view Instrument::received() const {
    const std::string_view all = received_;
    return all.substr(all.size() - std::min(all.size(), kMaxReceived));
}

std::string Instrument::receive(std::string_view bytes, Clock::time_point now,
                                bool end_of_message) {
    return receive(input_, bytes, now, end_of_message);
}

std::string Instrument::receive(LineInput& input, std::string_view bytes, Clock::time_point now,
                                bool end_of_message) {
    // A power cycle since this source last spoke voids its half-received command.
    if (input.power_cycles != power_cycles_) input = LineInput{{}, false, false, power_cycles_};
    received_.append(bytes);
    // Trimming waits until the log is past 2 MiB and then cuts it to 1 MiB, so the kept bytes are
    // not moved on every delivery.
    if (received_.size() > 2 * kMaxReceived) received_.erase(0, received_.size() - kMaxReceived);
    std::string out;
    const auto take = [&out](const std::string& reply) {
        // A reply that does not fit is dropped whole, though a later, shorter one may still go
        // out.
        if (out.size() + reply.size() <= kMaxOutput) out += reply;
    };
    for (char c : bytes) {
        // "\r\n" ends one line, not two. The flag lives in input, so the pair is recognised even
        // when split between deliveries.
        if (c == '\n' && input.last_was_cr) {
            input.last_was_cr = false;
            continue;
        }
        input.last_was_cr = (c == '\r');
        if (c == '\r' || c == '\n') {
            take(finish_line(input, now));
        } else if (input.discarding) {
        } else if (input.pending.size() < kMaxLine) {
            input.pending += c;
        } else {
            // Exactly 65,536 characters are still accepted; one more empties the buffer and skips
            // to the next line end.
            input.pending.clear();
            input.discarding = true;
        }
    }
    // A message boundary stands in for a missing line end.
    if (end_of_message && (!input.pending.empty() || input.discarding))
        take(finish_line(input, now));
    return out;
}

std::string Instrument::finish_line(LineInput& input, Clock::time_point now) {
    const std::string line = std::move(input.pending);
    input.pending.clear();
    const bool overlong = std::exchange(input.discarding, false);
    if (line.empty() || overlong) return {};
    const auto reply = execute(line, now);
    // Muting holds back the reply only; the command has already run.
    if (!reply || muted_) return {};
    return *reply + "\r\n";  // every model ends its replies so
}

std::uint8_t Instrument::serial_poll(Clock::time_point) {
    return 0;
}
bool Instrument::requesting_service(Clock::time_point) {
    return false;
}
// Every source's unfinished command goes, the next time that source is heard.
void Instrument::power_cycle() {
    // The sources are not known here, so receive compares this count with the one kept in each
    // LineInput.
    ++power_cycles_;
    on_power_cycle();
}

void Instrument::on_power_cycle() {}
std::optional<double> Instrument::output_voltage(int) const {
    return std::nullopt;
}

std::optional<std::string> Instrument::control_model(std::string_view, std::string_view,
                                                     Clock::time_point) {
    return std::nullopt;
}

std::string Instrument::control(std::string_view command, Clock::time_point now) {
    command = text::trim(command);
    const auto blank = command.find(' ');
    const auto word = command.substr(0, blank);
    const auto args =
        blank == std::string_view::npos ? std::string_view{} : text::trim(command.substr(blank));
    if (word == "delay") {
        const auto ms = parse_count(args, 0, 3'600'000);
        if (!ms) return "ERROR: delay needs milliseconds";
        faults_.reply_delay = std::chrono::milliseconds(*ms);
        return "OK";
    }
    if (word == "mute") {
        if (args != "on" && args != "off") return "ERROR: mute needs on or off";
        muted_ = (args == "on");
        return "OK";
    }
    if (word == "split") {
        const auto parts = text::split(args, ' ');
        // "split 3 50" asks for 3 pieces with a gap of 50 ms. Both numbers must be good before
        // either setting changes.
        const auto pieces = parts.size() == 2 ? parse_count(parts[0], 1, 1000) : std::nullopt;
        const auto gap = parts.size() == 2 ? parse_count(parts[1], 0, 60'000) : std::nullopt;
        if (!pieces || !gap) return "ERROR: split needs a piece count and a gap in milliseconds";
        faults_.split_pieces = *pieces;
        faults_.split_gap = std::chrono::milliseconds(*gap);
        return "OK";
    }
    if (word == "power-cycle") {
        power_cycle();
        return "OK";
    }
    if (word == "received?") return text::escape(received());
    if (word == "clear-received") {
        received_.clear();
        return "OK";
    }
    // The model is asked last, so it cannot replace the words above; nullopt from it means the
    // word is unknown there too.
    if (auto answer = control_model(word, args, now)) return *answer;
    return "ERROR: unknown control command";
}

namespace {
std::unique_ptr<Instrument> make_model(std::string_view kind, const Options& options) {
    if (kind == "generic") return std::make_unique<GenericInstrument>(options);
    if (kind == "chamber") return std::make_unique<ChamberController>(options);
    if (kind == "sbc") return std::make_unique<SingleBoardComputer>(options);
    if (kind == "meter") return std::make_unique<Meter>(options);
    throw std::invalid_argument("unknown instrument kind: " + std::string(kind));
}
}  // namespace

// "delay" and "mute" are every model's options: they set the faults a host honours.
std::unique_ptr<Instrument> make_instrument(std::string_view kind, const Options& options) {
    // A model may refuse keys it does not know, so the common ones are taken out of a copy and the
    // caller's options stay whole.
    Options model_options = options;
    std::vector<std::string> faults;
    for (const char* common : {"delay", "mute"}) {
        if (const auto it = model_options.values.find(common); it != model_options.values.end()) {
            faults.push_back(std::string(common) + " " + it->second);
            model_options.values.erase(it);
        }
    }
    auto model = make_model(kind, model_options);
    // Going through control gives options the same checks as live commands, so a mute value of
    // "maybe" throws here.
    for (const auto& fault : faults)
        if (model->control(fault, Clock::time_point{}) != "OK")
            throw std::invalid_argument(std::string(kind) + " option \"" + fault +
                                        "\" is not valid");
    return model;
}

}  // namespace sim
