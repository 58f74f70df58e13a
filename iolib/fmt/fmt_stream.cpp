// The stream's buffers, its character primitives and the block calls built on them.
#include "fmt_stream.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "vorn.h"
#include "vorn_driver.h"

namespace {

// Sizes for a buffer made on first use; both are positive, so neither turns on the per-call flush
// or discard that a negative size selects.
constexpr long default_write_size = 128;
constexpr long default_read_size = 4096;
// These are bits, not a sequence, so fread can report several at once: 5 is size and end together.
constexpr int reason_size = 1;
constexpr int reason_termination = 2;
constexpr int reason_end = 4;

// A reason of size alone means only that the request was filled, so the message goes on.
bool ends_message(int reason) {
    return (reason & (reason_termination | reason_end)) != 0;
}

// Allocates the new buffer before anything is released, so a failed resize keeps the old one.
char* allocate_or_throw(unsigned long size) {
    void* memory = std::malloc(size);
    // Errors travel as plain int exceptions throughout, and int(0) is reserved for a message that
    // has ended.
    if (memory == nullptr) throw int(I_ERR_NO_RESOURCES);
    return static_cast<char*>(memory);
}

// Negating in unsigned arithmetic keeps the most negative long from overflowing. -256 gives 256,
// and 0 stays 0 for the callers to refuse.
unsigned long magnitude(long size) {
    return size < 0 ? 0UL - static_cast<unsigned long>(size) : size;
}

}  // namespace

fmt_stream::fmt_stream(const char*, int) : fmt_stream() {}

// Nothing is sent here, so output still buffered must be flushed before the stream goes away.
fmt_stream::~fmt_stream() {
    // One caller buffer may serve both directions; it is never ours to free.
    if (write_buffer_owned) std::free(write_buffer);
    if (read_buffer_owned) std::free(read_buffer);
}

void fmt_stream::set_whitespace(const char* set) {
    std::memset(whitespace, 0, sizeof whitespace);
    // The last byte stays zero from the memset, so an overlong set is cut off and the loop below
    // still finds its end.
    std::strncpy(whitespace, set, sizeof whitespace - 1);
    std::memset(whitespace_bits, 0, sizeof whitespace_bits);
    for (const char* w = whitespace; *w != '\0'; ++w) {
        const auto u = static_cast<unsigned char>(*w);
        // One bit for each byte value: a space (32) sets bit 32 of word 0, and 'a' (97) sets bit
        // 33 of word 1. The unsigned cast above keeps bytes over 127 from giving a negative index.
        whitespace_bits[u >> 6] |= std::uint64_t{1} << (u & 63);
    }
}

// ---------------------------------------------------------------- output

void fmt_stream::store_output(const char* bytes, std::size_t length) {
    // Outside session mode the 32-bit fill counter is the only limit tested, and the destination
    // must have the room. In session mode the callers have already made sure that the bytes fit.
    if (!session_mode && length > UINT32_MAX - write_fill) throw int(I_ERR_OVERFLOW);
    std::memcpy(write_pointer + write_fill, bytes, length);
    write_fill += static_cast<std::uint32_t>(length);
}

// With no buffer the byte goes straight to put_raw and is counted only after the send succeeds.
// With a buffer it is stored first, then sent when it ends the message or fills the buffer.
void fmt_stream::put_char_slow(char c, int end) {
    if (write_pointer == nullptr) {
        put_raw(&c, 1, end);
        add_count(written_count, 1);
        return;
    }
    // The buffer can still be full from a send that failed with something other than a time-out,
    // so that send is tried again before a byte is added.
    if (session_mode && write_fill >= write_size) flush_write(0);
    store_output(&c, 1);
    add_count(written_count, 1);
    if (!session_mode) return;
    if (end) flush_write(1);
    else if (write_fill >= write_size) flush_write(0);
}

