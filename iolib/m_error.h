// Error numbers inside the library: how they travel and how a call reports them.
//
// Deep inside a call an error travels as a thrown vorn_error; catch_errors turns it (and
// anything else thrown) back into a number at the edge of the exported call, after every
// guard on the way has released its lock. report_error is the frame's last step.
#pragma once

#include <cxxabi.h>

#include <new>

#include <vorn.h>

namespace vorn {

struct vorn_error {
    int number;
};

[[noreturn]] inline void raise_error(int number) {
    throw vorn_error{number};
}

// Runs body (which returns an error number) and gives its result or what it threw.
template <class Body>
int catch_errors(Body&& body) {
    try {
        return body();
    } catch (const vorn_error& error) {
        return error.number;
    } catch (int number) {  // the stream and format engines throw plain error numbers
        return number;
    } catch (const std::bad_alloc&) {
        return I_ERR_NO_RESOURCES;
    } catch (...) {
        // A thread's exit unwinds with no C++ exception: it must go on, and the guards
        // release on the way. (Caught by its type, its reference would bind to null.)
        if (abi::__cxa_current_exception_type() == nullptr) throw;
        return I_ERR_INTERNAL;
    }
}

// With 0, returns 0. Otherwise stores the low 8 bits as the thread's error number, hands
// the whole number and id to the installed handler (read now, with no lock held) and
// returns the whole number.
int report_error(INST id, int result);

// The text of an error number; null outside 0..255 or where there is none.
const char* error_text(int number);

}  // namespace vorn
