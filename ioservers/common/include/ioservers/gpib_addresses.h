// The three addresses of both servers' GPIB objects (BoardNumber, PrimaryAddress,
// SecondaryAddress), written once: read at any time, changed only while no session is open.
// The server gives its own get trace and refusal texts; the set trace and the help contexts
// are the same in both.
#pragma once

#include "com/com.h"
#include "ioservers/io_object_base.h"
#include "ioservers/object_model.h"

namespace ioservers {

// One address property's texts in a server. The get trace is given the value as an int (%d),
// which a server's text may leave out.
struct GpibAddressTexts {
    const char16_t* get_trace;
    const char16_t* refusal;
};
struct GpibAddressTable {
    GpibAddressTexts board, primary, secondary;
};

// Over the server's object (an IoObjectBase on IIOGPIB, whose record has the three addresses
// and Connected).
template <class Base>
class GpibAddresses : public Base {
public:
    using Base::Base;

    HRESULT do_get_BoardNumber(SHORT* board) override {
        return get(address_texts().board, record().BoardNumber, board);
    }
    HRESULT do_put_BoardNumber(SHORT board) override {
        return put(address_texts().board, u"Set BoardNumber(%d) called.\n", 7, record().BoardNumber,
                   board);
    }
    HRESULT do_get_PrimaryAddress(SHORT* address) override {
        return get(address_texts().primary, record().PrimaryAddress, address);
    }
    HRESULT do_put_PrimaryAddress(SHORT address) override {
        return put(address_texts().primary, u"Set PrimaryAddress(%d) called.\n", 8,
                   record().PrimaryAddress, address);
    }
    HRESULT do_get_SecondaryAddress(SHORT* address) override {
        return get(address_texts().secondary, record().SecondaryAddress, address);
    }
    HRESULT do_put_SecondaryAddress(SHORT address) override {
        return put(address_texts().secondary, u"Set SecondaryAddress(%d) called.\n", 10,
                   record().SecondaryAddress, address);
    }

protected:
    virtual const GpibAddressTable& address_texts() const = 0;

private:
    auto& record() { return record_of(this->data_); }

    template <class Field>
    HRESULT get(const GpibAddressTexts& texts, const Field& field, SHORT* out) {
        const int value = field;
        this->events_.LogMessage(LogType_Trace, texts.get_trace, value);
        if (!out) return E_POINTER;
        *out = static_cast<SHORT>(value);
        return S_OK;
    }
    template <class Field>
    HRESULT put(const GpibAddressTexts& texts, const char16_t* trace, DWORD help, Field& field,
                SHORT value) {
        this->events_.LogMessage(LogType_Trace, trace, static_cast<int>(value));
        if (record().Connected)
            return this->error(hresult(0x80040500), IID_IIOGPIB, texts.refusal, help);
        field = value;
        return S_OK;
    }
};

}  // namespace ioservers
