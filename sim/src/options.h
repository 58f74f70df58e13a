// Reads a model's options and refuses keys the model does not know.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "sim/instrument.h"
#include "text.h"

namespace sim {

// Checks the keys at construction, then hands out typed values with a fallback for absent ones. It
// keeps a view of kind and a reference to options, so both must outlive it; that suits a local
// inside a model's constructor.
class OptionReader {
public:
    // A known key ending in "." admits every key that starts with it ("set.TEMP").
    OptionReader(std::string_view kind, const Options& options,
                 std::initializer_list<std::string_view> known)
        : kind_(kind), options_(options) {
        // A misspelt key stops the model from being built instead of being silently ignored.
        for (const auto& [key, value] : options.values) {
            bool ok = false;
            for (auto k : known)
                ok = ok || key == k ||
                     (k.ends_with('.') && key.starts_with(k) && key.size() > k.size());
            if (!ok) fail(key, "is not an option");
        }
    }

    std::string text(std::string_view key, std::string_view fallback) const {
        const auto it = options_.values.find(key);
        // A key given with an empty value yields that empty text, not the fallback.
        return it == options_.values.end() ? std::string(fallback) : it->second;
    }

    double number(std::string_view key, double fallback, double low, double high) const {
        const auto it = options_.values.find(key);
        // The fallback is returned without a check against low and high.
        if (it == options_.values.end()) return fallback;
        const auto n = text::parse_number(it->second);
        if (!n || *n < low || *n > high) fail(key, "is out of range or not a number");
        return *n;
    }

    bool flag(std::string_view key, bool fallback) const {
        const auto it = options_.values.find(key);
        if (it == options_.values.end()) return fallback;
        // Spelling is exact: "Yes" or "1" ends in fail.
        if (it->second == "yes" || it->second == "on" || it->second == "true") return true;
        if (it->second == "no" || it->second == "off" || it->second == "false") return false;
        fail(key, "needs yes or no");
    }

private:
    // Being noreturn lets number dereference n after its check and lets flag end without a return.
    [[noreturn]] void fail(std::string_view key, std::string_view why) const {
        throw std::invalid_argument(std::string(kind_) + " option \"" + std::string(key) + "\" " +
                                    std::string(why));
    }

    std::string_view kind_;
    const Options& options_;
};

}  // namespace sim
