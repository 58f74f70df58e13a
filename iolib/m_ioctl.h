// The core ioctl opcodes the library hands its drivers (bus-specific opcodes stand beside
// the one call each that uses them).
#pragma once

#include <cstdint>

namespace vorn {

// isess::ioctl forwards an opcode to the driver unchanged, so giving a constant another number
// would ask for a different operation. The low numbers are not contiguous: 5, 12, 16 and 19 have
// no constant here, so a new opcode should not be derived by counting entries.
inline constexpr std::int32_t IOCTL_CLEAR = 0;
inline constexpr std::int32_t IOCTL_TRIGGER = 1;
inline constexpr std::int32_t IOCTL_XTRIG = 2;
inline constexpr std::int32_t IOCTL_READ_STB = 3;
inline constexpr std::int32_t IOCTL_MAP_INFO = 4;
inline constexpr std::int32_t IOCTL_INTERFACE_TYPE = 6;
inline constexpr std::int32_t IOCTL_SESSION_TYPE = 7;
inline constexpr std::int32_t IOCTL_DEVICE_ADDRESS = 8;
inline constexpr std::int32_t IOCTL_LOGICAL_UNIT = 9;
inline constexpr std::int32_t IOCTL_LOCAL = 10;
inline constexpr std::int32_t IOCTL_REMOTE = 11;
inline constexpr std::int32_t IOCTL_GATEWAY_TYPE = 13;
inline constexpr std::int32_t IOCTL_SET_STB = 14;
inline constexpr std::int32_t IOCTL_DRIVER_VERSION = 15;
inline constexpr std::int32_t IOCTL_BLOCK_MOVE = 17;
inline constexpr std::int32_t IOCTL_SCAN_WHITESPACE = 18;
inline constexpr std::int32_t IOCTL_BLOCK_MODE = 20;
inline constexpr std::int32_t IOCTL_PEEK = 21;
inline constexpr std::int32_t IOCTL_POKE = 22;
inline constexpr std::int32_t IOCTL_DEREF = 23;
// Lies far outside the run of small opcodes and needs the full 32-bit type.
inline constexpr std::int32_t IOCTL_LAN_HOST = 0x60002;

}  // namespace vorn
