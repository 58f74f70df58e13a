// Key and value names compare without regard to ASCII letter case, as the registry does;
// key paths are names joined by backslashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace registry::detail {

// The registry's own limits: deeper paths and longer key names are refused.
constexpr size_t kMaxKeyDepth = 512;
constexpr size_t kMaxKeyName = 255;

// Folds to upper case: the registry orders names by their upper-case form, so "A_B"
// sorts after "AB".
inline char fold(char c) {
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

inline int compare_names(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const auto x = static_cast<unsigned char>(fold(a[i]));
        const auto y = static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

inline bool names_equal(std::string_view a, std::string_view b) {
    return compare_names(a, b) == 0;
}

// Orders key paths part by part: the separator sorts below every character, so a key's
// whole subtree follows it directly ("A", "A\\B", "A1", "AB") and can be walked as one range.
inline int compare_paths(std::string_view a, std::string_view b) {
    const size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        const int x = a[i] == '\\' ? -1 : static_cast<unsigned char>(fold(a[i]));
        const int y = b[i] == '\\' ? -1 : static_cast<unsigned char>(fold(b[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

struct NameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return compare_names(a, b) < 0;
    }
};

struct PathLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const {
        return compare_paths(a, b) < 0;
    }
};

// Splits at backslashes, dropping empty parts, so "A\\B\\" and "A\B" name the same key.
inline std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('\\', start);
        if (end == std::string_view::npos) end = path.size();
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Why a key path (parts below a root) cannot be a key; null when it can.
inline const char* key_path_refusal(const std::vector<std::string_view>& parts) {
    if (parts.size() > kMaxKeyDepth) return "a key path deeper than 512 levels";
    for (auto part : parts)
        if (part.size() > kMaxKeyName) return "a key name longer than 255 characters";
    return nullptr;
}

inline std::string join_parts(const std::vector<std::string_view>& parts) {
    std::string out;
    for (auto part : parts) {
        if (!out.empty()) out += '\\';
        out += part;
    }
    return out;
}

inline std::string normalize_path(std::string_view path) {
    return join_parts(split_path(path));
}

// Erases a key's path and its whole subtree from a map ordered by PathLess (the root's
// path "" takes everything); false when the key is not there.
template <typename PathMap>
bool erase_subtree(PathMap& map, std::string_view path) {
    if (path.empty()) {
        const bool any = !map.empty();
        map.clear();
        return any;
    }
    auto it = map.find(path);
    if (it == map.end()) return false;
    const std::string prefix = it->first + '\\';
    it = map.erase(it);
    while (it != map.end() && it->first.size() >= prefix.size() &&
           names_equal(std::string_view(it->first).substr(0, prefix.size()), prefix))
        it = map.erase(it);
    return true;
}

inline std::string join_path(std::string_view parent, std::string_view child) {
    std::string a = normalize_path(parent);
    std::string b = normalize_path(child);
    if (a.empty()) return b;
    if (b.empty()) return a;
    return a + '\\' + b;
}

}  // namespace registry::detail
