// QVGPIBMess: the GPIB object of qvio. The IComponent and IIO members it shares with the
// RS-232 object are IoObject's; here are its open by name, its reads and writes, the
// persisted GPIB properties and the bus members (gpib_bus_members.cpp, listener_search.cpp).
#include <algorithm>
#include <iterator>
#include <cstring>
#include <new>
#include <vector>

#include "gpib_bus.h"
#include "gpib_object.h"
#include "io_object.h"
#include "ioservers/connection_name.h"
#include "ioservers/gpib_addresses.h"
#include "ioservers/reply_reader.h"

namespace qvio {

namespace {

constexpr IoClass kGpibClass{
    {&CLSID_QVGPIBMess, &IID_IIOGPIB, kGpibProgID, u"GPIB version of IIO for QV libraries.",
     ioservers::kGPIBPropertyMap},
    &CLSID_QVGPIBInit,
    "GPIB",
    3,
    kIOError,
    &GpibObjects,
    u"Could not Create IReadx Object!"};

// Names of the other buses, refused as written even where the library would open them.
constexpr const char* kOtherBuses[] = {"COM", "ASRL", "VXI"};

constexpr ioservers::GpibAddressTable kAddressTexts{
    {u"Get BoardNumber() called.\n", u"Must close session before changing Board Number."},
    {u"Get PrimaryAddress() called.\n", u"Must close session before changing Primary Address."},
    {u"Get SecondaryAddress() called.\n",
     u"Must close session before changing Secondary Address."}};

class GpibObject : public ioservers::GpibAddresses<IoObject<IIOGPIB, ioservers::kIIOGPIBTable>> {
public:
    GpibObject() : GpibAddresses(kGpibClass) {}

    // ---- IIO members of the bus ---------------------------------------------------------
    HRESULT do_Clear() override {
        trace(u"Clear() called.\n");
        vorn().iclear(data_.Session);
        return check(35);
    }
    HRESULT do_Find(BSTR expression, LONG* count, SAFEARRAY** addresses) override {
        return bus_.Find(expression, count, addresses);
    }

    // ---- IIOGPIB: the persisted properties ---------------------------------------------
    HRESULT do_get_AutoCheckErrors(VARIANT_BOOL* on) override {
        trace(u"Get AutoCheckErrors() called.\n");
        return give(on, auto_check_errors_);
    }
    HRESULT do_put_AutoCheckErrors(VARIANT_BOOL on) override {
        trace(on == VARIANT_TRUE ? u"Set AutoCheckErrors(True) called.\n"
                                 : u"Set AutoCheckErrors(False) called.\n");
        auto_check_errors_ = on;
        return S_OK;
    }
    HRESULT do_get_T1Delay(LONG* delay) override {
        trace(u"Get T1Delay() called.\n");
        return give(delay, data_.T1Delay);
    }
    // Stored whether or not a session is open, so a saved bag loads whole.
    HRESULT do_put_T1Delay(LONG delay) override {
        trace(u"Set T1Delay(%d) called.\n", int(delay));
        data_.T1Delay = delay;
        return S_OK;
    }

    // ---- IIOGPIB: the bus members (gpib_bus_members.cpp) --------------------------------
#define QVIO_BUS(name, params, args)    \
    HRESULT do_##name params override { \
        return bus_.name args;          \
    }
#define QVIO_NOT_IMPLEMENTED(decl, text)  \
    HRESULT do_##decl override {          \
        return bus_.NotImplemented(text); \
    }
    QVIO_BUS(get_ATN, (VARIANT_BOOL * state), (state))
    QVIO_BUS(put_ATN, (VARIANT_BOOL state), (state))
    QVIO_BUS(BusTrigger, (VARIANT addresses), (addresses))
    QVIO_NOT_IMPLEMENTED(DisableInterrupt(IOEventMechanism, GPIBInterrupt, VARIANT),
                         u"DisableInterrupt() called.\n")
    QVIO_BUS(DisableSRQ, (IOEventMechanism mechanism), (mechanism))
    QVIO_NOT_IMPLEMENTED(DiscardInterrupts(), u"DiscardInterrupt() called.\n")
    QVIO_BUS(DiscardSRQs, (), ())
    QVIO_NOT_IMPLEMENTED(EnableInterrupt(IOEventMechanism, GPIBInterrupt, VARIANT),
                         u"EnableInterrupt() called.\n")
    QVIO_BUS(EnableSRQ, (IOEventMechanism mechanism), (mechanism))
    QVIO_BUS(GPIBLock, (), ())
    QVIO_BUS(GPIBControl, (LONG request, LONG value), (request, value))
    QVIO_BUS(GPIBStatus, (GPIBIOStatus request, LONG* result), (request, result))
    QVIO_BUS(GPIBUnlock, (), ())
    QVIO_BUS(Local, (), ())
    QVIO_BUS(LocalLockOut, (), ())
    QVIO_BUS(PassControl, (LONG address), (address))
    QVIO_BUS(Remote, (), ())
    QVIO_BUS(get_REN, (VARIANT_BOOL * state), (state))
    QVIO_BUS(put_REN, (VARIANT_BOOL state), (state))
    QVIO_BUS(SendCommand, (VARIANT command, LONG length), (command, length))
    QVIO_BUS(SerialPoll, (BYTE * status_byte), (status_byte))
    QVIO_BUS(Trigger, (), ())
    QVIO_NOT_IMPLEMENTED(WaitOnInterrupt(LONG, GPIBInterrupt*, VARIANT*),
                         u"WaitOnInterrupt() called.\n")
    QVIO_BUS(WaitOnSRQ, (LONG timeout, BYTE* status_byte), (timeout, status_byte))
#undef QVIO_NOT_IMPLEMENTED
#undef QVIO_BUS

protected:
    const ioservers::GpibAddressTable& address_texts() const override {
        return kAddressTexts;
    }
    INST open_by_name(const std::string& name) override;
    bool read_reply(IRead* made) override;
    DeviceKey device_of(INST session);
    size_t read_bytes(char* out, size_t wanted, size_t room) override;
    void write_bytes(const std::vector<char>& bytes) override;

private:
    bool is_board_address(INST session, int primary);

