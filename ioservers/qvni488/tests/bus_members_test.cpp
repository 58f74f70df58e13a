// The IIOGPIB members and Find of "NI488.GPIB.1", by name through comscript.
#include <gmock/gmock.h>

#include "ioservers/object_model.h"
#include "server_fixture.h"

namespace qvni488::test {
namespace {

using ::testing::HasSubstr;
using Qvni488Bus = ServerTest;

TEST_F(Qvni488Bus, ServiceRequests) {
    run("create g NI488.GPIB.1\ncall g Connect \"GPIB0::5\"\n");
    // The accepted mechanism, 1, comes last, after the two refused ones, so service requests are
    // enabled on the object by the time the wait below starts.
    EXPECT_EQ(run("call g EnableSRQ 2\ncall g EnableSRQ 0\ncall g EnableSRQ 1\n"),
              (Lines{"g.EnableSRQ failed 0x80040500: Currently IO_Event_Fired Mechanism not "
                     "supported for SRQ's.",
                     "g.EnableSRQ failed 0x80040500: Invalid SRQ Event Mechanism",
                     "g.EnableSRQ = empty"}));
    // The 50 ms delay lets WaitOnSRQ start blocking first, so the request arrives during the wait.
    // The status byte is set as 0x01 and comes back as 65, since a requesting device adds the
    // request bit: 0x40 + 0x01.
    std::thread requester([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        gpib.GpibSimRequestService(0, 5, -1, 0x01);
    });
    EXPECT_EQ(run("call g WaitOnSRQ 10000\n"), Lines{"g.WaitOnSRQ = 65"});
    // The thread has to be joined before its object is destroyed, and the next wait must not
    // overlap a request still being raised.
    requester.join();
    // The one request is used up, so this wait runs out. Timeout still reads 3000 afterwards: the
    // wait's own 500 ms limit does not stay behind in the property.
    EXPECT_EQ(run("call g WaitOnSRQ 500\nget g Timeout\n"),
              (Lines{"g.WaitOnSRQ failed 0x80040501: No SRQ's detected, timeout occurred!",
                     "g.Timeout = 3000"}));

    // Requests end with a poll; a device that never stops requesting ends the loop too.
    gpib.GpibSimRequestService(0, 5, -1, 0x01);
    // Both requests are raised before the script runs. Device 5 drops its request once polled, so
    // the first DiscardSRQs succeeds; the second runs after the object has moved to address 12 and
    // has to give up with an error.
    gpib.GpibSimRequestService(0, 12, -1, 0x01);
    EXPECT_EQ(run("call g DiscardSRQs\ncall g Connect \"GPIB0::12\"\ncall g DiscardSRQs\n"),
              (Lines{"g.DiscardSRQs = empty", "g.Connect = empty",
                     "g.DiscardSRQs failed 0x80040500: SRQ stuck in ON position"}));
}

TEST_F(Qvni488Bus, TriggersAndBusControl) {
    run("create g NI488.GPIB.1\ncall g Connect \"GPIB0::5\"\n");
    // The log is cleared after Connect so that it holds only what BusTrigger puts on the bus.
    gpib.GpibSimClearLog(0);
    // The -1 ends the list, so address 9 behind it is ignored: GET follows MLA7 directly in the
    // log.
    EXPECT_EQ(run("call g BusTrigger shorts(5,7,-1,9)\n"), Lines{"g.BusTrigger = empty"});
    EXPECT_THAT(gpib.log(0), HasSubstr("MLA5\nMLA7\nGET"));
    std::string many = "shorts(";
    // This gives 32 addresses, 1 to 30 and then 1 and 2, so each is a valid primary address. With
    // the -1 appended below, the array has 33 elements and is refused for its length alone.
    for (int i = 0; i < 32; ++i) many += std::to_string(i % 30 + 1) + ",";
    // Four separate refusals: no terminator, too many entries, no array at all, and an array whose
    // elements are texts. The texts are compared exactly, spelling included.
    EXPECT_EQ(run("call g BusTrigger shorts(5,7)\ncall g BusTrigger " + many + "-1)\n" +
                  "call g BusTrigger \"5\"\ncall g BusTrigger texts(\"5\")\n"),
              (Lines{"g.BusTrigger failed 0x80040500: Address list notterminated with -1.",
                     "g.BusTrigger failed 0x80040500: Address list longer than 32 entries.",
                     "g.BusTrigger failed 0x80040500: Addresses Must be an array!",
                     "g.BusTrigger failed 0x80040500: Unsupported Data type for argument "
                     "conversion."}));
    // Requests 8 and 9 are answered and 10 is the first unknown one. The refused T1Delay of 4
    // leaves the earlier value, 1, in place.
    EXPECT_EQ(
        run("call g LocalLockOut\ncall g Local\ncall g Remote\ncall g GPIBStatus 8\n"
            "call g GPIBStatus 9\ncall g GPIBStatus 10\nput g T1Delay 4\nget g T1Delay\n"
            "call g GPIBControl 3 0\ncall g SendCommand \"x\" 1\n"),
        (Lines{"g.LocalLockOut = empty", "g.Local = empty", "g.Remote = empty", "g.GPIBStatus = 0",
               "g.GPIBStatus = 0", "g.GPIBStatus failed 0x80040500: Unknown request!",
               "g.T1Delay failed 0x80040500: T1Delay value out of range.  Valid range is "
               "1-3.",
               "g.T1Delay = 1",
               "g.GPIBControl failed 0x80040500: Error::Unknown GPIB Control request.",
               "g.SendCommand failed 0x80040500: Command must be an array of Bytes."}));
    // The board talks while it writes and listens while it reads: this thread's last status.
    EXPECT_EQ(
        run("call g WriteBytes 3 bytes(65,66,10)\ncall g GPIBStatus 6\n"
            "call g ReadBytes 3 bytes(0,0,0)\ncall g GPIBStatus 7\ncall g GPIBStatus 6\n"
            "call g GPIBStatus 5\n"),
        (Lines{"g.WriteBytes = empty", "g.GPIBStatus = 8", "g.ReadBytes = empty 2=bytes(65,66,10)",
               "g.GPIBStatus = 4", "g.GPIBStatus = 0", "g.GPIBStatus = 32"}));
    // The lockout outlasts the Local and Remote calls made after LocalLockOut. One trigger is
    // counted because only the first BusTrigger reached the device; the four refused calls sent
    // nothing.
    GpibSimDeviceState state{};
    gpib.GpibSimGetDeviceState(0, 5, -1, &state);
    EXPECT_EQ(state.lockout, 1);
    EXPECT_EQ(state.triggers, 1);
}

TEST_F(Qvni488Bus, FindingListeners) {
    // The searches run before Connect, since Find refuses to work while a session is open. A board
    // without listeners is reported by its own name, in capitals, but only when asked for
    // directly: "GPIB*" gives five devices and no "GPIB2". An expression for another kind of port
    // succeeds with nothing, while a malformed GPIB one fails. Timeout reads 3000 because 2500 was
    // rounded up when it was set.
    EXPECT_EQ(run("create g NI488.GPIB.1\nput g Timeout 2500\n"
                  "call g Find \"GPIB1\" 0 missing\ncall g Find \"gpib2\" 0 missing\n"
                  "call g Find \"GPIB*\" 0 missing\nget g Timeout\n"
                  "call g Find \"GPIBX\" 0 missing\ncall g Find \"COM1\" 0 missing\n"
                  "call g Connect \"GPIB0::5\"\ncall g Find \"GPIB0\" 0 missing\n"),
              (Lines{"g.Find = empty 2=1 3=texts(\"GPIB1::4::INSTR\")",
                     "g.Find = empty 2=1 3=texts(\"GPIB2\")",
                     "g.Find = empty 2=5 3=texts(\"GPIB0::5::INSTR\",\"GPIB0::7::INSTR\","
                     "\"GPIB0::12::INSTR\",\"GPIB0::22::INSTR\",\"GPIB1::4::INSTR\")",
                     "g.Timeout = 3000",
                     "g.Find failed 0x80040503: Incorrect GPIB expression, must be in form of "
                     "\"GPIB[0-9][*]\".",
                     "g.Find = empty 3=nothing", "g.Connect = empty",
                     "g.Find failed 0x80040500: Must close the session before object can be "
                     "used for Find()."}));
}

// An early-bound client's [out] array is written, never read or freed: garbage in it is
// harmless, and the array made is the caller's.
TEST_F(Qvni488Bus, FindNeverReadsItsOutArray) {
    run("create g NI488.GPIB.1\n");
    com::ComPtr<IIO> io;
    ASSERT_EQ(object_named("g")->QueryInterface(IID_IIO, io.put_void()), S_OK);
    // "GPIB1" takes the path that makes an array and "COM1" the path that finds nothing; both
    // receive the garbage pointer.
    for (const char* expression : {"GPIB1", "COM1"}) {
        LONG count = -1;
        SAFEARRAY* addresses = reinterpret_cast<SAFEARRAY*>(uintptr_t(0x5a5a5a5a5a5a));
        const com::Bstr text = com::Bstr::latin1(expression);
        EXPECT_EQ(io->Find(text.get(), &count, &addresses), S_OK) << expression;
        // Only a positive count shows that an array was made. Destroying it also proves that the
        // garbage pointer was replaced.
        if (count > 0) {
            EXPECT_EQ(com::element_count(addresses), ULONG(count));
            SafeArrayDestroy(addresses);
        }
    }
}

}  // namespace
}  // namespace qvni488::test
