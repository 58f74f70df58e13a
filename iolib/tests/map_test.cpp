// Mapping, extended peek and poke, block moves and FIFOs, byte swaps.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "recording_driver.h"

namespace vorn::testing {
namespace {

// The session's handle is the address of the driver member, so the session must be gone before the
// members are. TearDown removes it in time, as it runs before the fixture is destroyed.
class Mapping : public ::testing::Test {
protected:
    void SetUp() override {
        driver.device = &device;
        id = install_session(driver);
    }
    void TearDown() override { remove_session(id); }

    std::uintptr_t base() const { return device.base(); }
    std::uintptr_t fifo() const { return base() + register_device::fifo_offset; }

    // The int64 elements of the one ioctl 17 the driver got.
    std::vector<std::int64_t> move_request() {
        // Taking the ioctls also empties the driver's list, so one entry means exactly one request
        // since the last take. On a mismatch the empty result makes the caller's own size check or
        // at() stop the test instead of reading past the end.
        const auto got = driver.take_ioctls();
        EXPECT_EQ(got.size(), 1u);
        if (got.size() != 1) return {};
        EXPECT_EQ(got[0].opcode, 17);
        EXPECT_EQ(got[0].byte_count, 64);
        EXPECT_EQ(got[0].element_size, 8);
        std::vector<std::int64_t> r(8);
        std::memcpy(r.data(), got[0].block.data(), 64);
        return r;
    }

