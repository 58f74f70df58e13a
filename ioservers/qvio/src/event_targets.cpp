#include "event_targets.h"

#include <algorithm>

#include "com/server.h"
#include "ioservers/object_model.h"

namespace qvio {

namespace {

// Serial interrupt reasons of the library's drivers.
constexpr int32_t kDataAvailable = 16;
constexpr int32_t kLineError = 19;
constexpr int32_t kTransmitEmpty = 20;
constexpr int kLineErrorNumber = 16;
// What a failed serial poll leaves in the queue.
constexpr BYTE kPollFailed = 1;
constexpr BYTE kRequestingService = 0x40;

void deliver_srq(EventTarget& target, INST session, bool traced) {
    const LONG mechanisms = target.srq_mechanisms.load();
    if (mechanisms == 0) {
        if (traced) target.trace(u"SRQ Ignored!\n");
        return;
    }
    if (traced) target.trace(u"SRQ Occurred!\n");
    BYTE status_byte = 0;
    if (target.read_status_byte(session, &status_byte) != 0) {
        if (traced) target.trace(u"SerialPoll Failed!\n");
        target.srq_queue.Push(session, kPollFailed);
        return;
    }
    // The driver hands a request to every session of the bus: one whose device does not ask
    // for service did not raise it.
    if ((status_byte & kRequestingService) == 0) return;
    if (mechanisms & IO_Event_Queued) target.srq_queue.Push(session, status_byte);
    if (mechanisms & IO_Event_Fired) target.fire_srq(status_byte);
}

void deliver_interrupt(EventTarget& target, INST session, int32_t reason, int32_t secondary) {
    const LONG mechanisms = target.interrupt_mechanisms.load();
    if (mechanisms & IO_Event_Queued) target.interrupt_queue.Push(session, reason, secondary);
    if (reason == kDataAvailable) target.data_available.Push(session, secondary);
    else if (reason == kTransmitEmpty) target.transmit_empty.Push(session, secondary);
    else if (reason == kLineError) target.cause_error(session, kLineErrorNumber);
    if (mechanisms & IO_Event_Fired) target.fire_bus_interrupt(reason, secondary);
}

}  // namespace

void ObjectTable::List(EventTarget* target) {
    std::lock_guard lock(mutex_);
    entries_.push_back({target, 0});
}

void ObjectTable::Unlist(EventTarget* target) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.target == target; });
}

void ObjectTable::Bind(EventTarget* target, INST session) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        if (e.target == target) e.session = session;
        else if (session != 0 && e.session == session) e.session = 0;
    }
}

std::size_t ObjectTable::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::vector<ObjectTable::Held> ObjectTable::TargetsOf(INST session) const {
    std::vector<Held> held;
    if (session == 0) return held;
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_) {
        if (e.session != session) continue;
        if (IUnknown* owner = e.target->keep_alive())
            held.push_back({e.target, com::ComPtr<IUnknown>::adopt(owner)});
    }
    return held;
}

namespace {
ObjectTable gpib_objects, rs232_objects;
}

ObjectTable& GpibObjects() {
    return gpib_objects;
}

ObjectTable& Rs232Objects() {
    return rs232_objects;
}

void KeepHandlersLoaded() {
    static std::once_flag pinned;
    std::call_once(pinned,
                   [] { com::keep_module_loaded(reinterpret_cast<const void*>(&GpibSrqHandler)); });
}

void GpibSrqHandler(INST session) {
    for (const auto& held : GpibObjects().TargetsOf(session))
        deliver_srq(*held.target, session, true);
}

void Rs232SrqHandler(INST session) {
    for (const auto& held : Rs232Objects().TargetsOf(session))
        deliver_srq(*held.target, session, false);
}

void Rs232InterruptHandler(INST session, int32_t reason, int32_t secondary) {
    for (const auto& held : Rs232Objects().TargetsOf(session))
        deliver_interrupt(*held.target, session, reason, secondary);
}

}  // namespace qvio
