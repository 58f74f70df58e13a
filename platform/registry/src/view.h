// What a root shows to readers: one hive, or for HKEY_CLASSES_ROOT the Software\Classes
// keys of the user hive laid over those of the machine hive.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hive.h"
#include "hive_store.h"
#include "registry.h"

namespace registry::detail {

enum class Root { classes, user, machine };

using NameList = std::vector<std::string>;
using ValueList = std::vector<std::pair<std::string, const Value*>>;

class View {
public:
    explicit View(Root root);

    bool exists(std::string_view path) const;
    const Value* value(std::string_view path, std::string_view name) const;
    // What a key enumerates, for reading by index: built once per version of the key and
    // shared by later calls; the list keeps the hives it points into.
    std::shared_ptr<const NameList> subkeys(std::string_view path) const;
    std::shared_ptr<const ValueList> values(std::string_view path) const;

private:
    struct Layer {
        std::shared_ptr<const Hive> hive;
        std::string prefix;
        const Key* find(std::string_view path) const;
    };
    NameList build_subkeys(std::string_view path) const;
    ValueList build_values(std::string_view path) const;
    template <class List, class Build>
    std::shared_ptr<const List> listing(std::string_view path, Build build) const;

    std::vector<Layer> layers_;  // the first that has a thing wins
};

// Where a change to a key seen through a root is made: the hive and the path in it.
struct WriteTarget {
    HiveId hive;
    std::string path;
};
WriteTarget write_target(Root root, std::string_view path);

}  // namespace registry::detail
