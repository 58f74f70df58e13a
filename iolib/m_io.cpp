// Raw I/O, the session values every driver call carries, and device control.
#include <algorithm>
#include <climits>
#include <cstring>

#include <vorn.h>

#include "vorn_driver.h"
#include "m_isess.h"

using namespace vorn;

namespace {

// Wider than the flags in the table, which use only 0x130 of it: every ihint call also clears the
// bits in 0x600.
constexpr std::uint32_t kHintBits = 0x730;
// Indexed by the hint number, so the range check in ihint must match its six entries; hint 4
// selects 0x110.
constexpr std::uint32_t hint_flags[] = {0, 0x10, 0x20, 0x30, 0x110, 0x100};

// flush masks of the stream part: drop the read buffer, drop the write buffer.
constexpr int kDiscardBuffers = 4 | 8;
constexpr char kScanWhitespace[] = " \t\v\f\r\n";

// Replaces the bits of mask with value in one step, so no concurrent change is lost.
void update_flags(isess& s, std::uint32_t mask, std::uint32_t value) {
    // A failed exchange reloads old, so the new value is worked out again from the latest flags.
    // With flags 0x3F and hint 5, the bits 0x30 are cleared and 0x100 is set, giving 0x10F.
    std::uint32_t old = s.flags.load();
    while (!s.flags.compare_exchange_weak(old, (old & ~mask) | value)) {
    }
}

// For opcodes that carry no data, hence the zero sizes and null block.
int control(INST id, std::int32_t opcode) {
    return session_call(id, [&](isess& s) { return s.ioctl(opcode, 0, 0, nullptr); });
}

// A getter of a session value: null out is 5, no driver call.
template <class Out, class Read>
int get_value(INST id, Out* out, Read read) {
    // The reads passed in load atomics, so no session lock is taken and a getter does not wait for
    // a running read or write.
    return session_call(id, [&](isess& s) {
        if (out == nullptr) return I_ERR_PARAMETER;
        *out = read(s);
        return 0;
    });
}

}  // namespace

