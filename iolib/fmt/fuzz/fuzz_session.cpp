// Fuzzes the session-mode scan across refills: the data is "<format>\0<message>". The message
// is scanned once through the default read buffer and once through a tiny one (so every few
// bytes need a new raw read); counts, errors and every stored byte must agree.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fmt_engine.h"

namespace {

// Delivers one message in reads of at most the buffer size, END with its last byte.
class message_stream final : public fmt_stream {
public:
    explicit message_stream(std::string message) : rest_(std::move(message)) {}
    int raw_write(const char*, unsigned long, int, unsigned long* count) override {
        if (count) *count = 0;
        return 0;
    }
    int raw_read(char* buffer, unsigned long size, int* reason, unsigned long* count) override {
        if (rest_.empty()) return 15;
        unsigned long n = rest_.size() < size ? rest_.size() : size;
        std::memcpy(buffer, rest_.data(), n);
        rest_.erase(0, n);
        if (reason) *reason = (rest_.empty() ? 4 : 0) | (n == size ? 1 : 0);
        if (count) *count = n;
        return 0;
    }

private:
    std::string rest_;
};

struct outcome {
    int count;
    int error;
    std::vector<long double> area;
};

outcome scan(const std::string& message, const std::string& format, int buffer_size) {
    message_stream stream(message);
    if (buffer_size > 0) fmt_setbuf(stream, 1, buffer_size);
    outcome o{0, 0, std::vector<long double>(message.size() + 8)};
    // A long double has padding that value-initialisation leaves alone; the comparison
    // below must see only what the scan stored.
    std::memset(o.area.data(), 0, o.area.size() * sizeof(long double));
    void* p = o.area.data();
    auto run = [&](const char* f, ...) {
        va_list list;
        va_start(list, f);
        fmt_args args(&list);
        o.count = fmt_scanf(stream, f, args, &o.error);
        va_end(list);
    };
#define P8 p, p, p, p, p, p, p, p
    run(format.c_str(), P8, P8, P8, P8, P8, P8, P8, P8);
#undef P8
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 4096) return 0;
    std::string whole(reinterpret_cast<const char*>(data), size);
    std::size_t split = whole.find('\0');
    if (split == std::string::npos || split + 1 >= whole.size()) return 0;
    std::string format = whole.substr(0, split);
    std::string message = whole.substr(split + 1);  // may hold NUL bytes: binary data
    std::size_t conversions = 0;
    for (char& c : format) {
        if (c == '%') ++conversions;
        if (c == 'F') c = 'd';
    }
    if (conversions > 20) return 0;
    outcome wide = scan(message, format, 0);
    int tiny = 1 + static_cast<int>(message.size() % 5);
    outcome narrow = scan(message, format, tiny);
    if (wide.count != narrow.count || wide.error != narrow.error ||
        std::memcmp(wide.area.data(), narrow.area.data(), wide.area.size() * sizeof(long double)) !=
            0)
        __builtin_trap();
    return 0;
}
