// The library as its users see it: loaded by path, names bound with dlsym.
#include "gpib_fixture.h"

#include <gmock/gmock.h>

#include <array>
#include <chrono>
#include <string>
#include <thread>

namespace gpib::test {
namespace {

using ::testing::HasSubstr;

// The addresses here are fixed points for the tests below. Primary 7 stays empty for the tests of
// absent devices, 5 and 9 answer on their primary address alone, and 12 answers only with its
// secondary, where sad=4 is 0x60 + 4 = 0x64 on the bus. Adding or moving a device changes the
// expected listener lists, and sc=yes is what lets the board send IFC and drive REN.
constexpr const char* kEchoBus =
    "board 0 pad=0 sc=yes\n"
    "device DEV5 board=0 pad=5 kind=echo\n"
    "device DEV9 board=0 pad=9 kind=echo\n"
    "device EXT12 board=0 pad=12 sad=4 kind=echo\n";

// Each test starts from a fresh load of kEchoBus, so settings changed on the board by one test do
// not reach the next. The helpers return only a descriptor, the bytes or the status; errors, END
// and counts are left in the library's status variables, so a test must check them before it makes
// its next call.
class Conformance : public BusTest {
protected:
    void SetUp() override { load_bus(kEchoBus); }

    // Opens the device with END sent on the last byte (the 1) and no EOS mode (the 0). Descriptors
    // from 10 up are devices, as lower numbers are left to boards. Opening does not look for the
    // device on the bus, which is why device(7) succeeds and only a later transfer fails.
    int device(int pad, int sad = 0, int tmo = T1s) {
        const int ud = gpib.ibdev(0, pad, sad, tmo, 1, 0);
        EXPECT_GE(ud, 10) << "ibdev status " << std::hex << gpib.status();
        return ud;
    }

    // The string is cut to the number of bytes that arrived, so a short reply compares equal
    // without trailing nulls, and a timeout that moved nothing gives an empty string.
    std::string read(int ud, long size = 100) {
        std::string buffer(static_cast<std::size_t>(size), '\0');
        gpib.ibrd(ud, buffer.data(), size);
        buffer.resize(static_cast<std::size_t>(gpib.count()));
        return buffer;
    }