extern "C" {

int iwrite(INST id, const char* buffer, unsigned long length, int end, unsigned long* count) {
    // Cleared before the INST check, so the caller sees 0 even when the call fails early.
    if (count != nullptr) *count = 0;
    return session_call(id, [&](isess& s) {
        // A null buffer is accepted with length 0, so an empty write still reaches the driver.
        if (buffer == nullptr && length != 0) return I_ERR_PARAMETER;
        return s.locked([&] { return s.raw_write(buffer, length, end, count); });
    });
}

int iread(INST id, char* buffer, unsigned long size, int* reason, unsigned long* count) {
    if (reason != nullptr) *reason = 0;
    if (count != nullptr) *count = 0;
    return session_call(id, [&](isess& s) {
        if (buffer == nullptr && size != 0) return I_ERR_PARAMETER;
        const int err = s.locked([&] { return s.raw_read(buffer, size, reason, count); });
        // Hides any other bits the driver may set in the reason, on failure as well as on success.
        if (reason != nullptr) *reason &= VORN_REASON_REQCNT | VORN_REASON_CHR | VORN_REASON_END;
        return err;
    });
}

int itimeout(INST id, long milliseconds) {
    return session_call(id, [&](isess& s) {
        // Where long is 64 bits wide, 3000000000 is held at 2147483647 instead of wrapping to a
        // negative number.
        s.timeout.store(
            static_cast<std::int32_t>(std::clamp<long>(milliseconds, INT32_MIN, INT32_MAX)));
        return 0;
    });
}

int igettimeout(INST id, long* milliseconds) {
    return get_value(id, milliseconds, [](isess& s) { return long{s.timeout.load()}; });
}

int itermchr(INST id, int character) {
    return session_call(id, [&](isess& s) {
        // Only -1 turns the character off; other values are cut to their low 8 bits, so 266
        // becomes 10.
        if (character == -1) {
            s.flags.fetch_and(~VORN_FLAG_TERMCHR);
        } else {
            // The character is stored before its flag is raised, so a thread that sees the flag
            // newly set does not pair it with the earlier character.
            s.termchr.store(static_cast<std::uint8_t>(character));
            s.flags.fetch_or(VORN_FLAG_TERMCHR);
        }
        return 0;
    });
}

int igettermchr(INST id, int* character) {
    // The flag decides, not the stored character, which stays behind after itermchr has turned
    // matching off.
    return get_value(id, character, [](isess& s) {
        return (s.flags.load() & VORN_FLAG_TERMCHR) != 0 ? int{s.termchr.load()} : -1;
    });
}

int isetlockwait(INST id, int flag) {
    return session_call(id, [&](isess& s) {
        if (flag != 0) s.flags.fetch_or(VORN_FLAG_LOCKWAIT);
        else s.flags.fetch_and(~VORN_FLAG_LOCKWAIT);
        return 0;
    });
}

int igetlockwait(INST id, int* flag) {
    return get_value(id, flag,
                     [](isess& s) { return (s.flags.load() & VORN_FLAG_LOCKWAIT) != 0 ? 1 : 0; });
}

int ihint(INST id, int hint) {
    return session_call(id, [&](isess& s) {
        if (hint < 0 || hint > 5) return I_ERR_PARAMETER;
        update_flags(s, kHintBits, hint_flags[hint]);
        return 0;
    });
}

// Hands out the session's own text, not a copy; the caller must not write to or free it, nor use
// it after the session is closed.
int igetaddr(INST id, char** address) {
    return session_call(id, [&](isess& s) {
        if (address == nullptr) return I_ERR_PARAMETER;
        return s.locked([&] {
            *address = const_cast<char*>(s.address);
            return 0;
        });
    });
}

int iclear(INST id) {
    return session_call(id, [&](isess& s) {
        // The device is cleared first. If that fails, the buffers keep their contents and the
        // driver's error is returned.
        if (const int err = s.ioctl(VORN_IOCTL_CLEAR, 0, 0, nullptr)) return err;
        return s.locked([&] {
            s.flush(kDiscardBuffers);
            return 0;
        });
    });
}

int itrigger(INST id) {
    return control(id, VORN_IOCTL_TRIGGER);
}

int ixtrig(INST id, int which) {
    return session_call(id, [&](isess& s) {
        // The ioctl block is passed by address, so the value needs a 32-bit variable of its own.
        std::int32_t lines = which;
        return s.ioctl(VORN_IOCTL_XTRIG, sizeof lines, sizeof lines, &lines);
    });
}

int ireadstb(INST id, unsigned char* status) {
    return session_call(id, [&](isess& s) {
        if (status == nullptr) return I_ERR_PARAMETER;
        // Read into a local first, so the caller's byte stays untouched when the ioctl fails.
        unsigned char value = 0;
        const int err = s.ioctl(VORN_IOCTL_READ_STB, 1, 1, &value);
        if (err == 0) *status = value;
        return err;
    });
}

int isetstb(INST id, unsigned char status) {
    return session_call(id, [&](isess& s) { return s.ioctl(VORN_IOCTL_SET_STB, 1, 1, &status); });
}

int ilocal(INST id) {
    return control(id, VORN_IOCTL_LOCAL);
}

int iremote(INST id) {
    return control(id, VORN_IOCTL_REMOTE);
}

int ilock(INST id) {
    return session_call(id, [&](isess& s) {
        return s.locked([&] {
            if (s.driver.ops.lock == nullptr) return I_ERR_NOT_SUPPORTED;
            // The flags carry the isetlockwait setting, so the driver gets it together with the
            // timeout.
            return s.driver.ops.lock(s.driver.handle, s.flags.load(), s.timeout.load());
        });
    });
}

int iunlock(INST id) {
    return session_call(id, [&](isess& s) {
        return s.locked([&] {
            if (s.driver.ops.unlock == nullptr) return I_ERR_NOT_SUPPORTED;
            return s.driver.ops.unlock(s.driver.handle);
        });
    });
}

int iabort(INST id) {
    // No session lock: the read or write to abort holds it.
    return session_call(id, [&](isess& s) {
        // A driver without an abort entry gives I_ERR_NOT_IMPLEMENTED here, where the other calls
        // give I_ERR_NOT_SUPPORTED.
        if (s.driver.ops.abort == nullptr) return I_ERR_NOT_IMPLEMENTED;
        return s.driver.ops.abort(s.driver.handle);
    });
}

int icmd(INST id, int opcode, int byte_count, int element_size, void* block) {
    return session_call(id, [&](isess& s) {
        // This opcode concerns the library's own formatted input as well: the stream's whitespace
        // set is replaced first, then the driver gets the opcode like any other, and its result is
        // what the caller sees.
        if (opcode == VORN_IOCTL_SCAN_WHITESPACE) {
            s.locked([&] {
                s.set_whitespace(kScanWhitespace);
                return 0;
            });
        }
        return s.ioctl(opcode, byte_count, element_size, block);
    });
}

int igetgatewaytype(INST id, int* type) {
    return session_call(id, [&](isess& s) {
        if (type == nullptr) return I_ERR_PARAMETER;
        std::int32_t value = 0;
        const int err = s.ioctl(VORN_IOCTL_GATEWAY_TYPE, sizeof value, sizeof value, &value);
        // A driver that does not know the question counts as type 0 and success; other errors are
        // passed on with *type unchanged.
        if (err == I_ERR_NOT_SUPPORTED || err == I_ERR_NOT_IMPLEMENTED) {
            *type = 0;
            return 0;
        }
        if (err == 0) *type = value;
        return err;
    });
}

int idrvrversion(INST id, int* first, int* second) {
    return session_call(id, [&](isess& s) {
        // Passed as 4 bytes in elements of 2. A value of 0xFFFF0002 gives first 2 and second -1;
        // either pointer may be null.
        std::uint32_t value = 0;
        const int err = s.ioctl(VORN_IOCTL_DRIVER_VERSION, sizeof value, 2, &value);
        if (err != 0) return err;
        // The block is two 16-bit halves; each comes back sign-extended.
        if (first != nullptr) *first = static_cast<std::int16_t>(value & 0xffffu);
        if (second != nullptr) *second = static_cast<std::int16_t>(value >> 16);
        return 0;
    });
}

// Both numbers are constants, so no session is needed and the call cannot fail.
int iversion(int* library, int* build) {
    if (library != nullptr) *library = 39;
    if (build != nullptr) *build = 3907;
    return 0;
}

}  // extern "C"
