// MSIB calls.
#include <algorithm>
#include <cstring>

#include "m_buscall.h"

using namespace vorn;

namespace {

// Carries MSIB requests to a session's driver as ioctls on small blocks that hold the request on
// the way in and the answer on the way out. Calls with a few bytes of data go through bus_ioctl or
// bus_query, while the larger ones build a 128-byte block inside session_call. A command's reply
// arrives in pieces, which read_reply fetches and reply_sink gathers in the caller's buffer.
constexpr int block_size = 128;
constexpr int piece_data = 127;  // data bytes of one reply piece; byte 127 describes it
constexpr unsigned char more_pieces = 0x80;
// What is left of a 128-byte block after the three 16-bit numbers in front of the text: 128 - 6 =
// 122.
constexpr std::size_t seterror_text_max = 122;

using msib_block = unsigned char[block_size];

int byte_ioctl(INST id, std::int32_t opcode, int value) {
    auto block = static_cast<unsigned char>(value);
    return bus_ioctl(id, opcode, 1, 1, &block);
}

// Where the reply pieces of imsibcmd go: never past the caller's buffer, counting every
// byte the device sent.
class reply_sink {
public:
    reply_sink(char* buffer, int size) : at_(buffer), room_(size > 0 ? size : 0) {}

    // The total grows by the full piece even when the copy is cut short. With room for 200 bytes,
    // pieces of 127 and 100 copy 127 and then 73, and the total is 227.
    void take(const unsigned char* data, int length) {
        total_ += length;
        const int copied = std::min(length, room_);
        if (copied > 0) {
            std::memcpy(at_, data, static_cast<std::size_t>(copied));
            at_ += copied;
            room_ -= copied;
        }
    }
    int total() const { return total_; }

private:
    char* at_;
    int room_;
    int total_ = 0;
};

// Starts from the answer to the first command ioctl, so the caller must have sent that and still
// hold the session lock. The block goes back as the next request with just byte 0 changed. A
// failure midway leaves earlier pieces copied and counted.
int read_reply(isess& s, msib_block& block, reply_sink& sink) {
    while ((block[piece_data] & more_pieces) != 0) {
        sink.take(block, piece_data);
        block[0] = 1;  // continuation
        if (const int err = s.ioctl(VORN_IOCTL_MSIB_COMMAND, block_size, 1, block); err != 0)
            return err;
    }
    sink.take(block, std::min<int>(block[piece_data], piece_data));
    return 0;
}

// The first info field: a length in byte 127 and that many bytes of data.
void copy_info_data(const msib_block& answer, char* field) {
    const int length = answer[piece_data];
    field[piece_data] = static_cast<char>(length);
    // Stopping at 127 bytes keeps the data from overwriting the length just stored in the field's
    // last byte.
    std::memcpy(field, answer, static_cast<std::size_t>(std::min(length, piece_data)));
}

void copy_info_text(const msib_block& answer, char* field) {
    const std::size_t length =
        strnlen(reinterpret_cast<const char*>(answer), static_cast<std::size_t>(block_size));
    std::memset(field, 0, block_size);
    std::memcpy(field, answer, length);
}

}  // namespace

extern "C" {

int imsibeventmask(INST id, int mask) {
    return byte_ioctl(id, VORN_IOCTL_MSIB_EVENT_MASK, mask);
}

int imsibseterror(INST id, int a, int b, const char* text, int c, int* result) {
    return session_call(id, [&](isess& s) {
        if (text == nullptr || result == nullptr ||
            strnlen(text, seterror_text_max + 1) > seterror_text_max)
            return I_ERR_PARAMETER;
        msib_block block = {};
        put_be16(block, a);
        put_be16(block + 2, b);
        put_be16(block + 4, c);
        std::memcpy(block + 6, text, std::strlen(text));
        const int err = s.ioctl(VORN_IOCTL_MSIB_SET_ERROR, block_size, 1, block);
        if (err == 0) *result = get_be16(block);
        return err;
    });
}

int imsibclearerror(INST id, int value) {
    auto block = static_cast<std::int16_t>(value);
    return bus_ioctl(id, VORN_IOCTL_MSIB_CLEAR_ERROR, 2, 2, &block);
}

// The area must have room for 768 bytes, six fields of 128; field 3, for example, starts at byte
// 384. After a failure the fields already fetched stay written.
int imsibinfo(INST id, int a, int b, char* area) {
    return session_call(id, [&](isess& s) {
        if (area == nullptr) return I_ERR_PARAMETER;
        return s.locked([&] {
            for (int field = 0; field < 6; ++field) {
                // Rebuilt for each field, because the previous ioctl used the block for its
                // answer.
                msib_block block = {};
                put_be16(block, a);
                put_be16(block + 2, b);
                if (const int err = s.ioctl(VORN_IOCTL_MSIB_INFO + field, block_size, 1, block);
                    err != 0)
                    return err;
                char* into = area + field * block_size;
                if (field == 0) copy_info_data(block, into);
                else copy_info_text(block, into);
            }
            return 0;
        });
    });
}

int imsibmodule(INST id, int a, int b, int* result) {
    std::int16_t block[2] = {static_cast<std::int16_t>(a), static_cast<std::int16_t>(b)};
    return bus_query(id, result, VORN_IOCTL_MSIB_MODULE, 4, 2, block,
                     [&] { return int{block[0]}; });
}

int imsibcmd(INST id, int command, int first, int second, char* reply, int reply_size,
             int* reply_count) {
    // Lives outside the session call so that the count can be reported even when the command fails
    // partway. A count above reply_size on success tells the caller that the reply was cut.
    reply_sink sink(reply, reply_size);
    const int result = session_call(id, [&](isess& s) {
        msib_block block = {};
        block[1] = reply == nullptr ? 1 : 0;
        put_be16(block + 2, command);
        block[4] = static_cast<unsigned char>(first);
        block[5] = static_cast<unsigned char>(second);
        return s.locked([&] {
            const int err = s.ioctl(VORN_IOCTL_MSIB_COMMAND, block_size, 1, block);
            if (err != 0 || reply == nullptr) return err;
            return read_reply(s, block, sink);
        });
    });
    if (reply_count != nullptr) *reply_count = sink.total();
    return result;
}

int imsibsetstb(INST id, int status_byte) {
    return byte_ioctl(id, VORN_IOCTL_MSIB_SET_STB, status_byte);
}

}  // extern "C"
