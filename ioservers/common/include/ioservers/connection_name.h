// The connection name both servers' Connect opens when given none, built from the object's
// bus name and addresses.
#pragma once

#include <string>
#include <string_view>

#include "com/com.h"

namespace ioservers {

// "<bus><board>", then "::<primary>" and "::<secondary>" for the addresses that are set (-1 is
// not set; a secondary only after a primary). Without a board: 0x80040500 with the message in
// `text`.
HRESULT compose_connection_name(std::string_view bus, int board, int primary, int secondary,
                                std::string* text);

}  // namespace ioservers
