/*
 * Builds a connection name from a bus, board and addresses, and parses one back into those
 * numbers. Composing writes the resource form, its parts joined by "::". Parsing tries that form
 * and the comma-separated library form on the same text and prefers the resource reading. Both
 * split the text, judge the first part, then read the rest through one address routine, so the
 * same limits hold for both.
 */
#include "ioservers/connection_name.h"

#include <vector>

namespace ioservers {

HRESULT compose_connection_name(std::string_view bus, int board, int primary, int secondary,
                                std::string* text) {
    // On failure `text` holds the error message instead of a name, so the result has to be checked
    // before the string is used.
    if (board == -1) {
        *text = "Must set Board Number and Primary Address before connecting without a name.";
        return hresult(0x80040500);
    }
    *text = std::string(bus) + std::to_string(board);
    // A secondary address without a primary is dropped: for bus "GPIB", 0, 5 and 7 give
    // "GPIB0::5::7", but 0, -1 and 7 give "GPIB0".
    if (primary != -1) {
        *text += "::" + std::to_string(primary);
        if (secondary != -1) *text += "::" + std::to_string(secondary);
    }
    return S_OK;
}

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Folds ASCII letters only, so matching does not depend on the locale.
char upper(char c) {
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

bool same_text(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (upper(a[i]) != upper(b[i])) return false;
    return true;
}

// A run of decimal digits from 0 to `limit`; -1 for anything else (empty, a sign, a blank).
int number(std::string_view text, int limit) {
    if (text.empty()) return -1;
    long value = 0;
    for (const char c : text) {
        if (!is_digit(c)) return -1;
        value = value * 10 + (c - '0');
        // Tested after every digit, so a long run stops before `value` can overflow. Leading zeros
        // pass: "007" is 7.
        if (value > limit) return -1;
    }
    return int(value);
}

// "<bus><digits>" or "<bus>" alone: the board (0 without digits), else -1.
int board_of(std::string_view text, std::string_view bus) {
    if (text.size() < bus.size() || !same_text(text.substr(0, bus.size()), bus)) return -1;
    const std::string_view digits = text.substr(bus.size());
    return digits.empty() ? 0 : number(digits, kMaxBoard);
}

// Returns at least one part, so front() is valid even for empty text; "a::" gives "a" and an empty
// part. The parts point into `text`, and the separator must not be empty or the loop would not
// advance.
std::vector<std::string_view> split(std::string_view text, std::string_view separator) {
    std::vector<std::string_view> parts;
    for (size_t at = 0;;) {
        const size_t end = text.find(separator, at);
        parts.push_back(text.substr(at, end == std::string_view::npos ? end : end - at));
        if (end == std::string_view::npos) return parts;
        at = end + separator.size();
    }
}

bool is_interface(std::string_view text) {
    if (text.empty()) return false;
    for (const char c : text) {
        const bool letter = upper(c) >= 'A' && upper(c) <= 'Z';
        if (!letter && !is_digit(c) && c != '_' && c != '-' && c != '.') return false;
    }
    return true;
}

// The addresses of `fields` (at most two numbers) into `name`; false when one is not.
bool take_addresses(const std::vector<std::string_view>& fields, ConnectionName* name) {
    if (fields.size() > 2) return false;
    int* const targets[] = {&name->primary, &name->secondary};
    for (size_t i = 0; i < fields.size(); ++i)
        if ((*targets[i] = number(fields[i], kMaxAddress)) == -1) return false;
    return true;
}

std::optional<ConnectionName> resource_form(std::string_view text, std::string_view bus) {
    std::vector<std::string_view> parts = split(text, "::");
    // The size test keeps the first part for the board: "GPIB0::5::INSTR" leaves "GPIB0" and "5".
    if (parts.size() > 1 && same_text(parts.back(), "INSTR")) parts.pop_back();
    ConnectionName name;
    name.resource = true;
    name.board = board_of(parts.front(), bus);
    if (name.board == -1) return std::nullopt;
    parts.erase(parts.begin());
    if (!take_addresses(parts, &name)) return std::nullopt;
    return name;
}

std::optional<ConnectionName> library_form(std::string_view text, std::string_view bus) {
    std::vector<std::string_view> parts = split(text, ",");
    if (!is_interface(parts.front())) return std::nullopt;
    ConnectionName name;
    name.library = true;
    // A name that is not the bus with a valid board, such as "dev1", is still accepted and keeps
    // board -1.
    name.board = board_of(parts.front(), bus);
    if (parts.front().size() == bus.size()) name.board = -1;  // the bus without a board
    parts.erase(parts.begin());
    if (!take_addresses(parts, &name)) return std::nullopt;
    return name;
}

}  // namespace

std::optional<ConnectionName> parse_connection_name(std::string_view text, std::string_view bus) {
    if (text.size() > kMaxNameLength) return std::nullopt;
    std::optional<ConnectionName> resource = resource_form(text, bus);
    const std::optional<ConnectionName> library = library_form(text, bus);
    // Both forms match only a name without separators. For "GPIB" alone the resource reading wins
    // with board 0, where the library reading has -1.
    if (resource && library) resource->library = true;
    return resource ? resource : library;
}

}  // namespace ioservers
