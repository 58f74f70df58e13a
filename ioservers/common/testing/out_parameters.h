// An early-bound client's [out] VARIANTs are written, never read: garbage in them is never
// freed. Checked alike on the GPIB objects of both servers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "com/com.h"
#include "ioservers/object_model.h"
#include "ioservers/trace.h"

namespace ioservers::testing {

// InitializationProperties' list, then a Query and an Enter of device 22's identity, each
// given a VARIANT that VariantClear would take for a string to free.
inline void expect_out_variants_written_never_read(IIO* io) {
    VARIANT garbage;
    std::memset(&garbage, 0x5a, sizeof garbage);
    garbage.vt = VT_BSTR;
    com::ComPtr<IInitialize> init;
    ASSERT_EQ(io->get_Initialize(init.put()), S_OK);
    VARIANT list = garbage;
    ASSERT_EQ(init->InitializationProperties(&list), S_OK);
    EXPECT_EQ(list.vt, VT_ARRAY | VT_VARIANT);
    VariantClear(&list);
    ASSERT_EQ(io->Connect(com::Variant::text(u"GPIB0::22")), S_OK);
    VARIANT reply = garbage;
    ASSERT_EQ(io->Query(com::Variant::text(u"*IDN?"), &reply), S_OK);
    ASSERT_EQ(reply.vt, VT_BSTR);
    EXPECT_EQ(ioservers::bstr_view(reply.bstrVal).substr(0, 9), u"QUENVARDT");
    VariantClear(&reply);
    // Enter hands the client's VARIANT to IOUtils, which fills it without reading it.
    ASSERT_EQ(io->Output(com::Variant::text(u"*IDN?")), S_OK);
    VARIANT entered = garbage;
    ASSERT_EQ(io->Enter(&entered, com::Bstr(u"S").get()), S_OK);
    ASSERT_EQ(entered.vt, VT_BSTR);
    EXPECT_EQ(ioservers::bstr_view(entered.bstrVal).substr(0, 9), u"QUENVARDT");
    VariantClear(&entered);
}

}  // namespace ioservers::testing
