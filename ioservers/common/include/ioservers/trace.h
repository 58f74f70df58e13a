// Trace logging and event firing, embedded by the I/O objects of both servers.
//
// A trace line is formatted only while LogInterface is True, into at most 199 units, and
// goes out as IIOEvents Trace and ILog WriteLog with the instance name as source. Each
// connection point has its own lock, held only while one sink is copied out: a sink may
// call back into the object or unadvise, and a handler thread firing an event never waits
// for a member that holds the object's lock.
#pragma once

#include <atomic>
#include <cstdarg>
#include <mutex>
#include <string>

#include "ioservers/object_model.h"
#include "ioservers/ioutils.h"

namespace ioservers {

constexpr size_t kTraceLine = 200;  // units with the terminating zero

// The logging part of a session record: LogInterface, InstanceName, LogCookie. The name is
// replaced by members and read by handler threads, so it is kept under a small lock of its
// own and handed out as a copy.
class LogState {
public:
    explicit LogState(std::u16string instance_name) : instance_name_(std::move(instance_name)) {}
    bool logging() const { return log_interface_.load() == VARIANT_TRUE; }
    VARIANT_BOOL log_interface() const { return log_interface_.load(); }
    void set_log_interface(VARIANT_BOOL value) { log_interface_ = value; }
    std::u16string instance_name() const;
    void set_instance_name(std::u16string_view name);
    std::atomic<LONG> log_cookie{0};

private:
    std::atomic<VARIANT_BOOL> log_interface_{VARIANT_FALSE};
    mutable std::mutex name_lock_;
    std::u16string instance_name_;
};

// A client's text as a trace or log line shows it: an embedded NUL as "\x00", since the line
// would otherwise end there.
std::u16string shown_text(std::u16string_view text);

// A text as an event-log line shows it: shown_text, a surrogate without its other half as
// U+FFFD (UTF-8 has no form for it).
std::u16string logged_text(std::u16string_view text);

// An instance name as an event-log line shows it: logged_text, cut after kLoggedNameLimit
// units (before a surrogate pair the cut would split) with "..." as the mark, so a huge name
// makes no huge line.
constexpr size_t kLoggedNameLimit = 64;
std::u16string logged_name(std::u16string_view name);

// printf rules for trace texts: %d (int), %s (char16_t text, null as empty), %x, %c, %%;
// the line is cut to kTraceLine - 1 units.
std::u16string format_trace(const char16_t* format, va_list args);

// The object's connection points, in enumeration order IIOEvents, IPropertyNotifySink
// (never fired), ILog; its IConnectionPointContainer forwards to enumerate and find.
class EventSource {
public:
    EventSource(IConnectionPointContainer* container, const LogState& state);

    HRESULT enumerate(IEnumConnectionPoints** points) { return points_.enumerate(points); }
    HRESULT find(REFIID iid, IConnectionPoint** point) { return points_.find(iid, point); }
    // Drops every sink; the object is going.
    void clear() { points_.clear(); }

    // LogMessage: nothing happens, and nothing is formatted, while LogInterface is not True.
    HRESULT LogMessage(LogType type, const char16_t* format, ...);
    HRESULT LogMessageV(LogType type, const char16_t* format, va_list args);

    void fire_trace(const std::u16string& source, const std::u16string& line);
    void fire_write_log(const std::u16string& source, LogType type, const std::u16string& line);
    void fire_srq(const std::u16string& source, BYTE status_byte);
    void fire_bus_interrupt(const std::u16string& source, LONG interrupt, LONG secondary);

private:
    const LogState& state_;
    com::ConnectionPoints points_;
};

// LogInterface put after its trace line: True registers the object with the I/O utilities
// component once (ConnectLog with the object's IIO and instance name), any other value
// ends a registration; then the value is stored. Results of the component are not used.
void switch_log_interface(LogState& state, VARIANT_BOOL value, IIOUtils* utils, IIO* self);

}  // namespace ioservers
