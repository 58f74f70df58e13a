// Session data and the session queries.
#include "vorn_driver.h"
#include "m_isess.h"

using namespace vorn;

namespace {

// A query of one driver ioctl; the out-value is written only when the driver succeeds.
template <class Value>
int query(INST id, std::int32_t opcode, Value* out) {
    return session_call(id, [&](isess& s) {
        if (out == nullptr) return I_ERR_PARAMETER;
        Value value{};
        // The element size is fixed at 4, so Value has to be a 4-byte type; the callers here pass
        // int.
        const int err = s.ioctl(opcode, sizeof value, 4, &value);
        if (err == 0) *out = value;
        return err;
    });
}

}  // namespace

extern "C" {

// Null is accepted here, unlike in isetcscpidata, and replaces the stored pointer. Just the
// pointer value is kept, so what it points to stays the caller's to manage.
int isetdata(INST id, void* data) {
    return session_call(id, [&](isess& s) {
        return s.locked([&] {
            s.user_data = reinterpret_cast<std::uintptr_t>(data);
            return 0;
        });
    });
}

int igetdata(INST id, void** data) {
    return session_call(id, [&](isess& s) {
        if (data == nullptr) return I_ERR_PARAMETER;
        // Takes the same lock as isetdata, so a read cannot overlap another thread's store.
        return s.locked([&] {
            *data = reinterpret_cast<void*>(s.user_data);
            return 0;
        });
    });
}

// Uses its own slot, so the isetdata pointer is not disturbed. Null is refused, so a stored
// pointer can be replaced through this call but not cleared.
int isetcscpidata(INST id, void* data) {
    return session_call(id, [&](isess& s) {
        if (data == nullptr) return I_ERR_PARAMETER;
        return s.locked([&] {
            s.user_data2 = reinterpret_cast<std::uintptr_t>(data);
            return 0;
        });
    });
}

int igetcscpidata(INST id, void** data) {
    return session_call(id, [&](isess& s) {
        if (data == nullptr) return I_ERR_PARAMETER;
        return s.locked([&] {
            *data = reinterpret_cast<void*>(s.user_data2);
            return 0;
        });
    });
}

int igetintftype(INST id, int* type) {
    return query(id, VORN_IOCTL_INTERFACE_TYPE, type);
}

int igetsesstype(INST id, int* type) {
    return query(id, VORN_IOCTL_SESSION_TYPE, type);
}

int igetlu(INST id, int* lu) {
    return query(id, VORN_IOCTL_LOGICAL_UNIT, lu);
}

int igetdevaddr(INST id, int* primary, int* secondary) {
    return session_call(id, [&](isess& s) {
        if (primary == nullptr || secondary == nullptr) return I_ERR_PARAMETER;
        // The driver answers both addresses in one 8-byte block, primary first. They are copied
        // out together on success, so a failed ioctl leaves both of the caller's values as they
        // were.
        std::int32_t addresses[2] = {0, 0};
        const int err = s.ioctl(VORN_IOCTL_DEVICE_ADDRESS, sizeof addresses, 4, addresses);
        if (err == 0) {
            *primary = addresses[0];
            *secondary = addresses[1];
        }
        return err;
    });
}

}  // extern "C"
