// QVGPIBInit and QVRS232Init: one class, told apart by the owner's BusName. The shared part,
// reference forwarding to the owner and persistence, is ioservers::InitObject.
#include <cstdio>

#include "gpib_object.h"
#include "ioservers/init_object.h"
#include "qvio_ids.h"

namespace qvio {

namespace {

// Does the initialize side's work on the session record of the I/O object that owns it. SetVorn
// has to come first, as it supplies that record; until then trace lines are dropped.
// connection_name spells the address to open from the numbers in the record, and close_session
// ends the session and marks the record unconnected, whether or not one was open.
class QvioInit final : public ioservers::InitObject<QvioInit, VornData, IQVIOInit, IID_IQVIOInit> {
public:
    HRESULT do_SetVorn(LONG* record) override {
        set_record(reinterpret_cast<VornData*>(record));
        return S_OK;
    }
    // The initialize object's lines go out through the owner's events.
    void trace(const char16_t* line) {
        if (VornData* data = record(); data && data->Events)
            data->Events->LogMessage(LogType_Trace, u"%s", line);
    }
    void close_session(VornData& data) {
        if (data.Connected && data.LibraryModule) {
            const VornEntries& v = data.VornEntryTable;
            // Both handlers come off before iclose, so that no interrupt or service request is
            // delivered for a session that is going away.
            v.ionintr(data.Session, nullptr);
            v.ionsrq(data.Session, nullptr);
            v.iclose(data.Session);
        }
        data.Session = 0;
        data.Connected = 0;
    }
    // -1 stands for a number not set. Board 0, primary 5 and secondary 2 give "GPIB0::5::2";
    // without a primary the board alone is named and a secondary is ignored. Port 3 gives "COM3".
    HRESULT connection_name(const VornData& data, com::Variant* name) {
        char text[64];
        if (data.BusName == "GPIB") {
            if (data.BoardNumber == -1)
                return initialize_error(
                    u"Must set Board Number and Primary Address before Initiailze is called.");
            if (data.PrimaryAddress != -1 && data.SecondaryAddress != -1)
                std::snprintf(text, sizeof text, "GPIB%d::%d::%d", data.BoardNumber,
                              data.PrimaryAddress, data.SecondaryAddress);
            else if (data.PrimaryAddress != -1)
                std::snprintf(text, sizeof text, "GPIB%d::%d", data.BoardNumber,
                              data.PrimaryAddress);
            else std::snprintf(text, sizeof text, "GPIB%d", data.BoardNumber);
        } else if (data.BusName == "ASRL") {
            if (data.COMPort == -1)
                return initialize_error(u"Must set COMPort before Initiailze is called.");
            std::snprintf(text, sizeof text, "COM%d", data.COMPort);
        } else {
            return initialize_error(u"Unknown Bus Type!");
        }
        *name = com::Variant::latin1(text);
        return S_OK;
    }
};

}  // namespace

HRESULT make_init_object(REFCLSID, IInitialize** init) {
    return QvioInit::create(init);
}

}  // namespace qvio
