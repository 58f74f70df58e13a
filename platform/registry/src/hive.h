// One hive in memory: its keys by full path below the root, each with its values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "names.h"

namespace registry::detail {

struct Value {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    bool operator==(const Value&) const = default;
};

struct Key {
    // Kept in the order they were written, as the registry enumerates them.
    std::vector<std::pair<std::string, Value>> values;

    const Value* find_value(std::string_view name) const;
    void set_value(std::string_view name, Value value);
    bool erase_value(std::string_view name);
    // For loading: the value is gone from find_value at once, but its slot stays in
    // `values` until drop_erased, so many deletions cost no renumbering each.
    bool mark_erased(std::string_view name);
    void drop_erased();
    void clear_values();
    bool operator==(const Key& other) const { return values == other.values; }

private:
    // Position in `values` by name, so a key with many values loads in linear time.
    std::map<std::string, size_t, NameLess> index_;
    std::vector<size_t> erased_;  // slots mark_erased left, in the order marked
};

// Paths are relative to the root and normalised (no empty parts); "" is the root key,
// which always exists.
class Hive {
public:
    using KeyMap = std::map<std::string, Key, PathLess>;

    Hive();

    const Key* find(std::string_view path) const;
    Key* find(std::string_view path);
    // Creates the key and its missing ancestors; second is true when the key is new.
    std::pair<Key*, bool> create(std::string_view path);
    // Removes the key and its whole subtree (the root is only emptied); false when absent.
    bool erase_tree(std::string_view path);
    bool has_subkeys(std::string_view path) const;
    // Names of the direct subkeys, in name order without regard to case.
    std::vector<std::string> subkey_names(std::string_view path) const;
    const KeyMap& keys() const { return keys_; }
    // Ends a load that used Key::mark_erased.
    void drop_erased();
    bool operator==(const Hive&) const = default;

private:
    KeyMap keys_;
};

}  // namespace registry::detail
