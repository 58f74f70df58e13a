// Trace lines, the initialize object, property bags and the module's lifetime of
// "NI488.GPIB.1", by name through comscript.
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>

#include "server_fixture.h"

namespace qvni488::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Qvni488Persistence = ServerTest;

// An event comes before the result line of its own call, and the switch is asymmetric: putting
// LogInterface True sends nothing, while putting it False is still traced because logging is on
// when that call starts. The Timeout reads outside the logged stretch give plain results only.
// WriteBytes traces its length first and fails for want of a connection afterwards, so a trace
// line does not mean that the call succeeded.
TEST_F(Qvni488Persistence, TraceLinesGoOutOnlyWhileLogging) {
    EXPECT_EQ(run("create g NI488.GPIB.1\nadvise g IIOEvents\n"
                  "get g Timeout\nput g LogInterface True\nput g Timeout 100\n"
                  "call g WriteBytes 2 bytes(1,2)\nget g BufferSize\n"
                  "put g LogInterface False\nget g Timeout\n"),
              (Lines{"g.Timeout = 2500",
                     "g.IIOEvents event 3(\"NIGPIB1\", \"Set Timeout(100) called.\\n\")",
                     "g.IIOEvents event 3(\"NIGPIB1\", \"WriteByte(Length=2) called.\\n\")",
                     "g.WriteBytes failed 0x80040500: Must connect to a device before "
                     "attempting I/O.",
                     "g.IIOEvents event 3(\"NIGPIB1\", \"Get BufferSize(Size=1023) called.\\n\")",
                     "g.BufferSize = 1023",
                     "g.IIOEvents event 3(\"NIGPIB1\", \"Set LogInterface() called.\\n\")",
                     "g.Timeout = 100"}));
}

// A Set trace carries the value handed in, a Get trace the value about to be returned, under a
// label of its own (Number= or Address=). No Connect is made, so the three addresses can be put
// and read back on an unconnected object.
TEST_F(Qvni488Persistence, TheAddressesTraceTheirValues) {
    EXPECT_EQ(
        run("create g NI488.GPIB.1\nadvise g IIOEvents\nput g LogInterface True\n"
            "put g BoardNumber 0\nget g BoardNumber\nput g PrimaryAddress 5\n"
            "get g PrimaryAddress\nput g SecondaryAddress 96\nget g SecondaryAddress\n"),
        (Lines{"g.IIOEvents event 3(\"NIGPIB1\", \"Set BoardNumber(0) called.\\n\")",
               "g.IIOEvents event 3(\"NIGPIB1\", \"Get BoardNumber(Number=0) called.\\n\")",
               "g.BoardNumber = 0",
               "g.IIOEvents event 3(\"NIGPIB1\", \"Set PrimaryAddress(5) called.\\n\")",
               "g.IIOEvents event 3(\"NIGPIB1\", \"Get PrimaryAddress(Address=5) called.\\n\")",
               "g.PrimaryAddress = 5",
               "g.IIOEvents event 3(\"NIGPIB1\", \"Set SecondaryAddress(96) called.\\n\")",
               "g.IIOEvents event 3(\"NIGPIB1\", \"Get SecondaryAddress(Address=96) "
               "called.\\n\")",
               "g.SecondaryAddress = 96"}));
}

TEST_F(Qvni488Persistence, TheInitializeObjectOpensClosesAndLists) {
    // Initialize is reached through the object's Initialize property; comscript names it by
    // asking the object for it.
    IDispatch* object = nullptr;
    run("create g NI488.GPIB.1\nput g BoardNumber 0\nput g PrimaryAddress 5\n");
    object = object_named("g");
    com::Variant init;
    ASSERT_EQ(com::invoke_by_name(object, u"Initialize", DISPATCH_PROPERTYGET, {}, &init), S_OK);
    // The script did not create this object, so it must be bound to a name before script text can
    // call it. Initialize then opens from the two numbers put on g, 0 and 5, which gives GPIB0::5.
    // Close takes BoardNumber back to -1, and so the second Initialize is refused.
    script_->bind("i", init.pdispVal);
    EXPECT_EQ(run("call i Initialize\nget g ConnectionName\nget g BoardNumber\n"
                  "call i Close\nget g BoardNumber\ncall i Initialize\n"),
              (Lines{"i.Initialize = empty", "g.ConnectionName = \"GPIB0::5\"", "g.BoardNumber = 0",
                     "i.Close = empty", "g.BoardNumber = -1",
                     "i.Initialize failed 0x80040500: Must set Board Number and Primary Address "
                     "befor Initiailze is called."}));
    com::Variant list;
    com::Variant out;
    VARIANT ref;
    VariantInit(&ref);
    // The list comes back through a by-reference argument. ref merely points at out and owns
    // nothing, so out is the one that holds the array.
    ref.vt = VT_BYREF | VT_VARIANT;
    ref.pvarVal = &out;
    ASSERT_EQ(com::invoke_by_name(init.pdispVal, u"InitializationProperties", DISPATCH_METHOD,
                                  std::span<VARIANT>(&ref, 1), &list),
              S_OK);
    ASSERT_EQ(out.vt, VT_ARRAY | VT_VARIANT);
    EXPECT_EQ(SafeArrayGetDim(out.parray), 2u);
    LONG upper = 0;
    SafeArrayGetUBound(out.parray, 1, &upper);
    EXPECT_EQ(upper, 10);
    com::Variant name, value;
    // The first index picks the entry, the second its name (0) or its value (1). Entry 7 is named
    // BoardNumber, and entry 8 still has the 5 put as PrimaryAddress although Close has run.
    const LONG first[2] = {7, 0}, second[2] = {8, 1};
    SafeArrayGetElement(out.parray, first, &name);
    SafeArrayGetElement(out.parray, second, &value);
    EXPECT_EQ(com::Bstr(name.bstrVal).view(), u"BoardNumber");
    EXPECT_EQ(value.vt, VT_I2);
    EXPECT_EQ(value.iVal, 5);
}

