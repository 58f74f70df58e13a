/*
 * Keeps one hive in memory as a sorted map from full path to key, where each key holds its values
 * in written order beside an index from name to slot. Every index entry must point at the slot
 * holding its name, so code that adds, removes or reorders `values` directly would break lookups.
 * Deletion comes in two forms: one closes the gap at once, the other marks slots that a later
 * sweep removes together. Subkey queries rely on the map's order, which has to keep a subtree's
 * paths together.
 */
#include "hive.h"

namespace registry::detail {

namespace {

bool starts_with_name(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && names_equal(text.substr(0, prefix.size()), prefix);
}

// The trailing separator keeps "Software2" from counting as a key below "Software".
std::string subtree_prefix(std::string_view path) {
    return path.empty() ? std::string() : std::string(path) + '\\';
}

}  // namespace

const Value* Key::find_value(std::string_view name) const {
    auto it = index_.find(name);
    return it == index_.end() ? nullptr : &values[it->second].second;
}

// A known name keeps its slot and its first spelling; a new one takes the slot about to be
// appended.
void Key::set_value(std::string_view name, Value value) {
    auto [it, inserted] = index_.try_emplace(std::string(name), values.size());
    if (!inserted) {
        values[it->second].second = std::move(value);
        return;
    }
    values.emplace_back(std::string(name), std::move(value));
}

// Slots held in erased_ are not renumbered here, so drop_erased must run before this follows a
// mark_erased.
bool Key::erase_value(std::string_view name) {
    auto it = index_.find(name);
    if (it == index_.end()) return false;
    const size_t position = it->second;
    index_.erase(it);
    values.erase(values.begin() + static_cast<std::ptrdiff_t>(position));
    for (auto& [n, p] : index_)
        if (p > position) --p;
    return true;
}

bool Key::mark_erased(std::string_view name) {
    auto it = index_.find(name);
    if (it == index_.end()) return false;
    erased_.push_back(it->second);
    index_.erase(it);
    return true;
}

// With slots a, b, c and b marked, c moves to slot 1, its index entry goes from 2 to 1, and two
// slots remain.
void Key::drop_erased() {
    if (erased_.empty()) return;
    std::vector<bool> gone(values.size());
    for (size_t slot : erased_) gone[slot] = true;
    erased_.clear();
    // New position of each kept slot, so the index is renumbered in one pass.
    std::vector<size_t> moved_to(values.size());
    size_t kept = 0;
    for (size_t k = 0; k < values.size(); ++k) {
        if (gone[k]) continue;
        moved_to[k] = kept;
        if (kept != k) values[kept] = std::move(values[k]);
        ++kept;
    }
    values.resize(kept);
    for (auto& entry : index_) entry.second = moved_to[entry.second];
}

void Key::clear_values() {
    values.clear();
    index_.clear();
    erased_.clear();
}

Hive::Hive() {
    keys_.emplace(std::string(), Key{});
}

const Key* Hive::find(std::string_view path) const {
    auto it = keys_.find(path);
    return it == keys_.end() ? nullptr : &it->second;
}

Key* Hive::find(std::string_view path) {
    auto it = keys_.find(path);
    return it == keys_.end() ? nullptr : &it->second;
}

// An empty path yields the root and false. With "Software" present, "SOFTWARE\New" is stored as
// "Software\New".
std::pair<Key*, bool> Hive::create(std::string_view path) {
    bool created = false;
    std::string prefix;
    Key* key = &keys_.find(std::string_view())->second;
    for (auto part : split_path(path)) {
        if (!prefix.empty()) prefix += '\\';
        prefix += part;
        auto [it, inserted] = keys_.try_emplace(prefix);
        // A key written earlier keeps its spelling; later parts continue from it.
        prefix = it->first;
        key = &it->second;
        created = inserted;
    }
    return {key, created};
}

bool Hive::erase_tree(std::string_view path) {
    const bool erased = erase_subtree(keys_, path);
    // The root is only emptied.
    if (path.empty()) keys_.emplace(std::string(), Key{});
    return erased;
}

void Hive::drop_erased() {
    for (auto& entry : keys_) entry.second.drop_erased();
}

bool Hive::has_subkeys(std::string_view path) const {
    const std::string prefix = subtree_prefix(path);
    auto it = keys_.lower_bound(prefix);
    // For the root the prefix is empty and the search lands on the root's own entry, which is no
    // subkey.
    if (it != keys_.end() && it->first.empty()) ++it;
    return it != keys_.end() && starts_with_name(it->first, prefix);
}

std::vector<std::string> Hive::subkey_names(std::string_view path) const {
    const std::string prefix = subtree_prefix(path);
    std::vector<std::string> names;
    for (auto it = keys_.lower_bound(prefix); it != keys_.end(); ++it) {
        if (it->first.empty()) continue;
        if (!starts_with_name(it->first, prefix)) break;
        std::string_view rest = std::string_view(it->first).substr(prefix.size());
        // Below "A", "A\B" gives "B" while "A\B\C" is passed over; the scan still walks the whole
        // subtree.
        if (rest.find('\\') == std::string_view::npos) names.emplace_back(rest);
    }
    return names;
}

}  // namespace registry::detail
