// From the library's handler threads to the I/O objects: event targets, the process's object
// tables and the handlers that vorn32 calls.
//
// An I/O object owns one EventTarget (its mechanisms, queues and firing) and lists it in its
// kind's table once its set-up succeeded; it unlists it at the start of its final release.
// A handler hands each signal only to the target bound to the session that raised it. It
// takes the targets out of the table under the table's lock, each kept alive by a reference
// on its owner (one whose count reached zero is skipped), and delivers with no lock held, so
// a sink may create, close or release objects. Queue entries are stored before the event
// fires, so a sink or a waiting client sees them at once.
#pragma once

#include <atomic>
#include <mutex>
#include <vector>

#include "com/ptr.h"
#include "event_queues.h"

namespace qvio {

class EventTarget {
public:
    EventTarget() = default;
    EventTarget(const EventTarget&) = delete;
    EventTarget& operator=(const EventTarget&) = delete;

    // A reference that keeps the owner alive while a handler delivers; null when the owner
    // is already going.
    virtual IUnknown* keep_alive() = 0;
    // The owner's trace line (formatted only while it logs), SRQ and BusInterrupt events.
    virtual void trace(const char16_t* line) = 0;
    virtual void fire_srq(BYTE status_byte) = 0;
    virtual void fire_bus_interrupt(LONG reason, LONG secondary) = 0;
    // Through the owner's library binding: ireadstb (the library's error number) and
    // icauseerr.
    virtual int read_status_byte(INST session, BYTE* status_byte) = 0;
    virtual void cause_error(INST session, int error) = 0;
    // Whether the SRQ line of the session's bus is asserted (also when it cannot be read).
    virtual bool service_requested(INST) { return true; }

    // IOEventMechanism bit sets.
    std::atomic<LONG> srq_mechanisms{0};
    std::atomic<LONG> interrupt_mechanisms{0};
    SrqQueue srq_queue;
    InterruptQueue interrupt_queue;
    SignalQueue data_available;
    SignalQueue transmit_empty;

protected:
    ~EventTarget() = default;
};

// A device as the library has it, whatever name opened it: the logical unit of its interface
// and its addresses. No unit: a session that addresses no device.
struct DeviceKey {
    int unit = -1;
    int primary = -1;
    int secondary = -1;
    bool operator==(const DeviceKey&) const = default;
};

// The live targets of one kind in this process: a list under a mutex, without a limit.
class ObjectTable {
public:
    // Nothing allocated while the module loads: a failure there could only end the process.
    ObjectTable() = default;
    void List(EventTarget* target);
    // Does nothing for a target that is not listed.
    void Unlist(EventTarget* target);
    // The session's signals go to this target from now on and to no other one; 0 unbinds.
    // A session that addresses a device names it, so that a request of the device reaches
    // every target bound to a session of it.
    void Bind(EventTarget* target, INST session, DeviceKey device = {});
    std::size_t Count() const;

    // A target taken out for one delivery, with the reference that keeps its owner alive.
    struct Held {
        EventTarget* target;
        com::ComPtr<IUnknown> owner;
        bool bound_to_session;  // false: bound to another session of the device
    };
    // The listed targets bound to the session whose owners are not going.
    std::vector<Held> TargetsOf(INST session) const;
    // The same, then those bound to another session of the session's device.
    std::vector<Held> DeviceTargetsOf(INST session) const;

private:
    static constexpr std::size_t kInitialEntries = 64;  // grows beyond as needed
    struct Entry {
        EventTarget* target;
        INST session;
        DeviceKey device;
    };
    void take_held(const Entry& e, INST session, std::vector<Held>* held) const;
    mutable std::mutex mutex_;
    std::vector<Entry> entries_;
};

ObjectTable& GpibObjects();
ObjectTable& Rs232Objects();

// The handlers installed with ionsrq and ionintr. Call KeepHandlersLoaded before handing one
// to the library: its threads may still be running a handler when the last object goes and
// the module would be unloaded.
void KeepHandlersLoaded();
void GpibSrqHandler(INST session);
void Rs232InterruptHandler(INST session, int32_t reason, int32_t secondary);
void Rs232SrqHandler(INST session);

}  // namespace qvio
