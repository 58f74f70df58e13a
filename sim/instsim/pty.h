// A pseudo-terminal whose far side behaves like a raw serial line.
#pragma once

#include <string>

#include "fd.h"

namespace instsim {

struct Pty {
    Fd master;      // our side: what the instrument reads and writes
    Fd held_slave;  // kept open so the line outlives every client close and reopen
    std::string slave_path;
};

// Opens a pair, sets the client's side raw (no echo, no line editing, no CR/LF
// translation) before any client can open it. Throws std::system_error.
Pty open_pty();

// Points `link` at `target`, replacing an old link atomically. Throws std::system_error.
void publish_symlink(const std::string& target, const std::string& link);

}  // namespace instsim