void fmt_stream::put_block_slow(const char* bytes, std::size_t length, int end) {
    add_count(written_count, length);
    if (write_pointer == nullptr) {
        put_raw(bytes, length, end);
        return;
    }
    // A block larger than the empty buffer gains nothing from being copied, so it goes out
    // directly.
    if (session_mode && write_fill == 0 && length > write_size) {
        put_raw(bytes, length, end);
        return;
    }
    // The compare is strict: with 128 bytes of buffer and 100 filled, 27 more are stored, but 28
    // cause the 100 to be flushed and the 28 to be sent on their own.
    if (!session_mode || length < write_size - write_fill) {
        store_output(bytes, length);
        if (session_mode && (end || write_fill >= write_size)) flush_write(end);
        return;
    }
    // The older bytes must leave first to keep the order; if this flush throws, the new block is
    // neither stored nor sent.
    flush_write(0);
    put_raw(bytes, length, end);
}

// Splits the text at buffer boundaries, unlike put_block_slow, which never divides a block. With
// 128 bytes of buffer and 100 filled, 200 characters become 28, then 128, then 44 left waiting.
void fmt_stream::put_chars(const char* bytes, std::size_t length) {
    if (!session_mode || write_pointer == nullptr) {
        // A block that would overflow the fill counter is handed on one byte at a time instead.
        if (write_pointer != nullptr && length <= UINT32_MAX - write_fill)
            return put_block(bytes, length, 0);
        for (std::size_t i = 0; i < length; ++i) put_char(bytes[i], 0);
        return;
    }
    while (length > 0) {
        // A full buffer here is left over from a failed send; without this flush n would be 0 and
        // the loop would never advance.
        if (write_fill >= write_size) flush_write(0);
        const std::size_t n = std::min<std::size_t>(write_size - write_fill, length);
        std::memcpy(write_pointer + write_fill, bytes, n);
        write_fill += static_cast<std::uint32_t>(n);
        add_count(written_count, n);
        bytes += n;
        length -= n;
        if (write_fill >= write_size) flush_write(0);
    }
}

// Sends a finished line with END without passing through the buffer. The buffer must be empty and
// hold at least length bytes, because a failed line is copied to its start and replaces the fill.
void fmt_stream::put_line(const char* bytes, std::size_t length) {
    add_count(written_count, length);
    const int result = raw_write(bytes, length, 1, nullptr);
    if (result == 0) return;
    // As a failed send of the buffer: a time-out drops the line, another error keeps it there.
    if (result != I_ERR_TIMEOUT) {
        std::memcpy(write_pointer, bytes, length);
        write_fill = static_cast<std::uint32_t>(length);
    }
    throw result;
}

void fmt_stream::put_raw(const char* bytes, std::size_t length, int end) {
    int result = raw_write(bytes, length, end, nullptr);
    if (result == 0) return;
    // A time-out also drops whatever was buffered, as in flush_write; after other errors the fill
    // is left as it was.
    if (result == I_ERR_TIMEOUT) write_fill = 0;
    throw result;
}

// An empty buffer sends nothing even when end is set, so END only ever travels with data. After an
// error other than a time-out the bytes stay, and the next flush sends them again.
void fmt_stream::flush_write(int end) {
    if (write_pointer == nullptr || write_fill == 0 || !session_mode) return;
    int result = raw_write(write_pointer, write_fill, end, nullptr);
    if (result == 0 || result == I_ERR_TIMEOUT) write_fill = 0;
    if (result != 0) throw result;
}

void fmt_stream::end_print() {
    if (flush_each_call) flush_write(0);
}

// ---------------------------------------------------------------- input

void fmt_stream::clear_read_buffer() {
    // block_tail is left alone on purpose of order: discard_read sets it just before calling here,
    // and it must survive until the next fill.
    read_position = 0;
    read_fill = 0;
    end_seen = 0;
    end_inferred = 0;
    pushback_valid = 0;
    deferred_error = 0;
}

