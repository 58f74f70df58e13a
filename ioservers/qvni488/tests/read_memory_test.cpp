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

TEST_F(Qvni488ReadMemory, ABlockThatCannotBeHadIsOutOfResourcesAndTheReplyWaits) {
    run("create g NI488.GPIB.1\ncall g Connect \"GPIB0::22::INSTR\"\n"
        "call g Output \"*IDN?\"\nput g BufferSize 2147483647\n");
    HRESULT result = S_OK;
    com::Variant read;
    std::u16string text;
    {
        const AddressSpaceLimit limit;
        EXCEPINFO excep{};
        result =
            com::invoke_by_name(object_named("g"), u"Read", DISPATCH_METHOD, {}, &read, &excep);
        if (result == DISP_E_EXCEPTION) {
            result = excep.scode;
            if (excep.bstrDescription)
                text.assign(excep.bstrDescription, SysStringLen(excep.bstrDescription));
        }
        com::clear_excepinfo(&excep);
    }
    EXPECT_EQ(result, E_OUTOFMEMORY);
    EXPECT_EQ(text, u"Out of resources");
    run("put g BufferSize 1000\n");
    EXPECT_EQ(read_data("g", &result).substr(0, 9), "QUENVARDT");
    EXPECT_EQ(result, S_OK);
}

}  // namespace
