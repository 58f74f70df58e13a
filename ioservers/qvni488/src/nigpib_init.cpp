/*
 * Supplies the GPIB-specific steps for the shared InitObject: taking the owner's record, closing
 * its session and composing its connection name. SetNI488 must hand over the record before the
 * other steps have anything to work on.
 */
#include "nigpib_init.h"

#include "ioservers/init_object.h"
#include "ni488_data.h"

namespace qvni488 {
namespace {

class NIGPIBInit final
    : public ioservers::InitObject<NIGPIBInit, NI488Data, INI488IOInit, IID_INI488IOInit> {
public:
    // Destroying it closes an open device first.
    ~NIGPIBInit() { Close(); }

    HRESULT do_SetNI488(LONG* record) override {
        set_record(reinterpret_cast<NI488Data*>(record));
        return S_OK;
    }

    // Its members write no trace lines.
    void trace(const char16_t*) {}
    void close_session(NI488Data& data) {
        // The exchange lets one of several concurrent closers through, so the handles go offline
        // once. BoardNumber becomes -1, which connection_name refuses.
        if (!data.Connected.exchange(0)) return;
        const NI488Calls& t = data.calls();
        t.ibonl(data.Device, 0);
        t.ibonl(data.BoardNumber, 0);
        data.Device = -1;
        data.BoardNumber = -1;
    }
    HRESULT connection_name(const NI488Data& data, com::Variant* name) {
        if (data.BoardNumber == -1)
            return initialize_error(
                u"Must set Board Number and Primary Address befor Initiailze is called.");
        std::u16string text;
        data.ComposeConnectionName(&text);
        *name = com::Variant::text(text);
        return S_OK;
    }
};

}  // namespace

HRESULT make_init_object(IInitialize** init) {
    return NIGPIBInit::create(init);
}

}  // namespace qvni488