// Records the outcome of a raw read. Callers that read straight into other memory pass a count of
// 0, so the reason and end state are kept while the buffer counts as empty.
void fmt_stream::note_fill(unsigned long count, int reason) {
    driver_reason = static_cast<std::uint32_t>(reason);
    read_position = 0;
    // The cap keeps read_fill inside the buffer whatever count is reported.
    read_fill = static_cast<std::uint32_t>(std::min<unsigned long>(count, read_size));
    end_seen = ends_message(reason) ? 1 : 0;
    end_inferred = end_seen && (reason & VORN_REASON_INFERRED) ? 1 : 0;
}

// Does not return. A time-out resets the input state, while other errors leave it unchanged.
void fmt_stream::throw_read_error(int result) {
    if (result == I_ERR_TIMEOUT) clear_read_buffer();
    throw result;
}

void fmt_stream::raise_deferred_error() {
    // The error waits until every byte received before it, pushed back or buffered, has been read.
    // The exchange clears it so that it is raised once.
    if (deferred_error != 0 && read_consumed() && !pushback_valid)
        throw_read_error(std::exchange(deferred_error, 0));
}

bool fmt_stream::get_char_slow(char& c) {
    if (block_ended()) {
        // The call reads on after a block that ended with nothing more buffered: its line end
        // is looked for now, as if it had been buffered with the data.
        const bool cr_taken = block_tail == tail_in_message_cr;
        // The state is cleared before the reads below, which could otherwise take the block as
        // still ended and come back here.
        block_tail = tail_none;
        if (!cr_taken) take_block_terminator();
        else if (!take_lf_after_cr()) push_back('\r', false);
        return get_char(c);
    }
    while (read_consumed()) {
        raise_deferred_error();
        // Zero is not an error: it tells the caller that the message is over, and fread turns it
        // into an end reason.
        if (end_seen) throw int(0);
        ensure_read_buffer();
        int reason = 0;
        unsigned long count = 0;
        const int result = raw_read(read_buffer, small_refills ? 1 : read_size, &reason, &count);
        // The bytes that came before a failure are read first; the failure follows them.
        if (result != 0 && count == 0) throw_read_error(result);
        deferred_error = result;
        read_pointer = read_buffer;
        // After a failure the reason is passed as 0, so the partial data is not mistaken for a
        // complete message.
        note_fill(count, result != 0 ? 0 : reason);
        // An empty delivery either closes the message or is a driver fault; never a byte.
        if (read_fill == 0) throw int(end_seen ? 0 : I_ERR_IO);
        // This may use up the whole fill, in which case the loop reads again.
        skip_block_tail();
    }
    c = read_pointer[read_position++];
    add_count(consumed_count, 1);
    // True only for the last byte of a message, not for the last byte of a buffer.
    return end_seen && read_position == read_fill;
}

// Drops the line end left by a block whose message was already discarded. "\r\nAB" loses two
// bytes, "\nAB" one, and "\rAB" none. After a lone CR the state stays set, so an LF opening the
// next fill goes too.
void fmt_stream::skip_block_tail() {
    if (block_tail != tail_next_message) return;
    const std::string_view got(read_pointer + read_position, read_fill - read_position);
    // A CR alone, without END, leaves its LF still to come.
    const bool lone_cr = got == "\r" && !end_seen;
    if (!lone_cr) block_tail = tail_none;
    const std::size_t skip = got.starts_with("\r\n") ? 2 : got.starts_with('\n') || lone_cr ? 1 : 0;
    read_position += static_cast<std::uint32_t>(skip);
    // Clearing also resets end_seen; otherwise a delivery holding just the late line end would
    // look like an empty message.
    if (skip > 0 && read_consumed()) clear_read_buffer();  // nothing of the new message yet
}

