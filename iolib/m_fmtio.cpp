// The formatted-I/O calls and the calls on the formatted-I/O buffers.
//
// The formatted calls return the conversions done, never an error number: a failure only
// reaches the thread's error number and the error handler. The buffer calls return the
// error number like every other call.
#include <cstdarg>

#include <vorn.h>

#include "fmt/fmt_engine.h"
#include "m_isess.h"

using namespace vorn;

namespace {

// The frame for a formatted call on a session: table lock shared, INST check, the formats
// checked, then the engine with the session lock held across its whole run, so no other
// thread's I/O on the session comes between its writes and reads.
template <class Engine>
int formatted_call(INST id, bool formats_given, Engine&& engine) {
    int count = 0;
    const int error = catch_errors([&] {
        held_lock table(table_lock(), lock_mode::shared);
        isess& session = checked_session(id);
        if (!formats_given) return I_ERR_FORMAT;
        return session.locked([&] {
            int number = 0;
            count = engine(session, &number);
            return number;
        });
    });
    report_error(id, error);
    return count;
}

// The frame for a string-mode call: no table, no session; the handler gets INST 0.
template <class Engine>
int string_call(Engine&& engine) {
    int number = 0;
    const int count = engine(&number);
    report_error(0, number);
    return count;
}

// The frame for a call on a session's buffers; the session lock is held throughout.
template <class Work>
int buffer_call(INST id, Work&& work) {
    return session_call(id, [&](isess& session) {
        return session.locked([&] {
            work(session);
            return 0;
        });
    });
}

int print_session(INST id, const char* format, fmt_args& args) {
    return formatted_call(id, format != nullptr,
                          [&](isess& s, int* error) { return fmt_printf(s, format, args, error); });
}

int scan_session(INST id, const char* format, fmt_args& args) {
    return formatted_call(id, format != nullptr,
                          [&](isess& s, int* error) { return fmt_scanf(s, format, args, error); });
}

int prompt_session(INST id, const char* write_format, const char* read_format, fmt_args& args) {
    return formatted_call(id, write_format != nullptr && read_format != nullptr,
                          [&](isess& s, int* error) {
                              return fmt_promptf(s, write_format, read_format, args, error);
                          });
}

int print_string(char* out, const char* format, fmt_args& args) {
    return string_call([&](int* error) { return fmt_sprintf(out, format, args, error); });
}

int scan_string(const char* in, const char* format, fmt_args& args) {
    return string_call([&](int* error) { return fmt_sscanf(in, format, args, error); });
}

}  // namespace

extern "C" {

int iprintf(INST id, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fmt_args args(&ap);
    const int count = print_session(id, format, args);
    va_end(ap);
    return count;
}

int ivprintf(INST id, const char* format, va_list ap) {
    fmt_args args(ap);
    return print_session(id, format, args);
}

int isprintf(char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fmt_args args(&ap);
    const int count = print_string(buffer, format, args);
    va_end(ap);
    return count;
}

int isvprintf(char* buffer, const char* format, va_list ap) {
    fmt_args args(ap);
    return print_string(buffer, format, args);
}

int iscanf(INST id, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fmt_args args(&ap);
    const int count = scan_session(id, format, args);
    va_end(ap);
    return count;
}

int ivscanf(INST id, const char* format, va_list ap) {
    fmt_args args(ap);
    return scan_session(id, format, args);
}

int isscanf(const char* buffer, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    fmt_args args(&ap);
    const int count = scan_string(buffer, format, args);
    va_end(ap);
    return count;
}

int isvscanf(const char* buffer, const char* format, va_list ap) {
    fmt_args args(ap);
    return scan_string(buffer, format, args);
}

int ipromptf(INST id, const char* write_format, const char* read_format, ...) {
    va_list ap;
    va_start(ap, read_format);
    fmt_args args(&ap);
    const int count = prompt_session(id, write_format, read_format, args);
    va_end(ap);
    return count;
}

int ivpromptf(INST id, const char* write_format, const char* read_format, va_list ap) {
    fmt_args args(ap);
    return prompt_session(id, write_format, read_format, args);
}

int ifwrite(INST id, const char* buffer, unsigned long length, int end, unsigned long* count) {
    if (count != nullptr) *count = 0;
    return buffer_call(id, [&](isess& s) { fmt_fwrite(s, buffer, length, end, count); });
}

int ifread(INST id, char* buffer, unsigned long size, int* reason, unsigned long* count) {
    if (reason != nullptr) *reason = 0;
    if (count != nullptr) *count = 0;
    return buffer_call(id, [&](isess& s) {
        const int termination = (s.flags.load() & VORN_FLAG_TERMCHR) ? s.termchr.load() : -1;
        fmt_fread(s, buffer, size, termination, reason, count);
    });
}

int iflush(INST id, int mask) {
    return buffer_call(id, [&](isess& s) { fmt_flush(s, mask); });
}

int isetbuf(INST id, int mask, int size) {
    return buffer_call(id, [&](isess& s) { fmt_setbuf(s, mask, size); });
}

int isetubuf(INST id, int mask, int size, char* buffer) {
    return buffer_call(id, [&](isess& s) { fmt_setubuf(s, mask, size, buffer); });
}

}  // extern "C"
