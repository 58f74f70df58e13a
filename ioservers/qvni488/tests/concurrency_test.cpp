// Two GPIB objects on two threads, each querying its own device: every reply arrives whole,
// neither object's reads or errors mix with the other's.
#include <string>
#include <thread>

#include "server_fixture.h"

COM_MODULE()

namespace qvni488::test {
namespace {

using Qvni488Concurrency = ServerTest;

// Queries `device` `count` times with messages of changing lengths; the replies that differ.
int count_mismatches(const std::u16string& device, int thread, int count) {
    CLSID clsid;
    com::ComPtr<IDispatch> object;
    if (FAILED(CLSIDFromProgID(u"NI488.GPIB.1", &clsid)) ||
        FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                object.put_void())))
        return count;
    com::Variant name = com::Variant::text(device);
    if (FAILED(com::invoke_by_name(object.get(), u"Connect", DISPATCH_METHOD,
                                   std::span<VARIANT>(static_cast<VARIANT*>(&name), 1), nullptr)))
        return count;
    int mismatches = 0;
    for (int i = 0; i < count; ++i) {
        const std::string message =
            "T" + std::to_string(thread) + "-" + std::to_string(i) + std::string(i % 97, 'x');
        com::Variant text = com::Variant::latin1(message);
        com::Variant reply;
        const HRESULT hr =
            com::invoke_by_name(object.get(), u"Query", DISPATCH_METHOD,
                                std::span<VARIANT>(static_cast<VARIANT*>(&text), 1), &reply);
        if (FAILED(hr) || reply.vt != VT_BSTR || com::latin1_from_bstr(reply.bstrVal) != message)
            ++mismatches;
    }
    return mismatches;
}

TEST_F(Qvni488Concurrency, TwoObjectsOnTwoThreadsKeepTheirRepliesApart) {
    constexpr int kQueries = 1000;
    int first = -1, second = -1;
    std::thread a([&] { first = count_mismatches(u"GPIB0::5", 1, kQueries); });
    std::thread b([&] { second = count_mismatches(u"GPIB0::7", 2, kQueries); });
    a.join();
    b.join();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 0);
}

}  // namespace
}  // namespace qvni488::test