// Fills the empty buffer with a counted read of at most needed bytes, then leaves delivery to
// get_char. It loops because skip_block_tail can swallow an entire fill.
bool fmt_stream::get_header_char(char& c, unsigned long long needed) {
    while (!block_ended() && session_read_mode && !pushback_valid && read_consumed() && !end_seen) {
        refill_counted(nullptr, needed);
        skip_block_tail();
    }
    return get_char(c);
}

void fmt_stream::discard_read() {
    if (block_ended()) {
        // The block ended the message; its line end, if it comes, goes at the next read.
        block_tail = tail_next_message;
        clear_read_buffer();
        return;
    }
    if (read_pointer == nullptr || !session_read_mode) return;
    // Nothing buffered: no read, but a message closed by an empty delivery still ends here,
    // or every later read would find it closed.
    while (read_fill != 0 && !end_seen && deferred_error == 0) {
        int reason = 0;
        unsigned long count = 0;
        int result = raw_read_arrived(read_buffer, read_size, &reason, &count);
        if (result != 0 || (count == 0 && !ends_message(reason))) break;
        driver_reason = static_cast<std::uint32_t>(reason);
        end_seen = ends_message(reason) ? 1 : 0;
    }
    clear_read_buffer();
}

// More than a test: an inferred end is cleared here, so that a counted read carries on past it
// until its length is reached or a definite end comes.
bool fmt_stream::real_end_here() {
    if (!end_seen || !read_consumed() || pushback_valid) return false;
    if (!end_inferred) return true;
    end_seen = 0;
    end_inferred = 0;
    return false;
}

// Reading around the buffer is possible only when nothing is pending: a buffered or pushed-back
// byte, a seen end, an unfinished line end or a held error would be passed over. A caller-supplied
// buffer also answers false.
bool fmt_stream::reads_straight() const {
    return session_read_mode && read_buffer_owned && read_buffer != nullptr && !pushback_valid &&
           read_consumed() && !end_seen && block_tail == tail_none && deferred_error == 0;
}

// Collects one whole message directly in dest. Each round offers read_size bytes after those
// stored, with no overall limit, so dest must have room for that.
std::size_t fmt_stream::read_message(char* dest) {
    std::size_t stored = 0;
    const text_end terminate(dest, stored);
    for (;;) {
        int reason = 0;
        unsigned long count = 0;
        const int result = raw_read(dest + stored, read_size, &reason, &count);
        count = std::min<unsigned long>(count, read_size);
        if (result != 0) {
            // What came before the failure is stored, as the buffered path reads it first.
            stored += count;
            consumed_count += static_cast<std::int32_t>(count);
            throw_read_error(result);
        }
        // Sets end_seen for the checks below while leaving the read buffer empty.
        note_fill(0, reason);
        // An empty delivery closes the message, or is a fault; before any byte it ends the
        // call as get_char does.
        if (count == 0 && (stored == 0 || !end_seen)) throw int(end_seen ? 0 : I_ERR_IO);
        stored += count;
        add_count(consumed_count, count);
        if (end_seen) break;
    }
    return stored;
}

// Returns the bytes placed in dest, or 0 when they went to the read buffer, so read_counted can
// add the result to its total without counting buffered bytes twice.
unsigned long fmt_stream::refill_counted(char* dest, unsigned long long room) {
    raise_deferred_error();
    int reason = 0;
    unsigned long count = 0;
    // unsigned long is 32 bits on some platforms, so a larger room is cut down and the caller's
    // loop asks for the rest.
    const auto size = static_cast<unsigned long>(std::min<unsigned long long>(room, ULONG_MAX));
    if (dest != nullptr) {
        // Straight into the caller's memory; the read buffer stays empty.
        const int result = raw_read_counted(dest, size, &reason, &count);
        if (result != 0) throw_read_error(result);
        note_fill(0, reason);
        count = std::min(count, size);
        add_count(consumed_count, count);
    } else {
        ensure_read_buffer();
        const auto piece = std::min<unsigned long>(size, read_size);
        const int result = raw_read_counted(read_buffer, piece, &reason, &count);
        if (result != 0) throw_read_error(result);
        note_fill(count, reason);
        count = read_fill;
    }
    // Nothing received and no end would let the callers' loops spin forever, so it is raised as an
    // I/O error.
    if (count == 0 && !end_seen) throw int(I_ERR_IO);
    return dest != nullptr ? count : 0;
}

