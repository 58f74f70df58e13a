/*
 * Turns log calls into COM events for connected clients and prepares text for being logged. A
 * message is dropped early when logging is off; otherwise it is formatted into a line of bounded
 * length, paired with the instance name and fired through the connection points. The name is
 * shared state behind a lock, and the log cookie records whether the object is connected to the
 * log.
 */
#include "ioservers/trace.h"

#include <charconv>

namespace ioservers {

// Returns a copy made under the lock, so the caller can go on using it while another thread sets a
// new name.
std::u16string LogState::instance_name() const {
    std::lock_guard lock(name_lock_);
    return instance_name_;
}

void LogState::set_instance_name(std::u16string_view name) {
    std::lock_guard lock(name_lock_);
    instance_name_ = name;
}

// Writes a zero unit as the four characters \x00, so text with zeros inside is not cut short by a
// reader that stops at one.
std::u16string shown_text(std::u16string_view text) {
    std::u16string shown;
    shown.reserve(text.size());
    for (const char16_t unit : text) {
        if (unit == 0) shown += u"\\x00";
        else shown.push_back(unit);
    }
    return shown;
}

namespace {

bool is_high(char16_t unit) {
    return unit >= 0xD800 && unit < 0xDC00;
}

bool is_low(char16_t unit) {
    return unit >= 0xDC00 && unit < 0xE000;
}

}  // namespace

std::u16string logged_text(std::u16string_view text) {
    std::u16string logged = shown_text(text);
    for (size_t i = 0; i < logged.size(); ++i) {
        // A high half followed by a low half is a whole character, and the extra step skips both.
        // D83D DE00 stays as it is, while D83D before a letter becomes U+FFFD.
        if (is_high(logged[i]) && i + 1 < logged.size() && is_low(logged[i + 1])) ++i;
        else if (is_high(logged[i]) || is_low(logged[i])) logged[i] = u'\uFFFD';
    }
    return logged;
}

std::u16string logged_name(std::u16string_view name) {
    const bool cut = name.size() > kLoggedNameLimit;
    size_t kept = std::min(name.size(), kLoggedNameLimit);
    // Half a surrogate pair would be written as bytes that are not UTF-8: the cut goes before it.
    if (cut && is_high(name[kept - 1])) --kept;
    // Cleaning comes after the cut, so the limit applies to the units of the name itself; each
    // zero unit kept still grows to four characters.
    std::u16string logged = logged_text(name.substr(0, kept));
    if (cut) logged += u"...";
    return logged;
}

std::u16string format_trace(const char16_t* format, va_list args) {
    constexpr size_t kMax = kTraceLine - 1;
    std::u16string line;
    auto put = [&](std::u16string_view s) {
        // Appends only what still fits. With the line full the length is 0, and the inner min
        // keeps the subtraction from wrapping around.
        line.append(s.substr(0, kMax - std::min(kMax, line.size())));
    };
    auto put_number = [&](long long value, int base) {
        char buffer[24];
        auto r = std::to_chars(buffer, buffer + sizeof buffer, value, base);
        const std::string digits(buffer, r.ptr);
        put(std::u16string(digits.begin(), digits.end()));
    };
    for (const char16_t* p = format; p && *p && line.size() < kMax; ++p) {
        // A percent sign that ends the format is written as it is, since stepping past it would
        // reach the terminator.
        if (*p != u'%' || p[1] == 0) {
            line.push_back(*p);
            continue;
        }
        switch (*++p) {
        case u'd': put_number(va_arg(args, int), 10); break;
        // Read as unsigned and then widened, so 0xFFFFFFFF prints as ffffffff and not as -1.
        case u'x': put_number(va_arg(args, unsigned), 16); break;
        case u'c': line.push_back(char16_t(va_arg(args, int))); break;
        case u's': {
            const char16_t* s = va_arg(args, const char16_t*);
            put(s ? s : u"");
            break;
        }
        case u'%': line.push_back(u'%'); break;
        // An unknown letter is copied with its percent sign and takes no argument: "%5d" comes out
        // as written.
        default: line.push_back(u'%'); line.push_back(*p);
        }
    }
    // The unknown-letter case adds two characters, so a line one short of the limit can end one
    // over it.
    if (line.size() > kMax) line.resize(kMax);
    return line;
}

// The order of this list fixes the indexes used below: points_.at(0) is IIOEvents and
// points_.at(2) is ILog.
EventSource::EventSource(IConnectionPointContainer* container, const LogState& state)
    : state_(state), points_(container, {IID_IIOEvents, IID_IPropertyNotifySink, IID_ILog}) {}

HRESULT EventSource::LogMessage(LogType type, const char16_t* format, ...) {
    if (!state_.logging()) return S_OK;
    va_list args;
    va_start(args, format);
    const HRESULT hr = LogMessageV(type, format, args);
    va_end(args);
    return hr;
}

HRESULT EventSource::LogMessageV(LogType type, const char16_t* format, va_list args) {
    // Checked here too, since this form can be called without going through LogMessage.
    if (!state_.logging()) return S_OK;
    const std::u16string line = format_trace(format, args);
    const std::u16string source = state_.instance_name();
    // A trace message goes out twice, as a Trace event and as a log entry; other types go to the
    // log only.
    if (type == LogType_Trace) fire_trace(source, line);
    fire_write_log(source, type, line);
    return S_OK;
}

void EventSource::fire_trace(const std::u16string& source, const std::u16string& line) {
    com::Variant args[] = {com::Variant::text(source), com::Variant::text(line)};
    com::fire_event(points_.at(0), 3, args);
}

void EventSource::fire_write_log(const std::u16string& source, LogType type,
                                 const std::u16string& line) {
    com::Variant args[] = {com::Variant::text(source), com::Variant::i4(type),
                           com::Variant::text(line)};
    com::fire_event(points_.at(2), 1, args);
}

void EventSource::fire_srq(const std::u16string& source, BYTE status_byte) {
    com::Variant args[] = {com::Variant::text(source), com::Variant::ui1(status_byte)};
    com::fire_event(points_.at(0), 1, args);
}

void EventSource::fire_bus_interrupt(const std::u16string& source, LONG interrupt, LONG secondary) {
    com::Variant args[] = {com::Variant::text(source), com::Variant::i4(interrupt),
                           com::Variant::i4(secondary)};
    com::fire_event(points_.at(0), 4, args);
}

// Only VARIANT_TRUE connects; any other value takes the disconnect branch. A cookie of 0 means not
// connected, so switching on twice connects once. The exchange takes the cookie and clears it in
// one step, so two threads switching off cannot both disconnect with it. The flag is stored even
// when utils is null.
void switch_log_interface(LogState& state, VARIANT_BOOL value, IIOUtils* utils, IIO* self) {
    if (value == VARIANT_TRUE) {
        if (state.log_cookie == 0 && utils) {
            LONG cookie = 0;
            com::Bstr name(state.instance_name());
            utils->ConnectLog(self, name.get(), &cookie);
            state.log_cookie = cookie;
        }
    } else if (const LONG cookie = state.log_cookie.exchange(0); cookie != 0 && utils) {
        utils->DisconnectLog(cookie);
    }
    state.set_log_interface(value);
}

}  // namespace ioservers