    int write(int ud, const std::string& text) {
        return gpib.ibwrt(ud, text.data(), static_cast<long>(text.size()));
    }
};

TEST_F(Conformance, WriteThenReadEndsOnEnd) {
    const int ud = device(5);
    const int written = write(ud, "hello");
    EXPECT_EQ(written & ERR, 0);
    EXPECT_EQ(gpib.count(), 5);
    EXPECT_EQ(written, gpib.status());

    EXPECT_EQ(read(ud), "hello");
    EXPECT_NE(gpib.status() & END, 0);
    EXPECT_NE(gpib.status() & CMPL, 0);
    EXPECT_NE(gpib.status() & LACS, 0) << "the board listened to the device";
}

// Running out of count is a normal end without END or ERR. Of the five bytes the first read takes
// three, and the device keeps "lo" for the next read, where END arrives with the last byte.
TEST_F(Conformance, ReadStopsAtCountWithoutEnd) {
    const int ud = device(5);
    write(ud, "hello");
    EXPECT_EQ(read(ud, 3), "hel");
    EXPECT_EQ(gpib.status() & (END | ERR), 0);
    EXPECT_EQ(read(ud), "lo");
    EXPECT_NE(gpib.status() & END, 0);
}

TEST_F(Conformance, ReadStopsAtEosCharacterWhenAsked) {
    const int ud = device(5);
    write(ud, "abcd");
    // The mode bits and the character share one argument: REOS sits above the low byte, which
    // holds 'b'. The ibask calls below take the two apart again.
    ASSERT_EQ(gpib.ibeos(ud, REOS | 'b') & ERR, 0);
    EXPECT_EQ(read(ud), "ab");
    EXPECT_NE(gpib.status() & END, 0);

    int value = 0;
    gpib.ibask(ud, IbaEOSchar, &value);
    EXPECT_EQ(value, 'b');
    gpib.ibask(ud, IbaEOSrd, &value);
    EXPECT_EQ(value, 1);
}

// With no mode of its own the device uses the board's, so "1.5,2.5" is first read up to the comma.
// Its own '.' then takes over and gives "2.", and the "5" that is left ends only by END.
TEST_F(Conformance, ADeviceWithoutEosModeFollowsItsBoards) {
    const int ud = device(5);
    ASSERT_EQ(gpib.ibconfig(0, IbcEOSrd, 1) & ERR, 0);
    ASSERT_EQ(gpib.ibconfig(0, IbcEOSchar, ',') & ERR, 0);
    write(ud, "1.5,2.5");
    EXPECT_EQ(read(ud), "1.5,");
    gpib.ibeos(ud, REOS | '.');  // its own mode wins
    EXPECT_EQ(read(ud), "2.");
    // Both modes have to go off, since clearing the device's alone would put the board's comma
    // back in force.
    gpib.ibconfig(0, IbcEOSrd, 0);
    gpib.ibeos(ud, 0);
    EXPECT_EQ(read(ud), "5");
    EXPECT_NE(gpib.status() & END, 0);
}

// With ibeot off no END goes out with the last byte, so the line feed alone tells the echo device
// that "one\n" is complete. "two" has neither, so no reply is formed and the read runs into its
// limit, kept at 30 ms so that the test stays quick.
TEST_F(Conformance, LineFeedEndsADeviceMessageWithoutEnd) {
    const int ud = device(5, 0, T30ms);
    ASSERT_EQ(gpib.ibeot(ud, 0) & ERR, 0);
    write(ud, "one\n");
    EXPECT_EQ(read(ud), "one\n");
    EXPECT_NE(gpib.status() & END, 0);
    write(ud, "two");
    char buffer[8];
    EXPECT_EQ(gpib.ibrd(ud, buffer, sizeof buffer) & ERR, ERR) << "no message end yet";
}

// The second message replaces the pending reply instead of joining it, so the read gives "second"
// and not "firstsecond".
TEST_F(Conformance, ANewMessageDiscardsAnUnreadReply) {
    const int ud = device(5);
    write(ud, "first");
    write(ud, "second");
    EXPECT_EQ(read(ud), "second");
}

// XEOS makes the write send END with ';' even though ibeot is off. Without it "a;" would hold no
// end the device knows, neither END nor a line feed, and the read would time out.
TEST_F(Conformance, WriteWithXeosEndsAMessageAtTheEosCharacter) {
    const int ud = device(5, 0, T30ms);
    gpib.ibeot(ud, 0);
    gpib.ibeos(ud, XEOS | ';');
    write(ud, "a;");
    EXPECT_EQ(read(ud), "a;");
}

// Nothing is written first, so the device has nothing to say and each read lasts its full limit.
// Only the lower bound is checked, because a busy machine may take longer. A timeout shows as TIMO
// together with ERR, with EABO as the error and a count of 0.
TEST_F(Conformance, SilentDeviceTimesOutPerCode) {
    using namespace std::chrono;
    struct Case {
        int code;
        milliseconds least;
    };
    for (const Case& c : {Case{T10ms, milliseconds(10)}, Case{T30ms, milliseconds(30)},
                          Case{T100ms, milliseconds(100)}, Case{T300ms, milliseconds(300)}}) {
        const int ud = device(5, 0, c.code);
        char buffer[8];
        // The clock starts after the device is opened, so that the time spent in ibdev cannot help
        // a read that returns too early.
        const auto start = steady_clock::now();
        const int status = gpib.ibrd(ud, buffer, sizeof buffer);
        EXPECT_GE(steady_clock::now() - start, c.least) << "code " << c.code;
        EXPECT_EQ(status & (ERR | TIMO), ERR | TIMO) << "code " << c.code;
        EXPECT_EQ(gpib.error(), EABO);
        EXPECT_EQ(gpib.count(), 0);
    }
}

// The codes are table positions from TNONE, 0, to T1000s, 17, so -1 and 18 lie just outside either
// end. A refused ibtmo reports through the status word, while ibdev returns -1 in place of a
// descriptor.
TEST_F(Conformance, TimeoutCodesOutsideTheTableAreRefused) {
    const int ud = device(5);
    for (const int code : {-1, 18, 100}) {
        EXPECT_EQ(gpib.ibtmo(ud, code) & ERR, ERR) << code;
        EXPECT_EQ(gpib.error(), EARG);
    }
    EXPECT_EQ(gpib.ibtmo(ud, T1000s) & ERR, 0);
    int value = 0;
    gpib.ibask(ud, IbaTMO, &value);
    EXPECT_EQ(value, T1000s);
    EXPECT_EQ(gpib.ibdev(0, 5, 0, 18, 1, 0), -1);
}

TEST_F(Conformance, WriteToAnAbsentListenerGivesEnol) {
    const int ud = device(7);
    EXPECT_EQ(write(ud, "x") & ERR, ERR);
    EXPECT_EQ(gpib.error(), ENOL);
    EXPECT_EQ(gpib.count(), 0);
}

// A write to an empty address fails with ENOL, but a poll waits for a status byte that never comes
// and so ends by timeout. SPD and UNT must still follow the failure; otherwise the bus would stay
// in serial poll mode and talkers would go on sending status bytes instead of data.
TEST_F(Conformance, SerialPollOfAnAbsentDeviceTimesOut) {
    const int ud = device(7, 0, T10ms);
    char status = 0;
    EXPECT_EQ(gpib.ibrsp(ud, &status) & (ERR | TIMO), ERR | TIMO);
    EXPECT_EQ(gpib.error(), EABO);
    EXPECT_THAT(gpib.log(), HasSubstr("SPD\nUNT\n"));
}

TEST_F(Conformance, ServiceRequestWakesIbwaitAndSerialPollClearsIt) {
    const int ud = device(5, 0, T10s);
    // A mask of 0 waits for nothing and returns the present state.
    EXPECT_EQ(gpib.ibwait(ud, 0) & RQS, 0);
    // The request may come before or during the wait; the test passes either way. The -1 means
    // that the device has no secondary address.
    std::thread device([&] { gpib.GpibSimRequestService(0, 5, -1, 0x01); });
    const int status = gpib.ibwait(ud, TIMO | RQS);
    device.join();
    EXPECT_EQ(status & (RQS | TIMO | ERR), RQS);

    // Waiting does not poll the device, so the request is still pending here: the SRQ line is
    // asserted and the board shows SRQI.
    short lines = 0;
    gpib.iblines(0, &lines);
    EXPECT_EQ(lines & (ValidSRQ | BusSRQ), ValidSRQ | BusSRQ);
    EXPECT_NE(gpib.ibwait(0, 0) & SRQI, 0);

    char polled = 0;
    EXPECT_EQ(gpib.ibrsp(ud, &polled) & (ERR | RQS), 0);
    // 0x41 is the request bit 0x40 plus the status 0x01. This poll answers the request and
    // releases SRQ, so the second poll finds the status alone, 0x01.
    EXPECT_EQ(polled, 0x41);
    gpib.iblines(0, &lines);
    EXPECT_EQ(lines & BusSRQ, 0);
    EXPECT_EQ(gpib.ibwait(0, 0) & SRQI, 0);
    gpib.ibrsp(ud, &polled);
    EXPECT_EQ(polled, 0x01);
}

// With TIMO in the mask, running out of time is one of the awaited results, so ibwait returns TIMO
// without ERR, unlike a read that times out.
TEST_F(Conformance, IbwaitForServiceGivesTimoWhenNoneComes) {
    const int ud = device(5, 0, T30ms);
    const int status = gpib.ibwait(ud, TIMO | RQS);
    EXPECT_EQ(status & (TIMO | RQS | ERR), TIMO);
}

// SRQI belongs to boards and RQS to devices, so each is refused on the other kind of descriptor.
// The board is already in charge, so a wait for CIC is met at once.
TEST_F(Conformance, IbwaitRefusesConditionsOfTheOtherLevel) {
    const int ud = device(5);
    EXPECT_EQ(gpib.ibwait(ud, SRQI) & ERR, ERR);
    EXPECT_EQ(gpib.error(), EARG);
    EXPECT_EQ(gpib.ibwait(0, RQS) & ERR, ERR);
    EXPECT_EQ(gpib.error(), EARG);
    EXPECT_EQ(gpib.ibwait(0, CIC) & (ERR | CIC), CIC);
}

TEST_F(Conformance, BoardWaitsForSrq) {
    std::thread device([&] { gpib.GpibSimRequestService(0, 9, -1, 0); });
    // The limit turns a request that is never seen into a failed check instead of a test that
    // hangs.
    gpib.ibtmo(0, T10s);
    const int status = gpib.ibwait(0, TIMO | SRQI);
    device.join();
    EXPECT_EQ(status & (SRQI | TIMO), SRQI);
}

TEST_F(Conformance, IblnFindsExactlyTheConfiguredListeners) {
    const int ud = device(0);
    std::vector<int> found;
    for (int pad = 0; pad <= 30; ++pad) {
        // Any nonzero value counts as a listener, so starting from -1 makes a call that never
        // writes its result show up as a wrong entry in the list.
        short listen = -1;
        ASSERT_EQ(gpib.ibln(ud, pad, NO_SAD, &listen) & ERR, 0) << pad;
        if (listen) found.push_back(pad);
    }
    // Address 12 is missing because NO_SAD tests the primary address alone, and that device
    // answers only with its secondary. The checks below find it at 0x64, not at 0x65, and again
    // when ALL_SAD tries the whole range.
    EXPECT_EQ(found, (std::vector<int>{5, 9}));

    short listen = 0;
    gpib.ibln(ud, 12, 0x64, &listen);
    EXPECT_EQ(listen, 1);
    gpib.ibln(ud, 12, 0x65, &listen);
    EXPECT_EQ(listen, 0);
    gpib.ibln(ud, 12, ALL_SAD, &listen);
    EXPECT_EQ(listen, 1);
}

TEST_F(Conformance, FindLstnListsPrimaryAndSecondaryListeners) {
    std::array<Addr4882_t, 31> pads{};
    // Addresses 1 to 30 fill slots 0 to 29, and NOADDR in slot 30 ends the list. The terminator is
    // needed because FindLstn is given no length for its input, only for its results.
    for (int pad = 1; pad <= 30; ++pad) pads[static_cast<std::size_t>(pad - 1)] = pad;
    pads[30] = NOADDR;
    std::array<Addr4882_t, 8> results{};
    gpib.FindLstn(0, pads.data(), results.data(), 8);
    ASSERT_EQ(gpib.status() & ERR, 0);
    ASSERT_EQ(gpib.count(), 3);
    EXPECT_EQ(results[0], 5);
    EXPECT_EQ(results[1], 9);
    // Nothing answers at primary 12 alone, so its secondaries are searched and the match is
    // reported with both parts packed into one address.
    EXPECT_EQ(results[2], MakeAddr(12, 0x64));

    // With room for two of the three listeners the call fails with ETAB, and the count gives the
    // number of results stored.
    gpib.FindLstn(0, pads.data(), results.data(), 2);
    EXPECT_EQ(gpib.status() & ERR, ERR);
    EXPECT_EQ(gpib.error(), ETAB);
    EXPECT_EQ(gpib.count(), 2);
}

// An address nobody uses is an ordinary "no" while other devices are on the bus. With no device
// there at all, the search itself fails with ENOL.
TEST_F(Conformance, ListenerSearchOnAnEmptyBusGivesEnol) {
    load_bus("board 0\n");
    const int ud = device(0);
    short listen = 1;
    EXPECT_EQ(gpib.ibln(ud, 3, NO_SAD, &listen) & ERR, ERR);
    EXPECT_EQ(gpib.error(), ENOL);
}

// This is the mechanism behind a listener search. The command bytes are UNL (0x3F), the board's
// talk address (0x40) and a listen address (0x20 + pad). While ATN is asserted every device holds
// NDAC, which says nothing about a single address. Once ibgts drops ATN only addressed listeners
// hold it, so the line is released for the absent 7 and stays held for 5.
TEST_F(Conformance, NdacIsHeldByAllUnderAtnAndByListenersAfter) {
    short lines = 0;
    const char probe_absent[] = {0x3F, 0x40, 0x20 + 7};
    const char probe_present[] = {0x3F, 0x40, 0x20 + 5};
    gpib.ibcac(0, 0);
    gpib.iblines(0, &lines);
    EXPECT_EQ(lines & (ValidNDAC | BusNDAC | BusATN), ValidNDAC | BusNDAC | BusATN);

    gpib.ibcmd(0, probe_absent, 3);
    gpib.ibgts(0, 0);
    gpib.iblines(0, &lines);
    EXPECT_EQ(lines & (BusNDAC | BusATN), 0);

    gpib.ibcmd(0, probe_present, 3);
    gpib.ibgts(0, 0);
    gpib.iblines(0, &lines);
    EXPECT_EQ(lines & (BusNDAC | BusATN), BusNDAC);
    EXPECT_NE(gpib.ibwait(0, 0) & TACS, 0);
}

TEST_F(Conformance, BusCommandsAreDecodedAndLogged) {
    const int ud = device(5);
    // The whole log is compared below, so it has to start empty.
    gpib.GpibSimClearLog(0);
    write(ud, "hi\n");
    read(ud);
    gpib.ibtrg(ud);
    gpib.ibclr(ud);
    const int extended = device(12, 0x64);
    gpib.ibtrg(extended);
    // In log order these bytes are LLO, DCL, PPU, SPE, SPD and UNT. The last, 0x1F, has no name
    // and is logged as a raw command.
    const char universal[] = {0x11, 0x14, 0x15, 0x18, 0x19, 0x5F, 0x1F};
    gpib.ibcmd(0, universal, sizeof universal);
    EXPECT_EQ(gpib.log(),
              "UNL\nMTA0\nMLA5\nDATA \"hi\\n\" END\n"
              "UNL\nMLA0\nMTA5\nDATA \"hi\\n\" END\n"
              "UNL\nMLA5\nGET\n"
              "UNL\nMLA5\nSDC\n"
              "UNL\nMLA12\nMSA4\nGET\n"
              "LLO\nDCL\nPPU\nSPE\nSPD\nUNT\nCMD 0x1f\n");

    GpibSimDeviceState dev5{}, dev12{}, dev9{};
    gpib.GpibSimGetDeviceState(0, 5, -1, &dev5);
    gpib.GpibSimGetDeviceState(0, 12, 4, &dev12);
    gpib.GpibSimGetDeviceState(0, 9, -1, &dev9);
    EXPECT_EQ(dev5.triggers, 1);
    EXPECT_EQ(dev5.clears, 2);  // SDC, then DCL
    EXPECT_EQ(dev5.messages, 1);
    EXPECT_EQ(dev12.triggers, 1);
    // GET reaches only addressed listeners, so device 9 is never triggered. DCL goes to every
    // device, which gives it one clear without being addressed.
    EXPECT_EQ(dev9.triggers, 0);
    EXPECT_EQ(dev9.clears, 1);
}

// A device goes remote when it is addressed to listen while REN is asserted. The first write comes
// too early and leaves it local, and the write after ibsre is what moves it. GTL then returns this
// one device to local, while dropping REN ends remote and lockout for the whole bus.
TEST_F(Conformance, RemoteLockoutAndGoToLocal) {
    const int ud = device(5);
    GpibSimDeviceState state{};
    write(ud, "x\n");
    gpib.GpibSimGetDeviceState(0, 5, -1, &state);
    EXPECT_EQ(state.remote, 0) << "REN is not asserted yet";

    EXPECT_NE(gpib.ibsre(0, 1) & REM, 0);
    write(ud, "x\n");
    EXPECT_NE(gpib.status() & REM, 0);
    const char llo = 0x11;
    gpib.ibcmd(0, &llo, 1);
    gpib.GpibSimGetDeviceState(0, 5, -1, &state);
    EXPECT_EQ(state.remote, 1);
    EXPECT_EQ(state.lockout, 1);

    gpib.ibloc(ud);
    gpib.GpibSimGetDeviceState(0, 5, -1, &state);
    EXPECT_EQ(state.remote, 0);
    EXPECT_THAT(gpib.log(), HasSubstr("MLA5\nGTL\n"));

    gpib.ibsre(0, 0);
    gpib.GpibSimGetDeviceState(0, 5, -1, &state);
    EXPECT_EQ(state.lockout, 0);
    EXPECT_EQ(gpib.ibwait(0, 0) & (REM | LOK), 0);
}

// After TCT the board is no longer in charge, so device writes, which need addressing commands,
// fail with ECIC just as raw commands do. IFC takes control back, and only a system controller may
// send it, so this relies on sc=yes.
TEST_F(Conformance, PassControlLosesCicUntilIfc) {
    const int ud = device(5);
    EXPECT_NE(gpib.ibwait(0, 0) & CIC, 0);
    gpib.PassControl(0, MakeAddr(9, 0));
    EXPECT_EQ(gpib.status() & (ERR | CIC | ATN), 0);
    EXPECT_THAT(gpib.log(), HasSubstr("MTA9\nTCT\n"));

    EXPECT_EQ(write(ud, "x") & ERR, ERR);
    EXPECT_EQ(gpib.error(), ECIC);
    const char unl = 0x3F;
    EXPECT_EQ(gpib.ibcmd(0, &unl, 1) & ERR, ERR);
    EXPECT_EQ(gpib.error(), ECIC);

    gpib.SendIFC(0);
    EXPECT_EQ(gpib.status() & (ERR | CIC), CIC);
    EXPECT_EQ(write(ud, "x") & ERR, 0);
}

TEST_F(Conformance, IbpctPassesControlToTheDevice) {
    const int ud = device(9);
    EXPECT_EQ(gpib.ibpct(ud) & (ERR | CIC), 0);
    EXPECT_EQ(gpib.ibsic(ud) & CIC, CIC);
}

TEST_F(Conformance, BoardLevelCallsOnADeviceDescriptorActOnItsBoard) {
    const int ud = device(5);
    int board = -1;
    EXPECT_EQ(gpib.ibask(ud, IbaBNA, &board) & ERR, 0);
    EXPECT_EQ(board, 0);

    // The bytes address device 9 although the descriptor is for 5: ibcmd uses the descriptor only
    // to find the board and sends the bytes as they are.
    const char commands[] = {0x3F, 0x20 + 9};
    EXPECT_EQ(gpib.ibcmd(ud, commands, 2) & ERR, 0);
    EXPECT_EQ(gpib.count(), 2);
    EXPECT_THAT(gpib.log(), HasSubstr("UNL\nMLA9\n"));
    short lines = 0;
    EXPECT_EQ(gpib.iblines(ud, &lines) & ERR, 0);
    EXPECT_NE(lines & ValidNDAC, 0);
    EXPECT_EQ(gpib.ibsic(ud) & (ERR | CIC), CIC);
    EXPECT_THAT(gpib.log(), HasSubstr("IFC"));
    EXPECT_NE(gpib.ibsre(ud, 1) & REM, 0);
    EXPECT_EQ(gpib.ibgts(ud, 0) & ATN, 0);
    EXPECT_NE(gpib.ibcac(ud, 0) & ATN, 0);
    gpib.Trigger(ud, MakeAddr(9, 0));
    EXPECT_EQ(gpib.status() & ERR, 0);
}

// One GET serves all the listeners in the list, so it comes once, after both have been addressed.
// Trigger with NOADDR sends GET with no addressing before it, which reaches the same two devices
// and brings device 12 to two triggers. Primary addresses end at 30, so 31 is refused.
TEST_F(Conformance, TriggerAndTriggerList) {
    gpib.GpibSimClearLog(0);
    const Addr4882_t list[] = {5, MakeAddr(12, 0x64), NOADDR};
    gpib.TriggerList(0, list);
    EXPECT_EQ(gpib.status() & ERR, 0);
    gpib.Trigger(0, NOADDR);  // the same listeners again
    EXPECT_EQ(gpib.log(), "UNL\nMLA5\nMLA12\nMSA4\nGET\nGET\n");
    GpibSimDeviceState state{};
    gpib.GpibSimGetDeviceState(0, 12, 4, &state);
    EXPECT_EQ(state.triggers, 2);

    const Addr4882_t bad[] = {31, NOADDR};
    gpib.TriggerList(0, bad);
    EXPECT_EQ(gpib.error(), EARG);
}

// The last argument chooses the end: a character stops the read there, while STOPend reads until
// END. Stopping at ';' leaves "y=2\n" in the device for the second call.
TEST_F(Conformance, ReceiveReadsFromAnAddressedTalker) {
    const int ud = device(5);
    write(ud, "x=1;y=2\n");
    char buffer[32] = {};
    gpib.Receive(0, 5, buffer, sizeof buffer, ';');
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(gpib.count())), "x=1;");
    EXPECT_NE(gpib.status() & END, 0);
    gpib.Receive(0, 5, buffer, sizeof buffer, STOPend);
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(gpib.count())), "y=2\n");
}