// Consumes up to length bytes but stores only the first capacity of them. With length 25 and
// capacity 10, ten are stored, fifteen are dropped and 25 is returned. A null dest drops
// everything; ended reports a definite message end.
unsigned long long fmt_stream::read_counted(char* dest, unsigned long long capacity,
                                            unsigned long long length, bool& ended) {
    ended = false;
    unsigned long long done = 0;
    auto keep = [&](const char* bytes, unsigned long long n) {
        // Testing done first keeps capacity - done from wrapping around once the capacity is used
        // up.
        if (dest != nullptr && done < capacity)
            std::memcpy(dest + done, bytes, std::min(n, capacity - done));
        done += n;
    };
    while (done < length) {
        if (pushback_valid) {
            char c;
            get_char(c);
            keep(&c, 1);
        } else if (read_position < read_fill) {
            const auto n = std::min<unsigned long long>(read_fill - read_position, length - done);
            keep(read_pointer + read_position, n);
            read_position += static_cast<std::uint32_t>(n);
            add_count(consumed_count, n);
        } else if (!end_seen) {
            // Straight into the caller's memory from a 64-byte boundary on, where the kernel
            // copies fastest; the bytes before it and those the count cannot hold come through
            // the read buffer.
            const unsigned long long stored_end = std::min(length, capacity);
            char* at = dest != nullptr && done < stored_end ? dest + done : nullptr;
            // An address 40 past a boundary needs 24 bytes to reach the next one; the outer
            // remainder turns 64 into 0 for an address already on a boundary.
            const unsigned long long head =
                at != nullptr ? (64 - reinterpret_cast<std::uintptr_t>(at) % 64) % 64 : 0;
            if (at != nullptr && head == 0) done += refill_counted(at, stored_end - done);
            else
                refill_counted(nullptr,
                               at != nullptr ? std::min(head, length - done) : length - done);
        }
        // Also reached without a read when the message was already over on entry, which either
        // ends the loop or clears an inferred end so that the next pass can read.
        if (real_end_here()) {
            ended = true;
            break;
        }
    }
    return done;
}

void fmt_stream::skip_block_terminator() {
    const auto buffered = read_fill - read_position;
    // With two or more bytes buffered, or END already seen, the line end can be decided at once
    // without waiting for input.
    if (session_read_mode && !pushback_valid && !end_seen && buffered <= 1) {
        // The block is whole once its bytes are in: a line end that is not here yet is not
        // waited for (see block_tail).
        if (buffered == 0) {
            block_tail = tail_in_message;
            return;
        }
        if (read_pointer[read_position] == '\r') {
            ++read_position;
            add_count(consumed_count, 1);
            // The CR is consumed for now; get_char_slow puts it back if the LF that should close
            // the message does not follow.
            block_tail = tail_in_message_cr;
            return;
        }
    }
    take_block_terminator();
}

// Removes LF or CR LF only where the LF is the last byte of the message. In "\nAB" the LF is data,
// so it is pushed back together with its end flag.
void fmt_stream::take_block_terminator() {
    char c;
    bool end = false;
    if (!next_in_message(c, end)) return;
    if (c == '\n' && end) return;
    if (c == '\r' && !end && take_lf_after_cr()) return;
    push_back(c, end);
}

bool fmt_stream::take_lf_after_cr() {
    char next;
    bool next_end = false;
    if (!next_in_message(next, next_end)) return false;
    if (next == '\n' && next_end) return true;
    // Not the line end: the byte goes back to its place in the buffer, for the CR to come first.
    --read_position;
    --consumed_count;
    return false;
}

