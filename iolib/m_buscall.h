// The shape shared by the bus-specific calls: pack a small block, one driver ioctl under
// the session lock, unpack the out-value only when the driver answered.
#pragma once

#include <cstdint>

#include "m_isess.h"

namespace vorn {

// An ioctl whose block carries only inputs.
inline int bus_ioctl(INST id, std::int32_t opcode, std::int32_t byte_count,
                     std::int32_t element_size, void* block) {
    return session_call(id,
                        [&](isess& s) { return s.ioctl(opcode, byte_count, element_size, block); });
}

// An ioctl with one out-value: a null out is 5 before the driver is called; on success
// *out = unpack().
template <class Out, class Unpack>
int bus_query(INST id, Out* out, std::int32_t opcode, std::int32_t byte_count,
              std::int32_t element_size, void* block, Unpack&& unpack) {
    return session_call(id, [&](isess& s) {
        if (out == nullptr) return I_ERR_PARAMETER;
        const int err = s.ioctl(opcode, byte_count, element_size, block);
        if (err == 0) *out = unpack();
        return err;
    });
}

// Big-endian 16-bit fields of the MSIB and VXI blocks.
inline void put_be16(unsigned char* at, int value) {
    at[0] = static_cast<unsigned char>((value >> 8) & 0xff);
    at[1] = static_cast<unsigned char>(value & 0xff);
}

inline std::int16_t get_be16(const unsigned char* at) {
    return static_cast<std::int16_t>((at[0] << 8) | at[1]);
}

}  // namespace vorn
