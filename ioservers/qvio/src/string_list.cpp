/*
 * Keeps strings in optional slots chosen by the caller's index and hands them out in ascending
 * index order through one cursor, which Clear rewinds.
 */
#include "string_list.h"

#include <new>

namespace qvio {

namespace {
constexpr long kGrowth = 10;
}

int StringList::Append(long index, const std::string& text) {
    if (index < 0) return -1;
    try {
        // Index 25 in an empty list grows the slots to 10, 20, then 30; the gaps stay empty.
        while (static_cast<std::size_t>(index) >= slots_.size())
            slots_.resize(slots_.size() + kGrowth);
        slots_[static_cast<std::size_t>(index)] = text;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    ++count_;
    return 0;
}

int StringList::Next(std::string* text) {
    if (cursor_ < 0) cursor_ = 0;
    while (static_cast<std::size_t>(cursor_) < slots_.size()) {
        const auto& slot = slots_[static_cast<std::size_t>(cursor_++)];
        if (slot) {
            *text = *slot;
            return 0;
        }
    }
    return -1;
}

void StringList::Clear() {
    for (auto& slot : slots_) slot.reset();
    cursor_ = -1;
    count_ = 0;
}

}  // namespace qvio