void fmt_stream::end_scan() {
    if (discard_each_call) discard_read();
}

// ---------------------------------------------------------------- buffers

void fmt_stream::ensure_write_buffer() {
    if (write_buffer == nullptr) set_write_buffer(default_write_size, nullptr);
    write_pointer = write_buffer;
}

void fmt_stream::ensure_read_buffer() {
    if (read_buffer == nullptr) {
        set_read_buffer(default_read_size, nullptr);
        // set_read_buffer does not touch end_seen, so an end noted before there was a buffer is
        // cleared here.
        end_seen = 0;
    }
    read_pointer = read_buffer;
}

// The sign of size is a switch: -256 gives 256 bytes and a flush after each print call. Old
// contents are not copied, so setbuf and setubuf call flush_write first.
void fmt_stream::set_write_buffer(long size, char* buffer) {
    unsigned long bytes = magnitude(size);
    if (bytes == 0 || bytes > UINT32_MAX) throw int(I_ERR_PARAMETER);
    char* fresh = buffer != nullptr ? buffer : allocate_or_throw(bytes);
    // If the caller passes in the very buffer the stream owns, it is not freed, and ownership
    // passes to the caller.
    if (write_buffer_owned && write_buffer != fresh) std::free(write_buffer);
    write_buffer = fresh;
    write_buffer_owned = buffer == nullptr ? 1 : 0;
    flush_each_call = size <= 0 ? 1 : 0;
    write_size = static_cast<std::uint32_t>(bytes);
    write_fill = std::min(write_fill, write_size);
    write_pointer = write_buffer;
}

// Unread bytes and a held error are dropped, so pending input must be dealt with before the call.
// A negative size makes end_scan discard the rest after each scan.
void fmt_stream::set_read_buffer(long size, char* buffer) {
    unsigned long bytes = magnitude(size);
    if (bytes == 0 || bytes > UINT32_MAX) throw int(I_ERR_PARAMETER);
    char* fresh = buffer != nullptr ? buffer : allocate_or_throw(bytes);
    if (read_buffer_owned && read_buffer != fresh) std::free(read_buffer);
    read_buffer = fresh;
    read_buffer_owned = buffer == nullptr ? 1 : 0;
    discard_each_call = size <= 0 ? 1 : 0;
    read_size = static_cast<std::uint32_t>(bytes);
    read_pointer = read_buffer;
    read_position = 0;
    read_fill = 0;
    end_inferred = 0;
    deferred_error = 0;
}

void fmt_stream::flush(int mask) {
    constexpr int discard_input = 1, send = 2, drop_input = 4, drop_output = 8, send_end = 0x10;
    auto both = [mask](int a, int b) { return (mask & a) && (mask & b); };
    // Conflicting pairs are refused before anything is done: 18 (send and send with END) throws,
    // while 17 (discard input, send with END) is accepted.
    if (mask <= 0 || mask > 31 || both(discard_input, drop_input) || both(send, drop_output) ||
        both(send, send_end) || both(drop_output, send_end))
        throw int(I_ERR_PARAMETER);
    if (mask & discard_input) discard_read();
    if (mask & send) flush_write(0);
    if (mask & send_end) flush_write(1);
    // Forgets only what the stream already holds, whereas discard_read also reads away more of the
    // message.
    if ((mask & drop_input) && read_buffer != nullptr && session_read_mode) clear_read_buffer();
    if ((mask & drop_output) && write_buffer != nullptr && session_mode) write_fill = 0;
}

void fmt_stream::setbuf(int mask, int size) {
    if ((mask & 3) == 0) throw int(I_ERR_PARAMETER);
    // Size 0 becomes a one-byte buffer, which is full after each byte, so every character is sent
    // by itself.
    long bytes = size == 0 ? 1 : size;
    if (mask & 1) {
        // This must come before the swap, because discard_read still reads into the old buffer.
        discard_read();
        set_read_buffer(bytes, nullptr);
        session_read_mode = 1;
    }
    if (mask & 2) {
        flush_write(0);
        set_write_buffer(bytes, nullptr);
        session_mode = 1;
    }
}

