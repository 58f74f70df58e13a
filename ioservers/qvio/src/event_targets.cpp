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

// One request, one poll: its status byte goes to every target of the device with SRQ
// delivery (the poll clears the request, so a second poll would find nothing). `held` starts
// with the target bound to the signalling session, which traces as before.
void deliver_srq(const std::vector<ObjectTable::Held>& held, INST session, bool traced) {
    if (held.empty()) return;
    EventTarget& own = *held.front().target;
    traced = traced && held.front().bound_to_session;
    std::vector<EventTarget*> wanting;
    for (const auto& h : held)
        if (h.target->srq_mechanisms.load() != 0) wanting.push_back(h.target);
    if (traced) own.trace(own.srq_mechanisms.load() == 0 ? u"SRQ Ignored!\n" : u"SRQ Occurred!\n");
    if (wanting.empty()) return;
    BYTE status_byte = 0;
    if (wanting.front()->read_status_byte(session, &status_byte) != 0) {
        if (traced) own.trace(u"SerialPoll Failed!\n");
        for (EventTarget* target : wanting) target->srq_queue.Push(session, kPollFailed);
        return;
    }
    // The driver hands a request to every session of the bus: one whose device does not ask
    // for service did not raise it.
    if ((status_byte & kRequestingService) == 0) return;
    for (EventTarget* target : wanting) {
        const LONG mechanisms = target->srq_mechanisms.load();
        if (mechanisms & IO_Event_Queued) target->srq_queue.Push(session, status_byte);
        if (mechanisms & IO_Event_Fired) target->fire_srq(status_byte);
    }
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
    if (entries_.capacity() == 0) entries_.reserve(kInitialEntries);
    entries_.push_back({target, 0, {}});
}

void ObjectTable::Unlist(EventTarget* target) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const Entry& e) { return e.target == target; });
}

void ObjectTable::Bind(EventTarget* target, INST session, DeviceKey device) {
    std::lock_guard lock(mutex_);
    for (Entry& e : entries_) {
        if (e.target == target) {
            e.session = session;
            e.device = session != 0 ? device : DeviceKey{};
        } else if (session != 0 && e.session == session) {
            e.session = 0;
            e.device = {};
        }
    }
}

std::size_t ObjectTable::Count() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

void ObjectTable::take_held(const Entry& e, INST session, std::vector<Held>* held) const {
    if (IUnknown* owner = e.target->keep_alive())
        held->push_back({e.target, com::ComPtr<IUnknown>::adopt(owner), e.session == session});
}

std::vector<ObjectTable::Held> ObjectTable::TargetsOf(INST session) const {
    std::vector<Held> held;
    if (session == 0) return held;
    std::lock_guard lock(mutex_);
    for (const Entry& e : entries_)
        if (e.session == session) take_held(e, session, &held);
    return held;
}

std::vector<ObjectTable::Held> ObjectTable::DeviceTargetsOf(INST session) const {
    std::vector<Held> held;
    if (session == 0) return held;
    std::lock_guard lock(mutex_);
    const auto own = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& e) { return e.session == session; });
    if (own == entries_.end()) return held;
    take_held(*own, session, &held);
    for (const Entry& e : entries_)
        if (&e != &*own && own->device.unit >= 0 && e.device == own->device)
            take_held(e, session, &held);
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

// The driver hands a request to every session of the bus, one after the other: once a poll
// has served it the line is released, and the sessions after have nothing to poll.
// The handlers run on the library's threads, called from C: nothing may leave them. Where
// memory runs short the delivery is dropped (a read waits in bounded slices and finds its
// bytes all the same); the process goes on.
void GpibSrqHandler(INST session) try {
    const auto held = GpibObjects().DeviceTargetsOf(session);
    if (held.empty() || !held.front().target->service_requested(session)) return;
    deliver_srq(held, session, true);
} catch (...) {
}

void Rs232SrqHandler(INST session) try {
    deliver_srq(Rs232Objects().TargetsOf(session), session, false);
} catch (...) {
}

void Rs232InterruptHandler(INST session, int32_t reason, int32_t secondary) try {
    for (const auto& held : Rs232Objects().TargetsOf(session))
        deliver_interrupt(*held.target, session, reason, secondary);
} catch (...) {
}

}  // namespace qvio
