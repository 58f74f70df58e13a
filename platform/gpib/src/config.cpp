/*
 * Reads the description of a bus, line by line, into boards and devices. Each line loses its
 * comment, is split into a verb, a subject and key=value pairs, and goes to the parser for its
 * verb. The parsers take out the keys they know; what remains is an error for a board, but becomes
 * the options of a device. Order in the text matters, because a device is checked against the
 * entries above it and its board must be among them. The first bad line ends the parse.
 */
#include "config.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <sstream>
#include <fcntl.h>
#include <strings.h>
#include <system_error>
#include <sys/stat.h>
#include <unistd.h>

namespace gpib {
namespace {

constexpr int kBoardCount = 10;
// Bounds primary and secondary addresses alike; in IEEE 488 the value 31 is taken by the unlisten
// and untalk commands.
constexpr int kMaxAddress = 30;

struct Fields {
    std::string verb;
    std::string subject;
    std::map<std::string, std::string> values;
};

// Words are split at white space, so a value cannot contain a space. Only the first '=' divides a
// word: "idn=A=B" gives the key idn and the value A=B.
Fields split_line(const std::string& line) {
    std::istringstream words(line);
    Fields fields;
    words >> fields.verb >> fields.subject;
    for (std::string word; words >> word;) {
        const auto equals = word.find('=');
        if (equals == std::string::npos || equals == 0)
            throw ConfigError("expected key=value, found \"" + word + "\"");
        if (equals + 1 == word.size())
            throw ConfigError("\"" + word.substr(0, equals) + "\" needs a value");
        // emplace() does not replace an existing key, so a repeated one shows up as a failed
        // insertion.
        if (!fields.values.emplace(word.substr(0, equals), word.substr(equals + 1)).second)
            throw ConfigError("\"" + word.substr(0, equals) + "\" given twice");
    }
    if (fields.subject.empty()) throw ConfigError("\"" + fields.verb + "\" needs a name");
    return fields;
}

// A comment starts with '#' where a word starts, so "idn=ACME#7" keeps its '#'.
size_t comment_start(const std::string& line) {
    for (size_t i = 0; i < line.size(); ++i)
        if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return i;
    return line.size();
}

// The whole text has to be the number: "12x" stops short of the end, "+5" and " 5" do not parse,
// and a value too big for int sets the error. All of them get the same message as a number out of
// range.
int to_number(const std::string& text, int low, int high, const std::string& what) {
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        throw ConfigError(what + " must be a number from " + std::to_string(low) + " to " +
                          std::to_string(high) + ", not \"" + text + "\"");
    return value;
}

bool to_flag(const std::string& text, const std::string& what) {
    if (text == "yes" || text == "1") return true;
    if (text == "no" || text == "0") return false;
    throw ConfigError(what + " must be yes or no, not \"" + text + "\"");
}

// Removes the key as it reads it, which is how the parsers find out what is left over. Empty can
// only mean absent, since split_line() refuses a key without a value.
std::string take(std::map<std::string, std::string>& values, const std::string& key) {
    const auto found = values.find(key);
    if (found == values.end()) return {};
    std::string value = found->second;
    values.erase(found);
    return value;
}

BoardConfig parse_board(Fields fields) {
    BoardConfig board;
    board.index = to_number(fields.subject, 0, kBoardCount - 1, "board index");
    if (auto pad = take(fields.values, "pad"); !pad.empty())
        board.pad = to_number(pad, 0, kMaxAddress, "pad");
    if (auto sc = take(fields.values, "sc"); !sc.empty())
        board.system_controller = to_flag(sc, "sc");
    if (auto tmo = take(fields.values, "timeout"); !tmo.empty())
        board.timeout_code = to_number(tmo, TNONE, T1000s, "timeout");
    // Whatever was not taken is unknown. "board 0 pad=1 sad=2" ends here with "sad"; of several
    // leftovers, the first in key order is named.
    if (!fields.values.empty())
        throw ConfigError("a board takes no \"" + fields.values.begin()->first + "\"");
    return board;
}

DeviceSettings parse_device(Fields fields) {
    DeviceSettings device;
    device.name = fields.subject;
    // Compares four letters without regard to case, so "gpib0" is refused, and so is "GpibMeter".
    if (strncasecmp(device.name.c_str(), "GPIB", 4) == 0)
        throw ConfigError("device name \"" + device.name + "\" would hide a board name");
    const std::string board = take(fields.values, "board");
    const std::string pad = take(fields.values, "pad");
    device.kind = take(fields.values, "kind");
    if (pad.empty() || device.kind.empty())
        throw ConfigError("device \"" + device.name + "\" needs pad= and kind=");
    device.board = board.empty() ? 0 : to_number(board, 0, kBoardCount - 1, "board");
    device.pad = to_number(pad, 0, kMaxAddress, "pad");
    // A secondary address of 0 is a real one, distinct from the -1 that stands for none.
    if (auto sad = take(fields.values, "sad"); !sad.empty())
        device.sad = to_number(sad, 0, kMaxAddress, "sad");
    // Keys not taken above are no error here; they travel on for the device kind to judge.
    device.options = std::move(fields.values);
    return device;
}

// Has to run before the device joins config.devices, or the device would clash with itself.
void check(const BusConfig& config, const DeviceSettings& device) {
    const BoardConfig* board = nullptr;
    for (const auto& candidate : config.boards)
        if (candidate.index == device.board) board = &candidate;
    if (!board) throw ConfigError("board " + std::to_string(device.board) + " is not declared");
    // Refused whatever the secondary address is.
    if (board->pad == device.pad)
        throw ConfigError("pad " + std::to_string(device.pad) + " is the board's own address");
    for (const auto& other : config.devices) {
        const DeviceSettings& known = other.settings;
        if (strcasecmp(known.name.c_str(), device.name.c_str()) == 0)
            throw ConfigError("device name \"" + device.name + "\" is used twice");
        // Devices may share a primary address if their secondary ones differ: pad 5 with sad 1 and
        // pad 5 with sad 2 both pass, as does pad 5 with none beside them.
        if (known.board == device.board && known.pad == device.pad && known.sad == device.sad)
            throw ConfigError("two devices at the same address on board " +
                              std::to_string(device.board));
    }
}

}  // namespace

BusConfig parse_config(const std::string& text, const std::string& source) {
    BusConfig config;
    std::istringstream lines(text);
    int number = 0;
    for (std::string line; std::getline(lines, line);) {
        // Counts blank and comment lines too, so the number matches what an editor shows.
        ++number;
        const std::string where = source + ":" + std::to_string(number);
        try {
            // Without a comment the start equals the line's length, which erase() accepts and
            // removes nothing.
            line.erase(comment_start(line));
            // The '\r' lets blank lines of a file with CRLF endings pass; on other lines the
            // splitting drops it as white space.
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            Fields fields = split_line(line);
            if (fields.verb == "board") {
                BoardConfig board = parse_board(std::move(fields));
                for (const auto& known : config.boards)
                    if (known.index == board.index)
                        throw ConfigError("board " + std::to_string(board.index) +
                                          " is declared twice");
                config.boards.push_back(board);
            } else if (fields.verb == "device") {
                DeviceSettings device = parse_device(std::move(fields));
                check(config, device);
                // Only looks the kind up; the device itself is not made here, which is why the
                // entry keeps its place in the file for later errors.
                if (!find_device_kind(device.kind))
                    throw ConfigError("unknown device kind \"" + device.kind + "\"");
                config.devices.push_back({std::move(device), where});
            } else {
                throw ConfigError("unknown entry \"" + fields.verb + "\"");
            }
        } catch (const ConfigError& error) {
            // Adds the place to what a helper threw, giving for instance: bus.conf:3: unknown
            // entry "foo".
            throw ConfigError(where + ": " + error.what());
        }
    }
    return config;
}

BusConfig load_config_file(const std::string& path) {
    // Throws on either path, so nothing after a call to it runs.
    auto fail = [&](int error) {
        const std::string what = path + ": cannot be read";
        // Out of descriptors or memory says nothing about the file: the caller may try again.
        if (error == EMFILE || error == ENFILE || error == ENOMEM)
            throw std::system_error(error, std::generic_category(), what);
        throw ConfigError(what + ": " + std::strerror(error));
    };
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) fail(errno);
    std::string text;
    struct stat status {};
    // A directory opens without error for reading, so it is singled out here.
    int error = ::fstat(fd, &status) != 0 ? errno : S_ISDIR(status.st_mode) ? EISDIR : 0;
    char buffer[4096];
    // got starts at 1 just to enter the loop, and is set to 1 again after an interrupted read so
    // that the read is repeated. Only 0, the end of the file, or a real error stops it.
    for (ssize_t got = 1; error == 0 && got != 0;) {
        got = ::read(fd, buffer, sizeof buffer);
        if (got > 0) text.append(buffer, static_cast<std::size_t>(got));
        else if (got < 0 && errno != EINTR) error = errno;
        else if (got < 0) got = 1;
    }
    ::close(fd);
    // The error was saved before close(), which may change errno, and the descriptor is already
    // closed when this throws.
    if (error != 0) fail(error);
    return parse_config(text, path);
}

BusConfig default_config() {
    BusConfig config;
    // The values are BoardConfig's own initialisers, the same ones a board line falls back on for
    // keys it leaves out.
    config.boards.push_back(BoardConfig{});
    return config;
}

}  // namespace gpib
