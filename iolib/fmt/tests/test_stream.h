// A stream over a scripted device: raw writes are recorded with their END flags, raw reads
// are served from a script of messages, reason words and failures.
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "fmt_engine.h"

struct recorded_write {
    std::string bytes;
    bool end;
    bool operator==(const recorded_write&) const = default;
};

struct scripted_read {
    std::string bytes;  // delivered in pieces of at most the read size
    int reason;         // reason word of the delivery that ends these bytes
    int result;         // non-zero: the read delivers what fits of the bytes and fails with this
};

class test_stream : public fmt_stream {
public:
    int raw_write(const char* bytes, unsigned long length, int end, unsigned long* count) override;
    int raw_read(char* buffer, unsigned long size, int* reason, unsigned long* count) override;
    // Served from the same script; the sizes asked for are recorded.
    int raw_read_counted(char* buffer, unsigned long size, int* reason,
                         unsigned long* count) override {
        counted_sizes.push_back(size);
        return raw_read(buffer, size, reason, count);
    }

    // One message ending with END on its last byte.
    void add_message(const std::string& bytes) { reads.push_back({bytes, 4, 0}); }
    void add_read(const std::string& bytes, int reason) { reads.push_back({bytes, reason, 0}); }
    void add_failure(int number) { reads.push_back({"", 0, number}); }

    std::vector<recorded_write> writes;
    std::deque<scripted_read> reads;
    std::deque<int> write_results;  // consumed one per raw write; empty means success
    int read_calls = 0;
    std::vector<unsigned long> read_sizes;  // every raw read's size, counted ones included
    std::vector<unsigned long> counted_sizes;
};

// printf/scanf-shaped helpers over the entry points; they hand back the error number.
int test_printf(fmt_stream& stream, int* error, const char* format, ...);
int test_scanf(fmt_stream& stream, int* error, const char* format, ...);
int test_promptf(fmt_stream& stream, int* error, const char* write_format, const char* read_format,
                 ...);
int test_sprintf(char* out, int* error, const char* format, ...);
int test_sscanf(const char* in, int* error, const char* format, ...);