// Calls on a board descriptor move data without addressing anyone, so the board must first be made
// talker or listener by command. 0x40 and 0x25 make the board talk to 5; 0x20 and 0x45 make it
// listen to 5. After UNL and UNT it is neither, and both directions fail with EADR.
TEST_F(Conformance, BoardLevelDataNeedsTheBoardAddressed) {
    char buffer[4];
    const char unaddress[] = {0x3F, 0x5F};
    gpib.ibcmd(0, unaddress, 2);
    EXPECT_EQ(gpib.ibwrt(0, "x", 1) & ERR, ERR);
    EXPECT_EQ(gpib.error(), EADR);
    EXPECT_EQ(gpib.ibrd(0, buffer, 4) & ERR, ERR);
    EXPECT_EQ(gpib.error(), EADR);

    const char talk_to_five[] = {0x3F, 0x40, 0x25};
    gpib.ibcmd(0, talk_to_five, 3);
    EXPECT_EQ(gpib.ibwrt(0, "ok\n", 3) & (ERR | ATN), 0);
    const char listen_to_five[] = {0x3F, 0x20, 0x45};
    gpib.ibcmd(0, listen_to_five, 3);
    EXPECT_EQ(gpib.ibrd(0, buffer, 4) & (ERR | END), END);
    EXPECT_EQ(std::string(buffer, 3), "ok\n");
}

