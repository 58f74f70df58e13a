// qvio end to end: libioutils.so and libqvio.so registered by comreg into a temporary hive,
// "QVIO.GPIB.1" created through the com layer and called by name with comscript over the
// real gpib driver on the simulated bus (the generic instrument hosted at GPIB0::22).
#include <fcntl.h>
#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <vector>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "gpib_client.h"
#include "gpib_sim.h"
#include "registry.h"
#include "comscript.h"
#include "server_fixture.h"
#include "qvio_ids.h"
#include "vorn_data.h"

// Drives the registered server as a client would: scripts create objects, call members by name and
// return lines of text, which the tests compare whole. SetUp writes a hive and a simulated bus
// with one instrument at address 22, then registers the servers. On top of that, tests add event
// sinks, property bags, child processes, resource limits or a direct handle on the bus. The Record
// fixture leaves the scripts aside and works on the session record itself, over the same
// configuration.
COM_MODULE()

namespace {

using qvio::testing::Lines;

// The inner quotes belong to the value: a script prints a string result as a quoted literal.
constexpr char kIdentity[] = "\"QUENVARDT SIM,GENERIC-1,000001,1.00\"";

// The one interface has lu 7 but board 0, so mixing up the two numbers would show. It is called
// gpib0 by name and GPIB0 by VISAName, which differ in case alone, and the Devices entry GPIB7
// gives a third way to reach it; the lookup checks in the Record tests use all three.
void write_configuration(const std::string& folder) {
    std::ofstream(folder + "/HKEY_LOCAL_MACHINE.reg")
        << "Windows Registry Editor Version 5.00\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion]\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
        << "\"gpib\"=\"lu, name, unused, board, bus_address, sys_controller\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF0]\n"
        << "\"Interface\"=\"gpib\"\n\"lu\"=\"7\"\n\"name\"=\"gpib0\"\n\"board\"=\"0\"\n"
        << "\"bus_address\"=\"0\"\n\"sys_controller\"=\"1\"\n\"VISAName\"=\"GPIB0\"\n\n"
        << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Devices]\n"
        << "\"GPIB7\"=\"gpib7,22\"\n";
    // Each temporary stream closes at the end of its statement, so both files are complete when
    // this function returns and the servers are registered.
    std::ofstream(folder + "/gpib.conf") << "board 0 pad=0 sc=yes timeout=13\n"
                                         << "device GEN board=0 pad=22 kind=generic\n";
}

class Qvio : public qvio::testing::ServerTest {
protected:
    void SetUp() override {
        write_configuration(hive_.folder());
        // A fatal assertion inside a helper returns from that helper alone; the wrapper makes it
        // end SetUp as well.
        ASSERT_NO_FATAL_FAILURE(register_servers());
    }
};

// The configuration knows the interface as gpib0, while the client asks for GPIB0::22, so the name
// has to be translated. Board number and primary address are not put by the script: the values
// read back come from the connection name.
TEST_F(Qvio, ConnectsByTheConfigurationFallbackAndQueries) {
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "call d Connect \"GPIB0::22\"\n"
                  "get d ConnectionName\n"
                  "call d Query \"*IDN?\"\n"
                  "get d IOType\n"
                  "get d BoardNumber\n"
                  "get d PrimaryAddress\n"),
              (Lines{"d.Connect = empty", "d.ConnectionName = \"GPIB0::22\"",
                     std::string("d.Query = ") + kIdentity, "d.IOType = \"GPIB\"",
                     "d.BoardNumber = 0", "d.PrimaryAddress = 22"}));
}

// The echoed text is 70 characters and its line end 2 more, so with a BufferSize of 64 Enter needs
// a second block to return it whole. ReadBytes asks for 10 bytes but the array holds 4, so it
// stops at 4: 81, 85, 69, 78 are "QUEN", the start of the identity.
TEST_F(Qvio, ReadsWholeRepliesInBlocksAndBytesIntoSmallArrays) {
    EXPECT_EQ(
        run("create d QVIO.GPIB\n"
            "call d Connect \"GPIB0::22\"\n"
            "put d BufferSize 64\n"
            "call d Output \"ECHO "
            "0123456789012345678901234567890123456789012345678901234567890123456789\"\n"
            "call d Enter empty \"S\"\n"
            "call d Output \"*IDN?\"\n"
            "call d ReadBytes 10 bytes(0,0,0,0)\n"),
        (Lines{"d.Connect = empty", "d.Output = empty",
               "d.Enter = empty "
               "1=\"0123456789012345678901234567890123456789012345678901234567890123456789\\r\\n\"",
               "d.Output = empty", "d.ReadBytes = empty 1=4 2=bytes(81,85,69,78)"}));
}

// The order of the calls matters. ReadBytes with -1 is called without a session yet reports the
// negative length, so the length is checked first. The first Connect without a name fails because
// no address is set; the same call succeeds once board 0 and address 22 are put. From then on the
// open session makes the object refuse a new BoardNumber. DeviceLock returns E_NOTIMPL, with no
// text.
TEST_F(Qvio, ErrorsCarryTheirTextsAndTheAddressesAreGuarded) {
    EXPECT_EQ(
        run("create d QVIO.GPIB.1\n"
            "call d Read\n"
            "call d ReadBytes -1 bytes(0)\n"
            "call d Connect\n"
            "call d Connect \"COM1\"\n"
            "put d BoardNumber 0\n"
            "put d PrimaryAddress 22\n"
            "call d Connect\n"
            "put d BoardNumber 1\n"
            "call d DeviceLock\n"),
        (Lines{"d.Read failed 0x80040500: Session is not active, available, or does not exist.",
               "d.ReadBytes failed 0x80040500: Negative Length is invalid.",
               "d.Connect failed 0x80040500: Must set Board Number and Primary Address "
               "before connecting without a name.",
               "d.Connect failed 0x80040500: Invalid address", "d.Connect = empty",
               "d.BoardNumber failed 0x80040500: Must close session before changing Board "
               "Number.",
               "d.DeviceLock failed 0x80004001"}));
}

