// Mapping, the mapping queries, plain peek and poke and the buffer byte swaps.
#include <algorithm>

#include "vorn_driver.h"
#include "m_isess.h"

using namespace vorn;

namespace {

// Driver results of iderefptr count as "the byte is 1".
constexpr std::uint8_t deref_failed = 1;

// Reverses the bytes of each element in place, so 11 22 33 44 becomes 44 33 22 11 for a 4-byte
// element. The length is in bytes and must be a multiple of the element size, or the last reversal
// would run past the end; swap_buffer checks this first.
template <class Element>
void swap_elements(unsigned char* buffer, unsigned long length) {
    for (unsigned long at = 0; at < length; at += sizeof(Element))
        std::reverse(buffer + at, buffer + at + sizeof(Element));
}

int swap_buffer(void* buffer, unsigned long length, int element_size) {
    if (buffer == nullptr || length == 0) return I_ERR_PARAMETER;
    auto* bytes = static_cast<unsigned char*>(buffer);
    switch (element_size) {
    // Single bytes have no order to change, but a null buffer or zero length has already been
    // refused above.
    case 1: return 0;
    case 2:
    case 4:
    case 8:
        // A partial last element refuses the whole buffer before a byte is changed: 6 bytes of
        // 4-byte elements leave a remainder of 2.
        if (length % static_cast<unsigned long>(element_size) != 0) return I_ERR_PARAMETER;
        if (element_size == 2) swap_elements<std::uint16_t>(bytes, length);
        else if (element_size == 4) swap_elements<std::uint32_t>(bytes, length);
        else swap_elements<std::uint64_t>(bytes, length);
        return 0;
    default: return I_ERR_PARAMETER;
    }
}

}  // namespace

extern "C" {

char* imap(INST id, int map_space, unsigned int first_page, unsigned int page_count,
           char* suggested) {
    // Carries the suggested address into the driver's map call and the mapped address back out.
    auto address = reinterpret_cast<std::uintptr_t>(suggested);
    const int err = session_call(id, [&](isess& s) {
        return s.locked([&] {
            if (s.driver.ops.map == nullptr) return I_ERR_NOT_SUPPORTED;
            return s.driver.ops.map(s.driver.handle, s.flags.load(), s.timeout.load(), &address,
                                    map_space, first_page, page_count);
        });
    });
    // After an error the variable may still hold the suggestion, so null is returned instead.
    return err == 0 ? reinterpret_cast<char*>(address) : nullptr;
}

int iunmap(INST id, char* address, int map_space, unsigned int first_page,
           unsigned int page_count) {
    return session_call(id, [&](isess& s) {
        return s.locked([&] {
            if (s.driver.ops.map == nullptr || s.driver.ops.unmap == nullptr)
                return I_ERR_NOT_SUPPORTED;
            return s.driver.ops.unmap(s.driver.handle, reinterpret_cast<intptr_t>(address),
                                      map_space, first_page, page_count);
        });
    });
}

int imapinfo(INST id, int map_space, int* windows, int* window_size) {
    return session_call(id, [&](isess& s) {
        if (windows == nullptr || window_size == nullptr) return I_ERR_PARAMETER;
        // Three 4-byte elements make up the 12-byte block; the map space goes in through the
        // first. The caller's two results are written only on success.
        std::int32_t block[3] = {map_space, 0, 0};
        const int err = s.ioctl(VORN_IOCTL_MAP_INFO, 12, 4, block);
        if (err == 0) {
            *windows = block[0] + block[1];
            *window_size = block[2];
        }
        return err;
    });
}

int igetblockmode(INST id, uint16_t* mode) {
    return session_call(id, [&](isess& s) {
        if (mode == nullptr) return I_ERR_PARAMETER;
        std::uint16_t block = 0;
        const int err = s.ioctl(VORN_IOCTL_BLOCK_MODE, 2, 2, &block);
        // On failure the caller's variable keeps its old value.
        if (err == 0) *mode = block;
        return err;
    });
}

int iderefptr(INST id, uintptr_t address, uint8_t* value) {
    return session_call(id, [&](isess& s) {
        if (value == nullptr) return I_ERR_PARAMETER;
        // An address travels in a 64-bit element.
        std::uint64_t block = address;
        // A failed ioctl is not reported as an error: the caller gets the value 1 and a return of
        // 0.
        const int err = s.ioctl(VORN_IOCTL_DEREF, sizeof block, sizeof block, &block);
        *value = err == 0 ? static_cast<std::uint8_t>(block & 0xff) : deref_failed;
        return 0;
    });
}

uint8_t ibpeek(const uint8_t* address) {
    // The volatile access makes each call one real read of that width. No session, lock or null
    // check is involved, so the address must be mapped and aligned.
    return *static_cast<const volatile uint8_t*>(address);
}

uint16_t iwpeek(const uint16_t* address) {
    return *static_cast<const volatile uint16_t*>(address);
}

uint32_t ilpeek(const uint32_t* address) {
    return *static_cast<const volatile uint32_t*>(address);
}

void ibpoke(uint8_t* address, uint8_t value) {
    *static_cast<volatile uint8_t*>(address) = value;
}

void iwpoke(uint16_t* address, uint16_t value) {
    *static_cast<volatile uint16_t*>(address) = value;
}

void ilpoke(uint32_t* address, uint32_t value) {
    *static_cast<volatile uint32_t*>(address) = value;
}

// No session takes part, so the result is reported under id 0.
int iswap(void* buffer, unsigned long length, int element_size) {
    return report_error(0, swap_buffer(buffer, length, element_size));
}

int ibeswap(void* buffer, unsigned long length, int element_size) {
    return report_error(0, swap_buffer(buffer, length, element_size));
}

// Succeeds without looking at its arguments, even a null buffer, whereas ibeswap reverses
// unconditionally; the pair therefore fits a little-endian host.
int ileswap(void*, unsigned long, int) {
    return 0;
}

}  // extern "C"
