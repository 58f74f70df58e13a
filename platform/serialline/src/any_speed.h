#pragma once

namespace vb::detail {
// Sets any line speed through the kernel's arbitrary-rate interface; false when refused.
bool set_any_speed(int fd, int baud);
}  // namespace vb::detail
