// The qvio server as a script reaches it: the I/O utilities and qvio registered with comreg
// into a temporary hive, objects driven by name through the comscript library.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "com_testing.h"
#include "comscript.h"

namespace qvio::testing {

using Lines = std::vector<std::string>;

class ServerTest : public ::testing::Test {
protected:
    // Board 0 (lu 7, "gpib0", "GPIB0") with the device at 22 a bridge to a TCP port here.
    void write_bridged_bus(const char* device, int port) {
        std::ofstream(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
            << "\"gpib\"=\"lu, name, unused, board\"\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF0]\n"
            << "\"Interface\"=\"gpib\"\n\"lu\"=\"7\"\n\"name\"=\"gpib0\"\n\"board\"=\"0\"\n"
            << "\"VISAName\"=\"GPIB0\"\n";
        std::ofstream(hive_.folder() + "/gpib.conf")
            << "board 0 pad=0 timeout=11\n"
            << "device " << device << " board=0 pad=22 kind=bridge endpoint=127.0.0.1:" << port
            << "\n";
    }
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