TEST_F(Qvio, PropertiesSaveAndLoadAcrossObjectsAndTheInitializeObject) {
    const std::string bag = hive_.folder() + "/gpib.bag";
    EXPECT_EQ(run("create a QVIO.GPIB.1\n"
                  "put a BoardNumber 0\n"
                  "put a PrimaryAddress 22\n"
                  "put a Timeout 3000\n"
                  "put a T1Delay 2\n"
                  "put a InstanceName \"Bench\"\n"
                  "save a " +
                  bag +
                  "\n"
                  "create b QVIO.GPIB.1\n"
                  "load b " +
                  bag +
                  "\n"
                  "get b T1Delay\n"
                  "get b Timeout\n"
                  "get b InstanceName\n"),
              (Lines{"b.T1Delay = 2", "b.Timeout = 3000", "b.InstanceName = \"Bench\""}));
    script_->run("create c QVIO.GPIB.1\n");
    com::ComPtr<IDispatch> c(script_->object("c"));
    com::Variant init;
    ASSERT_EQ(com::invoke_by_name(c.get(), u"Initialize", DISPATCH_PROPERTYGET, {}, &init), S_OK);
    // Binding the initialize object to a name lets the script call it beside its owner c, so the
    // effect of init.Initialize can be read from c.
    script_->bind("init", init.pdispVal);
    // The array has 11 rows and 2 columns and is printed column by column: the eleven names first,
    // then their eleven values in the same order, from LogInterface = False to T1Delay = 30. These
    // are the defaults of an object nothing was put to. InstanceName is QVIO3 because a and b are
    // still alive when c is created.
    EXPECT_EQ(run("call init InitializationProperties empty\n"
                  "put c BoardNumber 0\n"
                  "put c PrimaryAddress 22\n"
                  "call init Initialize\n"
                  "get c ConnectionName\n"
                  "call init Close\n"),
              (Lines{"init.InitializationProperties = empty 1=variants[11,2](\"LogInterface\","
                     "\"InstanceName\",\"BufferSize\",\"ReadTerminator\",\"Timeout\","
                     "\"WriteTerminator\",\"AutoCheckErrors\",\"BoardNumber\",\"PrimaryAddress\","
                     "\"SecondaryAddress\",\"T1Delay\",False,\"QVIO3\",1024,-1,5000,-1,False,-1,-1,"
                     "-1,30)",
                     "init.Initialize = empty", "c.ConnectionName = \"GPIB0::22\"",
                     "init.Close = empty"}));
}

// A value the bag holds in a form that does not convert is not loaded, and the load says so;
// the others load.
TEST_F(Qvio, ABagLoadWithAValueThatDoesNotConvertFails) {
    const std::string bag = hive_.folder() + "/bad.bag";
    // A bag is plain text with one Name=value per line, so it can be written by hand. The bad
    // value stands first to show that the load goes on past it: Timeout still becomes 1234,
    // BufferSize keeps its default of 1024, and the load as a whole returns E_FAIL.
    std::ofstream(bag) << "BufferSize=\"many\"\nTimeout=1234\n";
    EXPECT_EQ(run("create b QVIO.GPIB.1\n"
                  "load b " +
                  bag +
                  "\n"
                  "get b BufferSize\n"
                  "get b Timeout\n"),
              (Lines{"load b failed 0x80004005", "b.BufferSize = 1024", "b.Timeout = 1234"}));
}

TEST_F(Qvio, InstanceNamesCountLiveObjects) {
    // The number is the count of live objects at creation, not a serial number. Objects a and b
    // get 1 and 2; after a is released one object is left, so c gets 2, the same name b still has.
    EXPECT_EQ(run("create a QVIO.GPIB.1\ncreate b QVIO.GPIB.1\nget a InstanceName\n"
                  "get b InstanceName\nrelease a\ncreate c QVIO.GPIB.1\nget c InstanceName\n"),
              (Lines{"a.InstanceName = \"QVIO1\"", "b.InstanceName = \"QVIO2\"",
                     "c.InstanceName = \"QVIO2\""}));
}

TEST_F(Qvio, TheInitializeObjectKeepsItsOwnerAndTheModuleLoaded) {
    script_->run("create d QVIO.GPIB.1\n");
    com::Variant init;
    ASSERT_EQ(
        com::invoke_by_name(script_->object("d"), u"Initialize", DISPATCH_PROPERTYGET, {}, &init),
        S_OK);
    // The script's reference goes, and init is the one left. If the initialize object did not hold
    // its owner, the modules could be unloaded under it by the next call.
    script_->run("release d\n");
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::loaded_module_count(), 2u) << "libqvio.so and libioutils.so stay";
    // Assigning an empty Variant releases the last reference, after which both modules can be
    // unloaded.
    init = com::Variant();
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::loaded_module_count(), 0u);
}

