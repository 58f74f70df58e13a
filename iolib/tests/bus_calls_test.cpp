// The bus-specific calls: what each hands its driver, and how each unpacks the answer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "recording_driver.h"

namespace vorn::testing {
namespace {

using bytes = std::vector<unsigned char>;

// Drives the bus-specific calls through a session backed by a recording driver, and checks both
// the request each call sends and the results it takes from the answer. Small helpers build the
// expected byte blocks. The driver keeps a copy of every request, and its responder can overwrite
// the live block and choose the return code. Taking the recorded ioctls also empties the list, so
// a test takes them before a step that must not reach the driver.
bytes i16(int value) {
    const auto v = static_cast<std::uint16_t>(value);
    return {static_cast<unsigned char>(v & 0xff), static_cast<unsigned char>(v >> 8)};
}

// The 64-bit parameter admits both negative values and values above INT32_MAX; the cast keeps the
// low 32 bits. The bytes are in host order, as a driver would find them in memory.
bytes i32(std::int64_t value) {
    bytes out(4);
    const auto v = static_cast<std::uint32_t>(value);
    std::memcpy(out.data(), &v, 4);
    return out;
}

bytes u64(std::uint64_t value) {
    bytes out(8);
    std::memcpy(out.data(), &value, 8);
    return out;
}

// The first block is taken by value, so appending to it leaves the caller's copy alone and calls
// can be nested to join three values.
bytes cat(bytes a, const bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Fills with zeros up to size; a head longer than size would be cut instead.
bytes padded(bytes head, std::size_t size) {
    head.resize(size, 0);
    return head;
}

class BusCalls : public ::testing::Test {
protected:
    void SetUp() override { id = install_session(driver); }
    // Runs before the fixture's members are destroyed, so the session is gone before the driver it
    // points to.
    void TearDown() override { remove_session(id); }

    // Answers opcode by writing answer into the block.
    void answer(std::int32_t opcode, bytes answer_bytes, int result = 0) {
        // Captures by copy, because the responder runs long after answer() has returned. Bytes are
        // written only for the chosen opcode and only when the result is 0; any other opcode
        // succeeds with its block unchanged. The answer may be shorter than the block but must not
        // be longer.
        driver.responder = [=](ioctl_record& r, void* block) {
            if (r.opcode == opcode && result == 0)
                std::memcpy(block, answer_bytes.data(), answer_bytes.size());
            return r.opcode == opcode ? result : 0;
        };
    }

    recording_driver driver;
    INST id = 0;
};

// One call with the request it must produce. The block is compared as the driver received it,
// including its length.
struct request_case {
    const char* call;
    std::function<int(INST)> invoke;
    std::int32_t opcode;
    std::int32_t byte_count;
    std::int32_t element_size;
    bytes block;
};

TEST_F(BusCalls, EachCallHandsItsDriverOpcodeSizesAndBlock) {
    // The lambdas below capture these by reference, so they must outlive the table.
    int out = 0;
    int servants[4];
    std::uint16_t word = 0;
    std::uint8_t byte = 0;
    // Several rows pin conversions. A two-byte block keeps only the low 16 bits, so igpibrenctl
    // with (1 << 16) | 2 sends 2. The T1 delay is cut to 16 signed bits first and then held within
    // 350 to 2400: 100 becomes 350, 5000 becomes 2400, 65536 + 500 becomes 500, and 0xffff reads
    // as -1 and becomes 350. The MSIB blocks carry 16-bit values high byte first, so 0x203 appears
    // as 2, 3.
    const std::vector<request_case> cases = {
        {"igpibsendcmd",
         [](INST i) { return igpibsendcmd(i, "?_", 2); },
         VORN_IOCTL_GPIB_SEND_CMD,
         2,
         1,
         {'?', '_'}},
        {"igpibbusstatus", [&](INST i) { return igpibbusstatus(i, 3, &out); },
         VORN_IOCTL_GPIB_BUS_STATUS, 2, 2, i16(3)},
        {"igpibatnctl", [](INST i) { return igpibatnctl(i, 1); }, VORN_IOCTL_GPIB_ATN, 2, 2,
         i16(1)},
        {"igpibrenctl", [](INST i) { return igpibrenctl(i, (1 << 16) | 2); }, VORN_IOCTL_GPIB_REN,
         2, 2, i16(2)},
        {"igpibpassctl", [](INST i) { return igpibpassctl(i, 7); }, VORN_IOCTL_GPIB_PASS_CONTROL, 4,
         4, i32(7)},
        {"igpibppoll", [&](INST i) { return igpibppoll(i, &out); }, VORN_IOCTL_GPIB_PPOLL, 4, 4,
         i32(0)},
        {"igpibppollconfig", [](INST i) { return igpibppollconfig(i, 0x68); },
         VORN_IOCTL_GPIB_PPOLL_CONFIG, 4, 4, i32(0x68)},
        {"igpibllo", [](INST i) { return igpibllo(i); }, VORN_IOCTL_GPIB_LLO, 0, 0, {}},
        {"igpibbusaddr", [](INST i) { return igpibbusaddr(i, 21); }, VORN_IOCTL_GPIB_BUS_ADDRESS, 4,
         4, i32(21)},
        {"igpibppollresp", [](INST i) { return igpibppollresp(i, 1); },
         VORN_IOCTL_GPIB_PPOLL_RESPONSE, 4, 4, i32(1)},
        {"igpibgett1delay", [&](INST i) { return igpibgett1delay(i, &out); },
         VORN_IOCTL_GPIB_GET_T1DELAY, 2, 2, i16(0)},
        {"igpibsett1delay 1000", [](INST i) { return igpibsett1delay(i, 1000); },
         VORN_IOCTL_GPIB_SET_T1DELAY, 2, 2, i16(1000)},
        {"igpibsett1delay 100", [](INST i) { return igpibsett1delay(i, 100); },
         VORN_IOCTL_GPIB_SET_T1DELAY, 2, 2, i16(350)},
        {"igpibsett1delay 5000", [](INST i) { return igpibsett1delay(i, 5000); },
         VORN_IOCTL_GPIB_SET_T1DELAY, 2, 2, i16(2400)},
        {"igpibsett1delay low 16 bits", [](INST i) { return igpibsett1delay(i, (1 << 16) + 500); },
         VORN_IOCTL_GPIB_SET_T1DELAY, 2, 2, i16(500)},
        {"igpibsett1delay negative", [](INST i) { return igpibsett1delay(i, 0xffff); },
         VORN_IOCTL_GPIB_SET_T1DELAY, 2, 2, i16(350)},
        {"igpibpulseifc",
         [](INST i) { return igpibpulseifc(i); },
         VORN_IOCTL_GPIB_PULSE_IFC,
         0,
         0,
         {}},
        {"iserialctrl", [](INST i) { return iserialctrl(i, 2, 9600); }, VORN_IOCTL_SERIAL_CONTROL,
         8, 4, cat(i32(2), i32(9600))},
        {"iserialstat", [&](INST i) { return iserialstat(i, 3, &out); }, VORN_IOCTL_SERIAL_STATUS,
         8, 4, cat(i32(3), i32(0))},
        {"iserialmclctrl", [](INST i) { return iserialmclctrl(i, 1, 1); },
         VORN_IOCTL_SERIAL_LINE_CONTROL, 8, 4, cat(i32(1), i32(1))},
        {"iserialmclstat", [&](INST i) { return iserialmclstat(i, 2, &out); },
         VORN_IOCTL_SERIAL_LINE_STATUS, 8, 4, cat(i32(2), i32(0))},
        {"iserialbreak", [](INST i) { return iserialbreak(i); }, VORN_IOCTL_SERIAL_BREAK, 0, 0, {}},
        {"igpioctrl", [](INST i) { return igpioctrl(i, 4, 5); }, VORN_IOCTL_GPIO_CONTROL, 8, 4,
         cat(i32(4), i32(5))},
        {"igpiostat", [&](INST i) { return igpiostat(i, 6, &out); }, VORN_IOCTL_GPIO_STATUS, 8, 4,
         cat(i32(6), i32(0))},
        {"igpiosetwidth", [](INST i) { return igpiosetwidth(i, 16); }, VORN_IOCTL_GPIO_SET_WIDTH, 2,
         2, i16(16)},
        {"igpiogetwidth", [&](INST i) { return igpiogetwidth(i, &out); }, VORN_IOCTL_GPIO_GET_WIDTH,
         2, 2, i16(0)},
        {"ivxiwaitnormop",
         [](INST i) { return ivxiwaitnormop(i); },
         VORN_IOCTL_VXI_WAIT_NORMOP,
         0,
         0,
         {}},
        {"ivxitrigon", [](INST i) { return ivxitrigon(i, 3); }, VORN_IOCTL_VXI_TRIG_ON, 4, 4,
         i32(3)},
        {"ivxitrigoff", [](INST i) { return ivxitrigoff(i, 4); }, VORN_IOCTL_VXI_TRIG_OFF, 4, 4,
         i32(4)},
        {"ivxibusstatus", [&](INST i) { return ivxibusstatus(i, 5, &out); },
         VORN_IOCTL_VXI_BUS_STATUS, 4, 4, i32(5)},
        {"ivxiservants", [&](INST i) { return ivxiservants(i, 4, servants); },
         VORN_IOCTL_VXI_SERVANTS, 32, 1, bytes(32, 0)},
        {"ivxiws without response", [](INST i) { return ivxiws(i, 0x1234, nullptr, nullptr); },
         VORN_IOCTL_VXI_WORD_SERIAL, 4, 4, i32(0x1234)},
        {"ivxitrigroute", [](INST i) { return ivxitrigroute(i, 1, 2); }, VORN_IOCTL_VXI_TRIG_ROUTE,
         8, 4, cat(i32(1), i32(2))},
        {"ivxigettrigroute", [&](INST i) { return ivxigettrigroute(i, 3, &out); },
         VORN_IOCTL_VXI_GET_TRIG_ROUTE, 8, 4, cat(i32(3), i32(0))},
        {"imsibeventmask",
         [](INST i) { return imsibeventmask(i, 0x5a); },
         VORN_IOCTL_MSIB_EVENT_MASK,
         1,
         1,
         {0x5a}},
        {"imsibseterror", [&](INST i) { return imsibseterror(i, 1, 0x203, "hi", 3, &out); },
         VORN_IOCTL_MSIB_SET_ERROR, 128, 1, padded({0, 1, 2, 3, 0, 3, 'h', 'i'}, 128)},
        {"imsibclearerror", [](INST i) { return imsibclearerror(i, 0x102); },
         VORN_IOCTL_MSIB_CLEAR_ERROR, 2, 2, i16(0x102)},
        {"imsibmodule", [&](INST i) { return imsibmodule(i, 1, 2, &out); }, VORN_IOCTL_MSIB_MODULE,
         4, 2, cat(i16(1), i16(2))},
        {"imsibcmd no reply", [](INST i) { return imsibcmd(i, 0x0102, 3, 4, nullptr, 0, nullptr); },
         VORN_IOCTL_MSIB_COMMAND, 128, 1, padded({0, 1, 1, 2, 3, 4}, 128)},
        {"imsibsetstb",
         [](INST i) { return imsibsetstb(i, 0x41); },
         VORN_IOCTL_MSIB_SET_STB,
         1,
         1,
         {0x41}},
        {"ilantimeout", [](INST i) { return ilantimeout(i, 2500); }, VORN_IOCTL_LAN_SET_TIMEOUT, 4,
         4, i32(2500)},
        {"ilangettimeout", [&](INST i) { return ilangettimeout(i, &out); },
         VORN_IOCTL_LAN_GET_TIMEOUT, 4, 4, i32(0)},
        {"imapinfo",
         [&](INST i) {
             int b = 0;
             return imapinfo(i, 2, &out, &b);
         },
         4, 12, 4, cat(i32(2), cat(i32(0), i32(0)))},
        {"igetblockmode", [&](INST i) { return igetblockmode(i, &word); }, 20, 2, 2, i16(0)},
        {"iderefptr", [&](INST i) { return iderefptr(i, 0x1122334455667788u, &byte); }, 23, 8, 8,
         u64(0x1122334455667788u)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        ASSERT_EQ(c.invoke(id), 0);
        // Empties the record, so the next row sees only its own request.
        const auto got = driver.take_ioctls();
        // Must hold before got[0] is read, and also shows that the call was not split or repeated.
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].opcode, c.opcode);
        EXPECT_EQ(got[0].byte_count, c.byte_count);
        EXPECT_EQ(got[0].element_size, c.element_size);
        EXPECT_EQ(got[0].block, c.block);
    }
}

// One call with the driver's answer and the value expected from it. The out pointer is a
// parameter, so the same row can also be run with null.
struct answer_case {
    const char* call;
    std::int32_t opcode;
    bytes answer;
    std::function<int(INST, int*)> invoke;
    int expected;
};

// Runs each row three times: with a good answer, with a failing driver and with a null out
// pointer. The 16-bit rows use negative answers to show sign extension, for instance bytes fe ff
// must arrive as -2. The imsibseterror answer is read high byte first, so 01 02 gives 0x0102, and
// imsibmodule returns the first of its two words.
TEST_F(BusCalls, OutValuesComeFromTheAnswerSignExtendedAndOnlyOnSuccess) {
    const std::vector<answer_case> cases = {
        {"igpibbusstatus", VORN_IOCTL_GPIB_BUS_STATUS, i16(-2),
         [](INST i, int* o) { return igpibbusstatus(i, 1, o); }, -2},
        {"igpibppoll", VORN_IOCTL_GPIB_PPOLL, i32(0x55),
         [](INST i, int* o) { return igpibppoll(i, o); }, 0x55},
        {"igpibgett1delay", VORN_IOCTL_GPIB_GET_T1DELAY, i16(-1),
         [](INST i, int* o) { return igpibgett1delay(i, o); }, -1},
        {"iserialstat", VORN_IOCTL_SERIAL_STATUS, cat(i32(3), i32(77)),
         [](INST i, int* o) { return iserialstat(i, 3, o); }, 77},
        {"iserialmclstat", VORN_IOCTL_SERIAL_LINE_STATUS, cat(i32(1), i32(1)),
         [](INST i, int* o) { return iserialmclstat(i, 1, o); }, 1},
        {"igpiostat", VORN_IOCTL_GPIO_STATUS, cat(i32(0), i32(-9)),
         [](INST i, int* o) { return igpiostat(i, 0, o); }, -9},
        {"igpiogetwidth", VORN_IOCTL_GPIO_GET_WIDTH, i16(-3),
         [](INST i, int* o) { return igpiogetwidth(i, o); }, -3},
        {"ivxibusstatus", VORN_IOCTL_VXI_BUS_STATUS, i32(9),
         [](INST i, int* o) { return ivxibusstatus(i, 1, o); }, 9},
        {"ivxigettrigroute", VORN_IOCTL_VXI_GET_TRIG_ROUTE, cat(i32(3), i32(6)),
         [](INST i, int* o) { return ivxigettrigroute(i, 3, o); }, 6},
        {"imsibmodule", VORN_IOCTL_MSIB_MODULE, cat(i16(-4), i16(8)),
         [](INST i, int* o) { return imsibmodule(i, 1, 2, o); }, -4},
        {"imsibseterror",
         VORN_IOCTL_MSIB_SET_ERROR,
         {0x01, 0x02},
         [](INST i, int* o) { return imsibseterror(i, 0, 0, "", 0, o); },
         0x0102},
        {"ilangettimeout", VORN_IOCTL_LAN_GET_TIMEOUT, i32(1500),
         [](INST i, int* o) { return ilangettimeout(i, o); }, 1500},
        {"imapinfo", 4, cat(i32(1), cat(i32(2), i32(3))),
         [](INST i, int* o) {
             int size = 0;
             const int e = imapinfo(i, 0, o, &size);
             // imapinfo has a second output that the table cannot hold, so it is checked here. A
             // wrong size turns into -1, which fails the caller's check for 0, while a real error
             // passes through unchanged.
             return e != 0 ? e : size == 3 ? 0 : -1;
         },
         3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.call);
        answer(c.opcode, c.answer);
        // A value that no answer contains, so a missing write shows on success and a stray write
        // shows on failure.
        int out = 12345;
        EXPECT_EQ(c.invoke(id, &out), 0);
        EXPECT_EQ(out, c.expected);

        // Same opcode, but now the driver fails and leaves the block as the call sent it.
        answer(c.opcode, c.answer, I_ERR_IO);
        out = 12345;
        EXPECT_EQ(c.invoke(id, &out), I_ERR_IO);
        EXPECT_EQ(out, 12345);

        // Drops the two requests made above, so the empty list below proves that a null pointer is
        // refused before the driver is called.
        driver.take_ioctls();
        EXPECT_EQ(c.invoke(id, nullptr), I_ERR_PARAMETER);
        EXPECT_TRUE(driver.take_ioctls().empty());
    }
}

// Tries zero, a negative number, 256 and the number after the only installed session, spread over
// the bus families. The last check shows that the error is also kept for igeterrno.
TEST_F(BusCalls, InvalidSessionIsFourForEveryFamily) {
    int out = 0;
    EXPECT_EQ(igpibllo(0), I_ERR_INVALID_INST);
    EXPECT_EQ(iserialstat(256, 0, &out), I_ERR_INVALID_INST);
    EXPECT_EQ(igpiosetwidth(-1, 8), I_ERR_INVALID_INST);
    EXPECT_EQ(ivxitrigon(id + 1, 1), I_ERR_INVALID_INST);
    EXPECT_EQ(imsibsetstb(id + 1, 1), I_ERR_INVALID_INST);
    EXPECT_EQ(ilantimeout(id + 1, 1), I_ERR_INVALID_INST);
    EXPECT_EQ(igeterrno(), I_ERR_INVALID_INST);
}

TEST_F(BusCalls, SendCommandGoesOutInPiecesOfForty) {
    std::string command(100, '\0');
    // Each byte holds its own position, so a lost, repeated or swapped piece would show in the
    // joined text. Byte 0 is zero, which also shows that the length comes from the argument and
    // not from a terminator.
    for (std::size_t i = 0; i < command.size(); ++i) command[i] = static_cast<char>(i);
    ASSERT_EQ(igpibsendcmd(id, command.data(), 100), 0);
    const auto pieces = driver.take_ioctls();
    ASSERT_EQ(pieces.size(), 3u);
    std::string joined;
    // 100 bytes split at 40 leave a last piece of 20.
    const int sizes[3] = {40, 40, 20};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(pieces[i].opcode, VORN_IOCTL_GPIB_SEND_CMD);
        EXPECT_EQ(pieces[i].byte_count, sizes[i]);
        EXPECT_EQ(pieces[i].element_size, 1);
        joined.append(pieces[i].block.begin(), pieces[i].block.end());
    }
    EXPECT_EQ(joined, command);

