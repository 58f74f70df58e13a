// The results of a bus search: strings stored at indices, slots growing in steps of 10, read
// back in order with a cursor that skips empty slots.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qvio {

class StringList {
public:
    // 0, or -1 when the slots cannot grow.
    int Append(long index, const std::string& text);
    // 0 with the next string, or -1 at the end.
    int Next(std::string* text);
    // Forgets every string; the slots stay.
    void Clear();
    long Count() const { return count_; }

private:
    std::vector<std::optional<std::string>> slots_;
    long count_ = 0;
    long cursor_ = -1;
};

}  // namespace qvio
