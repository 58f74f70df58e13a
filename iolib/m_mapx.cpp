// Extended mapping: map handles, extended peek and poke, block moves and FIFOs.
//
// Memory is touched element by element at its exact width through volatile accesses: a
// FIFO register must see every element, so no copy here may be merged or widened.
#include "vorn_driver.h"
#include "m_isess.h"

using namespace vorn;

namespace {

// Maps windows and moves data through them, either by asking the session's driver or by touching
// memory directly. A peek or poke packs its arguments into 64-bit elements for extended_access,
// which tries the driver first and falls back to memory. A block move is described by a
// move_request, classified by transfer_of and offered to the driver only if the session's block
// mode admits it; otherwise, or when the driver declines, local_move does it. With id 0 there is
// no session, so peeks, pokes and moves go straight to memory.
constexpr std::uint16_t driver_takes_all = 0x8000;
// Code of a move that fits no row of the table in transfer_of: unequal or unknown widths, or
// neither side advancing.
constexpr std::int64_t mixed_code = 2000;

// 5, 8 and 18 from the driver mean "do it in memory".
bool driver_declined(int err) {
    // Any other result, success included, is final, so the access is not repeated in memory.
    return err == I_ERR_PARAMETER || err == I_ERR_NOT_SUPPORTED || err == I_ERR_OS;
}

// Reverses the byte order of one value: 0x1234 becomes 0x3412. A single byte comes back as it is.
template <class T>
T swapped(T value) {
    if constexpr (sizeof(T) == 2) return __builtin_bswap16(value);
    else if constexpr (sizeof(T) == 4) return __builtin_bswap32(value);
    else if constexpr (sizeof(T) == 8) return __builtin_bswap64(value);
    else return value;
}

// ---- extended peek and poke ----

template <class T>
T memory_peek(std::uintptr_t handle, std::uintptr_t offset) {
    // On the memory path the handle is a plain base address, and the sum must be aligned for T.
    return *reinterpret_cast<const volatile T*>(handle + offset);
}

template <class T>
void memory_poke(std::uintptr_t handle, std::uintptr_t offset, T value) {
    *reinterpret_cast<volatile T*>(handle + offset) = value;
}

// The driver path of an extended access; once a session's driver declines, its accesses go
// to memory for good. Addresses travel in 64-bit elements.
template <std::size_t N, class Memory>
int extended_access(INST id, std::int32_t opcode, std::uint64_t (&request)[N], Memory&& memory,
                    int argument_error = 0) {
    return session_call(id, [&](isess& s) {
        // Must come before memory(), which would otherwise write through the null pointer that
        // peekx found.
        if (argument_error != 0) return argument_error;
        return s.locked([&] {
            if (s.driver_peek != 0) {
                // The request is a reference to an array, so sizeof gives its full size: 32 bytes
                // for four elements, 40 for five.
                const int err = s.ioctl(opcode, sizeof request, sizeof request[0], request);
                if (!driver_declined(err)) return err;
                // Changed under the session lock. The access that met the refusal is not lost: it
                // goes on to memory below.
                s.driver_peek = 0;
            }
            memory();
            return 0;
        });
    });
}

template <class T>
int peekx(INST id, std::uintptr_t handle, std::uintptr_t offset, T* value) {
    const int argument_error = value == nullptr ? I_ERR_PARAMETER : 0;
    // Only defined here; it runs after the null check on either path.
    const auto read = [&] { *value = memory_peek<T>(handle, offset); };
    if (id == 0) {
        if (argument_error == 0) read();
        return report_error(0, argument_error);
    }
    // The width is given in bits. The last element is the address of the caller's variable:
    // nothing is copied back from the request, so a driver that accepts must store the result
    // there itself.
    std::uint64_t request[4] = {handle, offset, sizeof(T) * 8,
                                reinterpret_cast<std::uintptr_t>(value)};
    return extended_access(id, VORN_IOCTL_PEEK, request, read, argument_error);
}

template <class T>
int pokex(INST id, std::uintptr_t handle, std::uintptr_t offset, T value) {
    const auto write = [&] { memory_poke<T>(handle, offset, value); };
    if (id == 0) {
        write();
        return 0;
    }
    // The value is unsigned, so widening it to 64 bits fills the upper part with zeros.
    std::uint64_t request[4] = {handle, offset, sizeof(T) * 8, value};
    return extended_access(id, VORN_IOCTL_POKE, request, write);
}

// ---- block moves ----

struct move_request {
    std::uintptr_t source_handle;
    std::uintptr_t source_offset;
    // Widths are in bits: 8, 16, 32 or 64.
    int source_width;
    // False keeps the address fixed for the whole move, as a FIFO register needs.
    bool source_advances;
    std::uintptr_t destination_handle;
    std::uintptr_t destination_offset;
    int destination_width;
    bool destination_advances;
    // Counts elements, not bytes.
    unsigned long count;
    bool swap;
};

struct transfer {
    // The magnitude names the kind of move and its width; the sign tells whether bytes are
    // swapped.
    std::int64_t code;
    // The block mode bit that a driver must show to be offered this move.
    std::uint16_t capability;
};

// The index is added to a row's base code and shifts its first capability bit; -1 marks a width
// that has neither.
int width_index(int width) {
    switch (width) {
    case 8: return 0;
    case 16: return 1;
    case 32: return 2;
    case 64: return 3;
    default: return -1;
    }
}

// Classifies a move by direction and width. A 32-bit push to a FIFO has row 1 and index 2, which
// gives magnitude 12, code -12 and capability 0x100 << 2 = 0x400; with a swap the code is 12.
transfer transfer_of(const move_request& m) {
    const int index = width_index(m.source_width);
    transfer t{mixed_code, driver_takes_all};
    if (m.source_width == m.destination_width && index >= 0 &&
        (m.source_advances || m.destination_advances)) {
        // Rows: copy, push to a FIFO, pop from a FIFO.
        const int row = m.destination_advances ? (m.source_advances ? 0 : 2) : 1;
        static constexpr int base[3] = {0, 10, 20};
        // Four widths per row fill separate bits: copies 0x1 to 0x8, pops 0x10 to 0x80, pushes
        // 0x100 to 0x800.
        static constexpr std::uint16_t first_bit[3] = {0x1, 0x100, 0x10};
        const int magnitude = base[row] + index;
        // Without a swap, 8-bit moves have codes 0, 10 and 20, while wider ones are negative.
        t.code = index == 0 ? magnitude : -magnitude;
        t.capability = static_cast<std::uint16_t>(first_bit[row] << index);
    }
    // An 8-bit copy has code 0, so a swap leaves it unchanged; an 8-bit push or pop becomes -10 or
    // -20, which local_move refuses.
    if (m.swap) t.code = -t.code;
    return t;
}

template <class T>
void move_elements(std::uintptr_t from, bool from_advances, std::uintptr_t to, bool to_advances,
                   unsigned long count, bool reverse) {
    const auto* source = reinterpret_cast<const volatile T*>(from);
    auto* destination = reinterpret_cast<volatile T*>(to);
    // A step of 0 makes the loop use the same address for every element. Elements go in ascending
    // order, so a destination that overlaps the source from above would receive elements already
    // overwritten.
    const std::ptrdiff_t source_step = from_advances ? 1 : 0;
    const std::ptrdiff_t destination_step = to_advances ? 1 : 0;
    for (unsigned long i = 0; i < count; ++i) {
        const T value = *source;
        *destination = reverse ? swapped(value) : value;
        source += source_step;
        destination += destination_step;
    }
}

// The move in this process's memory at handle + offset; 5 for what it cannot do.
int local_move(const move_request& m, std::int64_t code) {
    // Handles must have been folded into the offsets by as_addresses; a move with id 0 skips that
    // step and so must come with both handles 0.
    if (m.source_handle != 0 || m.destination_handle != 0 ||
        m.source_width != m.destination_width || width_index(m.source_width) < 0 ||
        !(m.source_advances || m.destination_advances) || code == -10 || code == -20)
        return I_ERR_PARAMETER;
    // For the wider widths a positive code means swap: a 16-bit copy is -1 plain and 1 swapped. An
    // 8-bit push has code 10 without any swap, which is why that case passes false.
    const bool reverse = code > 0;
    const std::uintptr_t from = m.source_offset;
    const std::uintptr_t to = m.destination_offset;
    switch (m.source_width) {
    case 8:
        move_elements<std::uint8_t>(from, m.source_advances, to, m.destination_advances, m.count,
                                    false);
        break;
    case 16:
        move_elements<std::uint16_t>(from, m.source_advances, to, m.destination_advances, m.count,
                                     reverse);
        break;
    case 32:
        move_elements<std::uint32_t>(from, m.source_advances, to, m.destination_advances, m.count,
                                     reverse);
        break;
    // Only 64 gets here, since width_index has refused all other widths above.
    default:
        move_elements<std::uint64_t>(from, m.source_advances, to, m.destination_advances, m.count,
                                     reverse);
        break;
    }
    return 0;
}

// The block-move request of ioctl 17, eight 64-bit elements.
void fill_request(const move_request& m, transfer t, bool by_offset, std::int64_t (&r)[8]) {
    // A driver that takes all moves gets the bare offsets and finds the handles in elements 4 and
    // 5; any other gets complete addresses.
    r[0] =
        static_cast<std::int64_t>(by_offset ? m.source_offset : m.source_handle + m.source_offset);
    r[1] = static_cast<std::int64_t>(by_offset ? m.destination_offset
                                               : m.destination_handle + m.destination_offset);
    r[2] = static_cast<std::int64_t>(m.count);
    // By offset the code says only whether to swap, 2000 or -2000; widths and directions are then
    // read from the last two elements.
    r[3] = by_offset ? (m.swap ? -mixed_code : mixed_code) : t.code;
    r[4] = static_cast<std::int64_t>(m.source_handle);
    r[5] = static_cast<std::int64_t>(m.destination_handle);
    // Two values share each of the last two elements, source in the upper part: widths 32 and 16
    // give 32 * 65536 + 16 = 2097168, and a push, where only the source advances, gives 65536.
    r[6] = std::int64_t{m.source_width} * 65536 + m.destination_width;
    r[7] = std::int64_t{m.source_advances} * 65536 + m.destination_advances;
}

// The same move with handle + offset as plain addresses.
move_request as_addresses(move_request m) {
    // Works on a copy, so the caller's request keeps its handles.
    m.source_offset += m.source_handle;
    m.destination_offset += m.destination_handle;
    m.source_handle = 0;
    m.destination_handle = 0;
    return m;
}

int block_move(INST id, const move_request& m) {
    const transfer t = transfer_of(m);
    if (id == 0) return report_error(0, local_move(m, t.code));
    return session_call(id, [&](isess& s) {
        // Copied once under the session lock, so both tests below judge the same value.
        const auto mode = static_cast<std::uint16_t>(s.locked([&] { return int{s.block_mode}; }));
        const bool by_offset = (mode & driver_takes_all) != 0;
        if (by_offset || (mode & t.capability) != 0) {
            std::int64_t request[8];
            fill_request(m, t, by_offset, request);
            const int err =
                s.ioctl(VORN_IOCTL_BLOCK_MOVE, sizeof request, sizeof request[0], request);
            // Unlike a declined peek or poke, this refusal is not remembered: the next move asks
            // the driver again.
            if (!driver_declined(err)) return err;
        }
        // The code depends on widths, directions and swap but not on handles, so it still holds
        // for the converted request.
        return local_move(as_addresses(m), t.code);
    });
}

// Passes plain pointers as offsets with both handles 0, the form local_move accepts even without a
// session.
template <class T>
int wrapped_move(INST id, T* from, bool from_advances, T* to, bool to_advances, unsigned long count,
                 int swap) {
    constexpr int width = static_cast<int>(sizeof(T) * 8);
    return block_move(id,
                      {0, reinterpret_cast<std::uintptr_t>(from), width, from_advances, 0,
                       reinterpret_cast<std::uintptr_t>(to), width, to_advances, count, swap != 0});
}

}  // namespace

