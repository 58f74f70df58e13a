// Fuzzes the string-mode scan: the data is "<format>\0<input>". Every argument the scan can
// take is a pointer, so each one points at a zeroed area larger than anything the input can
// fill (stores are bounded by the input's length).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fmt_engine.h"

namespace {

int scan(const char* input, const char* format, ...) {
    va_list list;
    va_start(list, format);
    fmt_args args(&list);
    int error = 0;
    int count = fmt_sscanf(input, format, args, &error);
    va_end(list);
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::string whole(reinterpret_cast<const char*>(data), size);
    std::size_t split = whole.find('\0');
    if (split == std::string::npos) return 0;
    std::string format = whole.substr(0, split);
    std::string input = whole.substr(split + 1);
    input = input.substr(0, std::strlen(input.c_str()));
    std::size_t conversions = 0;
    for (char& c : format) {
        if (c == '%') ++conversions;
        if (c == 'F') c = 'd';  // a FILE* cannot be supplied safely
    }
    if (conversions > 20) return 0;  // each takes at most three of the 64 pointers below
    // Room for one long double per input byte, the most any conversion can store.
    std::vector<long double> area(input.size() + 8);
    void* p = area.data();
#define P8 p, p, p, p, p, p, p, p
    scan(input.c_str(), format.c_str(), P8, P8, P8, P8, P8, P8, P8, P8);
#undef P8
    return 0;
}