// On an ordinary device the first poll clears the request and the next reads 0x01. With srq=stuck
// the request bit survives, so each poll gives 0x41 and RQS stays set.
TEST_F(Conformance, AStuckDeviceKeepsRequestingAfterEveryPoll) {
    load_bus("board 0\ndevice STUCK pad=4 kind=echo srq=stuck\n");
    const int stuck = gpib.ibdev(0, 4, 0, T1s, 1, 0);
    gpib.GpibSimRequestService(0, 4, -1, 0x01);
    for (int poll = 0; poll < 3; ++poll) {
        char status_byte = 0;
        EXPECT_EQ(gpib.ibrsp(stuck, &status_byte) & (ERR | RQS), RQS);
        EXPECT_EQ(status_byte, 0x41);
    }
    TempFile wrong("board 0\ndevice STUCK pad=4 kind=echo srq=sometimes\n");
    EXPECT_EQ(gpib.GpibSimLoadConfig(wrong.path().c_str()), -1);
}

TEST_F(Conformance, ParallelPollAnswersOnConfiguredLines) {
    const int five = device(5);
    const int nine = device(9);
    ASSERT_EQ(gpib.ibppc(five, 0x60 | 0x08 | 3) & ERR, 0);  // line 3 when requesting
    ASSERT_EQ(gpib.ibppc(nine, 0x60 | 0x00 | 6) & ERR, 0);  // line 6 when not
    char response = 0;
    gpib.ibrpp(0, &response);
    EXPECT_EQ(static_cast<unsigned char>(response), 1u << 6);
    gpib.GpibSimRequestService(0, 5, -1, 0);
    gpib.ibrpp(0, &response);
    EXPECT_EQ(static_cast<unsigned char>(response), (1u << 6) | (1u << 3));
    EXPECT_THAT(gpib.log(), HasSubstr("PPC\nPPE 0x6b\n"));
    // Zero takes device 5 out of the parallel poll, so bit 3 goes even though its request is still
    // pending. The 0x20 below is neither zero nor in the 0x60 form, and is refused.
    gpib.ibppc(five, 0);
    gpib.ibrpp(0, &response);
    EXPECT_EQ(static_cast<unsigned char>(response), 1u << 6);
    EXPECT_EQ(gpib.ibppc(five, 0x20) & ERR, ERR);
}

