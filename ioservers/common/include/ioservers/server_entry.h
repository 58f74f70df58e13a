// What a server module registers, built alike by both servers: its I/O classes
// (free-threaded, "Both"), its type library (version 1.0, English, "qvioutil.hlp", over the
// shared dispatch tables) and the one category every I/O class is filed under. The entry
// points themselves are platform/com's (COM_SERVER_ENTRY_POINTS).
#pragma once

#include <span>

#include "com/server.h"
#include "ioservers/object_model.h"

namespace ioservers {

inline constexpr com::CategoryEntry kCategory{&CATID_ActiveXIOForInstruments, kCategoryDescription};

// The interfaces both type libraries declare, in order; qvio's adds IIORS232.
inline constexpr const com::DispatchTable* kGPIBLibInterfaces[] = {
    &kIComponentTable, &kIIOTable,   &kIIOGPIBTable, &kIInitializeTable, &kIIOEventsTable,
    &kILogTable,       &kIReadTable, &kIFieldsTable, &kIWriteTable};
inline constexpr const com::DispatchTable* kQVIOLibInterfaces[] = {
    &kIComponentTable, &kIIOTable,  &kIIOGPIBTable, &kIIORS232Table, &kIInitializeTable,
    &kIIOEventsTable,  &kILogTable, &kIReadTable,   &kIFieldsTable,  &kIWriteTable};

constexpr com::ClassEntry io_class(const CLSID& clsid, const char* prog_id,
                                   const char* version_independent_prog_id, const char* description,
                                   IClassFactory* (*factory)()) {
    return {&clsid, prog_id, version_independent_prog_id, description, "Both", factory};
}

constexpr com::TypeLibEntry type_library(const GUID& libid, const char* name,
                                         const char* help_string,
                                         std::span<const com::DispatchTable* const> interfaces) {
    return {&libid, 1, 0, 0x409, name, help_string, "qvioutil.hlp", interfaces};
}

}  // namespace ioservers
