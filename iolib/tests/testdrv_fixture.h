// Sessions on the programmable test driver through the real iopen: a registry of the test's
// own names the drivers folder beside the library, and the driver's control calls are
// reached with dlsym on the very module the library loads.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include <vorn.h>

#include "m_vorn.h"
#include "session_fixture.h"
#include "testdrv_control.h"

namespace vorn::testing {

inline std::string resolved(const std::string& path) {
    char buffer[PATH_MAX];
    return ::realpath(path.c_str(), buffer) != nullptr ? buffer : path;
}

// The control interface of one driver file.
struct testdrv_api {
    explicit testdrv_api(const std::string& file)
        : module(::dlopen(resolved(file).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (module == nullptr) throw std::runtime_error(::dlerror());
    }
    ~testdrv_api() { ::dlclose(module); }
    testdrv_api(const testdrv_api&) = delete;
    testdrv_api& operator=(const testdrv_api&) = delete;

    template <class Function>
    Function* get(const char* name) const {
        return reinterpret_cast<Function*>(::dlsym(module, name));
    }

    void* module;
#define TESTDRV_BIND(name)                   \
    decltype(&testdrv_control_##name) name = \
        get<decltype(testdrv_control_##name)>("testdrv_control_" #name)
    TESTDRV_BIND(reset);
    TESTDRV_BIND(call_count);
    TESTDRV_BIND(get_call);
    TESTDRV_BIND(count_op);
    TESTDRV_BIND(find_call);
    TESTDRV_BIND(set_result);
    TESTDRV_BIND(queue_result);
    TESTDRV_BIND(set_types);
    TESTDRV_BIND(set_ioctl_block);
    TESTDRV_BIND(queue_read);
    TESTDRV_BIND(queue_write);
    TESTDRV_BIND(set_read_blocks);
    TESTDRV_BIND(wait_read_blocked);
    TESTDRV_BIND(set_visa_name);
    TESTDRV_BIND(open_sessions);
#undef TESTDRV_BIND

    // The last recorded call of an entry.
    testdrv_call last(const char* op) const {
        testdrv_call call{};
        const int n = count_op(op);
        if (n > 0) find_call(op, n - 1, &call);
        return call;
    }
};

inline std::string driver_file(const char* name) {
    return std::string(VORN_LIB_DIR) + "/drivers/" + name + ".so";
}

// Interfaces: tst (7) and TST (8, the same driver spelt otherwise), lan (30) for LAN
// gateways, zero (0), noentry (9, no entry point), missing (10, no file), noopt (11, no
// optional entries); the device name dmm stands for "tst,5".
inline std::string testdrv_configuration() {
    const std::string params = "\"LU Name Unused Num1 Num2 P1\"";
    return vorn_key() + "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n" + vorn_key("Params") +
           "\"testdrv\"=" + params + "\n\"testdrv_noentry\"=" + params +
           "\n\"testdrv_noopt\"=" + params + "\n\"missing\"=" + params + "\n\n" +
           vorn_key("Devices") + "\"dmm\"=\"tst,5\"\n\n" +
           intf_key(0, "testdrv", "\"LU\"=\"7\"\n\"Name\"=\"tst\"\n\"P1\"=\"p-one\"") +
           intf_key(1, "TESTDRV", "\"LU\"=\"8\"\n\"Name\"=\"TST\"") +
           intf_key(2, "testdrv", "\"LU\"=\"30\"\n\"Name\"=\"lan\"") +
           intf_key(3, "testdrv", "\"LU\"=\"0\"\n\"Name\"=\"zero\"") +
           intf_key(4, "testdrv_noentry", "\"LU\"=\"9\"\n\"Name\"=\"noentry\"") +
           intf_key(5, "missing", "\"LU\"=\"10\"\n\"Name\"=\"missing\"") +
           intf_key(6, "testdrv_noopt", "\"LU\"=\"11\"\n\"Name\"=\"noopt\"");
}

// Errors the installed handler saw.
struct handler_log {
    static inline INST last_id = -99;
    static inline int last_error = 0;
    static inline int calls = 0;
    static void handler(INST id, int error) {
        last_id = id;
        last_error = error;
        ++calls;
    }
    static void clear() {
        last_id = -99;
        last_error = 0;
        calls = 0;
    }
};

class TestdrvSessions : public ::testing::Test {
protected:
    void SetUp() override {
        drv.reset();
        handler_log::clear();
    }
    void TearDown() override { close_all_sessions(); }

    test_registry registry{testdrv_configuration()};
    testdrv_api drv{driver_file("testdrv")};
};

}  // namespace vorn::testing
