// The RS-232 object end to end: libioutils.so and libqvio.so registered by comreg into a
// temporary hive whose SERIALCOMM maps COM1 and COM2 to the pseudo-terminals of an instsim
// serving two generic instruments; "QVIO.RS232.1" called by name through comscript over the
// real serial driver.
#include <dlfcn.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "comscript.h"
#include "server_fixture.h"
#include "instsim_process.h"
#include "qvio_ids.h"
#include "registry.h"
#include "vorn.h"

COM_MODULE()

namespace {

using qvio::testing::Lines;
using Clock = std::chrono::steady_clock;

// The quotes belong to the text because run() prints strings quoted. Query's answer carries no
// line end, whereas the Data of a plain Read ends in "\r\n".
constexpr char kOne[] = "\"QUENVARDT SIM,GENERIC-1,000001,1.00\"";
// Must stay equal to the idn given to instrument two in kBench.
constexpr char kTwo[] = "\"QUENVARDT SIM,GENERIC-2,000002,1.00\"";

// The two instruments differ in their identity, so the answer to "*IDN?" tells which port a query
// really reached. Instrument one has no idn here and answers with the simulator's own default,
// which kOne repeats.
const char* const kBench =
    "instrument one generic\n"
    "instrument two generic idn=\"QUENVARDT SIM,GENERIC-2,000002,1.00\"\n"
    "pty com1 one\n"
    "pty com2 two\n";

// The values come in without a final newline; the one added here keeps the next section header at
// the start of a line of its own.
std::string intf(int n, const std::string& values) {
    return "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF" +
           std::to_string(n) + "]\n" + values + "\n";
}

// Cut down to whole milliseconds: 399.9 ms gives 399, so a lower bound of 400 asks for the full
// 400.
long elapsed_ms(Clock::time_point since) {
    return long(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// CPU time this process has used, in milliseconds.
long cpu_ms() {
    // RUSAGE_SELF adds up all threads of the process, user and system time alike, but no child
    // processes. For example 1 s and 250000 us of user time with no system time give 1250.
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec * 1000L + usage.ru_utime.tv_usec / 1000 +
           usage.ru_stime.tv_sec * 1000L + usage.ru_stime.tv_usec / 1000;
}

// Each test gets its own fixture object, hence its own simulator process state and hive content;
// only the loaded library is shared between tests.
class Rs232 : public qvio::testing::ServerTest {
protected:
    // The order matters: the configuration has to be on disk before anything loads or registers a
    // library that may read it.
    void SetUp() override {
        // The stream is a temporary, closed at the end of this one statement, so the file is
        // complete before the library is loaded. Only COM1 and COM2 get a SERIALCOMM entry. COM10
        // is there to be listed by Find, GPIB0 to be refused by Connect, and TST to reach the test
        // driver. link() is asked by instrument name, not by the pty's name.
        std::ofstream(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion]\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
            << "\"serial\"=\"LU Name Unused Num1 Num2 Port\"\n"
            << "\"gpib\"=\"lu, name, unused, board, bus_address, sys_controller\"\n"
            << "\"testdrv\"=\"LU Name Unused Num1 Num2 P1\"\n\n"
            << intf(0,
                    "\"Interface\"=\"serial\"\n\"LU\"=\"1\"\n\"Name\"=\"COM1\"\n"
                    "\"VISAName\"=\"ASRL1\"")
            << intf(1,
                    "\"Interface\"=\"serial\"\n\"LU\"=\"2\"\n\"Name\"=\"COM2\"\n"
                    "\"VISAName\"=\"ASRL2\"")
            << intf(2,
                    "\"Interface\"=\"serial\"\n\"LU\"=\"10\"\n\"Name\"=\"COM10\"\n"
                    "\"VISAName\"=\"ASRL10\"")
            << intf(3,
                    "\"Interface\"=\"gpib\"\n\"lu\"=\"7\"\n\"name\"=\"GPIB0\"\n\"board\"=\"0\"\n"
                    "\"bus_address\"=\"0\"\n\"sys_controller\"=\"1\"\n\"VISAName\"=\"GPIB0\"")
            << intf(4, "\"Interface\"=\"testdrv\"\n\"LU\"=\"8\"\n\"Name\"=\"TST\"")
            << "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
            << "\"" << bench_.link("one") << "\"=\"COM1\"\n"
            << "\"" << bench_.link("two") << "\"=\"COM2\"\n";
        // Board 0 is the board that the GPIB0 interface above names. The test with the garbled
        // hive appends a device to this file, so the line must end in a newline.
        std::ofstream(hive_.folder() + "/gpib.conf") << "board 0 pad=0 sc=yes timeout=13\n";
        // The library stays loaded for the whole run, as in a client that keeps objects: its
        // interface callbacks registered by the test driver live as long as it does.
        static void* const library = dlopen(VORN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        // The static is set by the first test of the run; later tests only check it again. A fatal
        // failure in SetUp keeps the test body from running.
        ASSERT_NE(library, nullptr);
        // A fatal failure inside a called function returns from that function only; the macro
        // passes it on, so no test runs with servers half registered.
        ASSERT_NO_FATAL_FAILURE(register_servers());
    }

    // Read by name as a script does: the result, the IRead's Data and the description.
    struct ReadResult {
        // The exception's own code if the call raised one, otherwise the HRESULT of the invoke.
        HRESULT hr;
        // Kept apart from hr because a Read that times out still hands back an IRead.
        bool has_read;
        std::string data, description;
    };
    // Goes straight to the object and not through run(), so a second thread can sit in a Read
    // while the main thread keeps running scripts.
    static ReadResult read(IDispatch* io) {
        com::Variant result, data;
        EXCEPINFO excep{};
        // Members in a braced list are initialised from left to right, so the invoke has filled
        // result before has_read looks at it. Reordering the struct's members would break this.
        ReadResult r{com::invoke_by_name(io, u"Read", DISPATCH_METHOD, {}, &result, &excep),
                     result.vt == VT_DISPATCH && result.pdispVal,
                     {},
                     {}};
        // By name, every error raised by the object arrives as DISP_E_EXCEPTION. Taking scode
        // instead lets tests tell a time-out, 0x80040501, from other failures, 0x80040500.
        if (r.hr == DISP_E_EXCEPTION) {
            r.hr = excep.scode;
            r.description = com::latin1_from_bstr(excep.bstrDescription);
        }
        // Has to follow the copy of the description, whose BSTR belongs to excep.
        com::clear_excepinfo(&excep);
        // Asked for even when the Read failed. If there is no IRead or its Data is no string, data
        // stays empty, so a test that expects "" should check has_read too.
        if (r.has_read &&
            SUCCEEDED(com::invoke_by_name(result.pdispVal, u"Data", DISPATCH_METHOD, {}, &data)) &&
            data.vt == VT_BSTR)
            r.data = com::latin1_from_bstr(data.bstrVal);
        return r;
    }

    // The serial session qvio has open, asked directly of the library it loaded.
    int port_setting(int request) {
        // RTLD_NOLOAD gives a handle only if the library is already in the process, so this cannot
        // start a second, unrelated one. It still counts as an open, which the dlclose below
        // balances.
        void* library = dlopen(VORN_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
        if (!library) return -1;
        auto type = reinterpret_cast<int (*)(int, int*)>(dlsym(library, "igetintftype"));
        auto stat = reinterpret_cast<int (*)(int, int, int*)>(dlsym(library, "iserialstat"));
        // What the caller gets when no serial session is found; none of the settings the tests
        // expect is negative.
        int value = -1;
        // Takes the lowest numbered session of type 3 that answers the request, the type that the
        // last test gives the test driver to pass for a serial line. With two ports open the
        // answer could come from either, so tests call this while just one object is connected.
        for (int session = 1; session < 256; ++session) {
            int kind = 0;
            if (type(session, &kind) == 0 && kind == 3 && stat(session, request, &value) == 0)
                break;
        }
        dlclose(library);
        return value;
    }

    // Built before SetUp runs, as members are, so link() can already name the terminals when the
    // hive is written.
    instsim::testing::Instsim bench_{kBench};
};

// Each form of address is checked by who answers and by what the driver reports, not just by
// Connect succeeding. ReadTerminator 10 ends each query at the line feed.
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
    // The object's Parity 3 and the driver's 1 are the same setting in two numberings, so both
    // sides are checked.
    EXPECT_EQ(port_setting(VORN_SERIAL_BAUD), 19200);
    EXPECT_EQ(port_setting(VORN_SERIAL_PARITY), 1) << "even parity as the driver counts it";

    // Connecting while connected moves the object: the first query is answered by instrument two,
    // the second by instrument one again. The lower-case address shows that names are matched
    // without regard to case, while ConnectionName keeps the text as it was given.
    EXPECT_EQ(run("call d Connect \"ASRL2::INSTR\"\n"
                  "call d Query \"*IDN?\"\n"
                  "call d Connect \"asrl1::instr::size=7\"\n"
                  "get d CharacterSize\n"
                  "get d ConnectionName\n"
                  "call d Query \"*IDN?\"\n"),
              (Lines{"d.Connect = empty", std::string("d.Query = ") + kTwo, "d.Connect = empty",
                     "d.CharacterSize = 7", "d.ConnectionName = \"asrl1::instr::size=7\"",
                     std::string("d.Query = ") + kOne}));
    EXPECT_EQ(port_setting(VORN_SERIAL_DATA_BITS), 7);

    // Two different refusals: GPIB0 is configured but is no serial interface, while COM7 and ASRL7
    // are in no INTF key at all. The Read in between shows that a refused Connect also ends the
    // session the object had before.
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

// A failed Connect holds nothing: no session, the port free for another object, the settings
// as they were. The rates of the enumeration that termios has no name for go to the line.
TEST_F(Rs232, AFailedConnectLeavesNoSessionAndThePortFree) {
    // The handshake is what fails here, since a pseudo-terminal has no DTR/DSR. BaudRate must read
    // 9600 and not the 128000 of the refused string. That e can connect proves the port was let
    // go; d is then turned away because e holds it.
    EXPECT_EQ(run("create d QVIO.RS232.1\n"
                  "call d Connect \"COM1::BAUD=128000,HANDSHAKE=DTR_DSR\"\n"
                  "get d BaudRate\n"
                  "get d HandShake\n"
                  "get d ConnectionName\n"
                  "call d Break\n"
                  "create e QVIO.RS232.1\n"
                  "call e Connect \"COM1\"\n"
                  "call e Query \"*IDN?\"\n"
                  "call d Connect \"COM1\"\n"),
              (Lines{"d.Connect failed 0x80040500: Operation not supported", "d.BaudRate = 9600",
                     "d.HandShake = 1", "d.ConnectionName = \"\"",
                     "d.Break failed 0x80040500: Connection has not been established.",
                     "e.Connect = empty", std::string("e.Query = ") + kOne,
                     "d.Connect failed 0x80040500: Interface already in use by non-VORN process"}));
    // The same rate without the handshake is accepted once e is gone, so it was not 128000 that
    // made the first Connect fail.
    EXPECT_EQ(run("release e\n"
                  "call d Connect \"COM1::BAUD=128000\"\n"
                  "get d BaudRate\n"),
              (Lines{"d.Connect = empty", "d.BaudRate = 128000"}));
    EXPECT_EQ(port_setting(VORN_SERIAL_BAUD), 128000);
    // Put while connected, each rate must reach the open line at once. 115200 stands last because
    // the refused put below expects to find it unchanged.
    for (const int rate : {56800, 256000, 512000, 115200}) {
        EXPECT_EQ(run("put d BaudRate " + std::to_string(rate) + "\nget d BaudRate\n"),
                  Lines{"d.BaudRate = " + std::to_string(rate)});
        EXPECT_EQ(port_setting(VORN_SERIAL_BAUD), rate);
    }
    // A refused rate must change neither the property nor the line; the query would go wrong if
    // the line had been touched.
    EXPECT_EQ(run("put d BaudRate -5\nget d BaudRate\ncall d Query \"*IDN?\"\n"),
              (Lines{"d.BaudRate failed 0x80040500: Invalid parameter", "d.BaudRate = 115200",
                     std::string("d.Query = ") + kOne}));
}

// An array without room asks for nothing, so nothing times out; a read terminator is a byte.
TEST_F(Rs232, AnEmptyArrayReadsNothingAtOnceAndATerminatorIsAByte) {
    const auto start = Clock::now();
    // "1=0" is the first argument as written back: 5 bytes asked for, 0 read. The two refused
    // terminators, one on each side of the range, leave the value at -1, and 255 is the highest
    // that is taken.
    EXPECT_EQ(run("create d QVIO.RS232.1\n"
                  "call d Connect \"COM1\"\n"
                  "call d ReadBytes 5 bytes()\n"
                  "put d ReadTerminator 300\n"
                  "put d ReadTerminator -2\n"
                  "get d ReadTerminator\n"
                  "put d ReadTerminator 255\n"
                  "get d ReadTerminator\n"),
              (Lines{"d.Connect = empty", "d.ReadBytes = empty 1=0",
                     "d.ReadTerminator failed 0x80040500: ReadTerminator value out of range.  "
                     "Valid range is -1-255.",
                     "d.ReadTerminator failed 0x80040500: ReadTerminator value out of range.  "
                     "Valid range is -1-255.",
                     "d.ReadTerminator = -1", "d.ReadTerminator = 255"}));
    // The bound lies below the default Timeout, so a read that waited it out would fail here, with
    // a second to spare for a slow machine.
    EXPECT_LT(elapsed_ms(start), 4000) << "no wait for the 5000 ms Timeout";
}

// The steps build on each other: the terminator, the Timeout and the instrument's behaviour carry
// over from one to the next within this test.
TEST_F(Rs232, ReadsWholeRepliesAtTheLineEndAndTimesOutOnlyAfterTimeout) {
    run("create d QVIO.RS232.1\ncall d Connect \"COM1\"\n");
    IDispatch* d = object("d");
    // "*IDN?" with the line feed the object adds; without a read terminator the read ends
    // once the line has been quiet for the data-available wait.
    EXPECT_EQ(run("call d WriteBytes 5 bytes(42,73,68,78,63)\n"), (Lines{"d.WriteBytes = empty"}));
    ReadResult r = read(d);
    EXPECT_EQ(r.hr, S_OK) << r.description;
    EXPECT_EQ(r.data, "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");

    // With the read terminator set the read returns at the line end, waiting without spinning.
    bench_.control("one delay 400");
    // 10 is the line feed that ends the reply, so from here on a read need not wait for the line
    // to fall quiet.
    run("put d ReadTerminator 10\ncall d WriteBytes 5 bytes(42,73,68,78,63)\n");
    // Sampled after the command has been sent, so that only the wait inside Read is counted.
    const long cpu_before = cpu_ms();
    const auto start = Clock::now();
    r = read(d);
    const long waited = elapsed_ms(start), cpu = cpu_ms() - cpu_before;
    EXPECT_EQ(r.data, "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
    // Less than the 400 ms delay, because the delay starts with the write and the clock only after
    // it.
    EXPECT_GE(waited, 300);
    // A loop that polled without sleeping would use about as much CPU time as real time; half of
    // that is a generous limit for a blocking wait.
    EXPECT_LT(cpu, waited / 2) << "the wait for data blocks";
    bench_.control("one delay 0");

    // A reply in pieces comes whole; binary data keeps every byte.
    bench_.control("one split 4 60");
    EXPECT_EQ(run("call d Query \"*IDN?\"\n"), (Lines{std::string("d.Query = ") + kOne}));
    bench_.control("one split 1 0");
    // The terminator must be off, as the data counts through all byte values: with 10 still set,
    // the read would end at the byte of value 10, which is the 16th of the reply.
    run("put d ReadTerminator -1\ncall d Output \"DATA? 300\"\n");
    r = read(d);
    // 5 bytes stand before the data and the "\r\n" after it, 307 in all. Being fatal, the check
    // also guards the indexing in the loop.
    ASSERT_EQ(r.data.size(), 5u + 300u + 2u);
    // The pattern starts over after 255, so byte 256 is 0 again. The cast is needed where char is
    // signed: 200 would otherwise compare as -56.
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(uint8_t(r.data[5 + i]), i % 256) << i;

    // A muted instrument: the time-out after Timeout, an empty IRead all the same.
    bench_.control("one mute on");
    run("put d Timeout 400\ncall d Output \"*IDN?\"\n");
    const auto muted = Clock::now();
    r = read(d);
    // The clock starts after the command was sent, so the whole Timeout of 400 ms must fall within
    // the Read.
    EXPECT_GE(elapsed_ms(muted), 400);
    EXPECT_EQ(r.hr, hresult(0x80040501));
    EXPECT_EQ(r.description, "Timeout occurred");
    EXPECT_TRUE(r.has_read);
    EXPECT_EQ(r.data, "");
    bench_.control("one mute off");
}

// Without a read terminator a read ends when no more data comes, so the data wait shows directly
// in how long a Read takes.
TEST_F(Rs232, ReadBytesEndsAShortReplyWithAZeroAndControlSetsTheDataWait) {
    // The array is filled with ones to show what is written: "ab", CR and LF, then one zero, and
    // the other five stay as they were. The count handed back is 5, the zero included.
    EXPECT_EQ(run("create d QVIO.RS232.1\n"
                  "call d Connect \"COM1\"\n"
                  "call d Output \"ECHO ab\"\n"
                  "call d ReadBytes 10 bytes(1,1,1,1,1,1,1,1,1,1)\n"
                  "call d Query \"*IDN?\"\n"),
              (Lines{"d.Connect = empty", "d.Output = empty",
                     "d.ReadBytes = empty 1=5 2=bytes(97,98,13,10,0,1,1,1,1,1)",
                     std::string("d.Query = ") + kOne}))
        << "the next query is still in step";
    // The data-available wait: 50 ms from RS232Control until the next BaudRate put.
    IDispatch* d = object("d");
    // Starts the clock only once the command is out, so what it returns is the length of the Read
    // alone.
    const auto timed_read = [&] {
        run("call d Output \"*IDN?\"\n");
        const auto start = Clock::now();
        EXPECT_EQ(read(d).data, "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
        return elapsed_ms(start);
    };
    run("call d RS232Control 1 50\n");
    // Together with the lower bound of 500 below, this leaves a gap between the short wait and the
    // restored one, so the two cannot be mistaken for each other.
    EXPECT_LT(timed_read(), 450);
    run("put d BaudRate 9600\n");
    // Putting BaudRate, even to the value it already has, brings the longer data wait back.
    EXPECT_GE(timed_read(), 500);
}

// Two sessions in one process, with a thread blocked on the first. The checks on its result stand
// after join(), which makes the thread's writes visible here.
TEST_F(Rs232, AReadOnOnePortIsNeitherWokenNorEndedByTheOther) {
    run("create a QVIO.RS232.1\ncreate b QVIO.RS232.1\n"
        "call a Connect \"COM1\"\ncall b Connect \"COM2\"\n"
        "put a Timeout 1000\nput b ReadTerminator 10\n");
    bench_.control("one mute on");
    run("call a Output \"*IDN?\"\n");
    ReadResult silent{};
    long waited = 0;
    // No expectations inside the thread: it only records the result and the time, and the main
    // thread judges them.
    std::thread reader([&] {
        const auto start = Clock::now();
        silent = read(object("a"));
        waited = elapsed_ms(start);
    });
    // Each round brings data in on COM2 while a is still waiting on COM1; a must not take it for
    // its own.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(run("call b Query \"*IDN?\"\n"), (Lines{std::string("b.Query = ") + kTwo}));
    reader.join();
    EXPECT_EQ(silent.hr, hresult(0x80040501));
    // A wake-up from the other port that ended the read early would show as less than a's Timeout
    // of 1000 ms.
    EXPECT_GE(waited, 1000);
    bench_.control("one mute off");

    // And the other way: a waits for its own reply, late, while b is busy.
    bench_.control("one delay 600");
    // The reply is due after 600 ms, inside a's Timeout of 1000 ms, so this time the Read has to
    // succeed.
    run("call a Output \"*IDN?\"\n");
    std::thread late([&] { silent = read(object("a")); });
    for (int i = 0; i < 3; ++i) run("call b Query \"*IDN?\"\n");
    late.join();
    EXPECT_EQ(silent.hr, S_OK) << silent.description;
    EXPECT_EQ(silent.data, "QUENVARDT SIM,GENERIC-1,000001,1.00\r\n");
    bench_.control("one delay 0");
}

// A negative time-out is refused and changes nothing; WaitOnInterrupt takes -1, "without
// limit", and 0 returns at once.
TEST_F(Rs232, NegativeTimeoutsAreRefused) {
    const std::string range = "failed 0x80040500: Timeout value out of range.  Valid range is ";
    // The interrupt queue is enabled first because WaitOnInterrupt otherwise fails for that reason
    // and not for its time-out. Timeout still reads 5000 after the refused put.
    EXPECT_EQ(run("create d QVIO.RS232.1\n"
                  "call d Connect \"COM1\"\n"
                  "call d EnableInterrupt 1 8\n"
                  "put d Timeout -5\n"
                  "get d Timeout\n"
                  "call d WaitOnInterrupt -5 0 0\n"
                  "call d RS232Control 1 -5\n"
                  "call d WaitOnInterrupt 0 0 0\n"),
              (Lines{"d.Connect = empty", "d.EnableInterrupt = empty",
                     "d.Timeout " + range + "0 or more.", "d.Timeout = 5000",
                     "d.WaitOnInterrupt " + range + "-1 (no limit) or more.",
                     "d.RS232Control " + range + "0 or more.",
                     "d.WaitOnInterrupt failed 0x80040501: No Interrpt's detected, timeout "
                     "occurred!"}));
}

// Mechanism 1 queues interrupts for WaitOnInterrupt, 2 fires them as events at a sink, and 4 is
// refused. The interrupt numbers seen here are 20 for output drained and 16 for data that has come
// in.
TEST_F(Rs232, InterruptsQueuedInOrderOrFiredToASink) {
    bench_.control("one delay 200");  // the write drains well before the reply comes
    // The first three calls fail before there is a connection. "2=20" is the second argument
    // written back: the drain is first in the queue because the reply is held back for 200 ms.
    EXPECT_EQ(run("create d QVIO.RS232.1\n"
                  "call d WaitOnInterrupt 0 0 0\n"
                  "call d EnableInterrupt 4 8\n"
                  "call d DisableInterrupt 4 8\n"
                  "call d Connect \"COM1\"\n"
                  "call d EnableInterrupt 1 8\n"
                  "call d WriteBytes 5 bytes(42,73,68,78,63)\n"
                  "call d WaitOnInterrupt 2000 0 0\n"),
              (Lines{"d.WaitOnInterrupt failed 0x80040500: Interrupt EventMecahnism "
                     "IO_Event_Qeued has not been enabled.",
                     "d.EnableInterrupt failed 0x80040500: Invalid Interrupt Event Mechanism",
                     "d.DisableInterrupt failed 0x80040500: Invalid Interrupt Event Mechanism",
                     "d.Connect = empty", "d.EnableInterrupt = empty", "d.WriteBytes = empty",
                     "d.WaitOnInterrupt = empty 2=20"}));
    // Early-bound, the [out] VARIANT is written, never read: garbage in it is never freed.
    com::ComPtr<IIORS232> port;
    // Scripts call by name with variants of their own; the typed interface lets the test choose
    // what is in the memory passed as [out].
    ASSERT_EQ(object("d")->QueryInterface(IID_IIORS232, port.put_void()), S_OK);
    VARIANT secondary;
    // The bytes make a pointer to nowhere and the type says BSTR, so an object that cleared the
    // variant before writing it would try to free that pointer.
    std::memset(&secondary, 0x5a, sizeof secondary);
    secondary.vt = VT_BSTR;
    RS232Interrupt interrupt{};
    // The second in the queue, the data's arrival, may still be on its way, hence the 2000 ms.
    ASSERT_EQ(port->WaitOnInterrupt(2000, &interrupt, &secondary), S_OK);
    EXPECT_EQ(interrupt, 16);
    EXPECT_EQ(secondary.vt, VT_I4);
    EXPECT_NE(secondary.lVal, 0) << "the bytes waiting";

    run("call d DiscardInterrupts\n");
    const auto start = Clock::now();
    // With the queue emptied, the wait must run its full 100 ms and then time out instead of
    // handing out an old interrupt.
    EXPECT_EQ(run("call d WaitOnInterrupt 100 0 0\n"),
              (Lines{"d.WaitOnInterrupt failed 0x80040501: No Interrpt's detected, timeout "
                     "occurred!"}));
    EXPECT_GE(elapsed_ms(start), 100);

    // Fired: BusInterrupt events reach a sink, the write's drain among them.
    const Lines events =
        run("call d DisableInterrupt 0 8\nadvise d IIOEvents\ncall d EnableInterrupt 2 8\n"
            "call d WriteBytes 5 bytes(42,73,68,78,63)\nwait 300\n");
    // Looked for anywhere in the output, since other events may stand around it.
    EXPECT_NE(std::find(events.begin(), events.end(), "d.IIOEvents event 4(\"QVIO1\", 20, 0)"),
              events.end());
    // Only the start is compared: the last number depends on how much has come in when the event
    // fires. The script's wait of 300 ms outlasts the 200 ms delay, so the reply's event falls
    // within the run.
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [](const std::string& line) {
        return line.rfind("d.IIOEvents event 4(\"QVIO1\", 16, ", 0) == 0;
    }));
}

// Settings put before Connect are stored and reach the driver when the port opens; afterwards each
// put goes to the open line. The log texts are compared to the letter.
TEST_F(Rs232, PortMembersActAtConnectOrAtOnce) {
    // Switching the log on gives no event, while switching it off is still logged. The log line
    // also comes before the failure of the same call, as with RTS and Break.
    EXPECT_EQ(run("create d QVIO.RS232.1\n"
                  "advise d IIOEvents\n"
                  "put d LogInterface True\n"
                  "put d BaudRate 4800\n"
                  "put d StopBits 3\n"
                  "put d HandShake 2\n"
                  "get d RTS\n"
                  "call d Break\n"
                  "put d LogInterface False\n"),
              (Lines{"d.IIOEvents event 3(\"QVIO1\", \"Set BaudRate(4800) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set StopBits(Not Connected) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set HandShake(Not Connected) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Get RTS() called.\\n\")",
                     "d.RTS failed 0x80040500: Connection has not be established.",
                     "d.IIOEvents event 3(\"QVIO1\", \"Break() called.\\n\")",
                     "d.Break failed 0x80040500: Connection has not been established.",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set LogInterface(False) called.\\n\")"}));
    run("call d Connect \"COM1\"\n");
    // None of these were given to Connect, so they can only come from the puts made beforehand.
    // StopBits 3 is the driver's 2.
    EXPECT_EQ(port_setting(VORN_SERIAL_BAUD), 4800);
    EXPECT_EQ(port_setting(VORN_SERIAL_STOP_BITS), 2);
    EXPECT_EQ(port_setting(VORN_SERIAL_HANDSHAKE), 1) << "XON/XOFF as the driver counts it";

    // COMPort cannot be changed while connected, and it reads -1 because the port was opened by
    // name through Connect and not through this property.
    EXPECT_EQ(run("put d LogInterface True\n"
                  "put d StopBits 2\n"
                  "put d Parity 2\n"
                  "put d LogInterface False\n"
                  "put d CharacterSize 6\n"
                  "put d Duplex 2\n"
                  "put d HandShake 1\n"
                  "put d COMPort 2\n"
                  "get d COMPort\n"),
              (Lines{"d.IIOEvents event 3(\"QVIO1\", \"Set StopBits(Unknown?] called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set Parity(Odd) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set LogInterface(False) called.\\n\")",
                     "d.COMPort failed 0x80040500: Must close session before changing COM Port.",
                     "d.COMPort = -1"}));
    // The 2 is left over from StopBits 3, put before the connection.
    EXPECT_EQ(port_setting(VORN_SERIAL_STOP_BITS), 2) << "one and a half stop bits send nothing";
    // The numberings agree for odd parity, 2 on both sides, unlike for even parity, where the
    // object's 3 is the driver's 1.
    EXPECT_EQ(port_setting(VORN_SERIAL_PARITY), 2);
    EXPECT_EQ(port_setting(VORN_SERIAL_DATA_BITS), 6);
    EXPECT_EQ(port_setting(VORN_SERIAL_DUPLEX), 2);
    EXPECT_EQ(port_setting(VORN_SERIAL_HANDSHAKE), 0);

    // A pseudo-terminal has no modem lines and no DTR/DSR handshake.
    EXPECT_EQ(run("get d DTR\n"
                  "put d RTS True\n"
                  "call d ModemStatusLines 2\n"
                  "put d HandShake 4\n"
                  "call d RS232Status 64\n"
                  "call d Break\n"
                  "call d Clear\n"),
              (Lines{"d.DTR failed 0x80040500: Operation not supported",
                     "d.RTS failed 0x80040500: Operation not supported",
                     "d.ModemStatusLines failed 0x80040500: Operation not supported",
                     "d.HandShake failed 0x80040500: Operation not supported",
                     "d.RS232Status failed 0x80070057: Unknown RS232 Status Type for request.",
                     "d.Break = empty", "d.Clear = empty"}));
    // Status 1 counts the bytes waiting: 35 characters of identity and "\r\n" make 37. Clear
    // throws them away, so the count is 0 afterwards. The wait gives the reply time to arrive.
    EXPECT_EQ(run("call d Output \"*IDN?\"\nwait 300\ncall d RS232Status 1\n"
                  "call d RS232Status 32\ncall d Clear\ncall d RS232Status 1\n"),
              (Lines{"d.Output = empty", "d.RS232Status = 37", "d.RS232Status = 1",
                     "d.Clear = empty", "d.RS232Status = 0"}));
}

TEST_F(Rs232, FindInitializeAndTheThirteenPropertiesOfTheBag) {
    run("create d QVIO.RS232.1\n");
    IDispatch* d = object("d");
    // Returns the count and the names in one list, so that a count that disagrees with the array
    // shows up in the comparison.
    const auto find = [&](const char16_t* expression) {
        com::Bstr text(expression);
        // Starts at -1 so that a call that leaves it unwritten cannot pass for one that found
        // nothing.
        LONG count = -1;
        SAFEARRAY* array = nullptr;
        VARIANT args[3];
        for (VARIANT& v : args) VariantInit(&v);
        args[0].vt = VT_BSTR;
        // Only borrowed: text owns the string, and args is not cleared afterwards, so it is freed
        // once.
        args[0].bstrVal = text.get();
        args[1].vt = VT_BYREF | VT_I4;
        args[1].plVal = &count;
        args[2].vt = VT_BYREF | VT_ARRAY | VT_BSTR;
        args[2].pparray = &array;
        com::Variant ignored;
        EXPECT_EQ(com::invoke_by_name(d, u"Find", DISPATCH_METHOD, args, &ignored), S_OK);
        std::vector<std::string> names{"count " + std::to_string(count)};
        for (LONG i = 0; array && i < LONG(com::element_count(array)); ++i) {
            BSTR name = nullptr;
            // SafeArrayGetElement hands out a copy of the string, which the caller has to free
            // apart from the array.
            SafeArrayGetElement(array, &i, &name);
            names.push_back(com::latin1_from_bstr(name));
            SysFreeString(name);
        }
        if (array) SafeArrayDestroy(array);
        return names;
    };
    // The expression matches as a prefix, so ASRL1 finds ASRL10 as well.
    EXPECT_EQ(find(u"ASRL1"), (std::vector<std::string>{"count 2", "ASRL1", "ASRL10"}));
    // COM10 is listed although no device is mapped to it: Find goes by the configured interfaces,
    // not by what can be opened.
    EXPECT_EQ(find(u"COM"), (std::vector<std::string>{"count 3", "COM1", "COM2", "COM10"}));
    // Configured, but not as a serial interface.
    EXPECT_EQ(find(u"GPIB0"), (std::vector<std::string>{"count 0"}));
    // Unlike Connect, Find does regard case.
    EXPECT_EQ(find(u"asrl1"), (std::vector<std::string>{"count 0"}));

    const std::string bag = hive_.folder() + "/rs232.bag";
    com::Variant init;
    ASSERT_EQ(com::invoke_by_name(d, u"Initialize", DISPATCH_PROPERTYGET, {}, &init), S_OK);
    // Makes the object known to scripts under a name, since it comes from a property and not from
    // a create line.
    script_->bind("init", init.pdispVal);
    // Initialize opens the port from the stored properties and so needs COMPort; 2 becomes "COM2",
    // which instrument two answers. The bag is saved from d and loaded into a new object e, so the
    // values read back can only have come through the file or be defaults.
    EXPECT_EQ(run("call init Initialize\n"
                  "put d COMPort 2\n"
                  "put d BaudRate 38400\n"
                  "put d Parity 3\n"
                  "put d StopBits 3\n"
                  "put d HandShake 3\n"
                  "put d CharacterSize 7\n"
                  "put d Duplex 2\n"
                  "put d ReadTerminator 10\n"
                  "put d InstanceName \"Line\"\n"
                  "call init Initialize\n"
                  "call d Query \"*IDN?\"\n"
                  "get d ConnectionName\n"
                  "call init Close\n"
                  "save d " +
                  bag +
                  "\n"
                  "create e QVIO.RS232.1\n"
                  "load e " +
                  bag +
                  "\n"
                  "get e COMPort\nget e BaudRate\nget e Parity\nget e StopBits\n"
                  "get e HandShake\nget e CharacterSize\nget e Duplex\nget e ReadTerminator\n"
                  "get e InstanceName\nget e WriteTerminator\n"),
              (Lines{"init.Initialize failed 0x80040500: Must set COMPort before Initiailze is "
                     "called.",
                     "init.Initialize = empty", std::string("d.Query = ") + kTwo,
                     "d.ConnectionName = \"COM2\"", "init.Close = empty", "e.COMPort = 2",
                     "e.BaudRate = 38400", "e.Parity = 3", "e.StopBits = 3", "e.HandShake = 3",
                     "e.CharacterSize = 7", "e.Duplex = 2", "e.ReadTerminator = 10",
                     "e.InstanceName = \"Line\"", "e.WriteTerminator = 10"}));
    // The first index runs fastest, so the 13 names come first and then their 13 values in the
    // same order: BaudRate is the eighth name and 38400 the eighth value.
    EXPECT_EQ(run("call init InitializationProperties empty\n"),
              (Lines{"init.InitializationProperties = empty 1=variants[13,2](\"LogInterface\","
                     "\"InstanceName\",\"BufferSize\",\"ReadTerminator\",\"Timeout\","
                     "\"WriteTerminator\",\"COMPort\",\"BaudRate\",\"Parity\",\"StopBits\","
                     "\"HandShake\",\"CharacterSize\",\"Duplex\",False,\"Line\",1024,10,5000,10,"
                     "2,38400,3,3,3,7,2)"}));
}

TEST_F(Rs232, BothClassesAreRegisteredInTheCategory) {
    // A missing value becomes "(none)", so a failed comparison says so instead of showing an empty
    // string.
    const auto value = [](const std::string& key, const std::string& name = "") {
        return registry::read_string(HKEY_CLASSES_ROOT, key, name).value_or("(none)");
    };
    const std::string category = com::guid_text(CATID_ActiveXIOForInstruments);
    for (const CLSID* clsid : {&CLSID_QVGPIBMess, &CLSID_QVRS232Mess}) {
        const std::string key = "CLSID\\" + com::guid_text(*clsid);
        HKEY filed = nullptr;
        // The category is marked by the key's mere existence, so opening it is the whole check.
        EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                                (key + "\\Implemented Categories\\" + category).c_str(), 0,
                                KEY_READ, &filed),
                  ERROR_SUCCESS)
            << key;
        if (filed) RegCloseKey(filed);
        EXPECT_EQ(value(key + "\\InprocServer32", "ThreadingModel"), "Both");
    }
    EXPECT_EQ(value("QVIO.RS232\\CurVer"), "QVIO.RS232.1");
    EXPECT_EQ(value("QVIO.RS232.1"), "QVRS232Mess Class");
    // Created by the name without a version, the object still reports the versioned one.
    EXPECT_EQ(run("create d QVIO.RS232\nget d ComponentDescription\nget d ComponentProgID\n"),
              (Lines{"d.ComponentDescription = \"RS-232 version of IIO for QV libraries.\"",
                     "d.ComponentProgID = \"QVIO.RS232.1\""}));
}

// A client's process holds one registry: the library, the serial driver and the com layer read
// the garbled hive through it, so the event log names the garbled line once.
TEST_F(Rs232, AGarbledHiveIsLoggedOncePerProcess) {
    // Appended, so that the board line SetUp wrote stays. The device at address 22 is the one the
    // client's script connects to.
    std::ofstream(hive_.folder() + "/gpib.conf", std::ios::app)
        << "device GEN board=0 pad=22 kind=generic\n";
    std::ofstream(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg", std::ios::app) << "garbled\n";
    const std::string script = hive_.folder() + "/client.script";
    // Uses both classes, so that the serial and the GPIB side each have a reason to read the
    // registry in the same process.
    std::ofstream(script) << "create s QVIO.RS232.1\ncall s Connect \"COM1\"\n"
                             "call s Query \"*IDN?\"\n"
                             "create g QVIO.GPIB.1\ncall g Connect \"GPIB0::22\"\n"
                             "call g Query \"*IDN?\"\n";
    const std::string log = hive_.folder() + "/events.log";
    // Set before the client starts so that it inherits the variable, and removed afterwards to
    // keep this process and later tests from logging there.
    setenv("VORN_EVENTLOG_FILE", log.c_str(), 1);
    // A separate process is needed: this one already holds a registry of its own from SetUp, and
    // the count is per process.
    const auto r = comscript::run_program({COMSCRIPT_PATH, script});
    unsetenv("VORN_EVENTLOG_FILE");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output,
              "s.Connect = empty\ns.Query = " + std::string(kOne) +
                  "\ng.Connect = empty\ng.Query = " + "\"QUENVARDT SIM,GENERIC-1,000001,1.00\"\n");
    std::ifstream in(log);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // Fatal, because the next check reads lines[0].
    ASSERT_EQ(lines.size(), 1u);
    // The number of the garbled line is left open, so that changes to the hive written in SetUp do
    // not break the test.
    EXPECT_NE(lines[0].find("Registry: [0x00000000] Hive " + hive_.folder() +
                            "/HKEY_LOCAL_MACHINE.reg: line "),
              std::string::npos)
        << lines[0];
}

// The programmable test driver posing as a serial line that never reports its output drained
// (as with a handshake held by the other end).
TEST_F(Rs232, WriteBytesAnswersATimeOutWhenTheLineDoesNotDrain) {
    // A library file is loaded once per process, so the controls found through this handle act on
    // the same driver that the session uses.
    void* driver = dlopen(TESTDRV_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(driver, nullptr);
    const auto control = [&](const char* name) {
        return dlsym(driver, (std::string("testdrv_control_") + name).c_str());
    };
    // Must come before Connect, which accepts only a serial interface; 3 is the type
    // port_setting() looks for as well.
    reinterpret_cast<void (*)(int32_t, int32_t, int32_t)>(control("set_types"))(3, 1, 0);
    // Nothing reports the drain here, so WriteBytes has to give up after 300 ms with the time-out
    // code.
    EXPECT_EQ(run("create d QVIO.RS232.1\n"
                  "call d Connect \"TST\"\n"
                  "put d Timeout 300\n"
                  "call d WriteBytes 2 bytes(0,13)\n"),
              (Lines{"d.Connect = empty", "d.WriteBytes failed 0x80040501: Timeout occurred"}));
    const auto fire = reinterpret_cast<int (*)(uintptr_t, int32_t, int32_t)>(control("fire_intr"));
    const auto count_op = reinterpret_cast<int (*)(const char*)>(control("count_op"));
    // Taken before the thread starts, so the write that follows cannot be missed.
    const int writes = count_op("write");
    // Drained once the bytes are with the driver: a report before that is one left over.
    std::thread drained([&] {
        // Waits for the write count to move; the limit of 30 seconds lets the test end even if the
        // write never reaches the driver.
        for (const auto limit = Clock::now() + std::chrono::seconds(30);
             count_op("write") == writes && Clock::now() < limit;)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // 20 is the same drain interrupt that the queue and the sink receive in the interrupt
        // test.
        fire(0, 20, 0);
    });
    const auto start = Clock::now();
    EXPECT_EQ(run("put d Timeout 5000\ncall d WriteBytes 2 bytes(0,10)\n"),
              (Lines{"d.WriteBytes = empty"}));
    // Below the Timeout of 5000 ms, so a WriteBytes that merely waited it out would fail.
    EXPECT_LT(elapsed_ms(start), 4000) << "the drain ends the wait";
    // The thread calls into the driver, so it has to be finished before the handle is closed.
    drained.join();
    // Ends the session on the test driver before this test gives up its handle to it.
    run("release d\n");
    dlclose(driver);
}

}  // namespace