    // A length of zero succeeds without a driver call, whereas a null pointer with a length, or a
    // negative length, is a parameter error.
    EXPECT_EQ(igpibsendcmd(id, command.data(), 0), 0);
    EXPECT_EQ(igpibsendcmd(id, nullptr, 1), I_ERR_PARAMETER);
    EXPECT_EQ(igpibsendcmd(id, command.data(), -1), I_ERR_PARAMETER);
    EXPECT_TRUE(driver.take_ioctls().empty());

    // The first failing piece ends the call.
    int calls = 0;
    // Only the second piece fails, so two requests are recorded and the third is not sent.
    driver.responder = [&](ioctl_record&, void*) { return ++calls == 2 ? I_ERR_TIMEOUT : 0; };
    EXPECT_EQ(igpibsendcmd(id, command.data(), 100), I_ERR_TIMEOUT);
    EXPECT_EQ(driver.take_ioctls().size(), 2u);
}

TEST_F(BusCalls, ServantsComeFromTheBitMapThenMinusOne) {
    bytes map(32, 0);
    map[0] = 0x08;  // logical address 3
    map[1] = 0x02;  // logical address 9
    answer(VORN_IOCTL_VXI_SERVANTS, map);
    // Filled with 7 so that the two -1 entries after the last servant must have been written by
    // the call.
    int servants[4] = {7, 7, 7, 7};
    ASSERT_EQ(ivxiservants(id, 4, servants), 0);
    EXPECT_EQ(std::vector<int>(servants, servants + 4), (std::vector<int>{3, 9, -1, -1}));

    // Every address is a servant here, but the array has room for two, so the result is 0 and 1
    // and the search must end there.
    bytes full(32, 0xff);
    answer(VORN_IOCTL_VXI_SERVANTS, full);
    int first[2] = {};
    ASSERT_EQ(ivxiservants(id, 2, first), 0);  // stops at n
    EXPECT_EQ(first[1], 1);

    driver.take_ioctls();
    // Values just outside 1 to 256, then a null array; each is refused before the driver is asked.
    EXPECT_EQ(ivxiservants(id, 0, servants), I_ERR_PARAMETER);
    EXPECT_EQ(ivxiservants(id, 257, servants), I_ERR_PARAMETER);
    EXPECT_EQ(ivxiservants(id, 4, nullptr), I_ERR_PARAMETER);
    EXPECT_TRUE(driver.take_ioctls().empty());
}

TEST_F(BusCalls, WordSerialResponseOrErrorResponse) {
    // A normal response: the driver clears bit 16.
    driver.responder = [](ioctl_record& r, void* block) {
        // The request carries bit 16 because a response pointer was given, so command 0x1234 goes
        // out as 0x11234.
        EXPECT_EQ(r.block, i32((1 << 16) | 0x1234));
        // Bit 16 is clear in this reply, so its low half, 0xbeef, is the response and the error
        // response stays 0.
        const std::int32_t reply = 0xbeef;
        std::memcpy(block, &reply, 4);
        return 0;
    };
    std::uint16_t response = 0;
    std::uint16_t error_response = 0;
    EXPECT_EQ(ivxiws(id, 0x1234, &response, &error_response), 0);
    EXPECT_EQ(response, 0xbeef);
    EXPECT_EQ(error_response, 0);

    // Bit 16 still set: an error response, and the call fails with 17.
    driver.responder = [](ioctl_record&, void* block) {
        // The driver returns 0 here, so the failure must come from bit 16 alone; the low half,
        // 0x42, is the error response.
        const std::int32_t reply = 0x10042;
        std::memcpy(block, &reply, 4);
        return 0;
    };
    // Reset so that a response written on the error path would be noticed.
    response = 0;
    EXPECT_EQ(ivxiws(id, 0x1234, &response, &error_response), I_ERR_IO);
    EXPECT_EQ(error_response, 0x42);
    EXPECT_EQ(response, 0);
    // A null error pointer skips the store but does not hide the failure.
    EXPECT_EQ(ivxiws(id, 0x1234, &response, nullptr), I_ERR_IO);
}

TEST_F(BusCalls, ResourceManagerInfoIsAssembledFromTwoAnswers) {
    driver.responder = [](ioctl_record& r, void* block) {
        if (r.opcode == VORN_IOCTL_VXI_RM_WORDS) {
            EXPECT_EQ(r.byte_count, 96);
            EXPECT_EQ(r.element_size, 2);
            // The address travels in the first word, low byte first, and the rest of the block is
            // zero.
            EXPECT_EQ(r.block, padded(i16(12), 96));
            auto* words = static_cast<std::uint16_t*>(block);
            // Each word is 100 plus its index, so every field of the result shows which word it
            // came from.
            for (int i = 0; i < 48; ++i) words[i] = static_cast<std::uint16_t>(100 + i);
        } else {
            EXPECT_EQ(r.opcode, 0x10010);
            EXPECT_EQ(r.byte_count, 48);
            EXPECT_EQ(r.element_size, 1);
            EXPECT_EQ(r.block, padded({0, 12}, 48));  // big-endian
            auto* texts = static_cast<char*>(block);
            std::memset(texts, 0, 48);
            std::memcpy(texts, "maker", 5);
            // Fills its 16-byte field with no room for a terminator, which is why it is read back
            // below with an explicit length.
            std::memcpy(texts + 16, "0123456789abcdef", 16);
            std::memcpy(texts + 32, "third", 5);
        }
        return 0;
    };
    vxiinfo info;
    // Non-zero filler, so that the check on the reserved bytes proves the call cleared them.
    std::memset(&info, 0x77, sizeof info);
    ASSERT_EQ(ivxirminfo(id, 12, &info), 0);
    // The braces make a temporary copy, since the check macro takes its arguments by reference and
    // a packed field may not be aligned for one.
    EXPECT_EQ(std::uint16_t{info.laddr}, 100);
    EXPECT_EQ(std::string(info.texts[0]), "maker");
    EXPECT_EQ(std::string(info.texts[1], 16), "0123456789abcdef");
    EXPECT_EQ(std::string(info.texts[2]), "third");
    // Words 1 to 14 land here, as 101 to 114.
    for (int i = 0; i < 14; ++i) EXPECT_EQ(std::uint16_t{info.words[i]}, 101 + i);
    // Bytes 32..63 of the first block: words 16..31 read as eight 32-bit values.
    std::uint32_t values[8];  // the record is packed: read its fields by copy
    std::memcpy(values, info.values, sizeof values);
    // Word 16 (116) is the low half and word 17 (117) the high half; the last value joins words 30
    // and 31 in the same way.
    EXPECT_EQ(values[0], (117u << 16) | 116u);
    EXPECT_EQ(values[7], (131u << 16) | 130u);
    EXPECT_EQ(std::string(info.reserved, 20), std::string(20, '\0'));

    driver.take_ioctls();
    // Just outside the accepted range of -1 to 255; -1 is valid, so the third call fails only
    // because of the null record.
    EXPECT_EQ(ivxirminfo(id, -2, &info), I_ERR_PARAMETER);
    EXPECT_EQ(ivxirminfo(id, 256, &info), I_ERR_PARAMETER);
    EXPECT_EQ(ivxirminfo(id, -1, nullptr), I_ERR_PARAMETER);
    EXPECT_TRUE(driver.take_ioctls().empty());

    driver.responder = [](ioctl_record&, void*) { return I_ERR_TIMEOUT; };
    EXPECT_EQ(ivxirminfo(id, -1, &info), I_ERR_TIMEOUT);
    EXPECT_EQ(driver.take_ioctls().size(), 1u);  // the first error ends the call
}

TEST_F(BusCalls, MsibInfoFillsSixFields) {
    driver.responder = [](ioctl_record& r, void* block) {
        // All six requests carry the same block: 1 and 0x1234, each as two bytes with the high
        // byte first.
        EXPECT_EQ(r.block, padded({0, 1, 0x12, 0x34}, 128));
        auto* answer = static_cast<unsigned char*>(block);
        // Filler behind the real data, so that copying too much of a field would leave an 'x' in
        // the caller's area.
        std::memset(answer, 'x', 128);
        if (r.opcode == VORN_IOCTL_MSIB_INFO) {
            // The first field has no terminator; its length stands in the last byte of the block.
            answer[127] = 5;
        } else {
            // The other five answers are terminated texts, numbered by their distance from the
            // first opcode.
            const std::string text = "field" + std::to_string(r.opcode - VORN_IOCTL_MSIB_INFO);
            std::memcpy(answer, text.c_str(), text.size() + 1);
        }
        return 0;
    };
    // Six fields of 128 bytes each, so field 5 starts at 640.
    char area[768];
    std::memset(area, '#', sizeof area);
    ASSERT_EQ(imsibinfo(id, 1, 0x1234, area), 0);
    const auto sent = driver.take_ioctls();
    ASSERT_EQ(sent.size(), 6u);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(sent[i].opcode, VORN_IOCTL_MSIB_INFO + i);
    EXPECT_EQ(std::string(area, 5), "xxxxx");
    EXPECT_EQ(area[5], '#');  // only the announced length
    EXPECT_EQ(area[127], 5);
    EXPECT_EQ(std::string(area + 128), "field1");
    EXPECT_EQ(std::string(area + 640), "field5");
    // The driver left an 'x' here, so a zero shows that the text was copied to its terminator and
    // the rest of the field was padded.
    EXPECT_EQ(area[640 + 127], '\0');  // padded

    EXPECT_EQ(imsibinfo(id, 1, 2, nullptr), I_ERR_PARAMETER);
}

TEST_F(BusCalls, MsibSetErrorTextLimit) {
    int out = 0;
    // A 6-byte header plus 122 characters fills the 128-byte block exactly, which leaves no room
    // for a terminator in the longest text.
    const std::string longest(122, 'a');
    EXPECT_EQ(imsibseterror(id, 0, 0, longest.c_str(), 0, &out), 0);
    EXPECT_EQ(driver.take_ioctls().at(0).block,
              cat({0, 0, 0, 0, 0, 0}, bytes(longest.begin(), longest.end())));
    const std::string too_long(123, 'a');
    EXPECT_EQ(imsibseterror(id, 0, 0, too_long.c_str(), 0, &out), I_ERR_PARAMETER);
    EXPECT_EQ(imsibseterror(id, 0, 0, nullptr, 0, &out), I_ERR_PARAMETER);
    EXPECT_EQ(imsibseterror(id, 0, 0, "", 0, nullptr), I_ERR_PARAMETER);
    // The accepted request was already taken above, so an empty list means that none of the three
    // refused calls reached the driver.
    EXPECT_TRUE(driver.take_ioctls().empty());
}

// A device reply of total bytes, in pieces of 127 with bit 7 of byte 127 as "more".
void reply_in_pieces(recording_driver& driver, int total, std::vector<bytes>& requests) {
    // Shared, so the count outlives this function and stays the same one when the responder is
    // copied.
    auto sent = std::make_shared<int>(0);
    // requests is held by reference, so the caller's vector must live as long as the responder is
    // used.
    driver.responder = [=, &requests](ioctl_record& r, void* block) {
        requests.push_back(r.block);
        auto* answer = static_cast<unsigned char*>(block);
        const int piece = std::min(127, total - *sent);
        // Fills all 127 places even when the piece is shorter, so only the count in the last byte
        // tells where the reply ends.
        for (int i = 0; i < 127; ++i) answer[i] = static_cast<unsigned char>(*sent + i);
        *sent += piece;
        // Bit 7 alone means that more follows; otherwise the byte is the length of the last piece.
        // For 200 bytes the two answers end in 0x80 and then 73.
        answer[127] = *sent < total ? 0x80 : static_cast<unsigned char>(piece);
        return 0;
    };
}

TEST_F(BusCalls, MsibCommandCountsEveryReplyByteAndStaysInTheBuffer) {
    std::vector<bytes> requests;
    reply_in_pieces(driver, 200, requests);
    char reply[16];
    std::memset(reply, '#', sizeof reply);
    int count = -1;
    ASSERT_EQ(imsibcmd(id, 0x0102, 3, 4, reply, 10, &count), 0);
    // The count covers the whole reply, 127 + 73, although only 10 bytes were asked for.
    EXPECT_EQ(count, 200);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(static_cast<unsigned char>(reply[i]), i);
    EXPECT_EQ(std::string(reply + 10, 6), "######");  // nothing past the given size
    ASSERT_EQ(requests.size(), 2u);
    // Byte 1 is 0 here because a reply buffer was given; the request without one, in the table
    // above, carries 1. The rest is 0x0102 with its high byte first, then 3 and 4.
    EXPECT_EQ(requests[0], padded({0, 0, 1, 2, 3, 4}, 128));
    EXPECT_EQ(requests[1][0], 1);  // continuation

    // A buffer large enough takes the whole reply in order.
    requests.clear();
    reply_in_pieces(driver, 300, requests);
    std::vector<char> whole(400, '#');
    ASSERT_EQ(imsibcmd(id, 1, 0, 0, whole.data(), 400, &count), 0);
    EXPECT_EQ(count, 300);
    // The pattern wraps after 255, hence the casts on both sides. 300 bytes arrive as 127, 127 and
    // 46, so both piece boundaries are crossed.
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(static_cast<unsigned char>(whole[i]), static_cast<unsigned char>(i));
    EXPECT_EQ(whole[300], '#');

    // No room at all: nothing is written, the count is still right.
    reply_in_pieces(driver, 130, requests);
    // A negative size counts as no room, but both pieces, 127 and 3 bytes, are still fetched to
    // get the count.
    ASSERT_EQ(imsibcmd(id, 1, 0, 0, reply, -5, &count), 0);
    EXPECT_EQ(count, 130);
}

TEST_F(BusCalls, MsibCommandWritesTheCountAlsoOnErrors) {
    int count = -1;
    char reply[8];
    EXPECT_EQ(imsibcmd(id + 1, 1, 0, 0, reply, 8, &count), I_ERR_INVALID_INST);
    // The count was -1 before, so it is set to 0 even when no session is found.
    EXPECT_EQ(count, 0);

    std::vector<bytes> requests;
    reply_in_pieces(driver, 300, requests);
    auto pieces = std::make_shared<int>(0);
    // Copied before the responder is replaced, so that the new one can pass calls on to it.
    auto inner = driver.responder;
    driver.responder = [=](ioctl_record& r, void* block) {
        // Fails the second request before the inner responder sees it, so only the first piece of
        // 127 bytes is delivered and counted.
        return ++*pieces == 2 ? I_ERR_TIMEOUT : inner(r, block);
    };
    EXPECT_EQ(imsibcmd(id, 1, 0, 0, reply, 8, &count), I_ERR_TIMEOUT);
    EXPECT_EQ(count, 127);
}

}  // namespace
}  // namespace vorn::testing