// The simulated bus as the driver sees it: the same library, loaded by the same path.
struct Bus {
    Bus() {
        library.open(GPIB32_PATH);
        // The types come from the declarations in the simulator's header, so a changed signature
        // there carries over to these pointers.
        read_log = library.bind<decltype(&GpibSimReadLog)>("GpibSimReadLog");
        clear_log = library.bind<decltype(&GpibSimClearLog)>("GpibSimClearLog");
        control = library.bind<decltype(&GpibSimControl)>("GpibSimControl");
    }
    std::string log() {
        std::string text(8192, '\0');
        const long n = read_log(0, text.data(), long(text.size()));
        // The reported length is bounded at both ends: a negative result gives an empty text, and
        // 8192 or more is cut to 8191.
        text.resize(size_t(std::max(0L, std::min<long>(n, long(text.size()) - 1))));
        return text;
    }
    gpib::Library library;
    decltype(&GpibSimReadLog) read_log = nullptr;
    decltype(&GpibSimClearLog) clear_log = nullptr;
    decltype(&GpibSimControl) control = nullptr;
};

TEST_F(Qvio, WritesTheTerminatorReadsLongRepliesAndTimesOut) {
    run("create d QVIO.GPIB.1\ncall d Connect \"GPIB0::22\"\n");
    Bus bus;
    ASSERT_TRUE(bus.read_log && bus.control);
    // Drops what connecting wrote, so that the search below sees this write alone.
    bus.clear_log(0);
    EXPECT_EQ(run("put d WriteTerminator 10\ncall d WriteBytes 5 bytes(72,69,76,76,79)\n"),
              (Lines{"d.WriteBytes = empty"}));
    // The five bytes spell HELLO. The terminator 10 is appended as a line feed, and END comes
    // after it, so it is sent with the terminator and not with the last data byte.
    EXPECT_NE(bus.log().find("DATA \"HELLO\\n\" END"), std::string::npos) << bus.log();

    IDispatch* d = script_->object("d");
    // A terminator of -1 means none. The small BufferSize makes the long reply take many blocks.
    EXPECT_EQ(run("put d WriteTerminator -1\nput d BufferSize 64\ncall d Output \"DATA? 5000\"\n"),
              (Lines{"d.Output = empty"}));
    com::Variant read, data;
    ASSERT_EQ(com::invoke_by_name(d, u"Read", DISPATCH_METHOD, {}, &read), S_OK);
    ASSERT_EQ(com::invoke_by_name(read.pdispVal, u"Data", DISPATCH_METHOD, {}, &data), S_OK);
    // The header "#45000" is 6 characters: the mark, the number of digits, and the length 5000.
    // The data follows, then a line end of 2.
    EXPECT_EQ(SysStringLen(data.bstrVal), 6u + 5000u + 2u) << "the whole reply in one IRead";
    // The last data byte is 4999 % 256 = 135. Being above 127, it also shows that bytes become
    // characters of the same value, without sign extension.
    EXPECT_EQ(data.bstrVal[6 + 4999], 4999 % 256);

    char reply[64];
    // A muted instrument takes the query but sends no answer, so the read has to run into the 300
    // ms time-out.
    ASSERT_GE(bus.control(0, 22, -1, "mute on", reply, sizeof reply), 0);
    EXPECT_EQ(run("put d Timeout 300\ncall d Output \"*IDN?\"\ncall d Read\n"),
              (Lines{"d.Output = empty", "d.Read failed 0x80040501: Timeout occurred"}));
    com::Variant late;
    EXCEPINFO excep{};
    // Called directly this time, because the script's line for a failure shows the text and not
    // the result the call left behind.
    EXPECT_EQ(com::invoke_by_name(d, u"Read", DISPATCH_METHOD, {}, &late, &excep),
              DISP_E_EXCEPTION);
    com::clear_excepinfo(&excep);
    EXPECT_EQ(late.vt, VT_DISPATCH) << "the IRead comes back with the failure";
    // Undone so that the instrument answers whoever uses the bus next.
    bus.control(0, 22, -1, "mute off", reply, sizeof reply);
}

TEST_F(Qvio, ProbesNamesAndReconnects) {
    // The put of BoardNumber 3 is the check on the probes: an open session would make it fail and
    // print a line. Connect then takes its board from the name, not from that 3, and a second
    // Connect on the connected object is accepted too. With BufferSize 1 a block is a single byte,
    // and the identity still comes back whole.
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "call d CanHandleConnectionName \"GPIB0::22\"\n"
                  "call d CanHandleConnectionName \"COM1\"\n"
                  "put d BoardNumber 3\n"
                  "call d Connect \"gpib0,22\"\n"
                  "call d Connect \"GPIB0::22\"\n"
                  "call d Query \"*IDN?\"\n"
                  "put d BufferSize 1\n"
                  "call d Query \"*IDN?\"\n"),
              (Lines{"d.CanHandleConnectionName = True", "d.CanHandleConnectionName = False",
                     "d.Connect = empty", "d.Connect = empty",
                     std::string("d.Query = ") + kIdentity, std::string("d.Query = ") + kIdentity}))
        << "no session is left by a probe, so the board can change; BufferSize 1 still reads";
}

