/*
 * Plays the device side of the stream tests and wraps the formatting entry points in variadic
 * helpers. A raw write takes its result from a queue and is recorded if it succeeds; a raw read
 * serves the front of a script and removes an entry once it is delivered or has failed. The
 * helpers turn their arguments into an fmt_args, so tests can call them like printf and scanf.
 */
#include "test_stream.h"

#include <algorithm>
#include <cstring>

int test_stream::raw_write(const char* bytes, unsigned long length, int end, unsigned long* count) {
    if (count) *count = 0;
    int result = 0;
    if (!write_results.empty()) {
        result = write_results.front();
        write_results.pop_front();
    }
    // A failed write leaves no record and a count of 0, but its scripted result is used up, so a
    // retry meets the next one.
    if (result != 0) return result;
    writes.push_back({std::string(bytes, length), end != 0});
    if (count) *count = length;
    return 0;
}

int test_stream::raw_read(char* buffer, unsigned long size, int* reason, unsigned long* count) {
    ++read_calls;
    read_sizes.push_back(size);
    if (reason) *reason = 0;
    if (count) *count = 0;
    if (reads.empty()) return 15;  // nothing scripted: the device stays silent
    scripted_read& next = reads.front();
    unsigned long n = std::min<unsigned long>(size, next.bytes.size());
    // Copied before the failure check, so a failing read can still deliver bytes.
    std::memcpy(buffer, next.bytes.data(), n);
    if (count) *count = n;
    if (next.result != 0) {
        // Saved first, because next refers to the entry that pop_front destroys.
        const int result = next.result;
        reads.pop_front();
        return result;
    }
    if (n < next.bytes.size()) {
        // The entry's own reason waits for its last piece: "abc" with END, read two bytes at a
        // time, gives "ab" with reason 1, then "c" with 4.
        next.bytes.erase(0, n);
        if (reason) *reason = 1;
    } else {
        // A last piece that also fills the request reports both causes, so END gives 4 | 1 = 5.
        if (reason) *reason = next.reason | (n == size ? 1 : 0);
        reads.pop_front();
    }
    return 0;
}

int test_printf(fmt_stream& stream, int* error, const char* format, ...) {
    va_list list;
    va_start(list, format);
    fmt_args args(&list);
    int count = fmt_printf(stream, format, args, error);
    va_end(list);
    return count;
}

int test_scanf(fmt_stream& stream, int* error, const char* format, ...) {
    va_list list;
    va_start(list, format);
    fmt_args args(&list);
    int count = fmt_scanf(stream, format, args, error);
    va_end(list);
    return count;
}

int test_promptf(fmt_stream& stream, int* error, const char* write_format, const char* read_format,
                 ...) {
    va_list list;
    va_start(list, read_format);
    // Both formats draw on this one argument list.
    fmt_args args(&list);
    int count = fmt_promptf(stream, write_format, read_format, args, error);
    va_end(list);
    return count;
}

int test_sprintf(char* out, int* error, const char* format, ...) {
    va_list list;
    va_start(list, format);
    fmt_args args(&list);
    int count = fmt_sprintf(out, format, args, error);
    va_end(list);
    return count;
}

int test_sscanf(const char* in, int* error, const char* format, ...) {
    va_list list;
    va_start(list, format);
    fmt_args args(&list);
    int count = fmt_sscanf(in, format, args, error);
    va_end(list);
    return count;
}