TEST_F(Conformance, AskAndConfigureTheOptionsTheUsersNeed) {
    int value = -1;
    struct Case {
        int option;
        int expected;
    };
    // The address and the system controller setting come from kEchoBus; the others are what a
    // board has when its entry does not set them.
    for (const Case& c : {Case{IbaPAD, 0}, Case{IbaSAD, 0}, Case{IbaSC, 1}, Case{IbaAUTOPOLL, 1},
                          Case{IbaEOSrd, 0}, Case{IbaTIMING, 1}, Case{IbaTMO, T10s}}) {
        EXPECT_EQ(gpib.ibask(0, c.option, &value) & ERR, 0) << c.option;
        EXPECT_EQ(value, c.expected) << c.option;
    }
    EXPECT_EQ(gpib.ibconfig(0, IbcTIMING, 3) & ERR, 0);
    EXPECT_EQ(gpib.ibconfig(0, IbcTIMING, 4) & ERR, ERR);
    EXPECT_EQ(gpib.ibconfig(0, IbcAUTOPOLL, 0) & ERR, 0);
    EXPECT_EQ(gpib.ibconfig(0, IbcEOSrd, 1) & ERR, 0);
    EXPECT_EQ(gpib.ibconfig(0, IbcEOSchar, '\n') & ERR, 0);
    gpib.ibask(0, IbaTIMING, &value);
    EXPECT_EQ(value, 3);
    gpib.ibask(0, IbaEOSchar, &value);
    EXPECT_EQ(value, '\n');

    const int ud = device(12, 0x64);
    gpib.ibask(ud, IbaPAD, &value);
    EXPECT_EQ(value, 12);
    gpib.ibask(ud, IbaSAD, &value);
    EXPECT_EQ(value, 0x64);
    EXPECT_EQ(gpib.ibask(ud, IbaSC, &value) & ERR, ERR) << "a board option on a device";
    EXPECT_EQ(gpib.ibconfig(ud, IbcSAD, 0) & ERR, 0);
    gpib.ibask(ud, IbaSAD, &value);
    EXPECT_EQ(value, 0);

    // ibonl(board, 1) puts the configured settings back.
    gpib.ibonl(0, 1);
    gpib.ibask(0, IbaTIMING, &value);
    EXPECT_EQ(value, 1);
}

