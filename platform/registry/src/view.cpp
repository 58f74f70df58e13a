#include "view.h"

#include <algorithm>

namespace registry::detail {

namespace {
constexpr std::string_view kClasses = "Software\\Classes";
}

const Key* View::Layer::find(std::string_view path) const {
    return hive->find(join_path(prefix, path));
}

View::View(Root root) {
    switch (root) {
    case Root::machine: layers_.push_back({load_hive(HiveId::machine), ""}); break;
    case Root::user: layers_.push_back({load_hive(HiveId::user), ""}); break;
    case Root::classes:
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
        if (const Key* key = layer.find(path)) {
            if (const Value* v = key->find_value(name)) return v;
        }
    }
    return nullptr;
}

std::vector<std::string> View::subkeys(std::string_view path) const {
    std::vector<std::string> names;
    for (const auto& layer : layers_) {
        for (auto& name : layer.hive->subkey_names(join_path(layer.prefix, path))) {
            const bool seen = std::any_of(names.begin(), names.end(), [&](const std::string& n) {
                return names_equal(n, name);
            });
            if (!seen) names.push_back(std::move(name));
        }
    }
    if (layers_.size() > 1) std::stable_sort(names.begin(), names.end(), NameLess{});
    return names;
}

std::vector<std::pair<std::string, const Value*>> View::values(std::string_view path) const {
    std::vector<std::pair<std::string, const Value*>> out;
    for (const auto& layer : layers_) {
        const Key* key = layer.find(path);
        if (!key) continue;
        for (const auto& entry : key->values) {
            const std::string& name = entry.first;
            const bool seen = std::any_of(
                out.begin(), out.end(), [&](const auto& p) { return names_equal(p.first, name); });
            if (!seen) out.emplace_back(name, &entry.second);
        }
    }
    return out;
}

WriteTarget write_target(Root root, std::string_view path) {
    switch (root) {
    case Root::machine: return {HiveId::machine, normalize_path(path)};
    case Root::user: return {HiveId::user, normalize_path(path)};
    case Root::classes: break;
    }
    std::string in_hive = join_path(kClasses, path);
    const bool in_user = load_hive(HiveId::user)->find(in_hive) != nullptr;
    return {in_user ? HiveId::user : HiveId::machine, std::move(in_hive)};
}

}  // namespace registry::detail
