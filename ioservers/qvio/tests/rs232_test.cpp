// The RS-232 object end to end: libioutils.so and libqvio.so registered by comreg into a
// temporary hive whose SERIALCOMM maps COM1 and COM2 to the pseudo-terminals of an instsim
// serving two generic instruments; "QVIO.RS232.1" called by name through comscript over the
// real serial driver.
#include <dlfcn.h>
#include <sys/resource.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "comscript.h"
#include "instsim_process.h"
#include "registry.h"

COM_MODULE()

namespace {

using Lines = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

constexpr char kOne[] = "\"QUENVARDT SIM,GENERIC-1,000001,1.00\"";
constexpr char kTwo[] = "\"QUENVARDT SIM,GENERIC-2,000002,1.00\"";

const char* const kBench =
    "instrument one generic\n"
    "instrument two generic idn=\"QUENVARDT SIM,GENERIC-2,000002,1.00\"\n"
    "pty com1 one\n"
    "pty com2 two\n";

std::string intf(int n, const std::string& values) {
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF" +
           std::to_string(n) + "]\n" + values + "\n";
}

long elapsed_ms(Clock::time_point since) {
    return long(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// CPU time this process has used, in milliseconds.
long cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1000L + usage.ru_utime.tv_usec / 1000 +
           usage.ru_stime.tv_sec * 1000L + usage.ru_stime.tv_usec / 1000;
}

class Rs232 : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion]\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
            << "\"serial\"=\"LU Name Unused Num1 Num2 Port\"\n"
            << "\"gpib\"=\"lu, name, unused, board, bus_address, sys_controller\"\n\n"
            << intf(0, "\"Interface\"=\"serial\"\n\"LU\"=\"1\"\n\"Name\"=\"COM1\"\n"
                       "\"VISAName\"=\"ASRL1\"")
            << intf(1, "\"Interface\"=\"serial\"\n\"LU\"=\"2\"\n\"Name\"=\"COM2\"\n"
                       "\"VISAName\"=\"ASRL2\"")
            << intf(2, "\"Interface\"=\"serial\"\n\"LU\"=\"10\"\n\"Name\"=\"COM10\"\n"
                       "\"VISAName\"=\"ASRL10\"")
            << intf(3, "\"Interface\"=\"gpib\"\n\"lu\"=\"7\"\n\"name\"=\"GPIB0\"\n\"board\"=\"0\"\n"
                       "\"bus_address\"=\"0\"\n\"sys_controller\"=\"1\"\n\"VISAName\"=\"GPIB0\"")
            << "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
            << "\"" << bench_.link("one") << "\"=\"COM1\"\n"
            << "\"" << bench_.link("two") << "\"=\"COM2\"\n";
        std::ofstream(hive_.folder() + "/gpib.conf") << "board 0 pad=0 sc=yes timeout=13\n";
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

    // Read by name as a script does: the result, the IRead's Data and the description.
    struct ReadResult {
        HRESULT hr;
        bool has_read;
        std::string data, description;
    };
    static ReadResult read(IDispatch* io) {
        com::Variant result, data;
        EXCEPINFO excep{};
        ReadResult r{com::invoke_by_name(io, u"Read", DISPATCH_METHOD, {}, &result, &excep),
                     result.vt == VT_DISPATCH && result.pdispVal, {}, {}};
        if (r.hr == DISP_E_EXCEPTION) {
            r.hr = excep.scode;
            r.description = com::latin1_from_bstr(excep.bstrDescription);
        }
        com::clear_excepinfo(&excep);
        if (r.has_read &&
            SUCCEEDED(com::invoke_by_name(result.pdispVal, u"Data", DISPATCH_METHOD, {}, &data)) &&
            data.vt == VT_BSTR)
            r.data = com::latin1_from_bstr(data.bstrVal);
        return r;
    }

    // The serial session qvio has open, asked directly of the library it loaded.
    int port_setting(int request) {
        void* library = dlopen(VORN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        if (!library) return -1;
        auto type = reinterpret_cast<int (*)(int, int*)>(dlsym(library, "igetintftype"));
        auto stat = reinterpret_cast<int (*)(int, int, int*)>(dlsym(library, "iserialstat"));
        int value = -1;
        for (int session = 1; session < 256; ++session) {
            int kind = 0;
            if (type(session, &kind) == 0 && kind == 3 && stat(session, request, &value) == 0)
                break;
        }
        dlclose(library);
        return value;
    }

    instsim::testing::Instsim bench_{kBench};
    comscript::TemporaryHive hive_;
    comscript::Recorder recorder_;
    std::unique_ptr<comscript::Script> script_ =
        std::make_unique<comscript::Script>(recorder_.printer());
};

TEST_F(Rs232, ConnectsByPortNameWithOptionsAndByVisaName) {
    EXPECT_EQ(run("create d QVIO.RS232.1\n"
                  "get d IOType\n"
                  "get d WriteTerminator\n"
                  "put d ReadTerminator 10\n"
                  "call d Connect \"COM1::BAUD=19200,PARITY=EVEN\"\n"
                  "get d ConnectionName\n"
                  "get d BaudRate\n"
                  "get d Parity\n"
                  "call d Query \"*IDN?\"\n"),
              (Lines{"d.IOType = \"ASRL\"", "d.WriteTerminator = 10", "d.Connect = empty",
                     "d.ConnectionName = \"COM1::BAUD=19200,PARITY=EVEN\"", "d.BaudRate = 19200",
                     "d.Parity = 3", std::string("d.Query = ") + kOne}));
    EXPECT_EQ(port_setting(1), 19200);
    EXPECT_EQ(port_setting(2), 1) << "even parity as the driver counts it";

    EXPECT_EQ(run("call d Connect \"ASRL2::INSTR\"\n"
                  "call d Query \"*IDN?\"\n"
                  "call d Connect \"asrl1::instr::size=7\"\n"
                  "get d CharacterSize\n"
                  "get d ConnectionName\n"
                  "call d Query \"*IDN?\"\n"),
              (Lines{"d.Connect = empty", std::string("d.Query = ") + kTwo, "d.Connect = empty",
                     "d.CharacterSize = 7", "d.ConnectionName = \"asrl1::instr::size=7\"",
                     std::string("d.Query = ") + kOne}));
    EXPECT_EQ(port_setting(4), 7);

    EXPECT_EQ(run("call d Connect \"gpib0\"\n"
                  "call d Read\n"
                  "call d Connect \"COM7\"\n"
                  "call d Connect \"ASRL7::INSTR\"\n"),
              (Lines{"d.Connect failed 0x80040500: Invalid address",
                     "d.Read failed 0x80040500: Session is not active, available, or does not "
                     "exist.",
                     "d.Connect failed 0x80040500: Bad address",
                     "d.Connect failed 0x80040500: Bad address"}));
}

}  // namespace
