// Small helpers over HKEY_CLASSES_ROOT for the layer's registration and look-ups.
#pragma once

#include <optional>
#include <string>

#include "com/types.h"

namespace com::hkcr {

// The default value ("") or a named value of a key, as text.
std::optional<std::string> read(const std::string& key, const std::string& name = "");
// Creates the key as needed and sets the value; false on a failed write.
bool write(const std::string& key, const std::string& name, const std::string& value);
bool create_key(const std::string& key);
// Removes a key with everything below it; a missing key is no failure.
bool remove_tree(const std::string& key);
// The name of the key's first subkey; none when it has none (or does not exist).
std::optional<std::string> first_subkey(const std::string& key);
// True when the key has no subkeys and no values (or does not exist).
bool is_empty(const std::string& key);

}  // namespace com::hkcr
