// The engines' entry points for the exported formatted calls.
#include "fmt_engine.h"

#include "vorn.h"

namespace {

// The stream of one string-mode call; it has no device behind it.
class string_stream final : public fmt_stream {
public:
    // A string call hands its text over through the pointer given to vprint or vscan, so an
    // attempt to send or read ends in this error number, and the out-values stay unset.
    int raw_write(const char*, unsigned long, int, unsigned long*) override {
        return I_ERR_NOT_SUPPORTED;
    }
    int raw_read(char*, unsigned long, int*, unsigned long*) override {
        return I_ERR_NOT_SUPPORTED;
    }
};

int report(int* error, int number, int count) {
    if (error) *error = number;
    return count;
}

}  // namespace

// The format is tested before the destination, so two null pointers report the format error.
int fmt_sprintf(char* out, const char* format, fmt_args& args, int* error) noexcept {
    if (format == nullptr) return report(error, I_ERR_FORMAT, 0);
    if (out == nullptr) return report(error, I_ERR_PARAMETER, 0);
    // The stream lives for one call, so no buffer content or mode passes from one string call to
    // the next.
    string_stream stream;
    return stream.vprint(out, format, error, args);
}

int fmt_sscanf(const char* in, const char* format, fmt_args& args, int* error) noexcept {
    if (format == nullptr) return report(error, I_ERR_FORMAT, 0);
    if (in == nullptr) return report(error, I_ERR_PARAMETER, 0);
    string_stream stream;
    return stream.vscan(in, format, error, args);
}

// The null string pointer is what selects session mode in vprint.
int fmt_printf(fmt_stream& stream, const char* format, fmt_args& args, int* error) {
    return stream.vprint(nullptr, format, error, args);
}

int fmt_scanf(fmt_stream& stream, const char* format, fmt_args& args, int* error) {
    return stream.vscan(nullptr, format, error, args);
}

int fmt_promptf(fmt_stream& stream, const char* write_format, const char* read_format,
                fmt_args& args, int* error) {
    // Both formats are tested before the first side effect, so a null read format neither drops
    // input nor sends anything.
    if (write_format == nullptr || read_format == nullptr) return report(error, I_ERR_FORMAT, 0);
    stream.discard_read();
    int number = 0;
    int written = stream.vprint(nullptr, write_format, &number, args);
    // A failed print ends the call before the flush and the scan; the count is then that of the
    // write half.
    if (number != 0) return report(error, number, written);
    try {
        // flush_write reports by throwing, unlike vprint, so its number is turned into the *error
        // convention here.
        stream.flush_write(0);
    } catch (int failure) {
        return report(error, failure, written);
    }
    // args is passed by reference, so the scan takes the argument after the last one that the
    // print used.
    int read = stream.vscan(nullptr, read_format, &number, args);
    return report(error, number, written + read);
}

void fmt_fwrite(fmt_stream& stream, const char* bytes, unsigned long length, int end,
                unsigned long* count) {
    stream.fwrite(bytes, length, end, count);
}

void fmt_fread(fmt_stream& stream, char* buffer, unsigned long size, int termination, int* reason,
               unsigned long* count) {
    stream.fread(buffer, size, termination, reason, count);
}

void fmt_flush(fmt_stream& stream, int mask) {
    stream.flush(mask);
}

void fmt_setbuf(fmt_stream& stream, int mask, int size) {
    stream.setbuf(mask, size);
}

void fmt_setubuf(fmt_stream& stream, int mask, int size, char* buffer) {
    stream.setubuf(mask, size, buffer);
}
