// Addresses, opening and closing sessions.
//
//   interface-name [ ',' device-part ] [ ';' third-number ] [ '[' host ']' ] [ ':' remainder ]
#pragma once

#include <cstddef>
#include <cstdint>

#include <vorn_driver.h>

namespace vorn {

inline constexpr std::size_t kAddressBuffer = 256;

// What parse_address finds; every text points into the caller's working buffer.
struct parsed_address {
    const char* interface_name = "";
    std::int32_t primary = VORN_PRIMARY_NONE;
    std::int32_t secondary = -1;
    std::int32_t third = 0;
    const char* name = nullptr;       // the symbolic device name, or the host in brackets
    const char* remainder = nullptr;  // everything after ':', for the driver
};

// 0, or 1 (I_ERR_SYNTAX). The address is cut to size - 1 characters in the buffer.
int parse_address(const char* address, parsed_address& out, char* buffer, std::size_t size);

// A letter, then letters, digits, '_', '-' or '.', ending in a letter or a digit.
bool is_symbolic_name(const char* text);

// Finds the interface by logical unit (a name that reads as a non-zero number) or by its
// symbolic name; fills the record (with its driver name emptied), the driver name and, when
// asked, the entry's table position. 0, or 3 (I_ERR_BAD_ADDRESS).
int find_interface(const char* interface_name, char (&driver_name)[32], luinfo_record& record,
                   int* position = nullptr);

}  // namespace vorn