    register_device device;
    recording_driver driver;
    INST id = 0;
};

TEST_F(Mapping, MapAndUnmapPassTheirArgumentsThrough) {
    char suggested = 0;
    // The suggested address reaches the driver as the first recorded word, while imapx has none to
    // pass and sends 0. The address that comes back is the device's base in both cases.
    EXPECT_EQ(imap(id, 2, 3, 4, &suggested), reinterpret_cast<char*>(base()));
    EXPECT_EQ(iunmap(id, reinterpret_cast<char*>(base()), 2, 3, 4), 0);
    EXPECT_EQ(imapx(id, 5, 6, 7), base());
    EXPECT_EQ(iunmapx(id, base(), 5, 6, 7), 0);
    const auto suggested_word =
        static_cast<std::intptr_t>(reinterpret_cast<std::uintptr_t>(&suggested));
    EXPECT_EQ(driver.map_calls,
              (std::vector<std::vector<std::intptr_t>>{{suggested_word, 2, 3, 4}, {0, 5, 6, 7}}));
    EXPECT_EQ(driver.unmap_calls, (std::vector<std::vector<std::intptr_t>>{
                                      {static_cast<std::intptr_t>(base()), 2, 3, 4},
                                      {static_cast<std::intptr_t>(base()), 5, 6, 7}}));

    recording_driver unmapped;
    // Without has_map the driver's table has no map or unmap entry. The calls that return an
    // address answer null or 0 and leave the reason in igeterrno, those that return a status give
    // the error itself.
    unmapped.has_map = false;
    const INST plain = install_session(unmapped);
    EXPECT_EQ(imap(plain, 0, 0, 1, nullptr), nullptr);
    EXPECT_EQ(igeterrno(), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(imapx(plain, 0, 0, 1), 0u);
    EXPECT_EQ(iunmap(plain, nullptr, 0, 0, 1), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(iunmapx(plain, 0, 0, 0, 1), I_ERR_NOT_SUPPORTED);
    remove_session(plain);
    // Mapping needs a real session: id 0 is refused here, although the extended peeks and pokes
    // accept it as plain memory access.
    EXPECT_EQ(imap(0, 0, 0, 1, nullptr), nullptr);
    EXPECT_EQ(igeterrno(), I_ERR_INVALID_INST);
}

TEST_F(Mapping, PlainAndSessionlessAccessIsMemory) {
    const std::uint16_t word = 0xabcd;
    std::memcpy(device.memory + 6, &word, 2);
    std::uint16_t got = 0;
    EXPECT_EQ(ipeekx16(0, base(), 6, &got), 0);
    EXPECT_EQ(got, 0xabcd);
    // The low half comes before the high half: 0x89abcdef and 0x01234567 are stored as
    // 0x0123456789abcdef.
    EXPECT_EQ(ipokex64(0, base(), 8, 0x89abcdef, 0x01234567), 0);
    std::uint64_t wide = 0;
    EXPECT_EQ(ipeekx64(0, base(), 8, &wide), 0);
    EXPECT_EQ(wide, 0x0123456789abcdefu);
    EXPECT_TRUE(driver.take_ioctls().empty());

    ibpoke(device.memory + 1, 0x5a);
    EXPECT_EQ(ibpeek(device.memory + 1), 0x5a);
    iwpoke(reinterpret_cast<std::uint16_t*>(device.memory + 2), 0x1234);
    EXPECT_EQ(iwpeek(reinterpret_cast<std::uint16_t*>(device.memory + 2)), 0x1234);
    ilpoke(reinterpret_cast<std::uint32_t*>(device.memory + 4), 0xdeadbeef);
    EXPECT_EQ(ilpeek(reinterpret_cast<std::uint32_t*>(device.memory + 4)), 0xdeadbeefu);
}

TEST_F(Mapping, ExtendedAccessGoesThroughTheDriversRegisters) {
    // Two pokes at one offset would leave only 22 in plain memory. That the FIFO holds both 11 and
    // 22 shows that the values went through the driver.
    ASSERT_EQ(ipokex32(id, base(), register_device::fifo_offset, 11), 0);
    ASSERT_EQ(ipokex32(id, base(), register_device::fifo_offset, 22), 0);
    EXPECT_EQ(device.fifo, (std::vector<std::uint64_t>{11, 22}));
    const auto sent = driver.take_ioctls();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].opcode, 22);
    // The request is four 64-bit words, 32 bytes: base, offset, width and value. A 64-bit poke
    // adds a fifth word for the high half, hence the 40 further down.
    EXPECT_EQ(sent[0].byte_count, 32);
    EXPECT_EQ(sent[0].element_size, 8);

    std::uint32_t value = 0;
    ASSERT_EQ(ipeekx32(id, base(), register_device::read_counter_offset, &value), 0);
    ASSERT_EQ(ipeekx32(id, base(), register_device::read_counter_offset, &value), 0);
    EXPECT_EQ(value, 2u);  // each peek reached the register
    std::uint8_t byte = 0;
    // The FIFO gives back its oldest element first, the 11 poked above.
    ASSERT_EQ(ipeekx8(id, base(), register_device::fifo_offset, &byte), 0);
    EXPECT_EQ(byte, 11);
    ASSERT_EQ(ipokex64(id, base(), 16, 1, 2), 0);
    const auto poke64 = driver.take_ioctls().back();
    EXPECT_EQ(poke64.byte_count, 40);
    std::uint64_t stored = 0;
    std::memcpy(&stored, device.memory + 16, 8);
    // Low half 1 and high half 2 combine to 2 * 2^32 + 1, which is 0x200000001.
    EXPECT_EQ(stored, 0x200000001u);
    EXPECT_EQ(ipeekx8(id, base(), 0, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(ipeekx8(0, base(), 0, nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(ipeekx8(id + 1, base(), 0, nullptr), I_ERR_INVALID_INST);  // the session first
}

// Three error codes mean that the driver does not do the access itself; the library then does it
// in memory and remembers that for the session. Each code gets a new session, so an earlier
// refusal cannot hide a question that should have been asked.
TEST_F(Mapping, DriverThatDeclinesOnceIsNotAskedAgain) {
    for (int declined : {I_ERR_PARAMETER, I_ERR_NOT_SUPPORTED, I_ERR_OS}) {
        SCOPED_TRACE(declined);
        recording_driver decliner;
        decliner.device = &device;
        decliner.declines_with = declined;
        const INST s = install_session(decliner);
        ASSERT_EQ(ipokex32(s, base(), 20, 0x11223344), 0);
        ASSERT_EQ(ipokex16(s, base(), 24, 0x5566), 0);
        std::uint32_t value = 0;
        ASSERT_EQ(ipeekx32(s, base(), 20, &value), 0);
        EXPECT_EQ(value, 0x11223344u);
        // The driver records a request before it declines, so the size counts how often it was
        // asked. The 16-bit poke and the peek were served from memory without asking, although
        // they differ in width and direction from the first poke.
        EXPECT_EQ(decliner.take_ioctls().size(), 1u);  // only the first poke asked
        remove_session(s);
    }
    recording_driver failing;
    failing.device = &device;
    failing.declines_with = I_ERR_TIMEOUT;  // any other answer is the call's result
    const INST s = install_session(failing);
    EXPECT_EQ(ipokex8(s, base(), 0, 1), I_ERR_TIMEOUT);
    EXPECT_EQ(ipokex8(s, base(), 0, 1), I_ERR_TIMEOUT);
    EXPECT_EQ(failing.take_ioctls().size(), 2u);
    remove_session(s);
}

struct code_case {
    int width;
    bool source_advances;
    bool destination_advances;
    bool swap;
    // The last digit is the width step, 0 to 3 for 8 to 64 bits. A fixed destination adds 10 and a
    // fixed source 20. For 16 bits and wider the sign is minus without a swap and plus with one: a
    // 32-bit push with swap is 12, a 16-bit pop without is -21. The 8-bit codes 0, 10 and 20 are
    // used without a swap.
    std::int64_t code;
};

TEST_F(Mapping, TransferCodesOfEveryMoveKind) {
    const std::vector<code_case> cases = {
        {8, true, true, false, 0},     {16, true, true, false, -1},   {32, true, true, false, -2},
        {64, true, true, false, -3},   {16, true, true, true, 1},     {64, true, true, true, 3},
        {8, true, false, false, 10},   {16, true, false, false, -11}, {32, true, false, true, 12},
        {64, true, false, false, -13}, {8, false, true, false, 20},   {16, false, true, false, -21},
        {32, false, true, false, -22}, {64, false, true, true, 23},
    };
    // With these bits set every case in the table goes to the driver; without its bit a move would
    // be done in memory and move_request would find no ioctl.
    set_block_mode(id, 0x0fff);
    std::uint64_t from[4] = {};
    std::uint64_t to[4] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.width << (c.source_advances ? " src+" : " src")
                     << (c.destination_advances ? " dst+" : " dst") << (c.swap ? " swap" : ""));
        // Handles of 0 turn the offsets into plain addresses, which is why the first two words of
        // the request must equal the addresses of the arrays.
        ASSERT_EQ(iblockmovex(id, 0, reinterpret_cast<std::uintptr_t>(from), c.width,
                              c.source_advances, 0, reinterpret_cast<std::uintptr_t>(to), c.width,
                              c.destination_advances, 2, c.swap),
                  0);
        const auto r = move_request();
        ASSERT_EQ(r.size(), 8u);
        EXPECT_EQ(r[0], static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(from)));
        EXPECT_EQ(r[1], static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(to)));
        EXPECT_EQ(r[2], 2);
        EXPECT_EQ(r[3], c.code);
        // Source and destination share one word, the source in the upper part: two 16-bit widths
        // give 16 * 65536 + 16 = 1048592. The next word packs the two advance flags the same way,
        // so a push gives 65536 and a pop 1.
        EXPECT_EQ(r[6], c.width * 65536 + c.width);
        EXPECT_EQ(r[7], c.source_advances * 65536 + c.destination_advances);
    }
}

TEST_F(Mapping, DriverThatTakesEveryMoveGetsOffsets) {
    // Under this mode words 0 and 1 carry offsets, 8 and 32, with the handles in words 4 and 5,
    // and one code serves all widths. The widths may even differ, 16 to 32 bits here, which a move
    // in memory refuses. The code is -2000 with the swap argument set and 2000 without.
    set_block_mode(id, 0x8000);
    std::uint16_t data[2] = {};
    ASSERT_EQ(iblockmovex(id, base(), 8, 16, 1, base(), 32, 32, 1, 1, 1), 0);
    auto r = move_request();
    EXPECT_EQ(r, (std::vector<std::int64_t>{8, 32, 1, -2000, static_cast<std::int64_t>(base()),
                                            static_cast<std::int64_t>(base()), 16 * 65536 + 32,
                                            65536 + 1}));
    ASSERT_EQ(iwblockcopy(id, data, data + 1, 1, 0), 0);
    EXPECT_EQ(move_request().at(3), 2000);
}

TEST_F(Mapping, MovesWithoutTheCapabilityBitOrDeclinedAreDoneInMemory) {
    std::uint16_t source[3] = {0x1234, 0xabcd, 0x0102};
    std::uint16_t copy[3] = {};
    // A 16-bit copy is not covered by this mode, so the driver is not even asked and the swap is
    // done here: 0x1234 becomes 0x3412.
    set_block_mode(id, 0x0001);  // 8-bit copies only
    ASSERT_EQ(iwblockcopy(id, source, copy, 3, 1), 0);
    EXPECT_TRUE(driver.take_ioctls().empty());
    EXPECT_EQ(copy[0], 0x3412);
    EXPECT_EQ(copy[1], 0xcdab);
    EXPECT_EQ(copy[2], 0x0201);

    set_block_mode(id, 0x0fff);
    driver.declines_with = I_ERR_OS;
    std::uint32_t words[2] = {1, 2};
    std::uint32_t out[2] = {};
    ASSERT_EQ(ilblockcopy(id, words, out, 2, 0), 0);
    EXPECT_EQ(out[1], 2u);
    EXPECT_EQ(driver.take_ioctls().size(), 1u);  // asked, declined, done here

    // The driver's error comes back as the result, so it was asked again after declining the move
    // before. Unlike with peek and poke, a declined move is not remembered for the session.
    driver.declines_with = I_ERR_BUS_ERROR;
    EXPECT_EQ(ilblockcopy(id, words, out, 2, 0), I_ERR_BUS_ERROR);
}

TEST_F(Mapping, FifoSeesEveryElementOnTheDriverPath) {
    set_block_mode(id, 0x0100 | 0x0010);  // 8-bit push and pop
    std::uint8_t bytes[5] = {1, 2, 3, 4, 5};
    ASSERT_EQ(ibpushfifo(id, bytes, reinterpret_cast<std::uint8_t*>(fifo()), 5), 0);
    // The device's FIFO grows only through the driver's register writes. Moves done in memory
    // would leave it empty and overwrite one byte five times.
    EXPECT_EQ(device.fifo, (std::vector<std::uint64_t>{1, 2, 3, 4, 5}));
    std::uint8_t popped[5] = {};
    ASSERT_EQ(ibpopfifo(id, reinterpret_cast<std::uint8_t*>(fifo()), popped, 5), 0);
    EXPECT_EQ(std::vector<std::uint8_t>(popped, popped + 5),
              (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
}

TEST_F(Mapping, LocalFifoMovesTouchTheOneAddressPerElement) {
    std::uint32_t source[4] = {0x11, 0x22, 0x33, 0x44};
    std::uint32_t port = 0;
    ASSERT_EQ(ilpushfifo(0, source, &port, 4, 0), 0);
    // The port is an ordinary variable, so each write replaces the one before. Popping reads the
    // same value four times, each with its bytes reversed: 0x01020304 becomes 0x04030201.
    EXPECT_EQ(port, 0x44u);  // the last element written stays
    std::uint32_t sink[4] = {};
    port = 0x01020304;
    ASSERT_EQ(ilpopfifo(0, &port, sink, 4, 1), 0);
    for (std::uint32_t value : sink) EXPECT_EQ(value, 0x04030201u);
    std::uint16_t halves[3] = {0xa1b2, 0, 0};
    std::uint16_t half_port = 0;
    ASSERT_EQ(iwpushfifo(0, halves, &half_port, 1, 1), 0);
    EXPECT_EQ(half_port, 0xb2a1);
}

TEST_F(Mapping, LocalMovesItCannotDoAreRefused) {
    std::uint32_t a[2] = {7, 8};
    std::uint32_t b[2] = {0, 0};
    const auto pa = reinterpret_cast<std::uintptr_t>(a);
    const auto pb = reinterpret_cast<std::uintptr_t>(b);
    // In order the refusals are for unequal widths, two fixed sides, a width of 24 bits, a handle
    // without a session, and a swap on an 8-bit FIFO move in either direction. The array b must
    // stay at zero, so nothing may be moved before the arguments have been checked.
    EXPECT_EQ(iblockmovex(0, 0, pa, 16, 1, 0, pb, 32, 1, 1, 0), I_ERR_PARAMETER);
    EXPECT_EQ(iblockmovex(0, 0, pa, 32, 0, 0, pb, 32, 0, 1, 0), I_ERR_PARAMETER);
    EXPECT_EQ(iblockmovex(0, 0, pa, 24, 1, 0, pb, 24, 1, 1, 0), I_ERR_PARAMETER);
    EXPECT_EQ(iblockmovex(0, pa, 0, 32, 1, 0, pb, 32, 1, 1, 0), I_ERR_PARAMETER);
    EXPECT_EQ(iblockmovex(0, 0, pa, 8, 1, 0, pb, 8, 0, 1, 1), I_ERR_PARAMETER);  // code -10
    EXPECT_EQ(iblockmovex(0, 0, pa, 8, 0, 0, pb, 8, 1, 1, 1), I_ERR_PARAMETER);  // code -20
    EXPECT_EQ(b[0], 0u);
    EXPECT_EQ(b[1], 0u);
    EXPECT_EQ(igeterrno(), I_ERR_PARAMETER);
    // An 8-bit copy with swap is code 0: a plain copy.
    EXPECT_EQ(iblockmovex(0, 0, pa, 8, 1, 0, pb, 8, 1, 8, 1), 0);
    EXPECT_EQ(b[1], 8u);
    // With a session whose driver lacks the capability, handles become addresses.
    b[1] = 0;
    // Handle and offset are simply added: pb - 4 plus 4 is pb again, and pa with offset 0 is the
    // source.
    EXPECT_EQ(iblockmovex(id, pa, 0, 32, 1, pb - 4, 4, 32, 1, 2, 0), 0);
    EXPECT_EQ(b[0], 7u);
    EXPECT_EQ(b[1], 8u);
}

struct swap_case {
    unsigned long length;
    int element_size;
    int result;
    std::vector<unsigned char> after;
};

TEST(ByteSwap, ReversesEachElementOrRefuses) {
    const std::vector<unsigned char> start = {1, 2, 3, 4, 5, 6, 7, 8};
    const std::vector<swap_case> cases = {
        {8, 1, 0, {1, 2, 3, 4, 5, 6, 7, 8}}, {8, 2, 0, {2, 1, 4, 3, 6, 5, 8, 7}},
        {8, 4, 0, {4, 3, 2, 1, 8, 7, 6, 5}}, {8, 8, 0, {8, 7, 6, 5, 4, 3, 2, 1}},
        {6, 4, I_ERR_PARAMETER, start},      {0, 2, I_ERR_PARAMETER, start},
        {8, 3, I_ERR_PARAMETER, start},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.length << " bytes of " << c.element_size);
        for (auto swap : {&iswap, &ibeswap}) {
            auto buffer = start;
            EXPECT_EQ(swap(buffer.data(), c.length, c.element_size), c.result);
            EXPECT_EQ(buffer, c.after);
        }
    }
    EXPECT_EQ(iswap(nullptr, 8, 2), I_ERR_PARAMETER);
    EXPECT_EQ(igeterrno(), I_ERR_PARAMETER);
    auto buffer = start;
    // The tests run on a little-endian host, where data in little-endian order needs no change,
    // while ibeswap has to reverse it just as iswap does.
    EXPECT_EQ(ileswap(buffer.data(), 8, 2), 0);
    EXPECT_EQ(buffer, start);
}

TEST_F(Mapping, DerefAnswersOneWhenTheDriverFails) {
    // This opcode is not one the device handles, so the request reaches the responder even though
    // a device is attached. Of the answer 0x1ff only the low byte fits, which gives 0xff.
    driver.responder = [](ioctl_record&, void* block) {
        const std::uint64_t answer = 0x1ff;
        std::memcpy(block, &answer, 8);
        return 0;
    };
    std::uint8_t value = 0;
    EXPECT_EQ(iderefptr(id, 0x1000, &value), 0);
    EXPECT_EQ(value, 0xff);
    // A driver error is not passed on: the call still returns 0 and stores 1. Only the null
    // pointer gives an error.
    driver.responder = [](ioctl_record&, void*) { return I_ERR_BUS_ERROR; };
    EXPECT_EQ(iderefptr(id, 0x1000, &value), 0);
    EXPECT_EQ(value, 1);
    EXPECT_EQ(iderefptr(id, 0x1000, nullptr), I_ERR_PARAMETER);
}

}  // namespace
}  // namespace vorn::testing