// The buffer stays the caller's and must outlive its use by the stream. Size 0 is refused here,
// unlike in setbuf.
void fmt_stream::setubuf(int mask, int size, char* buffer) {
    if (size == 0 || buffer == nullptr || (mask & 3) == 0) throw int(I_ERR_PARAMETER);
    if (mask & 1) {
        discard_read();
        set_read_buffer(size, buffer);
        session_read_mode = 1;
    }
    if (mask & 2) {
        flush_write(0);
        set_write_buffer(size, buffer);
        session_mode = 1;
    }
}

// ---------------------------------------------------------------- block I/O

void fmt_stream::fwrite(const char* bytes, unsigned long length, int end, unsigned long* count) {
    if (count) *count = 0;
    if (bytes == nullptr) throw int(I_ERR_PARAMETER);
    ensure_write_buffer();
    session_mode = 1;
    written_count = 0;
    unsigned long done = 0;
    // Chunked, but the raw writes fall exactly where byte-by-byte storing puts them.
    while (done < length) {
        // Reset on each pass so the handler can tell a failure before storing (0) from one after
        // it.
        unsigned long chunk = 0;
        try {
            if (write_fill >= write_size) flush_write(0);
            chunk = std::min<unsigned long>(write_size - write_fill, length - done);
            std::memcpy(write_buffer + write_fill, bytes + done, chunk);
            write_fill += static_cast<std::uint32_t>(chunk);
            bool last = done + chunk == length;
            // END is tested first, so a last chunk that exactly fills the buffer is sent once,
            // with END. A length of 0 never gets here and sends nothing.
            if (last && end) flush_write(1);
            else if (write_fill >= write_size) flush_write(0);
        } catch (int) {
            // The byte whose storing triggered the failed send is not counted. With a 128-byte
            // buffer, empty at the start, a failure of the second send gives 128 + 128 - 1 = 255.
            if (count) *count = chunk == 0 ? done : done + chunk - 1;
            throw;
        }
        done += chunk;
    }
    if (count) *count = length;
}

// Copies bytes until size, the termination character or the message end, and reports which
// applied. A negative termination turns the character test off, and no terminating zero is added
// to buffer.
void fmt_stream::fread(char* buffer, unsigned long size, int termination, int* reason,
                       unsigned long* count) {
    if (reason) *reason = 0;
    if (count) *count = 0;
    if (buffer == nullptr) throw int(I_ERR_PARAMETER);
    ensure_read_buffer();
    session_read_mode = 1;
    // The previous message was read to its end, so its state is cleared and this call starts on
    // the next one.
    if ((read_consumed() && end_seen) || block_ended()) discard_read();
    unsigned long copied = 0;
    int why = 0;
    try {
        while (copied < size) {
            char c;
            bool end = get_char(c);
            buffer[copied++] = c;
            // Unsigned compare: a termination character of 255 must terminate.
            if (termination >= 0 && static_cast<unsigned char>(c) == termination) {
                // END is added only if this byte closed the message and the driver itself reported
                // END, giving 6 instead of 2.
                why = reason_termination | (end ? static_cast<int>(driver_reason & reason_end) : 0);
                break;
            }
            if (end) {
                why = reason_end;
                break;
            }
        }
    } catch (int error) {
        if (error != 0) {
            // On a real error the bytes already copied are still counted, while reason stays 0.
            if (count) *count = copied;
            throw;
        }
        why = reason_end;  // the message closed with an empty delivery
    }
    // Added to the other reasons: if the tenth of ten requested bytes also ends the message, the
    // result is 4 + 1 = 5. A size of 0 reads nothing and reports 1.
    if (copied == size) why |= reason_size;
    if (reason) *reason = why;
    if (count) *count = copied;
}
