/*
 * Keeps a table of named text values that clients set and read back by command. A line enters
 * through execute, which unwraps an addressed frame or passes plain text on, and command then
 * sorts it into store, recall or a few fixed queries. Failed commands answer ERROR and leave their
 * reason in errors_, which is read separately with SYSTem:ERRor?. Nothing here interprets a value;
 * it is stored and returned as text.
 */
#include "sim/chamber.h"

#include <algorithm>
#include <cctype>

#include "options.h"
#include "text.h"

namespace sim {

namespace {
// Splits "NAME rest of it" into the first word and the trimmed rest.
std::pair<std::string_view, std::string_view> first_word(std::string_view s) {
    s = text::trim(s);
    const auto blank = s.find_first_of(" \t");
    if (blank == std::string_view::npos) return {s, {}};
    return {s.substr(0, blank), text::trim(s.substr(blank))};
}
}  // namespace

// Orders names without regard to case, so "temp" and "Temp" count as the same key. The cast
// matters because toupper is undefined for negative char values.
bool ChamberController::Caseless::operator()(std::string_view a, std::string_view b) const {
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::toupper(static_cast<unsigned char>(x)) <
               std::toupper(static_cast<unsigned char>(y));
    });
}

ChamberController::ChamberController(const Options& options)
    : errors_(std::make_unique<text::ErrorQueue>()) {
    const OptionReader read("chamber", options, {"idn", "address", "rs485", "set."});
    idn_ = read.text("idn", "QUENVARDT SIM,CHAMBER CONTROLLER,000001,1.00");
    address_ = static_cast<long long>(read.number("address", 1, 0, 255));
    frames_only_ = read.flag("rs485", false);
    // "set.TEMP" loses its first four characters and preloads TEMP, so it can be read before a
    // client has stored anything.
    for (const auto& [key, value] : options.values)
        if (key.starts_with("set.")) settings_[key.substr(4)] = value;
}

ChamberController::~ChamberController() = default;

std::optional<std::string> ChamberController::setting(std::string_view name) const {
    const auto it = settings_.find(name);
    if (it == settings_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> ChamberController::execute(std::string_view line, Clock::time_point) {
    if (line.starts_with('>')) {
        line.remove_prefix(1);
        const auto blank = line.find(' ');
        const auto address = line.substr(0, blank);
        const auto number = text::parse_integer(address);
        // A frame for another address gets silence, not an error, and its command is not run.
        // Signs are refused, so "+1" does not pass for 1.
        if (!number || address.empty() || address.find_first_of("+-") != std::string_view::npos ||
            *number != address_)
            return std::nullopt;
        const auto rest =
            blank == std::string_view::npos ? std::string_view{} : line.substr(blank + 1);
        // With address 1, ">1 TEMP 25" stores the value and answers "<1:OK"; the address is
        // repeated as it was written.
        return "<" + std::string(address) + ":" + command(rest);
    }
    if (frames_only_) return std::nullopt;
    return command(line);
}

std::string ChamberController::command(std::string_view line) {
    line = text::trim(line);
    if (line.starts_with('=')) return store(line.substr(1));
    if (line.starts_with('?')) return recall(first_word(line.substr(1)).first);
    const auto [word, rest] = first_word(line);
    // Words with a leading '*' or a ':' do not reach the table from here, so such a name can only
    // be stored with "=" and read with "?".
    if (word.starts_with('*') || word.find(':') != std::string_view::npos) {
        if (text::iequals(word, "*IDN?")) return idn_;
        if (text::scpi_match("SYSTem:ERRor?", word)) return errors_->pop();
        if (text::iequals(word, "*CLS")) {
            errors_->clear();
            return "OK";
        }
        if (text::iequals(word, "*RST")) return "OK";
        return failure(text::kUndefinedHeader, "Undefined header");
    }
    // "TEMP 25" stores, while "TEMP" and "TEMP?" both read.
    if (!rest.empty()) return store(line);
    if (word.empty()) return failure(text::kMissingParameter, "Missing parameter");
    return recall(word.ends_with('?') ? word.substr(0, word.size() - 1) : word);
}

std::string ChamberController::store(std::string_view name_and_value) {
    const auto [name, value] = first_word(name_and_value);
    if (name.empty() || value.empty()) return failure(text::kMissingParameter, "Missing parameter");
    const auto it = settings_.find(name);
    if (it != settings_.end()) {
        it->second = std::string(value);
    } else {
        // The limit stops new names only; a known one can still be changed when the table is full.
        if (settings_.size() >= kMaxSettings) return failure(-225, "Out of memory");
        settings_.emplace(std::string(name), std::string(value));
    }
    return "OK";
}

std::string ChamberController::recall(std::string_view name) {
    if (name.empty()) return failure(text::kMissingParameter, "Missing parameter");
    const auto it = settings_.find(name);
    if (it == settings_.end()) return failure(text::kUndefinedHeader, "Undefined header");
    return it->second;
}

std::string ChamberController::failure(int code, std::string_view message) {
    errors_->push(code, message);
    return "ERROR";
}

}  // namespace sim
