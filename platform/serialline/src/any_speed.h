#pragma once

namespace serialline::detail {

// Sets a rate termios has no name for (BOTHER); false when the line refuses it.
bool set_any_speed(int fd, int baud);

}  // namespace serialline::detail