TEST_F(Conformance, SecondaryAddressAsTheAddressItselfOrInBusForm) {
    // "GPIB0::12::4" reaches ibdev as 4; the bus form is 0x64.
    for (const int sad : {4, 0x64}) {
        const int ud = gpib.ibdev(0, 12, sad, T1s, 1, 0);
        ASSERT_GE(ud, 0) << sad;
        write(ud, "ping");
        EXPECT_EQ(read(ud), "ping") << sad;
    }
    // Secondary addresses run from 0 to 30, or 0x60 to 0x7E in bus form, and 31 lies in neither
    // range.
    EXPECT_EQ(gpib.ibdev(0, 12, 31, T1s, 1, 0), -1);
    EXPECT_EQ(gpib.error(), EARG);
}

// Names that stock clients bind besides the ones above: the fixture binds them with dlsym.
TEST_F(Conformance, StockClientNames) {
    const int ud = gpib.ibfind("DEV9");
    ASSERT_GE(ud, 10);
    int value = 0;
    gpib.ibask(ud, IbaPAD, &value);
    EXPECT_EQ(value, 9);
    EXPECT_EQ(gpib.ibfind("NOSUCH"), -1);
    EXPECT_EQ(gpib.error(), EDVR);

    write(ud, "twelve bytes");
    EXPECT_EQ(gpib.ThreadIbcntl(), 12L);
    short queued = -1;
    EXPECT_EQ(gpib.ibspb(ud, &queued) & ERR, 0);
    EXPECT_EQ(queued, 0) << "nothing polls on its own";
    EXPECT_NE(gpib.ibspb(0, &queued) & ERR, 0) << "a board has no poll bytes";
    EXPECT_NE(gpib.ibspb(ud, nullptr) & ERR, 0);
    EXPECT_EQ(gpib.error(), EARG);
}

// Names match in any case. A board name gives the board's index and a device name a new descriptor
// from 10 up. The errors differ as well: an unknown name is EDVR, a well-formed board name with no
// board behind it is ENEB, and a null name is EARG.
TEST_F(Conformance, IbfindFindsBoardsAndConfiguredDeviceNames) {
    EXPECT_EQ(gpib.ibfindA("GPIB0"), 0);
    EXPECT_EQ(gpib.ibfindA("gpib0"), 0);
    const int ud = gpib.ibfindA("dev9");
    ASSERT_GE(ud, 10);
    int value = 0;
    gpib.ibask(ud, IbaPAD, &value);
    EXPECT_EQ(value, 9);
    write(ud, "found");
    EXPECT_EQ(read(ud), "found");

    EXPECT_EQ(gpib.ibfindA("NOSUCH"), -1);
    EXPECT_EQ(gpib.error(), EDVR);
    EXPECT_EQ(gpib.ibfindA("GPIB3"), -1);
    EXPECT_EQ(gpib.error(), ENEB);
    EXPECT_EQ(gpib.ibfindA(nullptr), -1);
    EXPECT_EQ(gpib.error(), EARG);
}

