// A Read whose block cannot be had: E_OUTOFMEMORY with "Out of resources" as a client gets
// it through Invoke, the process goes on, and the reply is still there for the next Read.
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "server_fixture.h"

#if defined(__SANITIZE_ADDRESS__)
// The address-space limit cannot be used beside the shadow memory: the allocation failure is
// injected instead, for every block above 1 GiB.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
#endif

namespace {

// The process's address space held to what it uses now and 512 MiB more, while it lives.
class AddressSpaceLimit {
public:
    AddressSpaceLimit() {
#if !defined(__SANITIZE_ADDRESS__)
        getrlimit(RLIMIT_AS, &before_);
        long pages = 0;
        std::ifstream("/proc/self/statm") >> pages;
        rlimit limit = before_;
        limit.rlim_cur = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
        setrlimit(RLIMIT_AS, &limit);
#endif
    }
    ~AddressSpaceLimit() {
#if !defined(__SANITIZE_ADDRESS__)
        setrlimit(RLIMIT_AS, &before_);
#endif
    }

private:
    rlimit before_{};
};

class Qvni488ReadMemory : public qvni488::test::ServerTest {};

// BufferSize is the size of each read, not a promise of memory: a block beyond what can be had
// reads the reply in smaller ones, whole, and the next query is in step.
TEST_F(Qvni488ReadMemory, ABufferSizeBeyondMemoryStillReadsTheReplyWhole) {
    run("create g NI488.GPIB.1\ncall g Connect \"GPIB0::22::INSTR\"\n"
        "call g Output \"*IDN?\"\nput g BufferSize 2147483647\n");
    HRESULT result = S_OK;
    std::string data;
    {
        const AddressSpaceLimit limit;
        data = read_data("g", &result);
    }
    EXPECT_EQ(result, S_OK);
    EXPECT_EQ(data.substr(0, 9), "QUENVARDT");
    run("call g Output \"*IDN?\"\n");
    EXPECT_EQ(read_data("g", &result).substr(0, 9), "QUENVARDT");
    EXPECT_EQ(result, S_OK);
}

}  // namespace