TEST_F(Qvio, TraceLinesGoToSinksAndTheEventLogOnlyWhileLogging) {
    const std::string log_file = hive_.folder() + "/events.log";
    // Set before the object is created, so the log file is in place for its first line.
    setenv("VORN_EVENTLOG_FILE", log_file.c_str(), 1);
    // Timeout is put once before logging starts and once after, with different values, so the two
    // can be told apart in the output. Switching logging on leaves no line, switching it off does,
    // and the last get is silent. The terminator 10 is traced in hexadecimal, as 0xa.
    EXPECT_EQ(run("create d QVIO.GPIB.1\n"
                  "advise d IIOEvents\n"
                  "put d Timeout 100\n"
                  "put d LogInterface True\n"
                  "put d Timeout 2000\n"
                  "put d ReadTerminator 10\n"
                  "call d Connect \"GPIB0::22\"\n"
                  "put d LogInterface 0\n"
                  "get d Timeout\n"),
              (Lines{"d.IIOEvents event 3(\"QVIO1\", \"Set Timeout(2000) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set ReadTerminator(0xa) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Connect(GPIB0::22) called.\\n\")",
                     "d.Connect = empty",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set LogInterface(False) called.\\n\")",
                     "d.Timeout = 2000"}));
    std::ifstream in(log_file);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("QVIO1"), std::string::npos) << text;
    EXPECT_NE(text.find("Set Timeout(2000) called."), std::string::npos) << text;
    // The value put before logging was switched on must not have reached the log file either.
    EXPECT_EQ(text.find("Set Timeout(100) called."), std::string::npos) << text;
    unsetenv("VORN_EVENTLOG_FILE");
}