    VARIANT_BOOL auto_check_errors_ = 0;
    GpibBus bus_{data_, events_, target_, end_flag_, this, init_};
};

INST GpibObject::open_by_name(const std::string& given) {
    const VornEntries& v = vorn();
    const auto name = ioservers::parse_connection_name(given, data_.BusName);
    const bool other_bus = std::any_of(std::begin(kOtherBuses), std::end(kOtherBuses),
                                       [&](const char* bus) { return given.starts_with(bus); });
    if (!name || other_bus) {
        v.icauseerr(0, kInvalidAddress, 0);
        return 0;
    }
    // A name with "::" never goes to the library as it stands: it would open the interface
    // named before the separator and take the rest for a remark.
    INST session = 0;
    if (name->library) {
        session = v.iopen(given.c_str());
        // Opened under the given name: no VISA name, and the interface the library opened (an
        // alias is no interface name), so the names Find builds on it are ones Connect takes.
        if (session != 0) data_.set_found("", data_.interface_opened_as(given));
    }
    // A board of this bus opens alike in both forms (GPIB0,22 as GPIB0::22), as on the other
    // server, also where the library's own interface is named otherwise.
    if (session == 0 && name->board != -1) session = open_configured(given);
    if (session == 0) return 0;
    v.igetintftype(session, &data_.InterfaceType);
    // An address given names a device on the bus, never the board itself.
    if (data_.InterfaceType == 1 &&
        !(name->primary != -1 && is_board_address(session, name->primary))) {
        v.isetdata(session, static_cast<IIOGPIB*>(this));
        const DeviceKey device = device_of(session);
        GpibObjects().Bind(&target_, session, device);
        // The addresses are what opened, in either form: a board alone has none. The board
        // is the opened interface's where the configuration says (a unit number or an alias
        // names no board of its own).
        int unit = -1;
        const int board = v.igetlu(session, &unit) == 0 ? data_.BoardOfUnit(unit) : -1;
        data_.BoardNumber = SHORT(board != -1 ? board : name->board);
        data_.PrimaryAddress = SHORT(device.primary);
        data_.SecondaryAddress = SHORT(device.secondary);
        return session;
    }
    v.icauseerr(session, kInvalidAddress, 0);
    v.iclose(session);
    return 0;
}

bool GpibObject::is_board_address(INST session, int primary) {
    const VornEntries& v = vorn();
    int type = 0, address = -1;
    v.igetsesstype(session, &type);
    const INST bus = type == 2 ? v.igetintfsess(session) : session;
    // No bus session: its error stays the first one, and the open fails with it.
    if (bus == 0) return false;
    v.itimeout(bus, data_.Timeout);  // another object's bus lock must not hold the open
    v.igpibbusstatus(bus, VORN_GPIB_STATUS_ADDRESS, &address);
    return address == primary;
}

// The device a session addresses, as the library has it, so that every spelling of one
// device gives the same key.
DeviceKey GpibObject::device_of(INST session) {
    DeviceKey key;
    if (vorn().igetdevaddr(session, &key.primary, &key.secondary) != 0 ||
        vorn().igetlu(session, &key.unit) != 0) {
        vorn().icauseerr(session, I_ERR_NO_ERROR, 0);  // an interface session: no device, no error
        return {};
    }
    return key;
}

// Each block a call of BufferSize - 1 bytes (at least 1, else the loop would never end),
// the reply going on while a call stops only at that count.
bool GpibObject::read_reply(IRead* made) {
    const size_t block = size_t(std::max<LONG>(data_.BufferSize, 2));
    ioservers::Reply reply = ioservers::read_reply(
        block, ioservers::read_deadline(data_.Timeout), [&](char* into, size_t room) {
            int reason = 0;
            unsigned long count = 0;
            const int rc =
                vorn().iread(data_.Session, into, std::min(room, block - 1), &reason, &count);
            return ioservers::ReplyBlock{count, rc == 0 && reason == 1};
        });
    if (reply.timed_out()) vorn().icauseerr(data_.Session, kLibraryTimeout, 0);
    const LONG size = LONG(reply.size());
    return SUCCEEDED(made->SetBuffer(reply.release(), size));
}

size_t GpibObject::read_bytes(char* out, size_t wanted, size_t room) {
    int reason = 0;
    unsigned long count = 0;
    vorn().iread(data_.Session, out, std::min(wanted, room), &reason, &count);
    if (reason != 1 && count < room) out[count++] = 0;
    return count;
}

void GpibObject::write_bytes(const std::vector<char>& bytes) {
    unsigned long written = 0;
    vorn().iwrite(data_.Session, bytes.data(), bytes.size(), end_flag_, &written);
}

}  // namespace

IClassFactory* gpib_factory() {
    return com::ClassFactory<GpibObject>::instance();
}

}  // namespace qvio
