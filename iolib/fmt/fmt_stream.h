// The buffered stream every session carries; isess derives from it and supplies the two
// raw operations. The formatted-I/O engines work on it.
//
// Errors travel as thrown int error numbers (library numbering). Error number 0 thrown by
// get_char means "the message has ended": the engines turn it into a quiet end of the call.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>

// One argument cursor for a whole formatted call, passed by reference, so a prompt's scan
// continues where its print left off. A va_list parameter is copied (it cannot be passed on
// by address portably); a list the caller started with va_start in its own frame is used in
// place and ended by the caller (copying it just after va_start stalls on the fresh stores).
struct fmt_args {
    explicit fmt_args(va_list source) : list(copy_), owned_(true) { va_copy(copy_, source); }
    explicit fmt_args(va_list* started) : list(*started), owned_(false) {}
    ~fmt_args() {
        if (owned_) va_end(copy_);
    }
    fmt_args(const fmt_args&) = delete;
    fmt_args& operator=(const fmt_args&) = delete;

    va_list& list;

private:
    va_list copy_;
    bool owned_;
};

class fmt_stream {
public:
    // Inline: a string-mode call builds one per call.
    fmt_stream()
        : whitespace{' ', '\t', '\v', '\f'},
          conversion_count(0),
          count_pointer(nullptr),
          block_pointer(nullptr),
          array_count(-1),
          array_pointer(nullptr),
          numeric_format(0),
          size_letter(0),
          right_justify(1),
          plus(0),
          pad_char(' '),
          space(0),
          alternate(0),
          newline_mode(1),
          strip_zeros(0),
          upper_case(1),
          write_buffer_owned(0),
          read_buffer_owned(0),
          width(0),
          block_count(0),
          real_precision(6),
          precision(-1),
          driver_reason(0),
          byte_order(0),
          write_pointer(nullptr),
          write_buffer(nullptr),
          flush_each_call(0),
          session_mode(0),
          write_size(0),
          write_fill(0),
          written_count(0),
          read_pointer(nullptr),
          read_buffer(nullptr),
          read_position(0),
          read_size(0),
          read_fill(0),
          consumed_count(0),
          end_seen(0),
          discard_each_call(0),
          session_read_mode(0),
          pushback_valid(0),
          pushback_end(0),
          pushback_char(0) {}
    // Kept for the session constructor's shape; both arguments are ignored.
    fmt_stream(const char* ignored_address, int ignored_id);
    virtual ~fmt_stream();
    fmt_stream(const fmt_stream&) = delete;
    fmt_stream& operator=(const fmt_stream&) = delete;

    // Returns a library error number (0 success, 15 on time-out). end != 0 asks for END
    // with the last byte. count may be null.
    virtual int raw_write(const char* bytes, unsigned long length, int end,
                          unsigned long* count) = 0;
    // Returns a library error number; reason receives the driver's reason word (1 size,
    // 2 termination character, 4 END). reason and count may be null.
    virtual int raw_read(char* buffer, unsigned long size, int* reason, unsigned long* count) = 0;
    // The same for counted data (the rest of a definite-length block): a driver that infers
    // END from a line feed reads it to the size.
    virtual int raw_read_counted(char* buffer, unsigned long size, int* reason,
                                 unsigned long* count) {
        return raw_read(buffer, size, reason, count);
    }
    // The same for dropping the rest of an old reply: a driver that cannot mark END gives
    // what has already arrived instead of waiting for an END that may never come.
    virtual int raw_read_arrived(char* buffer, unsigned long size, int* reason,
                                 unsigned long* count) {
        return raw_read(buffer, size, reason, count);
    }

    // The %n counts stop at INT_MAX: more than that cannot be told in an int.
    static void add_count(std::int32_t& count, std::size_t n) {
        const std::size_t room = static_cast<std::size_t>(INT32_MAX - count);
        count = n >= room ? INT32_MAX : count + static_cast<std::int32_t>(n);
    }

