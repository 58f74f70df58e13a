// Interface configuration, read from the registry once when the library is loaded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <vorn_driver.h>

namespace vorn {

inline constexpr int kMaxInterfaces = 300;

// One used entry of the interface table.
struct intf_config {
    std::int32_t logical_unit = -1;  // -1: end of the used entries
    char symbolic_name[32]{};
    char driver_name[32]{};
    char reserved1[4]{};
    std::int32_t number0 = 0;
    std::int32_t number1 = 0;
    std::int32_t number2 = 0;
    char params[16][20]{};
    char visa_name[32]{};
    char reserved2[16]{};
};
static_assert(sizeof(intf_config) == 452, "intf_config layout");

struct interface_table_t {
    intf_config entries[kMaxInterfaces];
    std::int32_t end_marker = -1;
    // Beside each entry: the name of the first value its Params list names that is configured
    // but cannot be used (too long for its field, or not text); empty when there is none.
    char unusable_values[kMaxInterfaces][64]{};
    // Beside each entry: its key ("INTF<n>"), which names it when its own name is unusable.
    char keys[kMaxInterfaces][16]{};
};

// Fills the interface table from the registry. Runs once, when the table is first used:
// not from the load-time constructor, because the registry layer's own statics may not be
// constructed yet then. Tests call it again after pointing the registry elsewhere.
void config_load();
const interface_table_t& interface_table();

// The value as text, or the default when the key or value is missing, is not text or does
// not fit size bytes with its terminator. Returns the length copied.
std::size_t config_read_string(const char* subkey, const char* name, const char* fallback,
                               char* buffer, std::size_t size);

// Leading blanks and tabs, then "0x" hex, "0b" binary, '0' octal or decimal digits up to
// the first that is not of the base. Saturates instead of wrapping.
std::uint64_t config_number(const char* text);

// The installation folder the drivers lie below (in "drivers/"): BaseDir when it is
// configured as an absolute path, otherwise the folder of libvorn32.so (empty when that is
// not known). Read once.
std::string_view config_basedir();

// The address text configured under Devices for a symbolic device name, or null. The
// result lives in one working buffer: use it under table_lock held exclusive.
const char* device_alias(const char* name);

// Walks the interface table with the calling thread's own cursor. lu_enum_next fills the
// record (its parameter pointers point into the table) and advances; false at the end.
void lu_enum_begin();
bool lu_enum_next(luinfo_record* record);
void lu_enum_end();
// The table position of the entry lu_enum_next filled last.
int lu_enum_position();
// The first value of the entry at a table position that is configured but cannot be used;
// empty when every value could be read.
std::string_view config_unusable_value(int position);
// The key the entry at a table position was read from ("INTF<n>").
std::string_view config_interface_key(int position);

}  // namespace vorn
