// libqvni488.so registered by comreg into a temporary hive, "NI488.GPIB.1" created by ProgID
// and called by name with the comscript library, as a script would, over libgpib32.so on a
// bus each test describes.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ni488_ids.h"
#include "registry.h"
#include "server_fixture.h"
#include "gpib_name_cases.h"
#include "out_parameters.h"

// Exercises the GPIB object from registration to device I/O, mostly by running short scripts and
// comparing every line they print, results and error texts alike. Where the printed lines are not
// enough, the tests look at the simulated bus itself: its log, a device's message count or its
// status byte. A script has to create an object and connect it before I/O can succeed, and an
// object stays alive between runs of the same test, so later scripts build on the connection and
// settings left by earlier ones. Two helpers build message data and the script literals that carry
// it.
COM_MODULE()

namespace qvni488::test {
namespace {

using Qvni488Server = ServerTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes data as a script literal: "AB" becomes bytes(65,66). The cast to unsigned char keeps
// bytes above 127 positive, so 0xFF is written as 255 and not as -1 where char is signed.
std::string bytes_literal(const std::string& data) {
    std::string text = "bytes(";
    for (std::size_t i = 0; i < data.size(); ++i)
        text += (i ? "," : "") + std::to_string(static_cast<unsigned char>(data[i]));
    return text + ")";
}

// The length counts the closing newline, so 3 gives "AB\n" and 300 gives 299 letters and a
// newline. Writing the bound as i + 1 < length avoids an unsigned wrap at 0; lengths 0 and 1 both
// give the newline alone. The letters repeat after Z, and no newline occurs before the end.
std::string pattern(std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i + 1 < length; ++i) text.push_back(static_cast<char>('A' + i % 26));
    return text + "\n";
}

TEST_F(Qvni488Server, RegistrationWritesTheKeysAndUnregistrationRemovesThem) {
    // A missing key or value reads as "(none)", so a failed comparison shows what was absent
    // instead of stopping the test.
    const auto hkcr = [](const std::string& key, const std::string& name = "") {
        return registry::read_string(HKEY_CLASSES_ROOT, key, name).value_or("(none)");
    };
    const std::string clsid = com::guid_text(CLSID_NIGPIBMess);
    EXPECT_EQ(hkcr("NI488.GPIB.1"), "NIGPIBMess Class");
    EXPECT_EQ(hkcr("NI488.GPIB.1\\CLSID"), clsid);
    EXPECT_EQ(hkcr("NI488.GPIB\\CurVer"), "NI488.GPIB.1");
    EXPECT_EQ(hkcr("CLSID\\" + clsid + "\\InprocServer32"), SERVER_PATH);
    EXPECT_EQ(hkcr("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(hkcr("CLSID\\" + clsid, "TypeLib"), com::guid_text(LIBID_NI488IOLib));
    const std::string category = com::guid_text(CATID_ActiveXIOForInstruments);
    EXPECT_EQ(hkcr("Component Categories\\" + category, "409"), "ActiveX I/O for Instruments");
    HKEY key;
    // Membership of the category is expressed by the key's existence, so opening it is the whole
    // check.
    const std::string implemented = "CLSID\\" + clsid + "\\Implemented Categories\\" + category;
    ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, implemented.c_str(), 0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);

    // The ProgID without a version leads to the same class, and the object reports the versioned
    // one.
    EXPECT_THAT(run("create g NI488.GPIB\nget g ComponentProgID\n"),
                ElementsAre("g.ComponentProgID = \"NI488.GPIB.1\""));
    // Drops the object and unloads the server before comreg unregisters it. The fixture's TearDown
    // repeats both steps harmlessly, as resetting an empty pointer does nothing.
    script_.reset();
    CoFreeUnusedLibraries();
    const auto r = comscript::comreg(COMREG_PATH, SERVER_PATH, true);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const std::string& gone :
         {std::string("NI488.GPIB.1"), std::string("NI488.GPIB"), "CLSID\\" + clsid,
          "TypeLib\\" + com::guid_text(LIBID_NI488IOLib)})
        EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, gone.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
            << gone;
    // Unregistration takes the server's own keys but leaves the category's description in place.
    EXPECT_EQ(hkcr("Component Categories\\" + category, "409"), "ActiveX I/O for Instruments");
}

TEST_F(Qvni488Server, WithoutTheLibraryNoObjectIsMade) {
    // Two different library paths, one of them nonexistent, must end in the same creation error.
    for (const char* path : {"/nonexistent/libgpib32.so", STUB_NO_TRIGGERLIST}) {
        // Set after the fixture has registered the server, so the failure belongs to creating the
        // object and not to registration.
        setenv(gpib::kLibraryVariable, path, 1);
        EXPECT_THAT(run("create g NI488.GPIB.1\n"),
                    ElementsAre("create g failed 0x80004005: Could not load NI-488.2 Library."))
            << path;
    }
    // The environment belongs to the whole process; left set, the variable would make later tests
    // in it fail to create their objects.
    unsetenv(gpib::kLibraryVariable);
}

// The default name follows the number of live objects: a and b become 1 and 2, and once a is
// released c becomes 2 again, since only b is left. Two live objects can therefore have the same
// default name, and it must not be used as a unique key. The other lines are the defaults of an
// object that was not connected.
TEST_F(Qvni488Server, IdentityAndInstanceNames) {
    EXPECT_EQ(
        run("create a NI488.GPIB.1\ncreate b NI488.GPIB.1\n"
            "get a InstanceName\nget b InstanceName\nrelease a\n"
            "create c NI488.GPIB.1\nget c InstanceName\n"
            "get c ComponentManufacturer\nget c ComponentVersion\nget c ComponentDescription\n"
            "get c IOType\nget c Timeout\nget c BufferSize\nget c ConnectionName\n"
            "call c DeviceLock\n"),
        (Lines{"a.InstanceName = \"NIGPIB1\"", "b.InstanceName = \"NIGPIB2\"",
               "c.InstanceName = \"NIGPIB2\"", "c.ComponentManufacturer = \"Quenvardt\"",
               "c.ComponentVersion = \"Version String QZ051999A Build Date May 19 1999\"",
               "c.ComponentDescription = \"Standard I/O COM Object For NI488 libraries "
               "written by Quenvardt.\"",
               "c.IOType = \"GPIB\"", "c.Timeout = 2500", "c.BufferSize = 1023",
               "c.ConnectionName = \"Not Connected\"",
               "c.DeviceLock failed 0x80004001: Not Implemented"}));
}

// A client that lets go of the object in its Trace event (the write-log event fires after it):
// each call goes on unharmed with the object kept to its end.
TEST_F(Qvni488Server, ASinkReleasingTheLastReferenceInTraceLeavesTheCallUnharmed) {
    // The same number that the printed trace lines show as event 3.
    constexpr DISPID kTrace = 3;
    // One property read, one property write and two methods, so that each kind of Invoke meets a
    // release in the middle of the call.
    const std::pair<const char16_t*, WORD> calls[] = {{u"Timeout", DISPATCH_PROPERTYGET},
                                                      {u"InstanceName", DISPATCH_PROPERTYPUT},
                                                      {u"Query", DISPATCH_METHOD},
                                                      {u"Connect", DISPATCH_METHOD}};
    for (const auto& call : calls) {
        const char16_t* const member = call.first;  // named: a lambda cannot take a binding
        const WORD flags = call.second;
        SCOPED_TRACE(std::string(member, member + 3));
        // Logging has to be on, or no Trace event would go out and the sink would have no occasion
        // to release.
        run("create d NI488.GPIB.1\nput d LogInterface True\n");
        // Takes a reference before the script lets go of d, which leaves target with the last one.
        // The raw pointer is kept because target is moved into the helper while the event source
        // still has to be named.
        com::ComPtr<IDispatch> target(object_named("d"));
        IDispatch* events = target.get();
        run("release d\n");
        // One text serves all three calls that take an argument: as the new InstanceName, as the
        // query and as the name to connect to. The property read passes an empty span, so its text
        // goes unused.
        com::Variant argument =
            com::Variant::text(flags == DISPATCH_PROPERTYGET ? u"" : u"GPIB0::22");
        std::span<VARIANT> args(static_cast<VARIANT*>(&argument),
                                flags == DISPATCH_PROPERTYGET ? 0 : 1);
        EXPECT_TRUE(comscript::call_releasing_in_event(
            events, std::move(target), IID_IIOEvents, kTrace, [&](IDispatch* object) {
                com::Variant result;
                com::invoke_by_name(object, member, flags, args, &result);
            }));
    }
}

// Connect ignores the case of the prefix and accepts ::, a comma, a trailing INSTR, a bare board
// and a configured device name. An address left out reads as -1, and DEV3 brings 9 and 3 from the
// bus description. Opening does not need a device at the address: GPIB0::22::3 succeeds although
// GEN has no secondary address. Connecting also moves the default Timeout of 2500 up to 3000. The
// prefix with 192 zeros is refused, by Connect and CanHandleConnectionName alike, even though its
// digits amount to 0.
TEST_F(Qvni488Server, ConnectingByName) {
    EXPECT_EQ(run("create g NI488.GPIB.1\n"
                  "call g Connect \"gpib0::22::3\"\n"
                  "get g BoardNumber\nget g PrimaryAddress\nget g SecondaryAddress\n"
                  "get g Timeout\nget g ConnectionName\n"
                  "call g Connect \"GPIB0::9::INSTR\"\nget g PrimaryAddress\n"
                  "get g SecondaryAddress\n"
                  "call g Connect \"GPIB1\"\nget g BoardNumber\nget g PrimaryAddress\n"
                  "call g Connect \"GPIB0,5\"\nget g PrimaryAddress\n"
                  "call g Connect \"DEV3\"\nget g PrimaryAddress\nget g SecondaryAddress\n"
                  "call g Connect \"GPIB3::5\"\n"
                  "call g Connect \"GPIB" +
                  std::string(192, '0') +
                  "::22\"\n"
                  "call g CanHandleConnectionName \"GPIB" +
                  std::string(192, '0') +
                  "::22\"\n"
                  "call g CanHandleConnectionName \"GPIB0::5\"\n"
                  "call g CanHandleConnectionName \"NOSUCH\"\n"),
              (Lines{"g.Connect = empty",
                     "g.BoardNumber = 0",
                     "g.PrimaryAddress = 22",
                     "g.SecondaryAddress = 3",
                     "g.Timeout = 3000",
                     "g.ConnectionName = \"gpib0::22::3\"",
                     "g.Connect = empty",
                     "g.PrimaryAddress = 9",
                     "g.SecondaryAddress = -1",
                     "g.Connect = empty",
                     "g.BoardNumber = 1",
                     "g.PrimaryAddress = -1",
                     "g.Connect = empty",
                     "g.PrimaryAddress = 5",
                     "g.Connect = empty",
                     "g.PrimaryAddress = 9",
                     "g.SecondaryAddress = 3",
                     "g.Connect failed 0x80040500: Could not open instrument.",
                     "g.Connect failed 0x80040500: Could not open instrument.",
                     "g.CanHandleConnectionName = False",
                     "g.CanHandleConnectionName = True",
                     "g.CanHandleConnectionName = False"}));
}

// The names clients gave (board 1 sits at its own address 0): each opens device 22 (a write
// reaches it) or fails with the open's error and closes what was open; and
// CanHandleConnectionName answers as Connect did.
TEST_F(Qvni488Server, EachNameOpensDevice22OrNothing) {
    // Counts the messages device 22 has received, read from the simulator, so a write that went
    // elsewhere cannot pass for one that arrived.
    const auto messages = [this] {
        GpibSimDeviceState state{};
        EXPECT_EQ(gpib.GpibSimGetDeviceState(0, 22, -1, &state), 0);
        return state.messages;
    };
    run("create g NI488.GPIB.1\n");
    for (const auto& c : ioservers::testing::kGpibNameCases) {
        const std::string name = std::string("\"") + c.name + "\"";
        const int before = messages();
        // Connecting to device 5 first shows whether a failed Connect closes what was open.
        // Putting BoardNumber is the probe: an open object refuses it with a line, a closed one
        // accepts it and prints nothing. Five lines therefore mean connected and four mean closed.
        const Lines lines = run("call g Connect \"GPIB0::5\"\ncall g Connect " + name +
                                "\nput g BoardNumber 1\ncall g Output \"*CLS\"\n"
                                "call g CanHandleConnectionName " +
                                name + "\n");
        if (c.opens_device_22) {
            EXPECT_EQ(lines, (Lines{"g.Connect = empty", "g.Connect = empty",
                                    "g.BoardNumber failed 0x80040500: Must close before changing "
                                    "Board Number.",
                                    "g.Output = empty", "g.CanHandleConnectionName = True"}))
                << c.name;
            // Exactly one more message: the *CLS reached device 22 and not the device 5 opened
            // before it.
            EXPECT_EQ(messages(), before + 1) << c.name;
        } else {
            EXPECT_EQ(lines, (Lines{"g.Connect = empty",
                                    "g.Connect failed 0x80040500: Could not open instrument.",
                                    "g.Output failed 0x80040500: Must connect to a device before "
                                    "attempting I/O.",
                                    "g.CanHandleConnectionName = False"}))
                << c.name;
            EXPECT_EQ(messages(), before) << c.name;
        }
    }
}

// An early-bound client's [out] VARIANTs are written, never read: garbage in them is never
// freed.
TEST_F(Qvni488Server, OutParametersAreWrittenNeverRead) {
    run("create g NI488.GPIB.1\n");
    com::ComPtr<IIO> io;
    // The typed interface is fetched because the VARIANTs have to reach the methods directly, as
    // an early-bound client passes them, and not by way of Invoke.
    ASSERT_EQ(object_named("g")->QueryInterface(IID_IIO, io.put_void()), S_OK);
    ioservers::testing::expect_out_variants_written_never_read(io.get());
}

// CanHandleConnectionName answers what Connect does, for a name with a NUL or a unit beyond
// Latin-1 too (the BSTR's whole length, not its text up to the first NUL).
TEST_F(Qvni488Server, CanHandleConnectionNameAgreesWithConnect) {
    // The doubled backslashes leave the escapes for the script to decode, so the NUL arrives
    // inside the BSTR and does not end the C string here.
    const char* const names[] = {"\"GPIB0::22\"",        "\"GPIB0::22\\x00junk\"",
                                 "\"GPIB0::22\\u0416\"", "\"GPIB0::5\\x00\"",
                                 "\"GPIB70000::22\"",    "\"GPIB0::99999\""};
    run("create g NI488.GPIB.1\n");
    for (const char* name : names) {
        const Lines lines = run(std::string("call g Connect ") + name +
                                "\ncall g CanHandleConnectionName " + name + "\n");
        ASSERT_EQ(lines.size(), 2u) << name;
        const bool connected = lines[0] == "g.Connect = empty";
        EXPECT_EQ(lines[1], connected ? "g.CanHandleConnectionName = True"
                                      : "g.CanHandleConnectionName = False")
            << name << ": " << lines[0];
        // Agreement alone would also hold if both calls accepted everything, so this pins the
        // answer: the plain name connects, and the NUL, the Cyrillic letter and the oversized
        // numbers are refused.
        EXPECT_EQ(connected, std::string(name) == "\"GPIB0::22\"") << name;
    }
    // An embedded NUL survives the round trip: the name comes back with all three characters.
    EXPECT_EQ(run("put g InstanceName \"a\\x00b\"\nget g InstanceName\n"),
              Lines{"g.InstanceName = \"a\\x00b\""});
    // A refused value leaves the old one, here -1, in force.
    EXPECT_EQ(run("put g ReadTerminator 300\nget g ReadTerminator\n"),
              (Lines{"g.ReadTerminator failed 0x80040500: ReadTerminator value out of range.  "
                     "Valid range is -1-255.",
                     "g.ReadTerminator = -1"}));
}

TEST_F(Qvni488Server, ConnectingWithoutANameAndTheTimeoutTable) {
    // A connected object rounds Timeout up to the library's next step: 2 reads back as 3, and
    // 30001, just past the 30000 step, as 100000. Zero stays 0. A negative value is refused and
    // leaves the setting alone, and WaitOnSRQ applies the same range check to its own argument
    // without touching Timeout. Connecting without a name needs both addresses first and then
    // builds the name GPIB0::22 from them.
    EXPECT_EQ(run("create g NI488.GPIB.1\n"
                  "call g Connect\n"
                  "put g BoardNumber 0\nput g PrimaryAddress 22\n"
                  "call g Connect\nget g ConnectionName\n"
                  "put g BoardNumber 1\n"
                  "put g Timeout 2\nget g Timeout\nput g Timeout 30001\nget g Timeout\n"
                  "put g Timeout 0\nget g Timeout\nput g Timeout -5\nget g Timeout\n"
                  "call g WaitOnSRQ -5\nget g Timeout\n"),
              (Lines{"g.Connect failed 0x80040500: Must set Board Number and Primary Address "
                     "before connecting without a name.",
                     "g.Connect = empty", "g.ConnectionName = \"GPIB0::22\"",
                     "g.BoardNumber failed 0x80040500: Must close before changing Board "
                     "Number.",
                     "g.Timeout = 3", "g.Timeout = 100000", "g.Timeout = 0",
                     "g.Timeout failed 0x80040500: Timeout value out of range.  Valid range is 0 "
                     "or more.",
                     "g.Timeout = 0",
                     "g.WaitOnSRQ failed 0x80040500: Timeout value out of range.  Valid range is "
                     "0 or more.",
                     "g.Timeout = 0"}));
}

TEST_F(Qvni488Server, QueriesAndReads) {
    EXPECT_THAT(
        run("create g NI488.GPIB.1\ncall g Connect \"GPIB0::22\"\n"
            "call g Query \"*IDN?\"\n"),
        ElementsAre("g.Connect = empty", StartsWith("g.Query = \"QUENVARDT SIM,GENERIC-1")));

    run("call g Connect \"GPIB0::5\"\n");
    struct Case {
        std::size_t length;
        int buffer_size;
        int reads;  // library reads the message takes
    };
    // The read count is the length divided by BufferSize, rounded up: 3000 by 1023 takes two full
    // blocks (2046 bytes) and one of 954, 1022 fits in a single block, and 300 by 1 takes 300
    // reads.
    for (const Case c : {Case{3000, 1023, 3}, Case{1022, 1023, 1}, Case{300, 1, 300}}) {
        const std::string message = pattern(c.length);
        EXPECT_EQ(run("put g BufferSize " + std::to_string(c.buffer_size) + "\ncall g WriteBytes " +
                      std::to_string(c.length) + " " + bytes_literal(message) + "\n"),
                  Lines{"g.WriteBytes = empty"});
        // Cleared after the write, so that the log counted below holds the traffic of the Read
        // alone.
        gpib.GpibSimClearLog(0);
        HRESULT result;
        EXPECT_EQ(read_data("g", &result), message) << c.length << " by " << c.buffer_size;
        EXPECT_EQ(result, S_OK) << c.length << " by " << c.buffer_size;
        // Each read addresses the device to talk.
        const std::string log = bus_log();
        int reads = 0;
        for (std::size_t at = log.find("MTA5\n"); at != std::string::npos;
             at = log.find("MTA5\n", at + 1))
            ++reads;
        EXPECT_EQ(reads, c.reads) << c.length << " by " << c.buffer_size;
    }

    // Every byte value travels, and the data holds no zero of the buffer's end.
    std::string all;
    // The newline is left out here and added once at the end, and the zero goes first. That makes
    // 256 bytes, exactly four blocks of 64, so the message ends on a full block.
    for (int i = 1; i < 256; ++i)
        if (i != '\n') all.push_back(static_cast<char>(i));
    all = std::string(1, '\0') + all + "\n";
    EXPECT_EQ(run("put g BufferSize 64\ncall g WriteBytes " + std::to_string(all.size()) + " " +
                  bytes_literal(all) + "\n"),
              Lines{"g.WriteBytes = empty"});
    HRESULT result;
    EXPECT_EQ(read_data("g", &result), all);
}

TEST_F(Qvni488Server, ByteReadsAndWrites) {
    gpib.GpibSimClearLog(0);
    // ReadBytes is bounded by the array as well as by the length: asking for 10 with room for 4
    // returns 4 bytes. The next write sends 3 of the 4 bytes given plus terminator 10, and its
    // read reports 5: those four bytes and a zero after them, with the last 9 untouched. Length 0
    // succeeds, while a negative length is refused in both directions.
    EXPECT_EQ(run("create g NI488.GPIB.1\ncall g Connect \"GPIB0::5\"\n"
                  "put g WriteTerminator 10\n"
                  "call g WriteBytes 5 bytes(65,66,0,68,69)\n"
                  "call g ReadBytes 10 bytes(9,9,9,9)\n"
                  "call g WriteBytes 3 bytes(65,66,67,68)\n"
                  "call g ReadBytes 10 bytes(9,9,9,9,9,9)\n"
                  "call g ReadBytes 0 bytes(9)\n"
                  "call g ReadBytes -1 bytes(9)\n"
                  "call g WriteBytes -1 bytes(9)\n"),
              (Lines{"g.Connect = empty", "g.WriteBytes = empty",
                     "g.ReadBytes = empty 1=4 2=bytes(65,66,0,68)", "g.WriteBytes = empty",
                     "g.ReadBytes = empty 1=5 2=bytes(65,66,67,10,0,9)", "g.ReadBytes = empty",
                     "g.ReadBytes failed 0x80040500: Negative Length is invalid.",
                     "g.WriteBytes failed 0x80040500: Negative Length is invalid."}));
    // The zero does not cut the message short, and the terminator follows the fifth byte with END
    // on it.
    EXPECT_THAT(bus_log(), HasSubstr("DATA \"AB\\x00DE\\n\" END"));
}

TEST_F(Qvni488Server, FailuresOfTheLibraryAndTheDevice) {
    EXPECT_EQ(run("create g NI488.GPIB.1\n"
                  "call g Clear\ncall g Query \"*IDN?\"\n"
                  "call g Connect \"GPIB0::5\"\nput g AutoCheckErrors True\n"),
              (Lines{"g.Clear failed 0x80040500: Must connect to a device before attempting I/O.",
                     "g.Query failed 0x80040500: Must connect to a device before attempting I/O.",
                     "g.Connect = empty"}));
    // Bit 0x20 is the Event Status Bit. It is set only after Connect, so that the Output is the
    // call whose automatic check finds it.
    ASSERT_EQ(gpib.GpibSimSetStatusByte(0, 5, -1, 0x20), 0);
    EXPECT_EQ(run("call g Output \"*CLS\"\n"),
              Lines{"g.Output failed 0x80040502: Event Status Bit is asserted"});
    // With AutoCheckErrors still on, a status left set would spoil later calls to this device.
    gpib.GpibSimSetStatusByte(0, 5, -1, 0);
    run("call g Connect \"GPIB0::22\"\n");

    struct Case {
        int error;
        const char* line;
    };
    // Error 6 is the one with an HRESULT of its own, 0x80040501, so a client can tell a time-out
    // from other failures. Error 25 has no text of its own here and falls back to the general
    // message.
    for (const Case& c : {Case{2, "g.Clear failed 0x80040500: No Listeners on the GPIB board"},
                          Case{6, "g.Clear failed 0x80040501: Timeout occurred"},
                          Case{25, "g.Clear failed 0x80040500: Unknown Error has occurred!"}}) {
        // The injected error hits just the next library call, so it is set anew right before each
        // Clear.
        gpib.GpibSimFailNextCall(c.error);
        EXPECT_EQ(run("call g Clear\n"), Lines{c.line});
    }

    // A muted instrument: the time-out, and what came before it stays with the IRead.
    char answer[64];
    gpib.GpibSimControl(0, 22, -1, "mute on", answer, sizeof answer);
    // A short time-out keeps the wait for the silent device brief.
    run("put g Timeout 100\ncall g Output \"*IDN?\"\n");
    HRESULT result;
    // An empty string and not "(no IRead)": the failed Read still handed over an object, with no
    // data in it.
    EXPECT_EQ(read_data("g", &result), "");
    EXPECT_EQ(result, hresult(0x80040501));
}

}  // namespace
}  // namespace qvni488::test
