// The qvio server as a script reaches it: the I/O utilities and qvio registered with comreg
// into a temporary hive, objects driven by name through the comscript library.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "com_testing.h"
#include "comscript.h"

namespace qvio::testing {

using Lines = std::vector<std::string>;

class ServerTest : public ::testing::Test {
protected:
    // Call once the hive folder holds HKEY_LOCAL_MACHINE.reg and gpib.conf.
    void register_servers() {
        setenv("VORN_GPIB_CONFIG", (hive_.folder() + "/gpib.conf").c_str(), 1);
        setenv("VORN_LIBRARY", VORN_LIBRARY, 1);
        for (const char* module : {IOUTILS_PATH, QVIO_PATH}) {
            const auto r = comscript::comreg(COMREG_PATH, module);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    void TearDown() override {
        script_.reset();
        CoFreeUnusedLibraries();
        unsetenv("VORN_GPIB_CONFIG");
        unsetenv("VORN_LIBRARY");
    }
    Lines run(const std::string& text) {
        std::string error;
        EXPECT_TRUE(script_->run(text, &error)) << error;
        return recorder_.take();
    }
    IDispatch* object(const char* name) { return script_->object(name); }

    comscript::TemporaryHive hive_;
    comscript::Recorder recorder_;
    std::unique_ptr<comscript::Script> script_ =
        std::make_unique<comscript::Script>(recorder_.printer());
};

}  // namespace qvio::testing