    // ---- output primitives
    // String mode stores at once; everything else takes the buffered path.
    void put_char(char c, int end) {
        if (!session_mode && write_pointer != nullptr && write_fill < UINT32_MAX) {
            write_pointer[write_fill++] = c;
            add_count(written_count, 1);
            return;
        }
        put_char_slow(c, end);
    }
    void put_block(const char* bytes, std::size_t length, int end) {
        if (!session_mode && write_pointer != nullptr && length <= UINT32_MAX - write_fill) {
            std::memcpy(write_pointer + write_fill, bytes, length);
            write_fill += static_cast<std::uint32_t>(length);
            add_count(written_count, length);
            return;
        }
        put_block_slow(bytes, length, end);
    }
    // Ordinary characters, exactly as put_char(c, 0) for each: a session's buffer goes out
    // without END the moment it fills.
    void put_chars(const char* bytes, std::size_t length);
    // A line of ordinary characters ending in a newline that sends with END, starting on an
    // empty session buffer that holds it: the raw write the buffer would make, made straight
    // from the bytes.
    void put_line(const char* bytes, std::size_t length);
    void put_raw(const char* bytes, std::size_t length, int end);
    void flush_write(int end);
    void end_print();

    // ---- input primitives
    // Returns the character's END mark; throws 0 once the message has been read to its end.
    bool get_char(char& c) {
        if (pushback_valid) {
            pushback_valid = 0;
            add_count(consumed_count, 1);
            c = pushback_char;
            return pushback_end != 0;
        }
        if (read_position >= read_fill) return get_char_slow(c);
        c = read_pointer[read_position++];
        add_count(consumed_count, 1);
        return end_seen && read_position == read_fill;
    }
    void push_back(char c, bool end) {
        pushback_char = c;
        pushback_end = end ? 1 : 0;
        pushback_valid = 1;
        --consumed_count;
    }
    // get_char for a reader in the middle of a conversion: false when the message was closed
    // by an empty delivery, which ends the conversion as END on its last character would.
    bool next_in_message(char& c, bool& end) {
        try {
            end = get_char(c);
            return true;
        } catch (int number) {
            if (number != 0) throw;
            return false;
        }
    }
    void discard_read();
    void end_scan();

    // ---- buffers and block I/O (the calls ifwrite, ifread, iflush, isetbuf, isetubuf)
    void set_write_buffer(long size, char* buffer);
    void set_read_buffer(long size, char* buffer);
    void flush(int mask);
    void setbuf(int mask, int size);
    void setubuf(int mask, int size, char* buffer);
    void fwrite(const char* bytes, unsigned long length, int end, unsigned long* count);
    void fread(char* buffer, unsigned long size, int termination, int* reason,
               unsigned long* count);
    // Replaces the input white-space set (at most 11 characters are kept).
    void set_whitespace(const char* set);

    // ---- the engines: return the conversions done; the error number goes to *error.
    // A null string runs on the session's buffers, else in string mode on that string.
    int vprint(char* string, const char* format, int* error, fmt_args& args);
    int vscan(const char* string, const char* format, int* error, fmt_args& args);

