/*
 * Turns configuration text into a Config, or throws ConfigError at the first thing it cannot
 * accept. Each line is cut into words, and the first word picks the branch that checks the rest
 * and stores the result. Transport lines may name only instruments from earlier lines, while board
 * references are looked up after the last line and so may point forward. Nothing is opened here;
 * the Server works from the returned Config.
 */
#include "config.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace instsim {

namespace {

// Words separated by blanks; a word may be "quoted" (then it may hold blanks) and
// key="quoted value" keeps the quotes out of the value.
std::vector<std::string> words(std::string_view line, int number) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        // A # starts a comment only where a word would begin; inside a word, as in a#b, it is
        // kept.
        if (i >= line.size() || line[i] == '#') break;
        std::string word;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t') {
            // Quoted and bare stretches join into one word: x="a b"c gives x=a bc. A quote cannot
            // be escaped, and "" alone still yields an empty word.
            if (line[i] == '"') {
                const auto close = line.find('"', i + 1);
                if (close == std::string_view::npos)
                    throw ConfigError("line " + std::to_string(number) + ": unclosed quote");
                word.append(line.substr(i + 1, close - i - 1));
                i = close + 1;
            } else {
                word += line[i++];
            }
        }
        out.push_back(std::move(word));
    }
    return out;
}

[[noreturn]] void fail(int number, const std::string& why) {
    throw ConfigError("line " + std::to_string(number) + ": " + why);
}

void check_name(std::string_view name, int number) {
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        }))
        fail(number, "a name may hold letters, digits, '-', '_' and '.' only");
}

}  // namespace

bool is_plain_file_name(std::string_view name) {
    // Names are also capped at 100 bytes. The unsigned cast lets bytes from 0x80 up pass, which a
    // signed char would compare as below 0x20.
    if (name.empty() || name == "." || name == ".." || name.size() > 100) return false;
    return std::none_of(name.begin(), name.end(),
                        [](char c) { return c == '/' || static_cast<unsigned char>(c) < 0x20; });
}

Config parse_config(std::string_view text) {
    Config config;
    int number = 0;
    // With <= the text after the last newline is handled too, even when empty; start then becomes
    // size + 1 and ends the loop.
    for (std::size_t start = 0; start <= text.size();) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        auto line = text.substr(start, end - start);
        start = end + 1;
        ++number;
        if (line.ends_with('\r')) line.remove_suffix(1);
        const auto w = words(line, number);
        if (w.empty()) continue;
        // Sees only the instruments stored so far, so it finds duplicates and makes transports
        // come after what they serve.
        const auto known = [&](const std::string& name) {
            return std::any_of(config.instruments.begin(), config.instruments.end(),
                               [&](const InstrumentSpec& s) { return s.name == name; });
        };
        if (w[0] == "instrument") {
            if (w.size() < 3) fail(number, "instrument needs a name and a kind");
            check_name(w[1], number);
            if (known(w[1])) fail(number, "instrument " + w[1] + " is named twice");
            InstrumentSpec spec{w[1], w[2], {}, {}};
            for (std::size_t i = 3; i < w.size(); ++i) {
                // The first = splits, so a=b=c gives key a and value b=c. A repeated key keeps its
                // last value.
                const auto eq = w[i].find('=');
                if (eq == std::string::npos || eq == 0) fail(number, "options are key=value");
                const auto key = w[i].substr(0, eq);
                const auto value = w[i].substr(eq + 1);
                if (key == "board") spec.probe_board = value;
                else spec.options[key] = value;
            }
            config.instruments.push_back(std::move(spec));
        } else if (w[0] == "tcp" || w[0] == "pty") {
            if (w.size() < 3) fail(number, w[0] + " needs a place and at least one instrument");
            TransportSpec t;
            t.kind = w[0] == "tcp" ? TransportSpec::Kind::tcp : TransportSpec::Kind::pty;
            if (t.kind == TransportSpec::Kind::tcp) {
                std::string_view p = w[1];
                if (const auto colon = p.rfind(':'); colon != std::string_view::npos) {
                    t.address = std::string(p.substr(0, colon));
                    p.remove_prefix(colon + 1);
                    in_addr parsed{};
                    // The simulators are for this machine only.
                    if (inet_pton(AF_INET, t.address.c_str(), &parsed) != 1 ||
                        (ntohl(parsed.s_addr) >> 24) != 127)
                        fail(number, "tcp serves loopback addresses (127.x.x.x) only");
                }
                // from_chars stops at the first character that does not fit, so ptr must reach the
                // end: 80x is refused there, -1 and 70000 by the range.
                const auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), t.port);
                if (p.empty() || ec != std::errc{} || ptr != p.data() + p.size() || t.port < 0 ||
                    t.port > 65535)
                    fail(number, "tcp needs a port 0-65535");
            } else {
                if (!is_plain_file_name(w[1])) fail(number, "pty needs a plain file name");
                t.link = w[1];
            }
            for (std::size_t i = 2; i < w.size(); ++i) {
                if (!known(w[i])) fail(number, "no instrument named " + w[i] + " above");
                t.instruments.push_back(w[i]);
            }
            config.transports.push_back(std::move(t));
        } else if (w[0] == "control") {
            if (w.size() != 2 || !is_plain_file_name(w[1]))
                fail(number, "control needs a plain file name");
            config.control = w[1];
        } else {
            fail(number, "unknown word " + w[0]);
        }
    }
    // Checked only now so that a meter may stand above its board. An empty board= counts as none.
    for (const auto& spec : config.instruments) {
        if (spec.probe_board.empty()) continue;
        const bool found =
            std::any_of(config.instruments.begin(), config.instruments.end(),
                        [&](const InstrumentSpec& s) { return s.name == spec.probe_board; });
        if (!found) throw ConfigError(spec.name + ": no instrument named " + spec.probe_board);
    }
    return config;
}

}  // namespace instsim
