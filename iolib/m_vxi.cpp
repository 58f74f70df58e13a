// VXI calls.
#include <cstring>

#include "m_buscall.h"

using namespace vorn;

namespace {

// Implements the VXI calls by packing their arguments into a small block, handing it to the
// session's driver with an opcode, and unpacking what the driver wrote back into that block. Calls
// with plain arguments go through bus_ioctl or bus_query, while those that check ranges or
// interpret the answer themselves run a lambda under session_call. The driver answers in place, so
// a result is read from the block only after the ioctl.
constexpr std::int32_t response_wanted = 1 << 16;  // bit 16 of the command block

int int_ioctl(INST id, std::int32_t opcode, int value) {
    std::int32_t block = value;
    return bus_ioctl(id, opcode, 4, 4, &block);
}

// Each set bit of the 256-bit map is a servant: byte index × 8 + bit index, in order.
void servants_from_map(const unsigned char (&map)[32], int n, int* servants) {
    // Both loops stop once n entries are filled, so a full map does not write past the caller's
    // array. With map[1] = 0x02 the hit is byte 1, bit 1, giving 1 × 8 + 1 = 9.
    int found = 0;
    for (int byte = 0; byte < 32 && found < n; ++byte) {
        for (int bit = 0; bit < 8 && found < n; ++bit) {
            if ((map[byte] >> bit) & 1) servants[found++] = byte * 8 + bit;
        }
    }
    for (; found < n; ++found) servants[found] = -1;
}

void fill_rminfo(const std::uint16_t (&words)[48], const unsigned char (&texts)[48],
                 vxiinfo& info) {
    // Zeroes the bytes that no copy below reaches, such as the reserved ones.
    std::memset(&info, 0, sizeof info);
    info.laddr = words[0];
    std::memcpy(info.texts, texts, sizeof info.texts);
    std::memcpy(info.words, &words[1], sizeof info.words);
    // Bytes 32..63 of the first block are eight 32-bit values.
    std::memcpy(info.values, reinterpret_cast<const unsigned char*>(words) + 32,
                sizeof info.values);
}

}  // namespace

extern "C" {

int ivxiwaitnormop(INST id) {
    return bus_ioctl(id, VORN_IOCTL_VXI_WAIT_NORMOP, 0, 0, nullptr);
}

int ivxitrigon(INST id, int lines) {
    return int_ioctl(id, VORN_IOCTL_VXI_TRIG_ON, lines);
}

int ivxitrigoff(INST id, int lines) {
    return int_ioctl(id, VORN_IOCTL_VXI_TRIG_OFF, lines);
}

int ivxibusstatus(INST id, int request, int* result) {
    std::int32_t block = request;
    return bus_query(id, result, VORN_IOCTL_VXI_BUS_STATUS, 4, 4, &block,
                     [&] { return int{block}; });
}

int ivxiservants(INST id, int n, int* servants) {
    return session_call(id, [&](isess& s) {
        // The 32-byte map has 256 bits, so a larger n could never be filled.
        if (n < 1 || n > 256 || servants == nullptr) return I_ERR_PARAMETER;
        unsigned char map[32] = {};
        const int err = s.ioctl(VORN_IOCTL_VXI_SERVANTS, 32, 1, map);
        if (err == 0) servants_from_map(map, n, servants);
        return err;
    });
}

int ivxiws(INST id, uint16_t command, uint16_t* response, uint16_t* error_response) {
    return session_call(id, [&](isess& s) {
        std::int32_t block = command;
        if (response != nullptr) block |= response_wanted;
        int err = s.ioctl(VORN_IOCTL_VXI_WORD_SERIAL, 4, 4, &block);
        const auto low = static_cast<std::uint16_t>(block & 0xffff);
        // Bit 16 still set after the ioctl marks an error response: a reply of 0x10042 gives 0x42
        // and I_ERR_IO. An error returned by the driver itself is kept.
        if ((block & response_wanted) != 0) {
            if (error_response != nullptr) *error_response = low;
            if (err == 0) err = I_ERR_IO;
        } else if (response != nullptr) {
            *response = low;
        }
        return err;
    });
}

int ivxitrigroute(INST id, int source, int destination) {
    std::int32_t block[2] = {source, destination};
    return bus_ioctl(id, VORN_IOCTL_VXI_TRIG_ROUTE, 8, 4, block);
}

int ivxigettrigroute(INST id, int line, int* route) {
    std::int32_t block[2] = {line, 0};
    return bus_query(id, route, VORN_IOCTL_VXI_GET_TRIG_ROUTE, 8, 4, block,
                     [&] { return int{block[1]}; });
}

int ivxirminfo(INST id, int logical_address, vxiinfo* info) {
    return session_call(id, [&](isess& s) {
        if (logical_address < -1 || logical_address > 255 || info == nullptr)
            return I_ERR_PARAMETER;
        std::uint16_t words[48] = {};
        words[0] = static_cast<std::uint16_t>(logical_address);
        if (const int err = s.ioctl(VORN_IOCTL_VXI_RM_WORDS, 96, 2, words); err != 0) return err;
        unsigned char texts[48] = {};
        // This request is a block of single bytes, so the address goes in high byte first (12
        // becomes 0, 12), unlike the host-order word above.
        put_be16(texts, logical_address);
        if (const int err = s.ioctl(VORN_IOCTL_VXI_RM_TEXTS, 48, 1, texts); err != 0) return err;
        // Reached only when both ioctls succeeded, so a failed call leaves the caller's record
        // untouched.
        fill_rminfo(words, texts, *info);
        return 0;
    });
}

}  // extern "C"