    // ---- the stream's state, in record order (the session record follows it)
    char whitespace[12];
    std::int32_t conversion_count;
    int* count_pointer;
    int* block_pointer;
    std::int32_t array_count;
    int* array_pointer;
    std::uint32_t numeric_format;
    std::int32_t size_letter;
    std::uint32_t right_justify;
    std::int32_t plus;
    char pad_char;
    std::int16_t space;
    std::int16_t alternate;
    std::int16_t newline_mode;
    std::int16_t strip_zeros;
    std::int16_t upper_case;
    std::int16_t write_buffer_owned;
    std::int16_t read_buffer_owned;
    std::int32_t width;
    std::int32_t block_count;
    std::int32_t real_precision;
    std::int32_t precision;
    std::uint32_t driver_reason;
    std::int32_t byte_order;
    char* write_pointer;
    char* write_buffer;
    std::int16_t flush_each_call;
    std::int16_t session_mode;
    std::uint32_t write_size;
    std::uint32_t write_fill;
    std::int32_t written_count;
    const char* read_pointer;
    char* read_buffer;
    std::uint32_t read_position;
    std::uint32_t read_size;
    std::uint32_t read_fill;
    std::int32_t consumed_count;
    std::int16_t end_seen;
    std::int16_t discard_each_call;
    std::int16_t session_read_mode;
    std::int16_t pushback_valid;
    std::int16_t pushback_end;
    char pushback_char;

private:
    // The white-space set as one bit per character, kept by set_whitespace.
    std::uint64_t whitespace_bits[4] = {1ULL << ' ' | 1ULL << '\t' | 1ULL << '\v' | 1ULL << '\f'};
    // The END of the current fill was inferred from a line feed (it may be block data).
    std::int16_t end_inferred = 0;
    // A definite-length block ended with nothing more buffered, its line end not come (or only
    // its CR). When the same call reads on, the line end is looked for then, as if it had come
    // with the data; once a new message begins, a line end at the front of the next delivery
    // still belongs to the block and is skipped.
    enum : std::int16_t { tail_none, tail_in_message, tail_in_message_cr, tail_next_message };
    std::int16_t block_tail = tail_none;
    // A raw read failed after delivering bytes: the failure is raised once they are read.
    int deferred_error = 0;
    // The scan has a block ahead: text is refilled a byte at a time (see vscan).
    bool small_refills = false;
    bool block_ended() const {
        return block_tail == tail_in_message || block_tail == tail_in_message_cr;
    }

    // Terminates a text destination when its conversion ends: always when it succeeds, and
    // when it fails once some text was stored, so a caller never reads past what came.
    class text_end {
    public:
        text_end(char* dest, const std::size_t& stored)
            : dest_(dest), stored_(stored), failures_(std::uncaught_exceptions()) {}
        ~text_end() {
            if (dest_ != nullptr && (stored_ > 0 || std::uncaught_exceptions() == failures_))
                dest_[stored_] = '\0';
        }
        text_end(const text_end&) = delete;
        text_end& operator=(const text_end&) = delete;

    private:
        char* dest_;
        const std::size_t& stored_;
        int failures_;
    };

    bool get_char_slow(char& c);
    // In a new message, drops an awaited line end of a block from the front of the delivery
    // just taken.
    void skip_block_tail();
    // get_char for a block header: a refill asks for the `needed` bytes the header still lacks
    // as counted data, so a driver that infers END from a line feed does not wait for one.
    bool get_header_char(char& c, unsigned long long needed);
    void put_char_slow(char c, int end);
    void put_block_slow(const char* bytes, std::size_t length, int end);
    // Takes what a raw read delivered: fill, END seen and its kind.
    void note_fill(unsigned long count, int reason);
    void throw_read_error(int result);
    void raise_deferred_error();
    // At the end of a fill that carried END: true when the message really ends there. An END
    // inferred from a line feed is dropped, so reading goes on past it.
    bool real_end_here();
    // Whether a %t may take the message straight from the raw reads into its destination:
    // nothing is buffered or pushed back, and the read buffer is the stream's own (its contents
    // then matter to no one).
    bool reads_straight() const;
    // %t that way: each raw read asks for the read size, as a refill would, and lands in dest
    // where the buffered path would have copied it. Returns the bytes stored (NUL added).
    std::size_t read_message(char* dest);
    // One counted raw read of at most room bytes: into dest, or into the read buffer when
    // dest is null. Returns the bytes that went into dest.
    unsigned long refill_counted(char* dest, unsigned long long room);
    void ensure_write_buffer();
    void ensure_read_buffer();
    void clear_read_buffer();
    void store_output(const char* bytes, std::size_t length);
    bool read_consumed() const { return read_position >= read_fill; }
    bool message_consumed() const { return !pushback_valid && read_consumed() && end_seen; }

    // The per-conversion state input uses; output resets all of it and its own.
    void reset_scan_conversion() {
        count_pointer = nullptr;
        block_pointer = nullptr;
        array_count = -1;
        array_pointer = nullptr;
        size_letter = 0;
        width = 0;
        block_count = 0;
        byte_order = 0;
    }

