// The registry, kept as text hives in the registry editor's export format.
//
// Calls and results follow the Windows registry API that the system's code was written
// against, so callers read like their originals: ERROR_SUCCESS, ERROR_FILE_NOT_FOUND for
// a missing key or value, ERROR_MORE_DATA when a value does not fit the caller's buffer.
//
// Where the hives live: the folder named by the environment variable VORN_REGISTRY (read
// with secure_getenv) holds HKEY_LOCAL_MACHINE.reg and HKEY_CURRENT_USER.reg. Without it
// the machine hive is /etc/quenvardt/HKEY_LOCAL_MACHINE.reg and the user hive
// $XDG_CONFIG_HOME/quenvardt/HKEY_CURRENT_USER.reg (~/.config when XDG_CONFIG_HOME is unset).
// HKEY_CLASSES_ROOT is the merged view of Software\Classes of both, user over machine: a
// value is read from the user's key when it has one, and subkeys of both enumerate. A
// write through HKEY_CLASSES_ROOT goes to the user hive when the key it changes exists
// there, otherwise to the machine hive.
//
// Writers lock "<hive>.lock", read the file afresh, and replace it by writing a
// temporary file beside it, syncing it and renaming it over the hive; readers see a
// change made by another process at their next call. A hive that is a symbolic link is
// written at the link's target; the file keeps its encoding, owner and mode. A hive that
// cannot be read or parsed is logged in the event log. The access masks are not checked.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
#include <memory>
#include <optional>
#include <string>
#endif

// What this header declares is what libregistry.so exports; the rest of it stays hidden.
#pragma GCC visibility push(default)

#ifdef __cplusplus
extern "C" {
#endif

typedef struct registry_key* HKEY;
typedef int32_t LONG;
typedef uint32_t DWORD;
typedef uint32_t REGSAM;

#define HKEY_CLASSES_ROOT ((HKEY)(uintptr_t)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(uintptr_t)0x80000002u)

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_OUTOFMEMORY 14
#define ERROR_WRITE_FAULT 29
#define ERROR_DISK_FULL 112
#define ERROR_INVALID_PARAMETER 87
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
// A hive file holds lines that cannot be read; writers refuse to rewrite it.
#define ERROR_BADDB 1009

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD options, REGSAM access, HKEY* result);
LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD reserved, char* class_name, DWORD options,
                     REGSAM access, void* security, HKEY* result, DWORD* disposition);
LONG RegCloseKey(HKEY key);
// Reads a value as stored; a REG_SZ value is returned NUL-terminated.
LONG RegQueryValueExA(HKEY key, const char* name, DWORD* reserved, DWORD* type, uint8_t* data,
                      DWORD* size);
LONG RegSetValueExA(HKEY key, const char* name, DWORD reserved, DWORD type, const uint8_t* data,
                    DWORD size);
LONG RegDeleteValueA(HKEY key, const char* name);
// Deletes a key that has no subkeys.
LONG RegDeleteKeyA(HKEY key, const char* subkey);
// Deletes a key with all its subkeys; a null or empty subkey empties the key itself
// (its values and subkeys go, the key stays). A root is never deleted or emptied.
LONG RegDeleteTreeA(HKEY key, const char* subkey);
// Subkeys enumerate in name order without regard to letter case. name_size counts
// characters with the NUL on the way in and without it on success; with ERROR_MORE_DATA
// it receives the size needed, NUL included. last_write, when given, receives 8 zero
// bytes (a FILETIME).
LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   char* class_name, DWORD* class_size, void* last_write);
LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD* reserved,
                   DWORD* type, uint8_t* data, DWORD* data_size);

#ifdef __cplusplus
}

namespace registry {
// A REG_SZ/REG_EXPAND_SZ value as text; any other type, a missing key or value counts as
// missing.
std::optional<std::string> read_string(HKEY root, const std::string& subkey,
                                       const std::string& name);

// While one lives on a thread, that thread's reads see each hive file as it was at the first
// read: the file is looked at (and parsed, when it changed) once, not once per key or value.
// Writes on the thread are seen by its later reads. For a reader of many values at once,
// such as a library reading its configuration when it is loaded.
namespace detail {
struct SnapshotHives;
}
class ReadSnapshot {
public:
    ReadSnapshot();
    ~ReadSnapshot();
    ReadSnapshot(const ReadSnapshot&) = delete;
    ReadSnapshot& operator=(const ReadSnapshot&) = delete;

private:
    std::unique_ptr<detail::SnapshotHives> own_;  // null inside an outer snapshot
};

// While one lives on a thread, that thread's writes change each hive in memory under the
// hive's lock (taken at the first write and held to the end), and its reads see them; each
// changed hive file is written once, by commit() or at the end, instead of once per value. For
// a writer of many values at once, such as a component registering itself. Nested batches
// share the outermost one.
namespace detail {
struct BatchHives;
}
class WriteBatch {
public:
    WriteBatch();
    ~WriteBatch();
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    // Writes what changed and lets the hives go: ERROR_SUCCESS, or the first error. The
    // writes after it on this thread are written one by one again.
    LONG commit();

private:
    std::unique_ptr<detail::BatchHives> own_;
};

// The device of serial port "COMn": the name of the value under HKEY_LOCAL_MACHINE
// "HARDWARE\DEVICEMAP\SERIALCOMM" whose text is "COMn" (a device path such as
// /dev/ttyUSB0); without one, "/dev/ttyS<n-1>". Empty for n < 1.
std::string com_port_device(int n);
// The n of the "COMn" that names a device path; -1 when no port names it.
int com_port_number(const std::string& device);
}  // namespace registry
#endif

#pragma GCC visibility pop
