/*
 * Wraps registry calls on keys below HKEY_CLASSES_ROOT, so that callers pass a key path and get a
 * bool or an optional instead of a status code and a handle. The functions that open a handle
 * close it before they return, and nothing is cached between calls.
 */
#include "hkcr.h"

#include <registry.h>

namespace com::hkcr {

std::optional<std::string> read(const std::string& key, const std::string& name) {
    return registry::read_string(HKEY_CLASSES_ROOT, key, name);
}

bool create_key(const std::string& key) {
    HKEY handle = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &handle, nullptr) != ERROR_SUCCESS)
        return false;
    RegCloseKey(handle);
    return true;
}

bool write(const std::string& key, const std::string& name, const std::string& value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                        &handle, nullptr) != ERROR_SUCCESS)
        return false;
    // The size counts the terminating null as part of the REG_SZ data: "abc" is stored as 4 bytes.
    const LONG rc =
        RegSetValueExA(handle, name.c_str(), 0, REG_SZ,
                       reinterpret_cast<const uint8_t*>(value.c_str()), DWORD(value.size() + 1));
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS;
}

bool remove_tree(const std::string& key) {
    const LONG rc = RegDeleteTreeA(HKEY_CLASSES_ROOT, key.c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND;
}

std::optional<std::string> first_subkey(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return std::nullopt;
    char name[256];
    // Goes in as the buffer's capacity and comes back as the name's length without the null, which
    // is what the returned string is built from.
    DWORD size = sizeof name;
    const LONG rc = RegEnumKeyExA(handle, 0, name, &size, nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(handle);
    if (rc != ERROR_SUCCESS) return std::nullopt;
    return std::string(name, size);
}

bool is_empty(const std::string& key) {
    HKEY handle = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &handle) != ERROR_SUCCESS)
        return true;
    char name[256];
    DWORD size = sizeof name;
    // Only ERROR_NO_MORE_ITEMS proves that there are no subkeys; another error counts as content,
    // so the key is then not reported as empty.
    const bool has_key = RegEnumKeyExA(handle, 0, name, &size, nullptr, nullptr, nullptr,
                                       nullptr) != ERROR_NO_MORE_ITEMS;
    // The call above may have replaced size with the length of a subkey name, so the capacity is
    // set again.
    size = sizeof name;
    const bool has_value = RegEnumValueA(handle, 0, name, &size, nullptr, nullptr, nullptr,
                                         nullptr) != ERROR_NO_MORE_ITEMS;
    RegCloseKey(handle);
    return !has_key && !has_value;
}

}  // namespace com::hkcr
