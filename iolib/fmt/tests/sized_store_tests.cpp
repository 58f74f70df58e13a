// Every conversion that stores through a pointer, under every size letter: it stores exactly
// the size the letter names or is refused with 13, and the bytes around the destination stay.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "test_stream.h"

namespace {

constexpr unsigned char kFill = 0xA5;
constexpr int kAny = -1;  // a byte of padding the store may or may not write

using Bytes = std::vector<int>;

template <typename T>
Bytes bytes_of(T value) {
    unsigned char raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof raw);
    Bytes out(raw, raw + sizeof raw);
    if constexpr (sizeof(T) == sizeof(long double) && std::is_floating_point_v<T>)
        for (std::size_t i = 10; i < out.size(); ++i) out[i] = kAny;
    return out;
}

template <typename T>
Bytes array_of(T a, T b) {
    Bytes out = bytes_of(a);
    Bytes second = bytes_of(b);
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

Bytes text(const std::string& s) {
    Bytes out(s.begin(), s.end());
    out.push_back(0);
    return out;
}

Bytes raw(std::initializer_list<int> values) {
    return Bytes(values);
}

const Bytes kRefused{};  // error 13, nothing stored

// A destination with guard bytes on both sides.
struct Arena {
    static constexpr std::size_t kGuard = 32;
    alignas(16) unsigned char bytes[kGuard + 64 + kGuard];
    Arena() { std::memset(bytes, kFill, sizeof bytes); }
    void* destination() { return bytes + kGuard; }

    // Describes the first byte that differs from what the store should leave.
    std::string difference(const Bytes& stored) const {
        for (std::size_t i = 0; i < sizeof bytes; ++i) {
            const bool inside = i >= kGuard && i - kGuard < stored.size();
            const int want = inside ? stored[i - kGuard] : kFill;
            if (want != kAny && bytes[i] != want)
                return "byte " + std::to_string(static_cast<long>(i) - long(kGuard)) + " is " +
                       std::to_string(bytes[i]) + ", wanted " + std::to_string(want);
        }
        return "";
    }
};

// The letters in the order of each row's outcomes; the C library's doubled letters after
// them, refused everywhere.
const char* const kLetters[] = {"", "h", "l", "L", "z", "Z", "w", "hh", "ll"};
constexpr int kOwnLetters = 7;

struct Row {
    const char* before;  // format up to the size letter
    const char* after;   // conversion letter and the rest
    std::string input;
    Bytes outcome[kOwnLetters];
};

std::string format_of(const Row& row, const char* letter) {
    return std::string(row.before) + letter + row.after;
}

// Block data with the bytes a line end or a C string would trip on.
const std::string kBlockData("\x00\x0A\x0D\x7F\x80\xFF\x01\x02\x03\x04\x05\x06\x07\x08\x09\x10",
                             16);

// The first two elements of the data, each turned to host order.
Bytes swapped(std::size_t element) {
    Bytes out;
    for (std::size_t at = 0; at < 2 * element; at += element)
        for (std::size_t i = element; i-- > 0;)
            out.push_back(static_cast<unsigned char>(kBlockData[at + i]));
    return out;
}

Bytes first(std::size_t n) {
    return Bytes(kBlockData.begin(), kBlockData.begin() + static_cast<long>(n));
}

}  // namespace

