/*
 * Answers reads by searching one hive, or two laid over each other for the class root, and picks
 * the hive that a write goes to. A view takes its hives when it is built and keeps them, so its
 * lookups all see the same state. Enumerations pass through listing, which shares finished lists
 * between all views by way of a small locked cache.
 */
#include "view.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <type_traits>

namespace registry::detail {

namespace {

constexpr std::string_view kClasses = "Software\\Classes";
// Enumerations in flight at once: nested walks of a tree stay within it.
constexpr size_t kCachedListings = 16;

// A list by the keys it was built from: one per layer, null where a layer lacks the key.
// Hives never change once loaded, so the same keys always list the same.
struct CachedListing {
    // Tells a value list from a name list built from the same keys; the untyped list pointer is
    // cast back on the strength of it.
    bool values;
    std::vector<const Key*> keys;
    std::shared_ptr<const void> list;
};

struct ListingCache {
    std::mutex mutex;
    std::deque<CachedListing> recent;  // most recent first
};

ListingCache& listing_cache() {
    static ListingCache cache;
    return cache;
}

// A list with the hives its names and values lie in, which also keeps its keys' addresses
// from being reused while it is cached.
template <class List>
struct Owned {
    std::vector<std::shared_ptr<const Hive>> hives;
    List list;
};

}  // namespace

// Turns a path below the root into one in the hive: "CLSID" under the class root becomes
// "Software\Classes\CLSID".
const Key* View::Layer::find(std::string_view path) const {
    return hive->find(join_path(prefix, path));
}

View::View(Root root) {
    switch (root) {
    case Root::machine: layers_.push_back({load_hive(HiveId::machine), ""}); break;
    case Root::user: layers_.push_back({load_hive(HiveId::user), ""}); break;
    case Root::classes:
        // The user layer has to come first, since lookups stop at the first layer that has the
        // thing.
        layers_.push_back({load_hive(HiveId::user), std::string(kClasses)});
        layers_.push_back({load_hive(HiveId::machine), std::string(kClasses)});
        break;
    }
}

bool View::exists(std::string_view path) const {
    return std::any_of(layers_.begin(), layers_.end(),
                       [&](const Layer& l) { return l.find(path); });
}

const Value* View::value(std::string_view path, std::string_view name) const {
    for (const auto& layer : layers_) {
        // A key without the wanted value does not end the search: a user key may lack a value that
        // the machine key below it supplies.
        if (const Key* key = layer.find(path)) {
            if (const Value* v = key->find_value(name)) return v;
        }
    }
    return nullptr;
}

NameList View::build_subkeys(std::string_view path) const {
    if (layers_.size() == 1)
        return layers_[0].hive->subkey_names(join_path(layers_[0].prefix, path));
    // Merges without regard to case, so "Foo" and "FOO" list once, and keeps the merged names in
    // order.
    std::set<std::string, NameLess> names;  // the first layer's spelling stays
    for (const auto& layer : layers_)
        for (auto& name : layer.hive->subkey_names(join_path(layer.prefix, path)))
            names.insert(std::move(name));
    return NameList(names.begin(), names.end());
}

// A value in an earlier layer hides those of the same name further down. Entries stand layer by
// layer, so the merged list is not in name order overall.
ValueList View::build_values(std::string_view path) const {
    ValueList out;
    std::set<std::string_view, NameLess> seen;
    for (const auto& layer : layers_) {
        const Key* key = layer.find(path);
        if (!key) continue;
        // Within one key names are unique already.
        for (const auto& [name, value] : key->values)
            if (layers_.size() == 1 || seen.insert(name).second) out.emplace_back(name, &value);
    }
    return out;
}

template <class List, class Build>
std::shared_ptr<const List> View::listing(std::string_view path, Build build) const {
    constexpr bool values = std::is_same_v<List, ValueList>;
    std::vector<const Key*> keys;
    // Layers without the key keep their place as null, so a key found in the user layer alone
    // differs from one found in the machine layer alone.
    for (const auto& layer : layers_) keys.push_back(layer.find(path));
    // Missing keys all have the same run of nulls, so they are answered with an empty list and not
    // cached.
    if (std::all_of(keys.begin(), keys.end(), [](const Key* k) { return !k; }))
        return std::make_shared<const List>();
    ListingCache& cache = listing_cache();
    {
        // The lock is dropped before a list is built, so building does not hold up other threads.
        // Two of them may build and cache the same list; either copy serves later calls.
        std::lock_guard lock(cache.mutex);
        for (auto it = cache.recent.begin(); it != cache.recent.end(); ++it) {
            if (it->values != values || it->keys != keys) continue;
            // Taken out before the erase, which invalidates the iterator, and put back at the
            // front as the most recent.
            CachedListing hit = std::move(*it);
            cache.recent.erase(it);
            cache.recent.push_front(hit);
            return std::static_pointer_cast<const List>(hit.list);
        }
    }
    auto owned = std::make_shared<Owned<List>>();
    for (const auto& layer : layers_) owned->hives.push_back(layer.hive);
    owned->list = (this->*build)(path);
    // Points at the list but shares ownership of the whole Owned, so the hives behind the value
    // pointers live as long as a caller or the cache holds the list.
    std::shared_ptr<const List> list(owned, &owned->list);
    std::lock_guard lock(cache.mutex);
    cache.recent.push_front({values, std::move(keys), list});
    // Drops the entry unused for longest; a caller still holding that list keeps it alive.
    if (cache.recent.size() > kCachedListings) cache.recent.pop_back();
    return list;
}

std::shared_ptr<const NameList> View::subkeys(std::string_view path) const {
    return listing<NameList>(path, &View::build_subkeys);
}

std::shared_ptr<const ValueList> View::values(std::string_view path) const {
    return listing<ValueList>(path, &View::build_values);
}

WriteTarget write_target(Root root, std::string_view path) {
    switch (root) {
    case Root::machine: return {HiveId::machine, normalize_path(path)};
    case Root::user: return {HiveId::user, normalize_path(path)};
    case Root::classes: break;
    }
    std::string in_hive = join_path(kClasses, path);
    // A class key is written in the user hive only if that very key exists there. A new one goes
    // to the machine hive, even when its parent is in the user hive.
    const bool in_user = load_hive(HiveId::user)->find(in_hive) != nullptr;
    return {in_user ? HiveId::user : HiveId::machine, std::move(in_hive)};
}

}  // namespace registry::detail
