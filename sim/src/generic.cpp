/*
 * Answers a small set of common commands and keeps the status bits behind a service request.
 * execute runs one line, then calls update, which latches rqs_ when the timer falls due or an
 * enabled status bit newly comes on. serial_poll and requesting_service also call update first, so
 * a due timer is noticed only when somebody calls in. Errors feed both the queue and esr_, and
 * summary_bits derives status bits from them.
 */
#include "sim/generic.h"

#include "options.h"
#include "text.h"

namespace sim {

namespace {
constexpr std::uint8_t kCommandErrorBit = 0x20;    // ESR bit 5
constexpr std::uint8_t kExecutionErrorBit = 0x10;  // ESR bit 4
constexpr long long kMaxBlock = 1 << 20;           // 1 MiB

// Builds '#', the number of count digits, the count and then the data: n = 10 gives "#210" and the
// bytes 0 to 9, n = 0 gives "#10" alone. Data bytes start again at 0 after 255.
std::string definite_block(long long n) {
    const std::string count = std::to_string(n);
    std::string block = "#" + std::to_string(count.size()) + count;
    const std::size_t header = block.size();
    block.resize(header + static_cast<std::size_t>(n));
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i)
        block[header + i] = static_cast<char>(i & 0xff);
    return block;
}
}  // namespace

GenericInstrument::GenericInstrument(const Options& options)
    : errors_(std::make_unique<text::ErrorQueue>()) {
    const OptionReader read("generic", options, {"idn", "srq-after"});
    idn_ = read.text("idn", "QUENVARDT SIM,GENERIC-1,000001,1.00");
    srq_after_ = std::chrono::milliseconds(
        static_cast<long long>(read.number("srq-after", 0, 0, 86'400'000)));
}

GenericInstrument::~GenericInstrument() = default;

std::optional<std::string> GenericInstrument::execute(std::string_view line,
                                                      Clock::time_point now) {
    // The srq-after delay runs from the first command after start or power cycle, and 0 leaves the
    // timer off.
    if (!first_command_seen_) {
        first_command_seen_ = true;
        if (srq_after_ > Clock::duration::zero()) srq_at_ = now + srq_after_;
    }
    auto stripped = line;  // ECHO gives back its text with every blank
    while (stripped.starts_with(' ') || stripped.starts_with('\t')) stripped.remove_prefix(1);
    // One space ends the header and the rest is kept as is, so "ECHO", two spaces and "a" answers
    // with a space and "a".
    const auto blank = stripped.find(' ');
    const auto header = stripped.substr(0, blank);
    const auto rest =
        blank == std::string_view::npos ? std::string_view{} : stripped.substr(blank + 1);
    std::optional<std::string> reply;
    if (text::iequals(header, "ECHO")) {
        reply = std::string(rest);
    } else if (header.ends_with('?')) {
        reply = query(header, text::trim(rest));
    } else if (text::iequals(header, "*RST")) {
    } else if (text::iequals(header, "*CLS")) {
        esr_ = 0;
        errors_->clear();
        timer_event_ = false;
        rqs_ = false;
    } else if (text::iequals(header, "*SRE")) {
        set_register(sre_, rest);
    } else if (text::iequals(header, "*ESE")) {
        set_register(ese_, rest);
    } else {
        error(text::kUndefinedHeader, "Undefined header");
    }
    // Runs after the command so that an error it caused can raise the request at once.
    update(now);
    return reply;
}

