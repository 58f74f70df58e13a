// iopen, iclose, interface sessions, raw I/O and device control on the test driver.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "m_isess.h"
#include "m_driver.h"
#include "testdrv_fixture.h"

namespace {

using vorn::testing::handler_log;
using vorn::testing::TestdrvSessions;

using Sessions = TestdrvSessions;

// Follows one address through iopen: the commas, semicolon, brackets and colon split it into
// primary 5, secondary 2, third 3, host "host" and remainder "rest". The logical unit, symbolic
// name and first parameter come from the registry record, not from the address.
TEST_F(Sessions, OpenHandsTheParsedAddressAndRecordToTheDriver) {
    const std::int16_t block_mode = 3;
    // Opcode 20 is asked right after the driver's open and returns a 16-bit value; the 3 set here
    // has to turn up in the session's block_mode.
    drv.set_ioctl_block(20, &block_mode, sizeof block_mode);
    const char* address = "tst,5,2;3[host]:rest";
    const INST id = iopen(address);
    ASSERT_GT(id, 0);

    // The driver's own intr_enable notes aside, the library calls in this order.
    std::vector<testdrv_call> calls;
    testdrv_call call{};
    for (int i = 0; drv.get_call(i, &call) == 0; ++i) {
        if (std::strcmp(call.op, "intr_enable") != 0) calls.push_back(call);
    }
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_STREQ(calls[0].op, "getentry");
    EXPECT_STREQ(calls[1].op, "setcallbacks");
    EXPECT_EQ(calls[1].pointer, vorn::vorn_driver_services());
    const testdrv_call& open = calls[2];
    ASSERT_STREQ(open.op, "open");
    EXPECT_STREQ(open.interface_name, "tst");
    EXPECT_EQ(open.primary, 5);
    EXPECT_EQ(open.secondary, 2);
    EXPECT_EQ(open.third, 3);
    EXPECT_STREQ(open.name_or_host, "host");
    EXPECT_STREQ(open.remainder, "rest");
    EXPECT_EQ(open.logical_unit, 7);
    EXPECT_STREQ(open.symbolic_name, "tst");
    EXPECT_STREQ(open.param0, "p-one");
    EXPECT_STREQ(calls[3].op, "ioctl");
    EXPECT_EQ(calls[3].opcode, 20);
    EXPECT_EQ(calls[3].byte_count, 2);
    EXPECT_EQ(calls[3].element_size, 2);
    EXPECT_EQ(vorn::session_at(id)->block_mode, 3);

    char* text = nullptr;
    ASSERT_EQ(igetaddr(id, &text), 0);
    EXPECT_STREQ(text, address);
    // Comparing the pointers, not the text, shows that igetaddr does not hand back the caller's
    // own string.
    EXPECT_NE(text, address) << "the library keeps its own copy";
    EXPECT_EQ(iclose(id), 0);
    EXPECT_EQ(drv.count_op("close"), 1);
}

// The driver sees the address behind the alias, "tst" with primary 5, while igetaddr still returns
// the name the caller used.
TEST_F(Sessions, DeviceNameIsOpenedByItsAliasAndKeptAsGiven) {
    const INST id = iopen("dmm");
    ASSERT_GT(id, 0);
    const testdrv_call open = drv.last("open");
    EXPECT_STREQ(open.interface_name, "tst");
    EXPECT_EQ(open.primary, 5);
    char* text = nullptr;
    ASSERT_EQ(igetaddr(id, &text), 0);
    EXPECT_STREQ(text, "dmm");
}

// A failed open has no session to name, so the error handler is called with id 0. Each case has to
// give the same code through igeterrno and through the handler, whether the address is null,
// malformed, unknown or leads to a driver that cannot be used.
TEST_F(Sessions, FailedOpensReturnZeroAndReportWithInstZero) {
    ionerror(handler_log::handler);
    struct {
        const char* address;
        int error;
    } cases[] = {
        {nullptr, I_ERR_PARAMETER},     {"tst, 5", I_ERR_SYNTAX},  {"tst,-1", I_ERR_SYNTAX},
        {"nosuch", I_ERR_BAD_ADDRESS},  {"99", I_ERR_BAD_ADDRESS}, {"tst,dmm[h]", I_ERR_SYNTAX},
        {"missing", I_ERR_BAD_ADDRESS}, {"noentry", I_ERR_OS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address != nullptr ? c.address : "(null)");
        handler_log::clear();
        EXPECT_EQ(iopen(c.address), 0);
        EXPECT_EQ(igeterrno(), c.error);
        EXPECT_EQ(handler_log::last_id, 0);
        EXPECT_EQ(handler_log::last_error, c.error);
    }
    EXPECT_NE(registry.log().find("ERROR: Driver for configured interface not found"),
              std::string::npos);
    EXPECT_FALSE(vorn::driver_table_has("testdrv_noentry")) << "a driver without entry is not kept";

    // Here the address is good and the driver itself refuses. Its error is passed on, no close
    // follows because nothing was opened, and the next iopen getting INST 1 shows that the slot
    // was given back.
    drv.queue_result("open", -1, I_ERR_NO_DEVICE);
    EXPECT_EQ(iopen("tst,4"), 0);
    EXPECT_EQ(handler_log::last_error, I_ERR_NO_DEVICE);
    EXPECT_EQ(drv.count_op("close"), 0) << "a driver whose open failed hears nothing more";
    EXPECT_EQ(iopen("tst,4"), 1) << "the failed session's slot is free again";
}

// INSTs run from 1 to 255 and 0 stands for failure. With the table full, closing 17 makes 17 the
// one free slot, so the next open must return it and the one after that fails again.
TEST_F(Sessions, LowestFreeSlotAndAtMost255Sessions) {
    for (INST expected = 1; expected <= 255; ++expected) ASSERT_EQ(iopen("tst"), expected);
    EXPECT_EQ(iopen("tst"), 0);
    EXPECT_EQ(igeterrno(), I_ERR_NO_RESOURCES);
    ASSERT_EQ(iclose(17), 0);
    EXPECT_EQ(iopen("tst"), 17);
    EXPECT_EQ(iopen("tst"), 0);
}

TEST_F(Sessions, OneLoadPerDriverWhateverTheCase) {
    // TST's driver is spelt TESTDRV: found in the folder and in the table all the same.
    const INST upper = iopen("TST");
    ASSERT_GT(upper, 0);
    const INST lower = iopen("tst");
    ASSERT_GT(lower, 0);
    // The count of two is kept inside the driver module, so it would be split if "TST" and "tst"
    // had loaded separate copies. The entry is asked for at every open, but the module is loaded
    // once.
    EXPECT_EQ(drv.count_op("getentry"), 2) << "both sessions reached this one module";
    EXPECT_EQ(vorn::driver_table_path("TESTDRV"),
              vorn::testing::resolved(vorn::testing::driver_file("testdrv")));
    // A driver that loads but has no entry must be dropped without disturbing the others: the
    // table count returns to its earlier value and the session opened before can still write.
    const int loaded = vorn::driver_table_count();
    EXPECT_EQ(iopen("noentry"), 0);
    EXPECT_EQ(igeterrno(), I_ERR_OS);
    EXPECT_EQ(vorn::driver_table_count(), loaded) << "the table is as it was";
    EXPECT_EQ(iwrite(upper, "x", 1, 1, nullptr), 0) << "the driver in use stays loaded";
}

// Locks nest, so iclose unlocks until the driver refuses. Two ilock calls give two successful
// unlocks and a third that answers I_ERR_NOT_LOCKED, three in all; that last error is the expected
// end of the loop and must not reach the error handler.
TEST_F(Sessions, CloseUnlocksEverythingAndDoesNotReportTheLastUnlock) {
    const INST id = iopen("tst");
    ASSERT_EQ(ilock(id), 0);
    ASSERT_EQ(ilock(id), 0);
    ionerror(handler_log::handler);
    EXPECT_EQ(iclose(id), 0);
    EXPECT_EQ(drv.count_op("unlock"), 3);
    EXPECT_EQ(drv.last("unlock").result, I_ERR_NOT_LOCKED);
    EXPECT_EQ(handler_log::calls, 0);
    EXPECT_EQ(iclose(id), I_ERR_INVALID_INST);
}

TEST_F(Sessions, CloseEndsOnADriverThatNeverStopsUnlocking) {
    const INST id = iopen("tst");
    // With unlock succeeding every time, the loop would have no end of its own. It stops after
    // 1000 calls, leaves a note in the event log and still closes the driver's session.
    drv.set_result("unlock", -1, 0);
    EXPECT_EQ(iclose(id), 0);
    EXPECT_EQ(drv.count_op("unlock"), 1000);
    EXPECT_EQ(drv.count_op("close"), 1);
    EXPECT_NE(registry.log().find("unlock"), std::string::npos);
}

// ---- the ioctl of each call ----

struct ioctl_case {
    const char* call;
    std::function<int(INST)> run;
    int opcode;
    // Size of the whole block in bytes, where element_size is that of one value in it: igetdevaddr
    // passes 8 and 4 for two 32-bit numbers, idrvrversion 4 and 2 for two 16-bit ones. Calls
    // without a block pass 0 for both.
    int byte_count;
    int element_size;
};

// Runs every call in the table twice, first on an INST that cannot exist and then on an open
// session, and compares what the driver recorded with the row. A new call that goes to the
// driver's ioctl needs just a row here.
TEST_F(Sessions, EachCallPassesItsOpcodeByteCountAndElementSize) {
    int value = 0;
    int second = 0;
    unsigned char byte = 0;
    int block[3] = {1, 2, 3};
    const ioctl_case cases[] = {
        {"iclear", [](INST id) { return iclear(id); }, 0, 0, 0},
        {"itrigger", [](INST id) { return itrigger(id); }, 1, 0, 0},
        {"ixtrig", [](INST id) { return ixtrig(id, 6); }, 2, 4, 4},
        {"ireadstb", [&](INST id) { return ireadstb(id, &byte); }, 3, 1, 1},
        {"igetintftype", [&](INST id) { return igetintftype(id, &value); }, 6, 4, 4},
        {"igetsesstype", [&](INST id) { return igetsesstype(id, &value); }, 7, 4, 4},
        {"igetdevaddr", [&](INST id) { return igetdevaddr(id, &value, &second); }, 8, 8, 4},
        {"igetlu", [&](INST id) { return igetlu(id, &value); }, 9, 4, 4},
        {"ilocal", [](INST id) { return ilocal(id); }, 10, 0, 0},
        {"iremote", [](INST id) { return iremote(id); }, 11, 0, 0},
        {"igetgatewaytype", [&](INST id) { return igetgatewaytype(id, &value); }, 13, 4, 4},
        {"isetstb", [](INST id) { return isetstb(id, 0x41); }, 14, 1, 1},
        {"idrvrversion", [&](INST id) { return idrvrversion(id, &value, &second); }, 15, 4, 2},
        {"icmd", [&](INST id) { return icmd(id, 0x12345, 12, 4, block); }, 0x12345, 12, 4},
    };
    const INST id = iopen("tst,1");
    ASSERT_GT(id, 0);
    // Set to values unlike the defaults a call might fall back on, so the checks below prove that
    // each ioctl carries the session's own time-out and lock-wait flag.
    ASSERT_EQ(itimeout(id, 1234), 0);
    ASSERT_EQ(isetlockwait(id, 1), 0);
    ionerror(handler_log::handler);
    for (const ioctl_case& c : cases) {
        SCOPED_TRACE(c.call);
        const int before = drv.count_op("ioctl");
        handler_log::clear();
        // INST 256 is one past the highest slot, 255. The unchanged ioctl count shows that the
        // call is turned away, and reported, before any driver is involved.
        ASSERT_EQ(c.run(256), I_ERR_INVALID_INST);
        EXPECT_EQ(handler_log::last_id, 256);
        EXPECT_EQ(handler_log::last_error, I_ERR_INVALID_INST);
        ASSERT_EQ(drv.count_op("ioctl"), before);
        ASSERT_EQ(c.run(id), 0);
        ASSERT_EQ(drv.count_op("ioctl"), before + 1);
        const testdrv_call call = drv.last("ioctl");
        EXPECT_EQ(call.opcode, c.opcode);
        EXPECT_EQ(call.byte_count, c.byte_count);
        EXPECT_EQ(call.element_size, c.element_size);
        EXPECT_EQ(call.timeout, 1234);
        EXPECT_EQ(call.flags & VORN_FLAG_LOCKWAIT, VORN_FLAG_LOCKWAIT);
    }
    // icmd is the last row, so its block is the last one recorded. Bytes 8 to 11 hold the third
    // integer, 3, whose low byte comes first on a little-endian machine.
    EXPECT_EQ(drv.last("ioctl").data[8], 3) << "icmd's block goes through unchanged";
}

TEST_F(Sessions, ClearDropsBufferedOutputAndCmd18SetsTheScanWhiteSpace) {
    const INST id = iopen("tst,1");
    vorn::isess& session = *vorn::session_at(id);
    // A buffer of 128 bytes is far larger than the three put into it, so nothing is sent until a
    // flush. After iclear the flush finds nothing, which a count of zero writes confirms.
    session.setbuf(2, 128);
    session.put_block("abc", 3, 0);
    ASSERT_EQ(drv.count_op("write"), 0) << "held in the write buffer";
    ASSERT_EQ(iclear(id), 0);
    session.flush(2);
    EXPECT_EQ(drv.count_op("write"), 0) << "cleared output is never sent";

    // Starts from a white-space set that differs from the default, so that the default seen after
    // command 18 must have been put back by it. The command is still passed on to the driver as
    // well.
    session.set_whitespace("x");
    ASSERT_EQ(icmd(id, 18, 0, 0, nullptr), 0);
    EXPECT_STREQ(session.whitespace, " \t\v\f\r\n");
    EXPECT_EQ(drv.last("ioctl").opcode, 18);
}

// Covers both directions of the driver's fixed-width blocks. Values going out to the caller are
// widened to int with their sign kept, so the 16-bit -2 comes back as -2 and not 65534; values
// going in, such as the trigger lines, arrive as 32-bit numbers.
TEST_F(Sessions, BlocksComeBackAsOutValues) {
    const INST id = iopen("tst,1");
    const unsigned char stb = 0x52;
    drv.set_ioctl_block(3, &stb, 1);
    const std::int32_t address[2] = {12, 4};
    drv.set_ioctl_block(8, address, sizeof address);
    const std::int16_t version[2] = {-2, 7};
    drv.set_ioctl_block(15, version, sizeof version);

    unsigned char status = 0;
    ASSERT_EQ(ireadstb(id, &status), 0);
    EXPECT_EQ(status, 0x52);
    int primary = 0;
    int secondary = 0;
    ASSERT_EQ(igetdevaddr(id, &primary, &secondary), 0);
    EXPECT_EQ(primary, 12);
    EXPECT_EQ(secondary, 4);
    int low = 0;
    int high = 0;
    ASSERT_EQ(idrvrversion(id, &low, &high), 0);
    EXPECT_EQ(low, -2);
    EXPECT_EQ(high, 7);
    // Unlike the other queries, idrvrversion accepts null for both results.
    EXPECT_EQ(idrvrversion(id, nullptr, nullptr), 0);
    ASSERT_EQ(isetstb(id, 0x41), 0);
    EXPECT_EQ(drv.last("ioctl").data[0], 0x41);
    ASSERT_EQ(ixtrig(id, 0x106), 0);
    std::int32_t lines = 0;
    std::memcpy(&lines, drv.last("ioctl").data, sizeof lines);
    EXPECT_EQ(lines, 0x106);
}

TEST_F(Sessions, OutValuesAreWrittenOnlyOnSuccessAndNullOutsReachNoDriver) {
    const INST id = iopen("tst,1");
    // Unlike queue_result, which covers a single call, set_result with -1 makes every ioctl fail
    // whatever its opcode, so one line serves all five queries below.
    drv.set_result("ioctl", -1, I_ERR_IO);
    int value = -7;
    int second = -7;
    unsigned char byte = 9;
    EXPECT_EQ(igetsesstype(id, &value), I_ERR_IO);
    EXPECT_EQ(igetdevaddr(id, &value, &second), I_ERR_IO);
    EXPECT_EQ(idrvrversion(id, &value, &second), I_ERR_IO);
    EXPECT_EQ(igetgatewaytype(id, &value), I_ERR_IO);
    EXPECT_EQ(ireadstb(id, &byte), I_ERR_IO);
    EXPECT_EQ(value, -7);
    EXPECT_EQ(second, -7);
    EXPECT_EQ(byte, 9);
    EXPECT_EQ(igeterrno(), I_ERR_IO);

    // A null result pointer is caught before the driver is called, which is why the count must not
    // move. One null among two results, as for igetdevaddr, is enough.
    const int before = drv.count_op("ioctl");
    EXPECT_EQ(ireadstb(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(igetsesstype(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(igetdevaddr(id, &value, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(igetgatewaytype(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(drv.count_op("ioctl"), before);
}

// A driver that does not know the query is taken to have no gateway, so both answers become
// success with type 0. The variable starts at -1 to show that the 0 is really written; other
// errors are still passed on, as with I_ERR_IO above.
TEST_F(Sessions, GatewayTypeNotSupportedOrImplementedMeansZero) {
    const INST id = iopen("tst,1");
    for (int answer : {I_ERR_NOT_SUPPORTED, I_ERR_NOT_IMPLEMENTED}) {
        drv.queue_result("ioctl", 13, answer);
        int type = -1;
        EXPECT_EQ(igetgatewaytype(id, &type), 0);
        EXPECT_EQ(type, 0);
    }
    drv.set_types(1, 0, 9);
    int type = -1;
    EXPECT_EQ(igetgatewaytype(id, &type), 0);
    EXPECT_EQ(type, 9);
}

// ---- raw I/O ----

TEST_F(Sessions, WriteSetsTheIoAndEndBits) {
    const INST id = iopen("tst,1");
    unsigned long count = 99;
    ASSERT_EQ(iwrite(id, "abc", 3, 1, &count), 0);
    EXPECT_EQ(count, 3u);
    testdrv_call call = drv.last("write");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(call.data), call.data_length), "abc");
    EXPECT_EQ(call.flags & (VORN_FLAG_IO | VORN_FLAG_END), VORN_FLAG_IO | VORN_FLAG_END);

    ASSERT_EQ(iwrite(id, "de", 2, 0, nullptr), 0);
    EXPECT_EQ(drv.last("write").flags & VORN_FLAG_END, 0u);
    // A null pointer is allowed when the length is 0, and the call still reaches the driver
    // because the end flag alone may matter. With length 5 the same pointer is refused, the count
    // is cleared to 0 and the driver sees nothing, so its write count stays at 3.
    ASSERT_EQ(iwrite(id, nullptr, 0, 1, &count), 0) << "nothing to send still reaches the driver";
    EXPECT_EQ(drv.count_op("write"), 3);
    EXPECT_EQ(count, 0u);

    count = 99;
    EXPECT_EQ(iwrite(id, nullptr, 5, 0, &count), I_ERR_PARAMETER);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(drv.count_op("write"), 3);

    // The driver reports a time-out after moving one of the three bytes. The caller gets both the
    // error and the count of 1, and can tell where to go on from.
    drv.queue_write(I_ERR_TIMEOUT, 1);
    EXPECT_EQ(iwrite(id, "xyz", 3, 0, &count), I_ERR_TIMEOUT);
    EXPECT_EQ(count, 1u) << "a time-out keeps what was moved";
}

TEST_F(Sessions, ReadGivesCountAndReasonAndPassesTheTerminationCharacter) {
    const INST id = iopen("tst,1");
    // Setting the character also sets a flag on the session; the read then passes both, so a
    // driver can tell an active character from an unused field.
    ASSERT_EQ(itermchr(id, '\n'), 0);
    drv.queue_read("hi\n", 3, VORN_REASON_CHR | VORN_REASON_END, 0);
    char buffer[16] = {};
    int reason = -1;
    unsigned long count = 99;
    ASSERT_EQ(iread(id, buffer, sizeof buffer, &reason, &count), 0);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(reason, VORN_REASON_CHR | VORN_REASON_END);
    EXPECT_STREQ(buffer, "hi\n");
    testdrv_call call = drv.last("read");
    EXPECT_EQ(call.termchr, '\n');
    EXPECT_EQ(call.byte_count, 16);
    EXPECT_EQ(call.flags & (VORN_FLAG_IO | VORN_FLAG_WANT_REASON | VORN_FLAG_TERMCHR),
              VORN_FLAG_IO | VORN_FLAG_WANT_REASON | VORN_FLAG_TERMCHR);

    // The four bytes are taken in two reads of 2. The first stops because the request is full,
    // with more to come, so its reason is the request count and not the queued end. The second
    // empties the queue, which makes the next read time out.
    drv.queue_read("abcd", 4, VORN_REASON_END, 0);
    ASSERT_EQ(iread(id, buffer, 2, &reason, &count), 0);
    EXPECT_EQ(reason, VORN_REASON_REQCNT);
    ASSERT_EQ(iread(id, buffer, 2, nullptr, nullptr), 0) << "no reason or count still reads";
    EXPECT_EQ(drv.last("read").flags & VORN_FLAG_WANT_REASON, 0u);

    // Seeded with 5 so that the zeros prove both results are cleared when a read fails, not left
    // as the caller had them.
    reason = 5;
    count = 5;
    EXPECT_EQ(iread(id, buffer, sizeof buffer, &reason, &count), I_ERR_TIMEOUT);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(count, 0u);
    reason = 5;
    count = 5;
    EXPECT_EQ(iread(id, nullptr, 4, &reason, &count), I_ERR_PARAMETER);
    EXPECT_EQ(iread(0, buffer, 4, &reason, &count), I_ERR_INVALID_INST);
    EXPECT_EQ(reason, 0);
    EXPECT_EQ(count, 0u);
}

// ---- session values ----

TEST_F(Sessions, TerminationCharacterLockWaitAndTimeout) {
    const INST id = iopen("tst,1");
    int value = 0;
    // The character is reduced to its low byte, so 0x141 reads back as 0x41, and -1 switches it
    // off. Since 0 and 255 are valid characters, whether one is active is held in a flag and not
    // in the value.
    for (int character : {10, 0, 255, -1, 0x141}) {
        SCOPED_TRACE(character);
        ASSERT_EQ(itermchr(id, character), 0);
        ASSERT_EQ(igettermchr(id, &value), 0);
        EXPECT_EQ(value, character == -1 ? -1 : character & 0xff);
        const bool active = (vorn::session_at(id)->flags.load() & VORN_FLAG_TERMCHR) != 0;
        EXPECT_EQ(active, character != -1);
    }
    // Any non-zero argument counts as on and reads back as 1, so the 7 is not kept.
    ASSERT_EQ(isetlockwait(id, 7), 0);
    ASSERT_EQ(igetlockwait(id, &value), 0);
    EXPECT_EQ(value, 1);
    ASSERT_EQ(isetlockwait(id, 0), 0);
    ASSERT_EQ(igetlockwait(id, &value), 0);
    EXPECT_EQ(value, 0);
    long timeout = 0;
    ASSERT_EQ(itimeout(id, 2500), 0);
    ASSERT_EQ(igettimeout(id, &timeout), 0);
    EXPECT_EQ(timeout, 2500);
    EXPECT_EQ(igettermchr(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(igetlockwait(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(igettimeout(id, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(itimeout(0, 1), I_ERR_INVALID_INST);
}

TEST_F(Sessions, HintsReplaceTheHintBitsOnly) {
    const INST id = iopen("tst,1");
    // Indexed by hint, 0 to 5. The mask 0x730 covers the bits a hint owns, and the 0x600 set
    // beforehand must be gone after the first call: ihint clears that whole group before it sets
    // the new bits. The low four bits lie outside it and stay set.
    const std::uint32_t expected[] = {0, 0x10, 0x20, 0x30, 0x110, 0x100};
    std::atomic<std::uint32_t>& flags = vorn::session_at(id)->flags;
    flags.fetch_or(0x600);
    for (int hint = 0; hint <= 5; ++hint) {
        ASSERT_EQ(ihint(id, hint), 0);
        EXPECT_EQ(flags.load() & 0x730, expected[hint]) << hint;
        EXPECT_EQ(flags.load() & 0xf, 0xfu) << "other bits stay";
    }
    // A hint out of range changes nothing: the flags still show 0x100 from hint 5, the last one
    // accepted.
    EXPECT_EQ(ihint(id, 6), I_ERR_PARAMETER);
    EXPECT_EQ(ihint(id, -1), I_ERR_PARAMETER);
    EXPECT_EQ(flags.load() & 0x730, 0x100u);
}

TEST_F(Sessions, LockPassesWaitAndTimeoutAbortNeedsTheEntry) {
    const INST id = iopen("tst,1");
    ASSERT_EQ(itimeout(id, 77), 0);
    ASSERT_EQ(isetlockwait(id, 1), 0);
    ASSERT_EQ(ilock(id), 0);
    const testdrv_call lock = drv.last("lock");
    EXPECT_EQ(lock.timeout, 77);
    EXPECT_EQ(lock.flags & VORN_FLAG_LOCKWAIT, VORN_FLAG_LOCKWAIT);
    EXPECT_EQ(iunlock(id), 0);
    // One ilock allows one iunlock. The driver's refusal of the second is returned here, while
    // iclose swallows the same error.
    EXPECT_EQ(iunlock(id), I_ERR_NOT_LOCKED);
    EXPECT_EQ(iabort(id), 0);
    EXPECT_EQ(drv.count_op("abort"), 1);

    // This driver leaves out the optional abort entry, so the library itself has to answer instead
    // of calling through a null pointer.
    const INST plain = iopen("noopt");
    ASSERT_GT(plain, 0);
    EXPECT_EQ(iabort(plain), I_ERR_NOT_IMPLEMENTED);
}

TEST(Version, IsThirtyNine) {
    int library = 0;
    int build = 0;
    EXPECT_EQ(iversion(&library, &build), 0);
    EXPECT_EQ(library, 39);
    EXPECT_EQ(build, 3907);
    // Either result may be null, and no session is needed to ask.
    EXPECT_EQ(iversion(nullptr, nullptr), 0);
}

// ---- interface sessions and igetluinfo ----

TEST_F(Sessions, InterfaceSessionIsOpenedOnceAndClosedWithItsDevice) {
    // The device's unit number, 7, is written out as text and opened as an address of its own. It
    // has no primary address, which makes it an interface session. A second request finds the link
    // already there, so the driver sees two opens in all.
    const std::int32_t unit = 7;
    drv.set_ioctl_block(9, &unit, sizeof unit);
    const INST device = iopen("tst,5");
    const INST intf = igetintfsess(device);
    ASSERT_GT(intf, 0);
    EXPECT_STREQ(drv.last("open").interface_name, "7");
    EXPECT_EQ(drv.last("open").primary, VORN_PRIMARY_NONE);
    EXPECT_EQ(igetintfsess(device), intf);
    EXPECT_EQ(drv.count_op("open"), 2);

    // The interface session belongs to its device: closing it directly is refused and leaves both
    // open, and closing the device ends both.
    EXPECT_EQ(iclose(intf), I_ERR_INVALID_INST);
    EXPECT_EQ(drv.open_sessions(), 2);
    EXPECT_EQ(iclose(device), 0);
    EXPECT_EQ(drv.open_sessions(), 0);
    // The closed INST is reported ahead of the null result pointer, so the session is checked
    // first.
    EXPECT_EQ(igetlu(intf, nullptr), I_ERR_INVALID_INST);

    // A session opened on the interface alone has no device to derive one from; the call returns 0
    // and reports against that session.
    const INST interface_only = iopen("tst");
    ionerror(handler_log::handler);
    EXPECT_EQ(igetintfsess(interface_only), 0);
    EXPECT_EQ(handler_log::last_id, interface_only);
    EXPECT_EQ(handler_log::last_error, I_ERR_NOT_SUPPORTED);
}

TEST_F(Sessions, DeviceThatChangedWhileItsInterfaceSessionOpenedGives4) {
    const std::int32_t unit = 7;
    drv.set_ioctl_block(9, &unit, sizeof unit);
    const INST device = iopen("tst,5");
    ASSERT_GT(device, 0);
    ionerror(handler_log::handler);
    // The unit is asked before the interface session opens and again before it is linked.
    drv.queue_result("ioctl", 9, 0);
    // The first queued answer lets the interface session open, the second fails the check made
    // before linking. The device is then treated as changed: the call returns 0, reports
    // I_ERR_INVALID_INST on the device and closes the new session, leaving one open.
    drv.queue_result("ioctl", 9, I_ERR_IO);
    EXPECT_EQ(igetintfsess(device), 0);
    EXPECT_EQ(handler_log::last_id, device);
    EXPECT_EQ(handler_log::last_error, I_ERR_INVALID_INST);
    EXPECT_EQ(drv.open_sessions(), 1) << "the interface session just opened is closed again";
    const INST intf = igetintfsess(device);
    EXPECT_GT(intf, 0) << "a later call links one as usual";
}

// Behind a LAN gateway the unit number belongs to the remote host, so it cannot be opened locally
// as "30". The library asks the driver for the host and opens "lan" with that host and the unit as
// the remainder.
TEST_F(Sessions, LanGatewayGetsItsInterfaceSessionByHost) {
    const std::int32_t unit = 30;
    drv.set_ioctl_block(9, &unit, sizeof unit);
    drv.set_types(1, 0, VORN_GATEWAY_LAN);
    const char host[] = "example.host:5025";
    drv.set_ioctl_block(VORN_IOCTL_LAN_GATEWAY_HOST, host, sizeof host);
    const INST device = iopen("tst,5");
    ASSERT_GT(igetintfsess(device), 0);
    const testdrv_call open = drv.last("open");
    EXPECT_STREQ(open.interface_name, "lan");
    EXPECT_STREQ(open.name_or_host, "example.host:5025");
    EXPECT_STREQ(open.remainder, "30");
    testdrv_call call{};
    bool asked = false;
    for (int i = 0; drv.get_call(i, &call) == 0; ++i) {
        if (std::strcmp(call.op, "ioctl") == 0 && call.opcode == VORN_IOCTL_LAN_GATEWAY_HOST) {
            asked = true;
            // The query offers a fixed block of 128 single characters, however short the host name
            // is.
            EXPECT_EQ(call.byte_count, 128);
            EXPECT_EQ(call.element_size, 1);
        }
    }
    EXPECT_TRUE(asked);
}

// The registry supplies the unit, names and parameters, and the driver adds the VISA name. Unit 0
// is a valid number, so just negative ones are refused as a parameter.
TEST_F(Sessions, LogicalUnitInfoIsCompletedByTheDriver) {
    drv.set_visa_name("GPIB7");
    luinfo_record record{};
    ASSERT_EQ(igetluinfo(7, &record), 0);
    EXPECT_EQ(record.logical_unit, 7);
    EXPECT_STREQ(record.symbolic_name, "tst");
    EXPECT_STREQ(record.driver_name, "testdrv");
    EXPECT_STREQ(record.params[0], "p-one");
    EXPECT_STREQ(record.visa_name, "GPIB7");
    ASSERT_EQ(igetluinfo(0, &record), 0);
    EXPECT_STREQ(record.symbolic_name, "zero");

    struct {
        int unit;
        int error;
    } cases[] = {{-1, I_ERR_PARAMETER},
                 {99, I_ERR_INTF_NOT_ACTIVE},
                 {10, I_ERR_CONFIGURATION},
                 {9, I_ERR_OS}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.unit);
        // The marker 12345 shows whether the record was written. It must survive a bad or unknown
        // unit; for the configuration and driver failures the test leaves the contents open, so
        // callers should go by the error code.
        luinfo_record untouched{};
        untouched.logical_unit = 12345;
        EXPECT_EQ(igetluinfo(c.unit, &untouched), c.error);
        EXPECT_EQ(igeterrno(), c.error);
        if (c.error == I_ERR_PARAMETER || c.error == I_ERR_INTF_NOT_ACTIVE) {
            EXPECT_EQ(untouched.logical_unit, 12345);
        }
    }
    EXPECT_EQ(igetluinfo(7, nullptr), I_ERR_PARAMETER);
}

}  // namespace
