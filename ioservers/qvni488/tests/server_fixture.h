// The server registered into a temporary hive and a bus of known devices, driven by name with
// the comscript library.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "comscript.h"
#include "gpib_fixture.h"

namespace qvni488::test {

using Lines = std::vector<std::string>;

// Devices without a board= entry sit on board 0, where the tests reach them by pad. There is no
// board 3, so a name such as GPIB3::5 cannot be opened.
constexpr char kBus[] =
    "board 0 pad=0 sc=yes timeout=11\n"
    "board 1 pad=0 sc=yes timeout=11\n"
    "board 2 pad=0 sc=yes timeout=11\n"
    "device GEN pad=22 kind=generic\n"
    "device ECHO pad=5 kind=echo\n"
    "device DEV3 pad=9 sad=3 kind=echo\n"
    "device SEVEN pad=7 kind=echo\n"
    "device SCOPE board=1 pad=4 kind=echo\n"
    "device STUCK pad=12 kind=echo srq=stuck\n";

class ServerTest : public gpib::test::BusTest {
protected:
    void SetUp() override {
        for (const char* module : {IOUTILS_PATH, SERVER_PATH}) {
            const auto r = comscript::comreg(COMREG_PATH, module);
            ASSERT_EQ(r.status, 0) << r.output;
        }
        load_bus(kBus);
    }
    void TearDown() override {
        // The script holds the objects it created, so it goes first; only then can their libraries
        // be unloaded.
        script_.reset();
        CoFreeUnusedLibraries();
    }

    Lines run(const std::string& text) {
        std::string error;
        EXPECT_TRUE(script_->run(text, &error)) << error;
        return recorder_.take();
    }
    std::string bus_log(int board = 0) { return gpib.log(board); }
    IDispatch* object_named(const std::string& name) { return script_->object(name); }

    // Read by name, then the IRead's Data: the bytes as the client gets them.
    std::string read_data(const std::string& name, HRESULT* result) {
        com::Variant read;
        EXCEPINFO excep{};
        *result =
            com::invoke_by_name(object_named(name), u"Read", DISPATCH_METHOD, {}, &read, &excep);
        // A failed Invoke reports just DISP_E_EXCEPTION, and the server's own code, such as
        // 0x80040501, is in excep.scode. A failure does not end the function here, because a
        // timed-out Read can still hand over an IRead with what came before.
        if (*result == DISP_E_EXCEPTION) *result = excep.scode;
        com::clear_excepinfo(&excep);
        if (read.vt != VT_DISPATCH || !read.pdispVal) return "(no IRead)";
        com::Variant data;
        com::invoke_by_name(read.pdispVal, u"Data", DISPATCH_METHOD, {}, &data);
        return com::latin1_from_bstr(data.bstrVal);
    }

    // Declaration order matters: the hive exists before the script is made, and the recorder
    // outlives the script that prints into it.
    comscript::TemporaryHive hive_;
    comscript::Recorder recorder_;
    std::unique_ptr<comscript::Script> script_ =
        std::make_unique<comscript::Script>(recorder_.printer());
};

}  // namespace qvni488::test