TEST_F(Conformance, BadDescriptorsPointersAndCountsGiveTheirErrors) {
    // Closed before ud is opened, so the freed cases also require that a new descriptor does not
    // take over the old number; if it did, the write would reach a live device.
    const int freed = device(5);
    ASSERT_EQ(gpib.ibonl(freed, 0) & ERR, 0);
    const int ud = device(5);
    char buffer[4];
    short word = 0;
    int value = 0;
    struct Case {
        const char* what;
        std::function<int()> call;
        int error;
    };
    const Case cases[] = {
        {"unknown descriptor", [&] { return gpib.ibwrt(12345, "x", 1); }, EDVR},
        {"negative descriptor", [&] { return gpib.ibrd(-1, buffer, 1); }, EDVR},
        {"freed descriptor", [&] { return gpib.ibwrt(freed, "x", 1); }, EDVR},
        {"freed descriptor wait", [&] { return gpib.ibwait(freed, 0); }, EDVR},
        {"board not configured", [&] { return gpib.ibsic(4); }, ENEB},
        {"null write buffer", [&] { return gpib.ibwrt(ud, nullptr, 1); }, EARG},
        {"negative write count", [&] { return gpib.ibwrt(ud, "x", -1); }, EARG},
        {"null read buffer", [&] { return gpib.ibrd(ud, nullptr, 4); }, EARG},
        {"negative read count", [&] { return gpib.ibrd(ud, buffer, -4); }, EARG},
        {"null command buffer", [&] { return gpib.ibcmd(0, nullptr, 1); }, EARG},
        {"negative command count", [&] { return gpib.ibcmd(0, "?", -1); }, EARG},
        {"null ask result", [&] { return gpib.ibask(ud, IbaPAD, nullptr); }, EARG},
        {"unknown option", [&] { return gpib.ibask(ud, 0x7777, &value); }, EARG},
        {"null lines", [&] { return gpib.iblines(0, nullptr); }, EARG},
        {"null listen", [&] { return gpib.ibln(0, 5, NO_SAD, nullptr); }, EARG},
        {"listen pad 31", [&] { return gpib.ibln(0, 31, NO_SAD, &word); }, EARG},
        {"null poll byte", [&] { return gpib.ibrsp(ud, nullptr); }, EARG},
        {"poll a board", [&] { return gpib.ibrsp(0, buffer); }, EARG},
        {"null parallel poll", [&] { return gpib.ibrpp(0, nullptr); }, EARG},
        {"pad 31", [&] { return gpib.ibpad(ud, 31); }, EARG},
        {"eos mode bits", [&] { return gpib.ibeos(ud, 0x8000); }, EARG},
    };
    for (const Case& c : cases) {
        const int status = c.call();
        EXPECT_EQ(status & ERR, ERR) << c.what;
        EXPECT_EQ(gpib.error(), c.error) << c.what;
        EXPECT_EQ(gpib.ThreadIberr(), c.error) << c.what;
    }
    // These routines return nothing, so the outcome is read from the status word. The error number
    // outlives later successes, so it counts only while ERR is set; -1 matches no error and makes
    // a call that wrongly succeeds fail its check.
    auto routine_error = [&](auto routine) {
        routine();
        return (gpib.status() & ERR) ? gpib.error() : -1;
    };
    EXPECT_EQ(routine_error([&] { gpib.Receive(0, 5, nullptr, 4, STOPend); }), EARG);
    EXPECT_EQ(routine_error([&] { gpib.Receive(0, 5, buffer, -1, STOPend); }), EARG);
    EXPECT_EQ(routine_error([&] { gpib.Receive(0, 5, buffer, 4, 0x200); }), EARG);
    EXPECT_EQ(routine_error([&] { gpib.FindLstn(0, nullptr, nullptr, 1); }), EARG);
    EXPECT_EQ(routine_error([&] { gpib.PassControl(0, 40); }), EARG);
    // 99 is outside the board numbers 0 to 9 and names no open device, hence EDVR. The 4 given to
    // ibsic above could be a board but is not configured, hence ENEB.
    EXPECT_EQ(routine_error([&] { gpib.SendIFC(99); }), EDVR);
}

TEST_F(Conformance, StatusVariablesFollowEachCall) {
    const int ud = device(5);
    const int status = write(ud, "abc");
    EXPECT_EQ(gpib.status(), status);
    EXPECT_EQ(gpib.ThreadIbsta(), status);
    EXPECT_EQ(gpib.count(), 3);
    EXPECT_EQ(gpib.ThreadIbcnt(), 3);

    // The error number changes only with ERR; the count only when bytes move.
    gpib.ibwrt(ud, nullptr, 1);
    EXPECT_EQ(gpib.error(), EARG);
    // This call succeeds, yet EARG is still there after it, so callers must test ERR before they
    // trust the error number.
    gpib.ibtmo(ud, T1s);
    EXPECT_EQ(gpib.error(), EARG);
    EXPECT_EQ(gpib.count(), 3);
}

// The instrument-control control binds ibsta, iberr, ibcnt and ibcntl.
TEST_F(Conformance, ShortNamesHoldWhatTheUserNamesHold) {
    const int ud = device(5);
    // The steps below cover a new count, a partial read, a new error and a call that changes
    // neither, so a short name that is updated on only some paths is caught.
    const auto same = [&](const char* after) {
        EXPECT_EQ(read_status(gpib.short_ibsta), gpib.status()) << after;
        EXPECT_EQ(read_status(gpib.short_iberr), gpib.error()) << after;
        EXPECT_EQ(read_status(gpib.short_ibcnt), gpib.count()) << after;
        EXPECT_EQ(__atomic_load_n(gpib.ibcntl, __ATOMIC_RELAXED), gpib.count()) << after;
    };
    write(ud, "hello");
    same("a write");
    EXPECT_EQ(read(ud, 3), "hel");
    same("a read");
    gpib.ibrd(ud, nullptr, 1);
    EXPECT_EQ(read_status(gpib.short_iberr), EARG);
    same("a failed call");
    gpib.ibtmo(ud, T1s);
    same("a call that moves nothing");
}

TEST_F(Conformance, TheNextCallFailsWhenTheTestSaysSo) {
    const int ud = device(5);
    // Armed after the device is opened, because the failure is spent on the very next call and
    // ibdev would have used it up. The second write goes through, which gives one message and not
    // two.
    gpib.GpibSimFailNextCall(EBUS);
    EXPECT_EQ(write(ud, "x") & ERR, ERR);
    EXPECT_EQ(gpib.error(), EBUS);
    EXPECT_EQ(write(ud, "x") & ERR, 0);
    GpibSimDeviceState state{};
    gpib.GpibSimGetDeviceState(0, 5, -1, &state);
    EXPECT_EQ(state.messages, 1) << "the failed call did nothing";
}