// A name with a NUL shows whole, the NUL escaped, in trace texts and the event log; the log
// line cuts a huge instance name after 64 units with a mark.
TEST_F(Qvio, LoggedNamesShowWholeAndBounded) {
    const std::string log_file = hive_.folder() + "/events.log";
    setenv("VORN_EVENTLOG_FILE", log_file.c_str(), 1);
    // One mebibyte of the same letter, far beyond the 64 units the log line keeps.
    const std::string huge(1 << 20, 'n');
    const Lines lines =
        run("create d QVIO.GPIB.1\nadvise d IIOEvents\nput d LogInterface True\n"
            "put d InstanceName \"a\\x00b\"\n"
            "call d Connect \"GPIB0::22\\x00junk\"\n"
            "put d InstanceName \"" +
            huge + "\"\nput d Timeout 7\n");
    // The lines after the first two are not compared here: the last one has the huge name as its
    // source.
    ASSERT_GE(lines.size(), 2u);
    // The backslash is doubled because the trace text already holds the escape as four visible
    // characters, and the script escapes that backslash again when it prints. In the next line the
    // source "a\x00b" has a single one, since there the event passes the real NUL.
    EXPECT_EQ(lines[0],
              "d.IIOEvents event 3(\"QVIO1\", \"Set InstanceName(a\\\\x00b) called.\\n\")");
    EXPECT_EQ(lines[1],
              "d.IIOEvents event 3(\"a\\x00b\", \"Connect(GPIB0::22\\\\x00junk) called.\\n\")");
    std::ifstream in(log_file);
    std::string line;
    std::vector<std::string> log;
    while (std::getline(in, line)) log.push_back(line);
    const auto has = [&](const std::string& text) {
        return std::any_of(log.begin(), log.end(),
                           [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("Set InstanceName(a\\x00b) called.")) << ::testing::PrintToString(log);
    EXPECT_TRUE(has("a\\x00b: ")) << "the source whole";
    // The line is found by its message, because its source is the shortened name that is examined
    // next.
    const auto timeout = std::find_if(log.begin(), log.end(), [](const std::string& l) {
        return l.find("Set Timeout(7) called.") != std::string::npos;
    });
    ASSERT_NE(timeout, log.end());
    EXPECT_NE(timeout->find(std::string(64, 'n') + "...: "), std::string::npos) << *timeout;
    // 64 units of the name, the mark and the short message fit well below 300; the full name would
    // make the line more than a million characters long.
    EXPECT_LT(timeout->size(), 300u);
    // A surrogate without its other half, in the source and in the line: still UTF-8.
    run("put d InstanceName \"x\\uD800y\"\nput d InstanceName \"\\uDC00z\"\n");
    // Opened afresh, because the first stream has already reached its end and the last two puts
    // added lines after that.
    std::ifstream again(log_file);
    const std::string whole((std::istreambuf_iterator<char>(again)), {});
    EXPECT_NE(whole.find("x\xEF\xBF\xBDy: "), std::string::npos) << "U+FFFD in its place";
    EXPECT_NE(whole.find("Set InstanceName(\xEF\xBF\xBDz) called."), std::string::npos);
    // In UTF-8 a surrogate would be the byte ED followed by one from A0 to BF: U+D800 would be ED
    // A0 80. The mask E0 leaves A0 for exactly that range of second bytes.
    for (size_t i = 0; i + 1 < whole.size(); ++i)
        EXPECT_FALSE(whole[i] == '\xED' && (whole[i + 1] & 0xE0) == 0xA0) << "a surrogate at " << i;
    unsetenv("VORN_EVENTLOG_FILE");
}

// A client that lets go of an object in its Trace event (the write-log event fires after it):
// each call goes on unharmed with the object kept to its end, the initialize object's too.
TEST_F(Qvio, ASinkReleasingTheLastReferenceInTraceLeavesTheCallUnharmed) {
    // The same event number that the scripts print as "event 3".
    constexpr DISPID kTrace = 3;
    struct Call {
        const char16_t* member;
        WORD flags;
        const char16_t* argument;  // null: none
    };
    const Call calls[] = {{u"Timeout", DISPATCH_PROPERTYGET, nullptr},
                          {u"InstanceName", DISPATCH_PROPERTYPUT, u"Gone"},
                          {u"Query", DISPATCH_METHOD, u"*IDN?"},
                          {u"Connect", DISPATCH_METHOD, u"GPIB0::22"},
                          {u"Close", DISPATCH_METHOD, nullptr}};  // the initialize object's
    for (const char* prog_id : {"QVIO.GPIB.1", "QVIO.RS232.1"}) {
        for (const Call& c : calls) {
            // Three letters are enough to tell the members apart (Tim, Ins, Que, Con, Clo), and no
            // name in the table is shorter than that.
            SCOPED_TRACE(std::string(prog_id) + " " + std::string(c.member, c.member + 3));
            run(std::string("create d ") + prog_id + "\nput d LogInterface True\n");
            com::ComPtr<IDispatch> target(object("d"));
            IDispatch* events = target.get();  // kept alive by the target from here on
            // Close is called on the initialize object, while the events still come from the main
            // one. Replacing target drops the test's own reference to the main object, which is
            // then held through the initialize object.
            if (std::u16string_view(c.member) == u"Close") {
                com::Variant init;
                ASSERT_EQ(com::invoke_by_name(target.get(), u"Initialize", DISPATCH_PROPERTYGET, {},
                                              &init),
                          S_OK);
                target = com::ComPtr<IDispatch>(init.pdispVal);
            }
            // Takes away the script's reference. What target holds is now the last one, and it is
            // moved into the call below to be let go inside the event.
            run("release d\n");
            com::Variant argument = c.argument ? com::Variant::text(c.argument) : com::Variant();
            // A null argument gives an empty span, so a property get or a method without
            // parameters is called with none. The span points into argument, which has to outlive
            // the call.
            std::span<VARIANT> args(static_cast<VARIANT*>(&argument), c.argument ? 1 : 0);
            // The object may have traced its refusal of the call or its end: what matters is
            // that nothing touched it once it was gone (ASan).
            EXPECT_TRUE(comscript::call_releasing_in_event(
                events, std::move(target), IID_IIOEvents, kTrace, [&](IDispatch* object) {
                    com::Variant result;
                    com::invoke_by_name(object, c.member, c.flags, args, &result);
                }));
        }
    }
}

TEST_F(Qvio, TheAddressesTraceTheirLines) {
    // A put prints no line of its own, so a put shows up as one event and a get as an event
    // followed by its value. The addresses can be changed freely because the object is not
    // connected. A secondary address of 96 is kept and returned as given, not reduced to 0.
    EXPECT_EQ(run("create d QVIO.GPIB.1\nadvise d IIOEvents\nput d LogInterface True\n"
                  "put d BoardNumber 0\nget d BoardNumber\nput d PrimaryAddress 5\n"
                  "get d PrimaryAddress\nput d SecondaryAddress 96\nget d SecondaryAddress\n"),
              (Lines{"d.IIOEvents event 3(\"QVIO1\", \"Set BoardNumber(0) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Get BoardNumber() called.\\n\")",
                     "d.BoardNumber = 0",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set PrimaryAddress(5) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Get PrimaryAddress() called.\\n\")",
                     "d.PrimaryAddress = 5",
                     "d.IIOEvents event 3(\"QVIO1\", \"Set SecondaryAddress(96) called.\\n\")",
                     "d.IIOEvents event 3(\"QVIO1\", \"Get SecondaryAddress() called.\\n\")",
                     "d.SecondaryAddress = 96"}));
}

TEST_F(Qvio, CreationFailsWithoutACompleteLibrary) {
    // A path that does not exist, a stub, and a bare file name without a folder. In each case
    // creation itself fails with the same text, so the client gets no object to call.
    for (const char* library : {"/nonexistent/libvorn32.so", STUB_VORN_PATH, "libvorn32.so"}) {
        setenv("VORN_LIBRARY", library, 1);
        EXPECT_EQ(run("create d QVIO.GPIB.1\n"),
                  (Lines{"create d failed 0x80004005: Could not load QV Library."}))
            << library;
    }
}

TEST_F(Qvio, RegistrationKeysAndUnregistrationLeavesTheCategory) {
    const std::string clsid = com::guid_text(CLSID_QVGPIBMess);
    const auto value = [](const std::string& key, const std::string& name = "") {
        // A missing key or value reads as "(none)", so absence can be compared like any other text
        // after the unregistration.
        return registry::read_string(HKEY_CLASSES_ROOT, key, name).value_or("(none)");
    };
    EXPECT_EQ(value("QVIO.GPIB.1"), "QVGPIBMess Class");
    EXPECT_EQ(value("QVIO.GPIB\\CurVer"), "QVIO.GPIB.1");
    EXPECT_EQ(value("CLSID\\" + clsid + "\\InprocServer32"), QVIO_PATH);
    EXPECT_EQ(value("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(value("CLSID\\" + clsid, "TypeLib"), com::guid_text(LIBID_QVIOLib));
    const std::string category =
        "Component Categories\\" + com::guid_text(CATID_ActiveXIOForInstruments);
    // The value is named by the locale, 409 being the hexadecimal identifier of US English.
    EXPECT_EQ(value(category, "409"), "ActiveX I/O for Instruments");
    // The last argument asks for unregistration.
    EXPECT_EQ(comscript::comreg(COMREG_PATH, QVIO_PATH, true).status, 0);
    EXPECT_EQ(value("QVIO.GPIB.1"), "(none)");
    EXPECT_EQ(value("CLSID\\" + clsid + "\\InprocServer32"), "(none)");
    EXPECT_EQ(value(category, "409"), "ActiveX I/O for Instruments");
}

// Unregistering one server takes away only what no other registered server uses: the
// interfaces both type libraries list stay, named by the library still registered.
TEST_F(Qvio, UnregisteringTheOtherServerLeavesTheSharedInterfaces) {
    // Registering the second server and removing it again is the risky sequence: both list the
    // same interfaces, so a careless removal would delete entries the first one still needs.
    ASSERT_EQ(comscript::comreg(COMREG_PATH, QVNI488_PATH).status, 0);
    ASSERT_EQ(comscript::comreg(COMREG_PATH, QVNI488_PATH, true).status, 0);
    // The sink and its event are used as well as the registry entries, to show that the shared
    // interface still works for a client.
    EXPECT_EQ(run("create g QVIO.GPIB.1\n"
                  "advise g IIOEvents\n"
                  "put g LogInterface True\n"
                  "get g BufferSize\n"),
              (Lines{"g.IIOEvents event 3(\"QVIO1\", \"Get BufferSize() called.\\n\")",
                     "g.BufferSize = 1024"}));
    const auto type_library = [](const IID& iid) {
        return registry::read_string(HKEY_CLASSES_ROOT,
                                     "Interface\\" + com::guid_text(iid) + "\\TypeLib", "")
            .value_or("(none)");
    };
    EXPECT_EQ(type_library(IID_IIOEvents), com::guid_text(LIBID_QVIOLib));
    EXPECT_EQ(type_library(IID_IIOGPIB), com::guid_text(LIBID_QVIOLib));
    // With this server gone as well, no registered type library lists the interface, and its entry
    // has to go too.
    ASSERT_EQ(comscript::comreg(COMREG_PATH, QVIO_PATH, true).status, 0);
    EXPECT_EQ(type_library(IID_IIOEvents), "(none)") << "no server uses it now";
}

// The session record alone, over the library the tests load.
class Record : public Qvio {
protected:
    void SetUp() override {
        // The base comes first: the library is loaded against the hive and bus configuration it
        // writes.
        Qvio::SetUp();
        // The prefix that ParseAddress accepts, in either case; "hpib,22" in the table below is
        // refused because it does not match.
        data.BusName = "GPIB";
        ASSERT_EQ(data.LoadIoLibrary(), S_OK);
    }
    qvio::VornData data;
};

TEST_F(Record, ParsesBuildsAndLooksUpAddresses) {
    // A name of ioservers/common's grammar that gives a board of the bus, in either form; every
    // other name parses to nothing.
    struct Case {
        std::string name;
        // A part the name does not give is -1, and a refused name gives -1 for all three.
        // "GPIB::22" has no board number and means board 0, while 70000 is refused as a board.
        int board, primary, secondary;
    } table[] = {
        {"GPIB0::22::3", 0, 22, 3},
        {"gpib0::22::instr", 0, 22, -1},
        {"GPIB1", 1, -1, -1},
        {"GPIB::22", 0, 22, -1},
        {"GPIB0::30::30::INSTR", 0, 30, 30},
        {"COM1", -1, -1, -1},
        {"gpib0,22", 0, 22, -1},
        {"Gpib00,22,0", 0, 22, 0},
        {"hpib,22", -1, -1, -1},
        {"GPIB70000::22", -1, -1, -1},
        {"GPIB0::-5", -1, -1, -1},
        {"GPIB0::22::3::4", -1, -1, -1},
    };
    for (Case c : table) {
        // Left without values on purpose: the checks below then show that ParseAddress writes both
        // addresses even when it refuses the name.
        int board, primary, secondary;
        EXPECT_EQ(data.ParseAddress(c.name, &board, &primary, &secondary), c.board) << c.name;
        EXPECT_EQ(primary, c.primary) << c.name;
        EXPECT_EQ(secondary, c.secondary) << c.name;
    }
    std::string text;
    // Formatting needs at least a board: -1 there is an error, while a missing primary address
    // just shortens the result to "GPIB0".
    data.BoardNumber = -1;
    EXPECT_EQ(data.FormatAddress(&text), qvio::kIOError);
    data.BoardNumber = 0;
    data.PrimaryAddress = -1;
    EXPECT_EQ(data.FormatAddress(&text), S_OK);
    EXPECT_EQ(text, "GPIB0");
    data.PrimaryAddress = 22;
    data.SecondaryAddress = 3;
    EXPECT_EQ(data.FormatAddress(&text), S_OK);
    EXPECT_EQ(text, "GPIB0::22::3");

    std::string interface;
    EXPECT_TRUE(data.LookupInterface("GPIB0", &interface)) << "by its VISAName";
    EXPECT_EQ(interface, "gpib0");
    EXPECT_TRUE(data.LookupInterface("gpib0", &interface)) << "by its name";
    // The Devices value is "gpib7,22"; the lookup returns the part before the comma.
    EXPECT_TRUE(data.LookupInterface("GPIB7", &interface)) << "from Devices";
    EXPECT_EQ(interface, "gpib7");
    // Both spellings in the configuration, GPIB0 and gpib0, differ from this one in case, so an
    // exact comparison finds neither.
    EXPECT_FALSE(data.LookupInterface("Gpib0", &interface)) << "compared exactly";
}

TEST_F(Record, CheckErrorGivesTheTextAndResetsTheError) {
    const qvio::VornEntries& v = data.VornEntryTable;
    // Provokes an error: a name the configuration does not hold opens nothing, and the library
    // returns 0 instead of a session.
    EXPECT_EQ(v.iopen("nothing,1"), 0);
    std::string text;
    const int error = data.CheckError(&text);
    EXPECT_NE(error, 0);
    EXPECT_FALSE(text.empty());
    // CheckError has consumed the error, so a second call reports 0. Otherwise an old failure
    // would be blamed on the next call that succeeds.
    EXPECT_EQ(v.igeterrno(), 0);
    EXPECT_EQ(data.CheckError(&text), 0);
}

TEST_F(Qvio, BagsCrossProcessesAndAConnectedObjectRefusesItsAddresses) {
    const std::string bag = hive_.folder() + "/saved.bag";
    const std::string save = hive_.folder() + "/save.script";
    const std::string load = hive_.folder() + "/load.script";
    std::ofstream(save) << "create a QVIO.GPIB.1\nput a BoardNumber 0\nput a PrimaryAddress 22\n"
                           "put a T1Delay 3\nput a BufferSize 1\nsave a "
                        << bag << "\n";
    std::ofstream(load) << "create b QVIO.GPIB.1\nload b " << bag
                        << "\nget b T1Delay\n"
                           "get b PrimaryAddress\nget b BufferSize\n";
    // Two separate programs, one saving and one loading, so the values can pass between them
    // through the file alone.
    auto r = comscript::run_program({COMSCRIPT_PATH, save});
    ASSERT_EQ(r.status, 0) << r.output;
    r = comscript::run_program({COMSCRIPT_PATH, load});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "b.T1Delay = 3\nb.PrimaryAddress = 22\nb.BufferSize = 1\n");

    // BoardNumber is refused because c is connected, and unlike a value that does not convert,
    // this ends the load. BufferSize comes before it and becomes 1; T1Delay comes after it and
    // keeps its default of 30, not the saved 3.
    EXPECT_EQ(run("create c QVIO.GPIB.1\ncall c Connect \"GPIB0::22\"\nload c " + bag +
                  "\n"
                  "get c BufferSize\nget c T1Delay\n"),
              (Lines{"c.Connect = empty", "load c failed 0x80004005", "c.BufferSize = 1",
                     "c.T1Delay = 30"}))
        << "properties before BoardNumber load, then the refused put ends the load";
}

TEST_F(Qvio, InitializeBuildsTheNameAndErrorsCarryTheirHelp) {
    // Successful create and put commands print nothing, so an empty result means both worked.
    EXPECT_EQ(run("create d QVIO.GPIB.1\nput d BoardNumber 0\n"), Lines{});
    IDispatch* d = script_->object("d");
    com::Variant init;
    ASSERT_EQ(com::invoke_by_name(d, u"Initialize", DISPATCH_PROPERTYGET, {}, &init), S_OK);
    // No primary address is set, so Initialize connects to the board itself.
    ASSERT_EQ(com::invoke_by_name(init.pdispVal, u"Initialize", DISPATCH_METHOD, {}, nullptr),
              S_OK);
    com::Variant name;
    ASSERT_EQ(com::invoke_by_name(d, u"ConnectionName", DISPATCH_PROPERTYGET, {}, &name), S_OK);
    EXPECT_EQ(com::format_literal(name), "\"GPIB0\"") << "the board alone";
    // Closing serves two later steps: Read must find no session, and BoardNumber can be changed
    // again.
    ASSERT_EQ(com::invoke_by_name(init.pdispVal, u"Close", DISPATCH_METHOD, {}, nullptr), S_OK);

    EXCEPINFO excep{};
    EXPECT_EQ(com::invoke_by_name(d, u"Read", DISPATCH_METHOD, {}, nullptr, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.dwHelpContext, 52u);
    EXPECT_EQ(com::Bstr(excep.bstrHelpFile).view(), u"qvioutil.hlp");
    EXPECT_EQ(com::Bstr(excep.bstrSource).view(), u"QVIO.GPIB.1");
    // Frees the strings of the first failure before the same structure is filled by the next one.
    com::clear_excepinfo(&excep);
    // Putting -1 makes the board unset again, which is what the last Initialize has to refuse.
    com::Variant board = com::Variant::i2(-1);
    VARIANT put = board;
    EXPECT_EQ(com::invoke_by_name(d, u"BoardNumber", DISPATCH_PROPERTYPUT, {&put, 1}, nullptr),
              S_OK);
    EXPECT_EQ(
        com::invoke_by_name(init.pdispVal, u"Initialize", DISPATCH_METHOD, {}, nullptr, &excep),
        DISP_E_EXCEPTION);
    // The comparison is exact, spelling included.
    EXPECT_EQ(com::Bstr(excep.bstrDescription).view(),
              u"Must set Board Number and Primary Address before Initiailze is called.");
    EXPECT_EQ(excep.dwHelpContext, 92u);
    com::clear_excepinfo(&excep);
}

}  // namespace

namespace {

// Connect with only so many descriptors left: it opens, or fails with the library's first
// failure ("Out of resources"), never a later call's on a session that did not open.
// Both servers in a fresh process at each descriptor limit and each address-space limit (the
// bus is then still to be built, its threads and files to be had): a Connect or Find that
// fails reports what was wanting, never that the name opens nothing, the interface is not
// there or there is nothing to find.
TEST_F(Qvio, ConnectAndFindInAFreshProcessAtEveryResourceLimitReportTheFirstFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitized program needs more descriptors and address space than these";
#endif
    // Both servers are needed, since the loop below creates an object of each.
    ASSERT_EQ(comscript::comreg(COMREG_PATH, QVNI488_PATH).status, 0);
    // A device with a thread of its own (never reached): the bus needs a thread's stack too.
    std::ofstream(hive_.folder() + "/gpib.conf", std::ios::app)
        << "device BRIDGE board=0 pad=23 kind=bridge endpoint=127.0.0.1:9\n";
    struct Server {
        const char* prog_id;
        const char* wanting;  // its text for a resource it could not have
    } const servers[] = {{"QVIO.GPIB.1", "Out of resources"}, {"NI488.GPIB.1", "System Error"}};
    struct Call {
        // The script has a second call after Connect, a query that proves the session usable; for
        // Find the line itself shows the result.
        const char* member;
        const char* script;
        const char* done;  // the start of the line of a call that did its work
    } const calls[] = {
        {"Connect", "call o Connect \"GPIB0::22\"\ncall o Query \"*IDN?\"\n", "o.Connect = empty"},
        {"Find", "call o Find \"GPIB0\" 0 missing\n", "o.Find = empty 2="}};
    // 13 descriptor limits and 49 address-space limits, the latter in KiB: 62 runs for each pair
    // of server and call, 248 child processes in all.
    struct Limit {
        const char* option;
        int from, to, step;
    } const limits[] = {{"-n", 4, 16, 1}, {"-v", 4000, 16000, 250}};
    for (const Server& server : servers) {
        for (const Call& call : calls) {
            const std::string script = hive_.folder() + "/script.txt";
            std::ofstream(script) << "create o " << server.prog_id << "\n" << call.script;
            for (const Limit& l : limits) {
                int failures = 0;
                for (int limit = l.from; limit <= l.to; limit += l.step) {
                    SCOPED_TRACE(std::string(server.prog_id) + " " + call.member + " at ulimit " +
                                 l.option + " " + std::to_string(limit));
                    // The limit is set in a shell that then becomes the script program, so it
                    // binds that child and leaves the test's own process as it was.
                    const auto r = comscript::run_program(
                        {"/bin/sh", "-c",
                         std::string("ulimit ") + l.option + " " + std::to_string(limit) +
                             " && exec " COMSCRIPT_PATH " " + script});
                    // Keeps the script's own result lines. Messages from the shell or the loader,
                    // which a tight limit can cause, are dropped.
                    Lines got;
                    for (size_t at = 0, end; (end = r.output.find('\n', at)) != std::string::npos;
                         at = end + 1)
                        if (r.output.compare(at, 2, "o.") == 0 ||
                            r.output.compare(at, 6, "create") == 0)
                            got.push_back(r.output.substr(at, end - at));
                    // The limit was too tight even to create the object, so there is no Connect or
                    // Find to judge.
                    if (got.empty() || got[0].rfind("create", 0) == 0) continue;  // no object
                    if (got[0].rfind(call.done, 0) == 0) {
                        // Connect followed by its query gives two lines, Find one. If the query
                        // printed a line, it must be the identity: a session reported as open has
                        // to work.
                        if (got.size() == 2) {
                            EXPECT_EQ(got[1], std::string("o.Query = ") + kIdentity);
                        }
                    } else {
                        ++failures;
                        EXPECT_EQ(got[0], std::string("o.") + call.member +
                                              " failed 0x80040500: " + server.wanting);
                    }
                }
                // Counted for each kind of limit, so a range that has become too generous to cause
                // a failure makes the test fail instead of passing without testing anything.
                EXPECT_GT(failures, 0) << "some limit was met: " << server.prog_id << " "
                                       << call.member << " " << l.option;
            }
        }
    }
}

TEST_F(Qvio, ConnectAtEveryDescriptorLimitReportsTheFirstFailure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "a sanitizer's own checks need descriptors (they probe memory via a pipe)";
#endif
    rlimit before{};
    ::getrlimit(RLIMIT_NOFILE, &before);
    int failures = 0;
    for (const char* name : {"GPIB0::22", "gpib0,22", "GPIB0::INSTR", "GPIB0"}) {
        for (int spare = 0; spare <= 8; ++spare) {
            SCOPED_TRACE(std::string(name) + " with " + std::to_string(spare) + " spare");
            // Creating d again replaces the previous object and closes its session, so one round
            // does not start with descriptors held by the last.
            run("create d QVIO.GPIB.1\n");  // the last one's session closed
            // Every descriptor taken but `spare`.
            rlimit limited = before;
            // A soft limit of 1024 keeps the loop below short, whatever the process was started
            // with.
            limited.rlim_cur = 1024;
            ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
            std::vector<int> taken;
            for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) != -1;)
                taken.push_back(fd);
            // Gives back exactly the number to be tried: with spare at 3, three opens can succeed
            // during Connect and the fourth fails.
            for (int i = 0; i < spare && !taken.empty(); ++i) {
                ::close(taken.back());
                taken.pop_back();
            }
            const Lines got = run(std::string("call d Connect \"") + name + "\"\n");
            // Descriptors and limit are restored before the first assertion, because a failing
            // ASSERT leaves the function and would leave the process unable to open a file.
            for (int fd : taken) ::close(fd);
            ::setrlimit(RLIMIT_NOFILE, &before);
            ASSERT_EQ(got.size(), 1u);
            // Success is accepted at any number of spare descriptors, as the test does not fix how
            // many Connect needs. What it fixes is the text when Connect fails.
            if (got[0] != "d.Connect = empty") {
                ++failures;
                EXPECT_EQ(got[0], "d.Connect failed 0x80040500: Out of resources");
            }
        }
    }
    // Guards against a run in which Connect succeeded every time and the text above was not
    // checked once.
    EXPECT_GT(failures, 0) << "some limit was met";
}

}  // namespace
