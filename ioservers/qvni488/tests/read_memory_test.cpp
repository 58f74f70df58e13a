// A Read whose block cannot be had: E_OUTOFMEMORY with "Out of resources" as a client gets
// it through Invoke, the process goes on, and the reply is still there for the next Read.
#include <sys/resource.h>
#include <unistd.h>

#include <optional>

#include <gtest/gtest.h>

#include "address_space_limit.h"
#include "server_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The address-space limit cannot be used beside the shadow memory: the allocation failure is
// injected instead, for every block above 1 GiB.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace {

class Qvni488ReadMemory : public qvni488::test::ServerTest {};

// BufferSize is the size of each read, not a promise of memory: a block beyond what can be had
// reads the reply in smaller ones, whole, and the next query is in step.
TEST_F(Qvni488ReadMemory, ABufferSizeBeyondMemoryStillReadsTheReplyWhole) {
    run("create g NI488.GPIB.1\ncall g Connect \"GPIB0::22::INSTR\"\n"
        "call g Output \"*IDN?\"\nput g BufferSize 2147483647\n");
    HRESULT result = S_OK;
    std::string data;
    {
        // The address space held to what the process maps now and 512 MiB more (under ASan
        // the injected failure takes its place).
        std::optional<ioservers::testing::AddressSpaceLimit> limit;
        if (!ioservers::testing::kSanitized) limit.emplace(std::size_t(512) << 20);
        data = read_data("g", &result);
    }
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(data.substr(0, 9), "QUENVARDT");
    run("call g Output \"*IDN?\"\n");
    EXPECT_EQ(read_data("g", &result).substr(0, 9), "QUENVARDT");
    EXPECT_EQ(result, S_OK);
}

}  // namespace
