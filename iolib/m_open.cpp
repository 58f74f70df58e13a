// Addresses, iopen and iclose, interface sessions and igetluinfo.
#include "m_open.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

#include <vorn.h>

#include "m_config.h"
#include "m_error.h"
#include "vorn_driver.h"
#include "m_isess.h"
#include "m_vorn.h"
#include "m_driver.h"

namespace vorn {
namespace {

constexpr std::size_t kLanHostSize = 128;

bool is_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_name_char(char c) {
    return is_letter(c) || is_digit(c) || c == '_' || c == '-' || c == '.';
}

bool is_space(char c) {
    return std::isspace(static_cast<unsigned char>(c)) != 0;
}

// Optional sign, then decimal digits; no digits read as 0. Saturates at the int32 range.
template <class Char>
std::int32_t read_decimal(Char*& p) {
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    long long value = 0;
    for (; is_digit(*p); ++p) value = std::min<long long>(value * 10 + (*p - '0'), 1LL + INT32_MAX);
    if (negative) value = -value;
    return static_cast<std::int32_t>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// A number right after a separator: white space there or a negative value is a syntax
// error.
bool read_field(char*& p, std::int32_t& field) {
    if (is_space(*p)) return false;
    field = read_decimal(p);
    return field >= 0;
}

// The interface name read as a logical unit: white space, a sign, digits; none give 0.
std::int32_t unit_number(const char* text) {
    while (is_space(*text)) ++text;
    return read_decimal(text);
}

}  // namespace

int parse_address(const char* address, parsed_address& out, char* buffer, std::size_t size) {
    out = parsed_address{};
    const std::size_t length = std::min(std::strlen(address), size - 1);
    std::memcpy(buffer, address, length);
    buffer[length] = '\0';

    // Separators and the end of a name become NULs only at the end, once every character
    // has been looked at.
    char* cuts[4] = {};
    int cut_count = 0;
    char* p = buffer;
    out.interface_name = buffer;
    while (*p != '\0' && std::strchr(",;[:", *p) == nullptr) ++p;
    cuts[cut_count++] = p;

    bool named = false;
    if (*p == ',') {
        ++p;
        if (is_space(*p)) return I_ERR_SYNTAX;
        if (is_letter(*p)) {
            char* name = p;
            while (is_name_char(*p)) ++p;
            cuts[cut_count++] = p;
            named = true;
            if (std::strncmp(name, "cmdr", 4) == 0) {
                out.primary = VORN_PRIMARY_COMMANDER;
            } else {
                out.primary = VORN_PRIMARY_NAMED;
                out.name = name;
            }
        } else if (!read_field(p, out.primary)) {
            return I_ERR_SYNTAX;
        }
        if (*p == ',') {
            ++p;
            if (!read_field(p, out.secondary)) return I_ERR_SYNTAX;
        }
    }
    if (*p == ';') {
        ++p;
        if (!read_field(p, out.third)) return I_ERR_SYNTAX;
    }
    if (*p == '[') {
        if (named) return I_ERR_SYNTAX;
        out.name = ++p;
        while (*p != '\0' && *p != ']') ++p;
        if (*p == ']') *p++ = '\0';
    }
    if (*p == ':') {
        out.remainder = p + 1;
    } else if (*p != '\0') {
        return I_ERR_SYNTAX;
    }
    for (int i = 0; i < cut_count; ++i) *cuts[i] = '\0';
    return 0;
}

bool is_symbolic_name(const char* text) {
    if (text == nullptr || !is_letter(*text)) return false;
    const char* p = text;
    while (is_name_char(*p)) ++p;
    const char last = p[-1];
    return *p == '\0' && (is_letter(last) || is_digit(last));
}

int find_interface(const char* interface_name, char (&driver_name)[32], luinfo_record& record,
                   int* position) {
    const std::int32_t unit = unit_number(interface_name);
    bool found = false;
    lu_enum_begin();
    while (!found && lu_enum_next(&record)) {
        found = unit != 0 ? record.logical_unit == unit
                          : std::strcmp(record.symbolic_name, interface_name) == 0;
    }
    if (position != nullptr) *position = lu_enum_position();
    lu_enum_end();
    if (!found) return I_ERR_BAD_ADDRESS;
    std::memcpy(driver_name, record.driver_name, sizeof driver_name);
    driver_name[sizeof driver_name - 1] = '\0';
    record.driver_name[0] = '\0';
    return 0;
}

namespace {

// With table_lock held exclusive: the driver's entry point, or the error iopen reports.
driver_getentry_fn entry_for_interface(const char* driver_name) {
    driver_getentry_fn entry = nullptr;
    if (const int err = driver_entry(driver_name, &entry)) raise_error(err);
    if (entry == nullptr) {
        vorn_put_log("ERROR: Driver for configured interface not found\n");
        raise_error(I_ERR_BAD_ADDRESS);
    }
    return entry;
}

// A configured value the library could not read is an error, not a missing value: a driver
// would fall back to its default (another port, say) without a word.
void refuse_unusable_configuration(int position, const char* interface_name) {
    const std::string_view value = config_unusable_value(position);
    if (value.empty()) return;
    // An interface whose name is the unusable value has none: its key names it.
    const std::string_view name =
        interface_name[0] != '\0' ? interface_name : config_interface_key(position);
    char line[160];
    std::snprintf(line, sizeof line,
                  "ERROR: Invalid configuration: value %.*s of interface %.*s cannot be used\n",
                  static_cast<int>(value.size()), value.data(), static_cast<int>(name.size()),
                  name.data());
    vorn_put_log(line);
    raise_error(I_ERR_CONFIGURATION);
}

// Hands the new session to its driver: entry table, services, open.
void driver_open(isess& session, const parsed_address& parsed, driver_getentry_fn entry) {
    driver_block& block = session.driver;
    block.handle = 0;
    block.ops = driver_ops{};
    if (const int err = entry(&block, &block.lu)) raise_error(err);
    // A driver that offers no open cannot serve a session at all.
    if (block.ops.open == nullptr) raise_error(I_ERR_OS);
    if (block.ops.setcallbacks != nullptr) block.ops.setcallbacks(vorn_driver_services());
    if (const int err =
            block.ops.open(parsed.interface_name, parsed.primary, parsed.secondary, parsed.third,
                           parsed.name, parsed.remainder, &block.lu, &block))
        raise_error(err);
}

// The body of iopen, with table_lock held exclusive.
INST open_session(const char* address) {
    if (address == nullptr) raise_error(I_ERR_PARAMETER);
    session_table().initialised = true;
    const INST id = table_free_slot();
    auto session = std::make_unique<isess>(id);

    const char* effective = address;
    if (is_symbolic_name(address)) {
        if (const char* alias = device_alias(address)) effective = alias;
    }
    char working[kAddressBuffer];
    parsed_address parsed;
    if (const int err = parse_address(effective, parsed, working, sizeof working)) raise_error(err);
    char driver_name[32];
    int position = -1;
    if (const int err =
            find_interface(parsed.interface_name, driver_name, session->driver.lu, &position))
        raise_error(err);
    refuse_unusable_configuration(position, session->driver.lu.symbolic_name);
    const driver_getentry_fn entry = entry_for_interface(driver_name);
    driver_open(*session, parsed, entry);
    close_at_exit_after_open(entry);

    session->set_address(address);
    std::int16_t block_mode = 0;
    if (session->ioctl(VORN_IOCTL_BLOCK_MODE, sizeof block_mode, sizeof block_mode, &block_mode) ==
        0)
        session->block_mode = block_mode;
    table_put(std::move(session));
    return id;
}

// With table_lock held: an int the driver answers for a 4-byte ioctl; throws its error.
std::int32_t ask_int(isess& session, std::int32_t opcode) {
    std::int32_t value = 0;
    if (const int err = session.ioctl(opcode, sizeof value, sizeof value, &value)) raise_error(err);
    return value;
}

bool is_device_or_commander(std::int32_t type) {
    return type == VORN_SESS_DEVICE || type == VORN_SESS_COMMANDER;
}

// With table_lock held: the address of the interface session behind a device session.
std::string interface_address(isess& session, std::int32_t& unit) {
    if (!is_device_or_commander(ask_int(session, VORN_IOCTL_SESSION_TYPE)))
        raise_error(I_ERR_NOT_SUPPORTED);
    unit = ask_int(session, VORN_IOCTL_LOGICAL_UNIT);
    std::int32_t gateway = 0;
    const int err =
        session.ioctl(VORN_IOCTL_GATEWAY_TYPE, sizeof gateway, sizeof gateway, &gateway);
    if (err == I_ERR_NOT_SUPPORTED || err == I_ERR_NOT_IMPLEMENTED) gateway = 0;
    else if (err != 0) raise_error(err);

    char text[kLanHostSize + 32];
    if (gateway == VORN_GATEWAY_LAN) {
        char host[kLanHostSize] = {};
        if (const int host_err = session.ioctl(VORN_IOCTL_LAN_GATEWAY_HOST, sizeof host, 1, host))
            raise_error(host_err);
        host[sizeof host - 1] = '\0';
        std::snprintf(text, sizeof text, "lan[%s]:%ld", host, static_cast<long>(unit));
    } else {
        std::snprintf(text, sizeof text, "%ld", static_cast<long>(unit));
    }
    return text;
}

// The interface session the device session already has, or 0.
INST linked_interface(isess& session) {
    return session.locked([&] { return session.linked_intf; });
}

// With table_lock held shared, after the interface session was opened: links it to the
// device session unless the device changed meanwhile (4) or another thread linked one first
// (that one is kept). Returns the INST to hand out.
INST link_interface(INST device_id, std::int32_t unit, INST opened) {
    isess& device = checked_session(device_id);
    // A device that no longer answers as the one asked before is gone as far as this call
    // is concerned, whatever its driver says.
    std::int32_t type = 0;
    std::int32_t now_unit = 0;
    if (device.ioctl(VORN_IOCTL_SESSION_TYPE, sizeof type, sizeof type, &type) != 0 ||
        !is_device_or_commander(type) ||
        device.ioctl(VORN_IOCTL_LOGICAL_UNIT, sizeof now_unit, sizeof now_unit, &now_unit) != 0 ||
        now_unit != unit)
        raise_error(I_ERR_INVALID_INST);
    isess& intf = checked_session(opened);
    const INST linked = device.locked([&] {
        if (device.linked_intf == 0) device.linked_intf = opened;
        return device.linked_intf;
    });
    if (linked == opened) {
        intf.locked([&] {
            intf.implicit_intf = 1;
            return 0;
        });
    }
    return linked;
}

}  // namespace
}  // namespace vorn

using namespace vorn;

extern "C" {

INST iopen(const char* address) {
    INST opened = 0;
    report_error(0, catch_errors([&] {
                     held_lock table(table_lock(), lock_mode::exclusive);
                     opened = open_session(address);
                     return 0;
                 }));
    return opened;
}

int iclose(INST id) {
    return report_error(id, close_session(id));
}

INST igetintfsess(INST id) {
    std::string address;
    std::int32_t unit = 0;
    INST result = 0;
    int err = catch_errors([&] {
        held_lock table(table_lock(), lock_mode::shared);
        isess& device = checked_session(id);
        result = linked_interface(device);
        if (result == 0) address = interface_address(device, unit);
        return 0;
    });
    if (err != 0 || result != 0) return report_error(id, err) == 0 ? result : 0;

    const INST opened = iopen(address.c_str());
    if (opened == 0) return 0;
    err = catch_errors([&] {
        held_lock table(table_lock(), lock_mode::shared);
        result = link_interface(id, unit, opened);
        return 0;
    });
    // The session just opened is not handed out: the device went, or another thread won.
    if (err != 0 || result != opened) close_session(opened);
    return report_error(id, err) == 0 ? result : 0;
}

int igetluinfo(int unit, luinfo_record* record) {
    return report_error(0, catch_errors([&] {
                            held_lock table(table_lock(), lock_mode::exclusive);
                            if (unit < 0 || record == nullptr) return I_ERR_PARAMETER;
                            luinfo_record entry_record{};
                            bool found = false;
                            lu_enum_begin();
                            while (!found && lu_enum_next(&entry_record))
                                found = entry_record.logical_unit == unit;
                            lu_enum_end();
                            if (!found) return I_ERR_INTF_NOT_ACTIVE;
                            *record = entry_record;
                            driver_getentry_fn entry = nullptr;
                            if (const int err = driver_entry(record->driver_name, &entry))
                                return err;
                            if (entry == nullptr) return I_ERR_CONFIGURATION;
                            driver_block scratch{};
                            entry(&scratch, record);
                            return 0;
                        }));
}

}  // extern "C"