TEST(Scan, EveryStoreFitsItsSizeLetter) {
    const Bytes R = kRefused;
    const std::string block = "#216" + kBlockData;
    const Row rows[] = {
        // outcomes under: none, h, l, L, z, Z, w
        {"%", "d", "-1", {bytes_of(-1), bytes_of<short>(-1), bytes_of(-1L), R, R, R, R}},
        {"%",
         "i",
         "0x12345",
         {bytes_of(0x12345), bytes_of<short>(0x2345), bytes_of(0x12345L), R, R, R, R}},
        {"%",
         "u",
         "4294967297",
         {bytes_of(1u), bytes_of<unsigned short>(1), bytes_of(4294967297UL), R, R, R, R}},
        {"%",
         "o",
         "777777",
         {bytes_of(0777777u), bytes_of<unsigned short>(0xFFFF), bytes_of(0777777UL), R, R, R, R}},
        {"%",
         "x",
         "1ffff",
         {bytes_of(0x1ffff), bytes_of<short>(-1), bytes_of(0x1ffffL), R, R, R, R}},
        {"%", "X", "0X10", {bytes_of(16), bytes_of<short>(16), bytes_of(16L), R, R, R, R}},
        {"%,2",
         "d",
         "-1,7",
         {array_of(-1, 7), array_of<short>(-1, 7), array_of(-1L, 7L), R, R, R, R}},
        {"%", "f", "2.5", {bytes_of(2.5f), R, bytes_of(2.5), bytes_of(2.5L), R, R, R}},
        {"%", "e", "-2.5e2", {bytes_of(-250.0f), R, bytes_of(-250.0), bytes_of(-250.0L), R, R, R}},
        {"%", "E", "0.5", {bytes_of(0.5f), R, bytes_of(0.5), bytes_of(0.5L), R, R, R}},
        {"%", "g", "3", {bytes_of(3.0f), R, bytes_of(3.0), bytes_of(3.0L), R, R, R}},
        {"%", "G", "-3", {bytes_of(-3.0f), R, bytes_of(-3.0), bytes_of(-3.0L), R, R, R}},
        {"%,2",
         "f",
         "1.5,2",
         {array_of(1.5f, 2.0f), R, array_of(1.5, 2.0), array_of(1.5L, 2.0L), R, R, R}},
        {"%", "c", "q", {raw({'q'}), R, R, R, R, R, R}},
        {"%3", "c", "qrs", {raw({'q', 'r', 's'}), R, R, R, R, R, R}},
        {"%", "s", "ab cd", {text("ab"), R, R, R, R, R, R}},
        {"%", "S", "\"a\"\"b\"", {text("a\"b"), R, R, R, R, R, R}},
        {"%", "[a-c]", "abd", {text("ab"), R, R, R, R, R, R}},
        {"%", "t", "x y", {text("x y"), R, R, R, R, R, R}},
        {"%", "T", "xy\nz", {text("xy\n"), R, R, R, R, R, R}},
        {"%", "R", "xy\rz", {text("xy\r"), R, R, R, R, R, R}},
        {"ab%", "n", "ab", {bytes_of(2), bytes_of<short>(2), bytes_of(2L), R, R, R, R}},
        {"%*d%", "n", "-1234", {bytes_of(5), bytes_of<short>(5), bytes_of(5L), R, R, R, R}},
        {"%2",
         "b",
         block,
         {first(2), swapped(2), swapped(8), R, swapped(4), swapped(8), swapped(2)}},
        {"%2",
         "y",
         kBlockData,
         {first(2), swapped(2), swapped(8), R, swapped(4), swapped(8), swapped(2)}},
    };
    for (const Row& row : rows)
        for (int l = 0; l < 9; ++l) {
            const std::string format = format_of(row, kLetters[l]);
            const Bytes& want = l < kOwnLetters ? row.outcome[l] : kRefused;
            SCOPED_TRACE(format);
            Arena arena;
            int error = -1;
            test_stream stream;  // a message carries every byte value, a C string does not
            stream.add_message(row.input);
            test_scanf(stream, &error, format.c_str(), arena.destination());
            EXPECT_EQ(error, want.empty() ? 13 : 0);
            EXPECT_EQ(arena.difference(want), "");
        }
}

TEST(Print, CountStoresItsSizeLetter) {
    std::vector<char> out(80000);
    struct Case {
        const char* before;
        int width;
        Bytes outcome[kOwnLetters];
    };
    const Bytes R = kRefused;
    const Case cases[] = {
        {"%*c%", 0, {bytes_of(1), bytes_of<short>(1), bytes_of(1L), R, R, R, R}},
        {"ab%*c%", 3, {bytes_of(5), bytes_of<short>(5), bytes_of(5L), R, R, R, R}},
        {"%*c%", 70000, {bytes_of(70000), bytes_of<short>(4464), bytes_of(70000L), R, R, R, R}},
    };
    for (const Case& c : cases)
        for (int l = 0; l < 9; ++l) {
            const std::string format = std::string(c.before) + kLetters[l] + "n";
            const Bytes& want = l < kOwnLetters ? c.outcome[l] : kRefused;
            SCOPED_TRACE(format);
            Arena arena;
            int error = -1;
            test_sprintf(out.data(), &error, format.c_str(), c.width, 'x', arena.destination());
            EXPECT_EQ(error, want.empty() ? 13 : 0);
            EXPECT_EQ(arena.difference(want), "");
        }
}

// A room of no characters given by '#' and a suppressed count have nothing to store into: both
// are refused, and the argument after them is left alone; a room of one takes one character.
TEST(Scan, NoRoomAndNoDestinationAreRefused) {
    struct Case {
        const char* format;
        std::string input;
        int room;  // what the '#' argument holds
        Bytes outcome;
    };
    const Bytes R = kRefused;
    const Case cases[] = {
        {"ab%*n", "ab", 5, R},        {"%*hn", "ab", 5, R},
        {"%*ln", "ab", 5, R},         {"%#s", "xyz", 0, R},
        {"%#t", "xyz", 0, R},         {"%#T", "xyz", 0, R},
        {"%#R", "xyz", 0, R},         {"%#S", "\"xy\"", 0, R},
        {"%#[a-z]", "xyz", 0, R},     {"%*#s", "xyz", 0, R},
        {"%#y", "xyz", 0, R},         {"%#b", "#13xyz", 0, R},
        {"%#,d", "1,2", 0, R},        {"%#s", "xyz", 1, text("x")},
        {"%#t", "xyz", 1, text("x")}, {"%#S", "\"xy\"", 1, text("x")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format + std::string(", room ") + std::to_string(c.room));
        Arena arena;
        int room = c.room, error = -1;
        test_stream stream;
        stream.add_message(c.input);
        // A format without '#' takes the arena first: a stray store lands in it.
        if (std::strchr(c.format, '#') != nullptr)
            test_scanf(stream, &error, c.format, &room, arena.destination());
        else test_scanf(stream, &error, c.format, arena.destination());
        EXPECT_EQ(error, c.outcome.empty() ? 13 : 0);
        EXPECT_EQ(arena.difference(c.outcome), "");
        if (c.outcome.empty()) {
            EXPECT_EQ(room, c.room);
        }
    }
}
