/*
 * Turns error numbers into texts and carries a failure to the thread's error number, the installed
 * handler and the event log. report_error sets the thread's number, then runs the handler that
 * ionerror stored in the session table. The predefined handlers I_ERROR_NO_EXIT and I_ERROR_EXIT
 * build one line under the shared table lock and hand it to vorn_put_log, which driver lines from
 * callback_log also pass through. icauseerr lets a client raise an error by hand along much the
 * same path.
 */
#include "m_error.h"

#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <cstdio>
#include <cstdlib>

#include "m_isess.h"
#include "m_vorn.h"

#include <eventlog.h>

namespace vorn {
namespace {

constexpr std::array<const char*, 256> make_errstr_table() {
    // Value initialization leaves a null pointer at each number not assigned below; error_text
    // passes that null on, while log_error_line replaces it.
    std::array<const char*, 256> table{};
    table[I_ERR_NO_ERROR] = "No error";
    table[I_ERR_SYNTAX] = "Syntax error";
    table[I_ERR_SYMBOLIC_NAME] = "Invalid symbolic name";
    table[I_ERR_BAD_ADDRESS] = "Bad address";
    table[I_ERR_INVALID_INST] = "Invalid INST";
    table[I_ERR_PARAMETER] = "Invalid parameter";
    table[I_ERR_NO_CONNECTION] = "No connection";
    table[I_ERR_PERMISSION] = "Permision denied";
    table[I_ERR_NOT_SUPPORTED] = "Operation not supported";
    table[I_ERR_NO_RESOURCES] = "Out of resources";
    table[I_ERR_INTF_NOT_ACTIVE] = "Interface not active";
    table[I_ERR_LOCKED] = "Locked by another user";
    table[I_ERR_NOT_LOCKED] = "Interface not locked";
    table[I_ERR_FORMAT] = "Invalid format";
    table[I_ERR_DATA_INTEGRITY] = "Data integrity violation";
    table[I_ERR_TIMEOUT] = "Timeout occurred";
    table[I_ERR_OVERFLOW] = "Arithmetic overflow";
    table[I_ERR_IO] = "Generic I/O error";
    table[I_ERR_OS] = "Generic O.S. error";
    table[I_ERR_MAP_REQUEST] = "Invalid map request";
    table[I_ERR_NO_DEVICE] = "Device is not active or available";
    table[I_ERR_INVALID_ADDRESS] = "Invalid address";
    table[I_ERR_NOT_IMPLEMENTED] = "Operation not implemented";
    table[I_ERR_ABORTED] = "Externally aborted";
    table[I_ERR_CONFIGURATION] = "Invalid configuration";
    table[I_ERR_NO_COMMANDER] = "Commander session is not active or available";
    table[I_ERR_VERSION] = "Version Incompatibility";
    table[I_ERR_NESTED_IO] = "Nested I/O prohibited";
    table[I_ERR_INTF_IN_USE] = "Interface already in use by non-VORN process";
    table[I_ERR_BUS_ERROR] = "Bus Error detected";
    table[I_ERR_BUS_ERROR_RETRY] = "Bus Error with retry";
    table[I_ERR_INTERNAL] = "Internal error occurred";
    table[I_ERR_INTERRUPT] = "Process interrupt occurred";
    table[I_ERR_UNKNOWN] = "Unknown error value";
    return table;
}

constexpr auto errstr_table = make_errstr_table();

constexpr const char* log_source = "VORN Log";
constexpr int log_information = 4;
constexpr std::uint32_t log_event_id = 0x40000002;

// The predefined handlers' line, formatted into the 128-byte buffer of the original.
void log_error_line(INST id, int error) {
    // Held until the line is formatted, because address is read through the session pointer.
    held_lock table(table_lock(), lock_mode::shared);
    // The mask keeps any int inside the 256 entries: 274 & 0xff is 18, the text of I_ERR_OS.
    const char* text = errstr_table[static_cast<unsigned>(error) & 0xffu];
    if (text == nullptr) text = errstr_table[I_ERR_UNKNOWN];
    char line[128];
    if (id == 0) {
        std::snprintf(line, sizeof line, "ERROR: %s\n", text);
    } else if (const isess* session = session_at(id)) {
        // Passing null for %s is undefined, so a session without an address prints an empty one.
        const char* address = session->address != nullptr ? session->address : "";
        std::snprintf(line, sizeof line, "ERROR: %s: %s\n", address, text);
    } else {
        std::snprintf(line, sizeof line, "ERROR: <bad INST>: %s\n", text);
    }
    vorn_put_log(line);
}

}  // namespace

int report_error(INST id, int result) {
    // Success leaves the thread's number alone, so igeterrno still gives the last failure.
    if (result == 0) return 0;
    errno_cell() = result & 0xff;
    // One load serves both test and call, so ionerror(nullptr) on another thread cannot slip a
    // null in between.
    if (error_handler handler = session_table().handler.load(std::memory_order_acquire))
        handler(id, result);
    return result;
}

const char* error_text(int number) {
    // Checked before the cast, which would turn a negative number into a huge index.
    if (number < 0 || number > 255) return nullptr;
    return errstr_table[static_cast<std::size_t>(number)];
}

}  // namespace vorn

