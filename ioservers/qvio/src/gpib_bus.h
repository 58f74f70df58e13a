// The GPIB object's bus members (IIOGPIB), its SRQ delivery and its listener search (Find).
// QVGPIBMess forwards these members here; they run on the caller's thread without the
// object lock.
#pragma once

#include <atomic>
#include <string>

#include "event_targets.h"
#include "string_list.h"
#include "vorn_data.h"

namespace qvio {

// The event target of an I/O object: kept alive through the object's own count, tracing and
// firing through its connection points, polling through its library binding.
class ObjectTarget final : public EventTarget {
public:
    ObjectTarget(com::ObjectRoot& owner, VornData& data, ioservers::EventSource& events)
        : owner_(owner), data_(data), events_(events) {}
    IUnknown* keep_alive() override { return owner_.try_add_ref(); }
    void trace(const char16_t* line) override { events_.LogMessage(LogType_Trace, u"%s", line); }
    void fire_srq(BYTE status_byte) override {
        events_.fire_srq(data_.Log.instance_name(), status_byte);
    }
    void fire_bus_interrupt(LONG reason, LONG secondary) override {
        events_.fire_bus_interrupt(data_.Log.instance_name(), reason, secondary);
    }
    int read_status_byte(INST session, BYTE* status_byte) override {
        return data_.VornEntryTable.ireadstb(session, status_byte);
    }
    void cause_error(INST session, int error) override {
        data_.VornEntryTable.icauseerr(session, error, 0);
    }

private:
    com::ObjectRoot& owner_;
    VornData& data_;
    ioservers::EventSource& events_;
};

class GpibBus {
public:
    // `self` and `init` are the owning object's, for Find's Connect, Timeout and Close.
    GpibBus(VornData& data, ioservers::EventSource& events, EventTarget& target,
            std::atomic<LONG>& end_flag, IIOGPIB* self, const com::ComPtr<IInitialize>& init)
        : data_(data),
          events_(events),
          target_(target),
          end_flag_(end_flag),
          self_(self),
          init_(init) {}

    HRESULT get_ATN(VARIANT_BOOL* state);
    HRESULT put_ATN(VARIANT_BOOL state);
    HRESULT BusTrigger(VARIANT addresses);
    HRESULT DisableSRQ(IOEventMechanism mechanism);
    HRESULT DiscardSRQs();
    HRESULT EnableSRQ(IOEventMechanism mechanism);
    HRESULT GPIBLock();
    HRESULT GPIBControl(LONG request, LONG value);
    HRESULT GPIBStatus(GPIBIOStatus request, LONG* result);
    HRESULT GPIBUnlock();
    HRESULT Local();
    HRESULT LocalLockOut();
    HRESULT PassControl(LONG bus_address);
    HRESULT Remote();
    HRESULT get_REN(VARIANT_BOOL* state);
    HRESULT put_REN(VARIANT_BOOL state);
    HRESULT SendCommand(VARIANT command, LONG length);
    HRESULT SerialPoll(BYTE* status_byte);
    HRESULT Trigger();
    HRESULT WaitOnSRQ(LONG timeout, BYTE* status_byte);
    // The interrupt members of this bus: "Not Implemented" after the member's trace line.
    HRESULT NotImplemented(const char16_t* trace_line);

    // The listener search: Find connects the object to each board it names, scans it and
    // closes it again. ScanBoard works on the connected board and adds to the running count.
    HRESULT Find(BSTR expression, LONG* count, SAFEARRAY** addresses);
    HRESULT ScanBoard(LONG* count);
    // 1 present, 0 absent, -1 a library call failed.
    int ProbeListener(INST bus, int primary);
    HRESULT AddFoundAddress(LONG index, int primary = -1, int secondary = -1);
    StringList& found() { return found_; }

private:
    using LibraryCall = int (*)(INST, int);

    void install_srq_handler(bool on);

    // The bits of the bus-line word, for the ATN and REN gets.
    HRESULT line_state(VARIANT_BOOL* state, int bit, DWORD help);
    HRESULT line_control(LibraryCall call, VARIANT_BOOL state, DWORD help);
    // A library call on a session, then its error: what most members are.
    HRESULT bus_call(int (*call)(INST), bool on_bus, DWORD help, REFIID iid);

    INST bus_session() const;
    void trace(const char16_t* format, ...);
    HRESULT error(HRESULT hr, REFIID iid, std::u16string_view text, DWORD help) const;
    HRESULT check(DWORD help, REFIID iid);
    // False (with the error info set in *hr) without a session.
    bool connected(DWORD help, HRESULT* hr) const;

    VornData& data_;
    ioservers::EventSource& events_;
    EventTarget& target_;
    std::atomic<LONG>& end_flag_;
    IIOGPIB* self_;
    const com::ComPtr<IInitialize>& init_;
    StringList found_;
};

}  // namespace qvio