extern "C" {

uintptr_t imapx(INST id, int map_space, int arg2, int arg3) {
    // The driver's map call fills this in. It starts at 0, so no address is suggested, and 0 is
    // also what the caller gets on failure.
    std::uintptr_t handle = 0;
    const int err = session_call(id, [&](isess& s) {
        return s.locked([&] {
            if (s.driver.ops.map == nullptr) return I_ERR_NOT_SUPPORTED;
            return s.driver.ops.map(s.driver.handle, s.flags.load(), s.timeout.load(), &handle,
                                    map_space, arg2, arg3);
        });
    });
    return err == 0 ? handle : 0;
}

int iunmapx(INST id, uintptr_t handle, int map_space, int arg2, int arg3) {
    return session_call(id, [&](isess& s) {
        return s.locked([&] {
            // A driver without a map call is refused even if it could unmap.
            if (s.driver.ops.map == nullptr || s.driver.ops.unmap == nullptr)
                return I_ERR_NOT_SUPPORTED;
            return s.driver.ops.unmap(s.driver.handle, static_cast<intptr_t>(handle), map_space,
                                      arg2, arg3);
        });
    });
}

int ipeekx8(INST id, uintptr_t handle, uintptr_t offset, uint8_t* value) {
    return peekx(id, handle, offset, value);
}

int ipeekx16(INST id, uintptr_t handle, uintptr_t offset, uint16_t* value) {
    return peekx(id, handle, offset, value);
}

int ipeekx32(INST id, uintptr_t handle, uintptr_t offset, uint32_t* value) {
    return peekx(id, handle, offset, value);
}

int ipeekx64(INST id, uintptr_t handle, uintptr_t offset, uint64_t* value) {
    return peekx(id, handle, offset, value);
}

int ipokex8(INST id, uintptr_t handle, uintptr_t offset, uint8_t value) {
    return pokex(id, handle, offset, value);
}

int ipokex16(INST id, uintptr_t handle, uintptr_t offset, uint16_t value) {
    return pokex(id, handle, offset, value);
}

int ipokex32(INST id, uintptr_t handle, uintptr_t offset, uint32_t value) {
    return pokex(id, handle, offset, value);
}

// Does not use pokex because the driver takes a 64-bit value as two halves, low first, in a
// request of five elements. The memory path joins them into one store: high 1 and low 2 write
// 0x100000002.
int ipokex64(INST id, uintptr_t handle, uintptr_t offset, uint32_t low, uint32_t high) {
    const std::uint64_t value = (std::uint64_t{high} << 32) | low;
    const auto write = [&] { memory_poke<std::uint64_t>(handle, offset, value); };
    if (id == 0) {
        write();
        return 0;
    }
    std::uint64_t request[5] = {handle, offset, 64, low, high};
    return extended_access(id, VORN_IOCTL_POKE, request, write);
}

// The one entry point here that takes handles, unequal widths or two fixed addresses for a block
// move. Any nonzero flag counts as true.
int iblockmovex(INST id, uintptr_t source_handle, uintptr_t source_offset, int source_width,
                int source_advances, uintptr_t destination_handle, uintptr_t destination_offset,
                int destination_width, int destination_advances, unsigned long count, int swap) {
    return block_move(
        id, {source_handle, source_offset, source_width, source_advances != 0, destination_handle,
             destination_offset, destination_width, destination_advances != 0, count, swap != 0});
}

int ibblockcopy(INST id, uint8_t* source, uint8_t* destination, unsigned long count) {
    return wrapped_move(id, source, true, destination, true, count, 0);
}

int iwblockcopy(INST id, uint16_t* source, uint16_t* destination, unsigned long count, int swap) {
    return wrapped_move(id, source, true, destination, true, count, swap);
}

int ilblockcopy(INST id, uint32_t* source, uint32_t* destination, unsigned long count, int swap) {
    return wrapped_move(id, source, true, destination, true, count, swap);
}

// Every element goes to the same FIFO address. No swap is offered for bytes, as an 8-bit push with
// one would be refused in memory.
int ibpushfifo(INST id, uint8_t* source, uint8_t* fifo, unsigned long count) {
    return wrapped_move(id, source, true, fifo, false, count, 0);
}

int iwpushfifo(INST id, uint16_t* source, uint16_t* fifo, unsigned long count, int swap) {
    return wrapped_move(id, source, true, fifo, false, count, swap);
}

int ilpushfifo(INST id, uint32_t* source, uint32_t* fifo, unsigned long count, int swap) {
    return wrapped_move(id, source, true, fifo, false, count, swap);
}

// The mirror of a push: the FIFO address is read once per element while the destination advances.
int ibpopfifo(INST id, uint8_t* fifo, uint8_t* destination, unsigned long count) {
    return wrapped_move(id, fifo, false, destination, true, count, 0);
}

int iwpopfifo(INST id, uint16_t* fifo, uint16_t* destination, unsigned long count, int swap) {
    return wrapped_move(id, fifo, false, destination, true, count, swap);
}

int ilpopfifo(INST id, uint32_t* fifo, uint32_t* destination, unsigned long count, int swap) {
    return wrapped_move(id, fifo, false, destination, true, count, swap);
}

}  // extern "C"
