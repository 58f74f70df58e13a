// The interface-driver loader: <BaseDir>/drivers/<name>.so, entry point <name>_getentry.
//
// A driver is loaded by the first session that needs it and stays loaded for the life of
// the process; the 40-slot driver table is used only under table_lock held exclusive.
#pragma once

#include <string>

#include <vorn_driver.h>

namespace vorn {

inline constexpr int kMaxDrivers = 40;

// 0 with *entry set to the driver's entry point; 0 with *entry null when the driver file is
// missing, cannot be loaded, its name is refused or the table is full; 18 (I_ERR_OS) when the
// driver lacks its entry point. Driver names match the table without regard to case.
int driver_entry(const char* driver_name, driver_getentry_fn* entry);

// Once a driver holds a callback into this library, its threads may run it or be returning
// from it at any time: from then on the library stays mapped until the process ends, so a
// client's last unload cannot take the code from under them.
void keep_library_loaded();

// The services every driver receives through its setcallbacks entry.
const driver_services* vorn_driver_services();

// For tests: the drivers loaded now, and whether one of that name (any case) is among them.
int driver_table_count();
bool driver_table_has(const char* driver_name);
// For tests: the resolved file the driver of that name was loaded from, or empty.
std::string driver_table_path(const char* driver_name);

}  // namespace vorn