std::optional<std::string> GenericInstrument::query(std::string_view header,
                                                    std::string_view args) {
    if (text::iequals(header, "*IDN?")) return idn_;
    // Unlike serial_poll, this leaves rqs_ set.
    if (text::iequals(header, "*STB?"))
        return std::to_string(summary_bits() | (rqs_ ? kRequestService : 0));
    if (text::iequals(header, "*SRE?")) return std::to_string(sre_);
    if (text::iequals(header, "*ESE?")) return std::to_string(ese_);
    if (text::iequals(header, "*ESR?")) {
        const auto value = esr_;
        esr_ = 0;
        return std::to_string(value);
    }
    if (text::scpi_match("SYSTem:ERRor?", header)) return errors_->pop();
    if (text::iequals(header, "DATA?")) {
        if (args.empty()) {
            error(text::kMissingParameter, "Missing parameter");
            return std::nullopt;
        }
        const auto n = text::parse_integer(args);
        if (!n || *n < 0 || *n > kMaxBlock) {
            error(text::kDataOutOfRange, "Data out of range");
            return std::nullopt;
        }
        return definite_block(*n);
    }
    error(text::kUndefinedHeader, "Undefined header");
    return std::nullopt;
}

void GenericInstrument::set_register(std::uint8_t& reg, std::string_view args) {
    const auto n = text::parse_integer(args);
    // Tested first so that an absent value and a bad one give different errors; in both cases the
    // register keeps its old value.
    if (text::trim(args).empty()) error(text::kMissingParameter, "Missing parameter");
    else if (!n || *n < 0 || *n > 255) error(text::kDataOutOfRange, "Data out of range");
    else reg = static_cast<std::uint8_t>(*n);
}

void GenericInstrument::error(int code, std::string_view message) {
    errors_->push(code, message);
    // Codes from -199 to -100 set bit 5, others bit 4. The bits stay until *ESR?, *CLS or a power
    // cycle.
    esr_ |= (code <= -100 && code > -200) ? kCommandErrorBit : kExecutionErrorBit;
}

std::uint8_t GenericInstrument::summary_bits() const {
    std::uint8_t bits = 0;
    if (timer_event_) bits |= kTimerEvent;
    if (!errors_->empty()) bits |= kErrorAvailable;
    if (esr_ & ese_) bits |= kEventSummary;
    return bits;
}

// Latches RQS when the timed request is due or a bit enabled by *SRE comes on.
void GenericInstrument::update(Clock::time_point now) {
    if (srq_at_ && now >= *srq_at_) {
        srq_at_.reset();
        timer_event_ = true;
        rqs_ = true;
    }
    const std::uint8_t enabled = summary_bits() & sre_ & ~kRequestService;
    // Only a bit that was off at the last update raises a request. A second error does not raise
    // kErrorAvailable again while the first is queued, but enabling a bit in sre_ that is already
    // on does count as new.
    if (enabled & ~last_enabled_) rqs_ = true;
    last_enabled_ = enabled;
}

std::uint8_t GenericInstrument::serial_poll(Clock::time_point now) {
    update(now);
    const std::uint8_t status = summary_bits() | (rqs_ ? kRequestService : 0);
    // The status was taken before this, so the poll that reports the request also ends it.
    // last_enabled_ is then taken again without the timer event, and conditions that are still on
    // do not ask a second time.
    rqs_ = false;
    timer_event_ = false;
    last_enabled_ = summary_bits() & sre_;
    return status;
}

bool GenericInstrument::requesting_service(Clock::time_point now) {
    update(now);
    return rqs_;
}

void GenericInstrument::arm_service_request(Clock::time_point now, Clock::duration after) {
    // Without this, the first command would overwrite the time set here when srq-after is in use.
    first_command_seen_ = true;
    srq_at_ = now + after;
}

void GenericInstrument::on_power_cycle() {
    first_command_seen_ = false;
    srq_at_.reset();
    sre_ = ese_ = esr_ = 0;
    timer_event_ = rqs_ = false;
    last_enabled_ = 0;
    errors_->clear();
}

std::optional<std::string> GenericInstrument::control_model(std::string_view word,
                                                            std::string_view args,
                                                            Clock::time_point now) {
    if (word != "srq") return std::nullopt;
    const auto ms = text::parse_integer(args);
    // The upper limit is one day in milliseconds. "srq 0" is due at the next update.
    if (!ms || *ms < 0 || *ms > 86'400'000) return "ERROR: srq needs milliseconds";
    arm_service_request(now, std::chrono::milliseconds(*ms));
    return "OK";
}

}  // namespace sim
