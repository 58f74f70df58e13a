// The connection names of a bus, one grammar for both servers: the name Connect opens when
// given none, and the parse of a given name that Connect and CanHandleConnectionName share.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "com/com.h"

namespace ioservers {

// "<bus><board>", then "::<primary>" and "::<secondary>" for the addresses that are set (-1 is
// not set; a secondary only after a primary). Without a board: 0x80040500 with the message in
// `text`.
HRESULT compose_connection_name(std::string_view bus, int board, int primary, int secondary,
                                std::string* text);

inline constexpr int kMaxBoard = 32767;  // a board number is kept as a SHORT
inline constexpr int kMaxAddress = 30;   // primary and secondary bus addresses
// The longest name either server takes (the GPIB library's work area); a longer one is no
// name, however well formed, so that it opens on neither.
inline constexpr std::size_t kMaxNameLength = 199;

// What a well-formed connection name designates. Letters match without regard to case.
//   resource form: <bus>[<board>] [::<primary> [::<secondary>]] [::INSTR]   (no board is 0)
//   library form:  <interface> [,<primary> [,<secondary>]]
// Numbers are decimal digits only, a board 0 to kMaxBoard, an address 0 to kMaxAddress; an
// interface is letters, digits, '_', '-' and '.'. A bare name (no separator) may be of both
// forms: GPIB0 is the bus's board 0 and perhaps also an interface of the library's own.
struct ConnectionName {
    bool resource = false;  // of the resource form
    bool library = false;   // of the library form
    // The board: of the resource form, or of a library form whose interface is <bus><digits>;
    // else -1. The addresses, -1 where the name has none.
    int board = -1, primary = -1, secondary = -1;
    bool bare() const { return library && primary == -1; }
};

// The name parsed, or nothing when it is neither form (a sign, a blank, an empty field, a
// number out of range, a third address, text after INSTR, a single ':') or is longer than
// kMaxNameLength.
std::optional<ConnectionName> parse_connection_name(std::string_view name, std::string_view bus);

}  // namespace ioservers