    // output engine
    void reset_conversion() {
        reset_scan_conversion();
        numeric_format = 0;
        right_justify = 1;
        plus = 0;
        pad_char = ' ';
        space = 0;
        alternate = 0;
        strip_zeros = 0;
        upper_case = 1;
        real_precision = 6;
        precision = -1;
    }
    // Parses flags to size letter after a '%', taking '*' arguments; returns the letter.
    const char* parse_print_spec(const char* p, fmt_args& args);
    const char* print_conversion(const char* p, fmt_args& args);
    // Takes the arguments of every conversion left in a format, by type, printing nothing.
    void skip_print_arguments(const char* p, fmt_args& args);
    void print_integer(char letter, fmt_args& args);
    void print_signed(long long value, int bits);
    void print_unsigned(unsigned long long value, int base);
    void print_real(char letter, double value);
    void print_based(unsigned long long value);
    void print_block(char letter, const void* data);
    void print_file(std::FILE* file);
    std::size_t utoa_reversed(unsigned long long value, int base, char* end);
    // mode: 0 no sign part, 1 sign, 2 the "@" radix prefix; zeros go between sign and digits.
    void put_number(const char* digits, std::size_t length, long long zeros, bool negative,
                    int mode);
    void format_fixed(double x, int decimals, bool add_rounding);
    void print_exponent(double x, bool upper);
    void put_padded(const char* text);
    void print_quoted_string(const char* text);
    void put_fill(char c, long long count);

    // input engine
    const char* scan_conversion(const char* p, fmt_args& args);
    void match_literal(const char*& p);
    bool skip_whitespace();
    std::size_t collect(char* text, std::size_t max, const bool* set);
    bool is_whitespace(char c) const {
        const auto u = static_cast<unsigned char>(c);
        return (whitespace_bits[u >> 6] >> (u & 63) & 1) != 0;
    }
    // Both store at most limit characters (0: no limit) and a NUL, read on to the end of
    // the run, and return the number stored.
    std::size_t scan_set(char* dest, long long limit, const bool* members, bool& end,
                         std::size_t* read_count = nullptr, bool stop_after = false);
    // scan_set's sweep over the buffered members before the character-wise step: the same
    // reads, stores and counts, without the per-character bookkeeping.
    void take_buffered_members(char* dest, long long limit, const bool* members, std::size_t& read,
                               std::size_t& stored);
    std::size_t scan_notset(char* dest, long long limit, const bool* members, bool& end);
    void scan_numbers(char letter, bool suppress, void* dest);
    void scan_number(char letter, bool suppress, void* dest, long index);
    void scan_array(char letter, bool suppress, void* dest);
    struct number_text;  // one number's text and how it reads
    // Takes the white space and commas between two array elements when they lie in the buffer
    // with the next element's first character; false leaves the character-wise path to it.
    bool skip_separator_in_buffer();
    // A character pushed back right after it was read returns to its place in the buffer,
    // so the in-place reader can take it.
    void unpush();
    number_text next_number(char* storage);
    number_text next_number_slow(char* storage);
    // The nearest double or float to a number; a float out of range is 16.
    double parse_real(const number_text& number);
    float parse_real_float(const number_text& number);
    long long scan_int(int bits);
    unsigned long long scan_based_int(char letter);
    void scan_quoted_string(char* dest, bool suppress);
    const char* parse_scanset(const char* p, bool* members);
    void scan_block(char letter, char* dest);
    // Reads length bytes of block data, storing the first capacity of them (none when dest is
    // null); an END the driver inferred from a line feed is data. Returns the bytes read:
    // fewer when a real message end came first (then ended is true).
    unsigned long long read_counted(char* dest, unsigned long long capacity,
                                    unsigned long long length, bool& ended);
    // Consumes the LF or CR LF that carries END after a block's data when it is buffered;
    // never waits for it (see block_tail).
    void skip_block_terminator();
    // The same, reading as far as it must.
    void take_block_terminator();
    // After a CR: takes the LF that ends the message; false leaves the next byte unread.
    bool take_lf_after_cr();
    void scan_file(std::FILE* file);
    void store_count(int* pointer, long long value);
};