TEST_F(Qvni488Persistence, ABagRoundTripRestoresEveryPropertyAndTheSettingsTakeEffect) {
    const std::string bag = hive_.folder() + "/gpib.bag";
    // 59 is the code of ';' and 10 that of the newline; the reads near the end depend on both.
    EXPECT_EQ(run("create g NI488.GPIB.1\nput g InstanceName \"bench\"\nput g BufferSize 64\n"
                  "put g ReadTerminator 59\nput g Timeout 300\nput g WriteTerminator 10\n"
                  "put g AutoCheckErrors True\nput g BoardNumber 0\nput g PrimaryAddress 5\n"
                  "put g T1Delay 2\nsave g " +
                  bag + "\nrelease g\n"),
              Lines{});
    std::ifstream in(bag);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_THAT(text, HasSubstr("T1Delay=2\n"));
    EXPECT_THAT(text, HasSubstr("ReadTerminator=59\n"));

    // A new object loads it all, T1Delay too, and Connect puts the terminator and the T1
    // delay in force on the board it opens.
    EXPECT_EQ(run("create h NI488.GPIB.1\nload h " + bag +
                  "\nget h InstanceName\nget h BufferSize\nget h Timeout\nget h T1Delay\n"
                  "get h AutoCheckErrors\nget h SecondaryAddress\ncall h Connect\n"),
              (Lines{"h.InstanceName = \"bench\"", "h.BufferSize = 64", "h.Timeout = 300",
                     "h.T1Delay = 2", "h.AutoCheckErrors = True", "h.SecondaryAddress = -1",
                     "h.Connect = empty"}));
    // Asked of the board itself and not of h, so this shows that Connect applied the loaded
    // T1Delay.
    int timing = 0;
    gpib.ibask(0, IbaTIMING, &timing);
    EXPECT_EQ(timing, 2);
    // The device receives AB;CD plus the loaded newline terminator and echoes it. The first read
    // stops at the ';' set by ReadTerminator 59, and the second returns the rest, CD and the
    // newline.
    run("put h AutoCheckErrors False\ncall h Output \"AB;CD\"\n");
    HRESULT result;
    EXPECT_EQ(read_data("h", &result), "AB;");
    EXPECT_EQ(read_data("h", &result), "CD\n");

    // Loaded into a connected object, the addressing is refused and the load fails.
    EXPECT_EQ(run("load h " + bag + "\n"), Lines{"load h failed 0x80004005"});
}

TEST_F(Qvni488Persistence, AClientHoldingOnlyTheInitializeObjectKeepsTheModule) {
    run("create g NI488.GPIB.1\n");
    com::Variant init;
    ASSERT_EQ(
        com::invoke_by_name(object_named("g"), u"Initialize", DISPATCH_PROPERTYGET, {}, &init),
        S_OK);
    run("release g\n");
    CoFreeUnusedLibraries();
    // Counted after the first unload pass, so the drop checked at the end comes from letting go of
    // init.
    const size_t loaded = com::loaded_module_count();
    EXPECT_GE(loaded, 1u);
    EXPECT_EQ(com::invoke_by_name(init.pdispVal, u"Close", DISPATCH_METHOD, {}, nullptr), S_OK);
    // Gives up the client's last reference. The unload pass has to come after it, since a module
    // with live objects stays loaded.
    VariantClear(&init);
    CoFreeUnusedLibraries();
    EXPECT_LT(com::loaded_module_count(), loaded);
}

}  // namespace
}  // namespace qvni488::test
