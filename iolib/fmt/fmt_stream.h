// The buffered stream every session carries; isess derives from it and supplies the two
// raw operations. The formatted-I/O engines work on it.
#pragma once

#include <cstdint>

class fmt_stream {
public:
    virtual ~fmt_stream() = default;

    // Returns a library error number (0 success, 15 on time-out). end != 0 asks for END
    // with the last byte. count may be null.
    virtual int raw_write(const char* bytes, unsigned long length, int end,
                          unsigned long* count) = 0;
    // Returns a library error number; reason receives the driver's reason word (1 size,
    // 2 termination character, 4 END). reason and count may be null.
    virtual int raw_read(char* buffer, unsigned long size, int* reason,
                         unsigned long* count) = 0;
};