using namespace vorn;

extern "C" {

int igeterrno(void) {
    return errno_cell();
}

const char* igeterrstr(int error) {
    return error_text(error);
}

int ionerror(error_handler handler) {
    return table_call(0, [&] {
        // Release pairs with the acquire loads, so a thread that runs the handler sees what was
        // written before it was installed. Null turns handler calls off.
        session_table().handler.store(handler, std::memory_order_release);
        return 0;
    });
}

int igetonerror(error_handler* handler) {
    return table_call(0, [&] {
        if (handler == nullptr) return I_ERR_PARAMETER;
        *handler = session_table().handler.load(std::memory_order_acquire);
        return 0;
    });
}

void icauseerr(INST id, int error, int call_handler) {
    catch_errors([&] {
        held_lock table(table_lock(), lock_mode::shared);
        errno_cell() = error;
        return 0;
    });
    // The lock guard ended with the lambda above, so the handler may itself take the table lock,
    // as I_ERROR_NO_EXIT does.
    if (call_handler != 1) return;
    if (error_handler handler = session_table().handler.load(std::memory_order_acquire))
        handler(id, error);
}

void I_ERROR_NO_EXIT(INST id, int error) {
    catch_errors([&] {
        log_error_line(id, error);
        return 0;
    });
}

void I_ERROR_EXIT(INST id, int error) {
    I_ERROR_NO_EXIT(id, error);
    // Reached even when logging failed, since I_ERROR_NO_EXIT discards the number from
    // catch_errors.
    std::exit(1);
}

int itrace(int level) {
    // No level is accepted: each call ends in an error, reported with INST 0.
    return report_error(0, level < 0 ? I_ERR_PARAMETER : I_ERR_OS);
}

int isetvberrbase(int16_t base) {
    session_table().client_error_base.store(base);
    return 0;
}

int igetvberrbase(int16_t* base) {
    // Returned directly, without report_error: neither the handler nor the thread's number is
    // touched.
    if (base == nullptr) return I_ERR_PARAMETER;
    *base = session_table().client_error_base.load();
    return 0;
}

int vorn_put_log(const char* text) {
    if (text == nullptr) return 0;
    // Callers end their lines as the original's did; the event log ends each line itself, and
    // would show the line end as an escape.
    std::string_view line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Equal lengths mean nothing was trimmed, so text can go as it is. A trimmed view has no
    // terminator at its new end and needs the copy below.
    if (line.size() == std::strlen(text))
        return eventlog_report(log_source, log_information, log_event_id, text);
    return eventlog_report(log_source, log_information, log_event_id, std::string(line).c_str());
}

int callback_log(const char* text) {
    return vorn_put_log(text);
}

}  // extern "C"