TEST_F(Conformance, SystemControllerOnlyCallsNeedIt) {
    ASSERT_EQ(gpib.ibconfig(0, IbcSC, 0) & ERR, 0);
    EXPECT_EQ(gpib.ibsic(0) & ERR, ERR);
    EXPECT_EQ(gpib.error(), ESAC);
    EXPECT_EQ(gpib.ibsre(0, 1) & ERR, ERR);
    EXPECT_EQ(gpib.error(), ESAC);
}

TEST(GpibConfig, ErrorsNameTheFileLineAndReason) {
    const Api& gpib = gpib_api();
    struct Case {
        const char* text;
        const char* reason;
    };
    const Case cases[] = {
        {"board 0\ndevice A pad=5 kind=generic-x\n", ":2: unknown device kind \"generic-x\""},
        {"board 0\ndevice A pad=5\n", ":2: device \"A\" needs pad= and kind="},
        {"board 0\ndevice A pad=31 kind=echo\n", ":2: pad must be a number from 0 to 30"},
        {"board 0\ndevice A board=1 pad=3 kind=echo\n", ":2: board 1 is not declared"},
        {"board 0\ndevice A pad=0 kind=echo\n", ":2: pad 0 is the board's own address"},
        {"board 0\ndevice A pad=3 kind=echo\ndevice a pad=4 kind=echo\n", ":3: device name"},
        {"board 0\ndevice A pad=3 kind=echo\ndevice B pad=3 kind=echo\n", ":3: two devices"},
        {"board 0\ndevice GPIB1 pad=3 kind=echo\n", ":2: device name \"GPIB1\" would hide"},
        {"board 10\n", ":1: board index must be a number from 0 to 9"},
        {"board 0\nboard 0\n", ":2: board 0 is declared twice"},
        {"board 0 colour=red\n", ":1: a board takes no \"colour\""},
        {"bored 0\n", ":1: unknown entry \"bored\""},
        {"board 0\ndevice E pad=3 kind=echo depth=2\n", ":2: device kind \"echo\" takes no"},
        {"board 0\ndevice B pad=3 kind=bridge\n", ":2: a bridge device needs endpoint"},
        {"board 0\ndevice B pad=3 kind=bridge endpoint=localhost\n", ":2: bad endpoint"},
        {"board 0 pad=\n", ":1: \"pad\" needs a value"},
        {"board 0\ndevice A board= pad=3 kind=echo\n", ":2: \"board\" needs a value"},
        {"board 0\ndevice A pad=3 sad= kind=echo\n", ":2: \"sad\" needs a value"},
    };
    for (const Case& c : cases) {
        TempFile file(c.text);
        EXPECT_EQ(gpib.GpibSimLoadConfig(file.path().c_str()), -1) << c.text;
        EXPECT_THAT(gpib.GpibSimConfigError(), HasSubstr(file.path() + c.reason)) << c.text;
    }
    EXPECT_EQ(gpib.GpibSimLoadConfig("/nonexistent/gpib.conf"), -1);
    EXPECT_THAT(gpib.GpibSimConfigError(), HasSubstr("cannot be read"));
}

// The example set-up: the board, the generic instrument at 22 (the container's default
// address) and the meter at 16 (the maintenance window's default meter address).
TEST(GpibConfig, TheExampleConfigurationPutsEachInstrumentWhereItsUsersLook) {
    const Api& gpib = gpib_api();
    // This loads the real example file from the source tree, so renaming or moving an instrument
    // there must be matched in the table below.
    const std::string path = std::string(VORN_SOURCE_DIR) + "/config/gpib.conf";
    ASSERT_EQ(gpib.GpibSimLoadConfig(path.c_str()), 0) << gpib.GpibSimConfigError();
    const std::pair<const char*, int> expected[] = {{"DEV22", 22}, {"METER", 16}, {"SBC", 5}};
    for (const auto& [name, pad] : expected) {
        const int ud = gpib.ibfindA(name);
        ASSERT_GE(ud, 10) << name;
        int value = -1;
        gpib.ibask(ud, IbaPAD, &value);
        EXPECT_EQ(value, pad) << name;
    }
}

// '#' starts a comment only where a word starts; inside a value it is data.
TEST(GpibConfig, AHashInsideAValueIsData) {
    const Api& gpib = gpib_api();
    // The '#' signs in "ACME#7,SN#12" follow other characters and are kept, while "#note" comes
    // after a space and is dropped.
    TempFile file("board 0 # the board\ndevice D pad=3 kind=generic idn=ACME#7,SN#12 #note\n");
    ASSERT_EQ(gpib.GpibSimLoadConfig(file.path().c_str()), 0) << gpib.GpibSimConfigError();
    const int ud = gpib.ibfindA("D");
    ASSERT_GE(ud, 10);
    ASSERT_EQ(gpib.ibwrt(ud, "*IDN?\n", 6) & ERR, 0);
    char reply[64] = {};
    // One byte is held back because ibrd adds no terminator; the zeroed last byte ends the string
    // that is compared below.
    ASSERT_EQ(gpib.ibrd(ud, reply, sizeof reply - 1) & ERR, 0);
    EXPECT_EQ(std::string(reply), "ACME#7,SN#12\r\n");
}

// A file has to be accepted as a whole before it replaces the bus. The second file fails on its
// device kind, so the lookup of D must still find the device from the first one, whose blank and
// comment-only lines must be accepted too.
TEST(GpibConfig, AFailedLoadKeepsTheBusInUse) {
    const Api& gpib = gpib_api();
    TempFile good("board 0\ndevice D pad=3 kind=echo # comment\n\n# only a comment\n");
    ASSERT_EQ(gpib.GpibSimLoadConfig(good.path().c_str()), 0) << gpib.GpibSimConfigError();
    TempFile bad("board 0\ndevice D pad=3 kind=nothing\n");
    ASSERT_EQ(gpib.GpibSimLoadConfig(bad.path().c_str()), -1);
    EXPECT_GE(gpib.ibfindA("D"), 10);
}

}  // namespace
}  // namespace gpib::test
