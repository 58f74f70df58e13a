// A hive read from any bytes, written and read again, is the same hive: nothing a file can
// hold is lost or changed by a rewrite. A file edited for a change reads back as the
// changed hive.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string_view>

#include "hive_text.h"

namespace {

using registry::detail::Hive;

// Some keys chosen by the input's size: a value set and one deleted, a subtree deleted,
// keys created.
void change(Hive& hive, size_t seed) {
    const size_t count = hive.keys().size();
    const std::string target = std::next(hive.keys().begin(), seed % count)->first;
    const std::string doomed = std::next(hive.keys().begin(), (seed / 7) % count)->first;
    registry::detail::Key* key = hive.find(target);
    if (!key->values.empty()) key->erase_value(std::string(key->values.front().first));
    key->set_value("fuzz", {1, {'x', 0}});
    if (!doomed.empty() && doomed != target) hive.erase_tree(doomed);
    const std::string fresh = target.empty() ? "fuzz\\new" : target + "\\fuzz";
    if (registry::detail::split_path(fresh).size() <= registry::detail::kMaxKeyDepth)
        hive.create(fresh);
}

// Equal as the registry sees them: a key kept through another section may take that
// section's spelling of an ancestor's name.
bool same_keys(const Hive& a, const Hive& b) {
    if (a.keys().size() != b.keys().size()) return false;
    auto other = b.keys().begin();
    for (const auto& [path, key] : a.keys()) {
        if (!registry::detail::names_equal(path, other->first) || !(key == other->second))
            return false;
        ++other;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using registry::detail::format_hive;
    using registry::detail::parse_hive;
    constexpr std::string_view kRoot = "HKEY_LOCAL_MACHINE";
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    registry::detail::HiveLayout layout;
    const auto first = parse_hive(bytes, kRoot, &layout);
    const std::string written = format_hive(first.hive, kRoot);
    const auto second = parse_hive(written, kRoot);
    if (!second.problems.empty() || !(second.hive == first.hive)) std::abort();
    // Writers refuse a hive with lines they cannot read.
    if (!first.problems.empty()) return 0;
    Hive after = first.hive;
    change(after, size);
    const std::string edited = edit_hive_file(bytes, layout, first.hive, after, kRoot);
    const auto third = parse_hive(edited, kRoot);
    if (!third.problems.empty() || !same_keys(third.hive, after)) std::abort();
    return 0;
}
