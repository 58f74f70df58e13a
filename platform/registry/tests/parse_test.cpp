// The export format as read: each row is a hive text and what one value holds after it.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "hive_text.h"
#include "registry.h"

using registry::detail::Hive;
using registry::detail::parse_hive;
using registry::detail::ParsedHive;
using registry::detail::utf16le_to_utf8;
using registry::detail::utf8_to_utf16le;
using registry::detail::Value;

namespace {

// Feeds hive texts to parse_hive and compares the keys, values and problems that come out with
// what is expected. Most cases are rows of one table, run with HKEY_LOCAL_MACHINE as the root;
// separate tests cover UTF-16 input, rejected lines, subtree deletion and keys with very many
// values. A parsed value holds raw bytes, so expected data is built with two small helpers, one of
// which adds the terminating NUL that string values carry. The hives are built from strings in
// memory, and the tests share no changing state.
const std::string kHeader = "Windows Registry Editor Version 5.00\r\n\r\n";

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}
// String data is expected as UTF-8 plus one NUL byte, whatever encoding the file used: text("d")
// is the two bytes 'd' and 0.
std::vector<uint8_t> text(std::string_view s) {
    auto b = bytes(s);
    b.push_back(0);
    return b;
}

// The file member is the whole text including its header, because one row starts with REGEDIT4 and
// another puts a BOM in front.
struct Row {
    const char* what;
    std::string file;
    const char* key;                // below the root
    const char* name;               // "" is the default value
    std::optional<Value> expected;  // nullopt: the value is absent
};

// The root is fixed here, which is why rows name keys without it. Sections of HKEY_CURRENT_USER
// are skipped under this root, while those of HKEY_CLASSES_ROOT are kept below Software\Classes.
ParsedHive parse_machine(const std::string& file) {
    return parse_hive(file, "HKEY_LOCAL_MACHINE");
}

}  // namespace

TEST(Parse, ValueTable) {
    // Numbers are little-endian, so dword:0000abcd becomes cd ab 00 00. Under the version 5 header
    // hex(2) and hex(7) carry UTF-16: 25,00,50,00,25,00,e4,00,00,00 is five units and comes out as
    // six bytes of UTF-8, because e4,00 turns into c3 a4. Under REGEDIT4 the same type holds
    // single bytes, and 41,42,00 is already "AB" with its NUL. Rows mix \r\n and \n on purpose, as
    // both must end a line.
    const std::vector<Row> rows = {
        {"quoted text with escapes",
         kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"n\"=\"x\\\\y\\\"z\"\r\n", "A", "n",
         Value{REG_SZ, text("x\\y\"z")}},
        {"a backslash before another letter stays",
         kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"C:\\dir\"\n", "A", "n",
         Value{REG_SZ, text("C:\\dir")}},
        {"escaped quote in a value name", kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"a\\\"b\"=\"v\"\n",
         "A", "a\"b", Value{REG_SZ, text("v")}},
        {"default value", kHeader + "[HKEY_LOCAL_MACHINE\\A]\n@=\"d\"\n", "A", "",
         Value{REG_SZ, text("d")}},
        {"dword", kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=dword:0000abcd\n", "A", "n",
         Value{REG_DWORD, {0xcd, 0xab, 0, 0}}},
        {"binary over continued lines",
         kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=hex:01,02,\\\r\n  03,\\\n\tff\n", "A", "n",
         Value{REG_BINARY, {1, 2, 3, 0xff}}},
        {"empty binary", kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=hex:\n", "A", "n",
         Value{REG_BINARY, {}}},
        {"qword as hex(b)",
         kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=hex(b):01,00,00,00,00,00,00,80\n", "A", "n",
         Value{11, {1, 0, 0, 0, 0, 0, 0, 0x80}}},
        {"expand string as UTF-16 hex(2)",
         kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=hex(2):25,00,50,00,25,00,e4,00,00,00\n", "A",
         "n", Value{REG_EXPAND_SZ, text("%P%\xc3\xa4")}},
        {"multi string as hex(7)",
         kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=hex(7):61,00,00,00,62,00,00,00,00,00\n", "A",
         "n", Value{REG_MULTI_SZ, bytes(std::string_view("a\0b\0\0", 5))}},
        {"REGEDIT4 keeps hex(2) bytes as they are",
         "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\A]\n\"n\"=hex(2):41,42,00\n", "A", "n",
         Value{REG_EXPAND_SZ, text("AB")}},
        {"later line replaces a value, names without case",
         kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"Name\"=\"1\"\n\"NAME\"=\"2\"\n", "A", "name",
         Value{REG_SZ, text("2")}},
        {"key sections match without case",
         kHeader + "[HKEY_LOCAL_MACHINE\\Soft\\A]\n\"x\"=\"1\"\n[hkey_local_machine\\SOFT\\a]"
                   "\n\"y\"=\"2\"\n",
         "soft\\a", "x", Value{REG_SZ, text("1")}},
        {"name=- deletes the value", kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"1\"\n\"n\"=-\n",
         "A", "n", std::nullopt},
        {"[-key] deletes the key and its subtree",
         kHeader + "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\"n\"=\"1\"\n[-HKEY_LOCAL_MACHINE\\A\\B]\n",
         "A\\B\\C", "n", std::nullopt},
        {"values after [-key] go nowhere",
         kHeader + "[-HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"1\"\n[HKEY_LOCAL_MACHINE\\A]\n", "A", "n",
         std::nullopt},
        {"comments and blank lines",
         kHeader + "; a comment\n\n[HKEY_LOCAL_MACHINE\\A]\n  ; \"n\"=\"no\"\n\"n\"=\"yes\"\n", "A",
         "n", Value{REG_SZ, text("yes")}},
        {"class root sections land in Software\\Classes",
         kHeader + "[HKEY_CLASSES_ROOT\\X.Y]\n@=\"c\"\n", "Software\\Classes\\X.Y", "",
         Value{REG_SZ, text("c")}},
        {"other roots are passed over", kHeader + "[HKEY_CURRENT_USER\\A]\n\"n\"=\"u\"\n", "A", "n",
         std::nullopt},
        {"a key name may end in a blank", kHeader + "[HKEY_LOCAL_MACHINE\\A ]\n\"n\"=\"b\"\n", "A ",
         "n", Value{REG_SZ, text("b")}},
        {"UTF-8 BOM", "\xEF\xBB\xBF" + kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=\"\xc3\xa4\"\n",
         "A", "n", Value{REG_SZ, text("\xc3\xa4")}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const ParsedHive parsed = parse_machine(row.file);
        // The message after << is evaluated only when the check fails, so front() is not called on
        // an empty list.
        EXPECT_TRUE(parsed.problems.empty()) << parsed.problems.front();
        const auto* key = parsed.hive.find(row.key);
        // A missing key and a missing value both end as null here. A row expecting nullopt
        // therefore passes whether the line removed just the value or the key around it.
        const Value* v = key ? key->find_value(row.name) : nullptr;
        if (!row.expected) {
            EXPECT_EQ(v, nullptr);
        } else {
            // ASSERT leaves the whole test, so rows after a missing value do not run; without it
            // the next lines would dereference null.
            ASSERT_NE(v, nullptr);
            EXPECT_EQ(v->type, row.expected->type);
            EXPECT_EQ(v->data, row.expected->data);
        }
    }
}

TEST(Parse, Utf16FileWithBom) {
    // The literal is split before the final e because a hex escape takes every hex digit that
    // follows: \x9fe would be read as one escape.
    const std::string utf8 = kHeader +
                             "[HKEY_LOCAL_MACHINE\\Gr\xc3\xbc\xc3\x9f"
                             "e]\r\n\"n\"=\"\xe2\x82\xac 5\"\r\n";
    // The BOM is put in front as raw bytes after the conversion, giving the file FF FE and then
    // little-endian units. The euro sign goes in as ac 20 and has to come back as e2 82 ac.
    const std::string file = "\xFF\xFE" + utf8_to_utf16le(utf8);
    const ParsedHive parsed = parse_machine(file);
    EXPECT_TRUE(parsed.problems.empty());
    const auto* key = parsed.hive.find(
        "Gr\xc3\xbc\xc3\x9f"
        "e");
    ASSERT_NE(key, nullptr);
    ASSERT_NE(key->find_value("n"), nullptr);
    EXPECT_EQ(key->find_value("n")->data, text("\xe2\x82\xac 5"));
}

TEST(Parse, MalformedLinesAreReportedAndChangeNothing) {
    // Seven lines are wrong: a value before any section, a dword of nine digits, a hex byte zz, a
    // string without its closing quote, a name without an equals sign, a bare word, and a section
    // without its bracket. Each counts as one problem.
    const std::string file = kHeader +
                             "\"early\"=\"before any key\"\n"
                             "[HKEY_LOCAL_MACHINE\\A]\n"
                             "\"good\"=\"1\"\n"
                             "\"bad1\"=dword:123456789\n"
                             "\"bad2\"=hex:1,zz\n"
                             "\"bad3\"=\"unterminated\n"
                             "\"bad4\" \"no equals\"\n"
                             "garbage\n"
                             "[HKEY_LOCAL_MACHINE\\B\n";
    const ParsedHive parsed = parse_machine(file);
    EXPECT_EQ(parsed.problems.size(), 7u);
    ASSERT_NE(parsed.hive.find("A"), nullptr);
    // Only "good" may be in A; a rejected line must not leave a value with partial or empty data
    // behind.
    EXPECT_EQ(parsed.hive.find("A")->values.size(), 1u);
    EXPECT_EQ(parsed.hive.find("B"), nullptr);
}

TEST(Parse, MissingHeaderIsAProblem) {
    // The one problem is the missing header. An empty text, by contrast, is accepted as a hive
    // with nothing in it.
    EXPECT_EQ(parse_machine("[HKEY_LOCAL_MACHINE\\A]\n").problems.size(), 1u);
    EXPECT_TRUE(parse_machine("").problems.empty());
    EXPECT_TRUE(parse_machine("REGEDIT4\n").problems.empty());
}

TEST(Parse, Utf16RoundTripKeepsAnyBytes) {
    // The second string ends in a character beyond U+FFFF, which takes a surrogate pair in UTF-16.
    // The length 10 is given because the constructor would otherwise stop at the inner NUL. The
    // last sample is not valid UTF-8, and its bytes must survive the trip too.
    const std::vector<std::string> samples = {"", "plain", "\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80",
                                              std::string("nul\0inside", 10),
                                              "bad \xff\xfe utf-8 \xc3"};
    for (const auto& s : samples) EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le(s)), s);
}

// A sibling whose name sorts between a key and its subkeys ("AB", "A1", "A.x") must not
// hide part of the subtree from a delete.
TEST(Parse, DeletingAKeyTakesItsWholeSubtreePastSiblings) {
    // In plain byte order "A.x", "A1" and "AB" come before "A\B", since the backslash is 0x5c,
    // while "A_" comes after it. The sibling must survive in every case.
    for (const char* sibling : {"AB", "A1", "A.x", "A_"}) {
        const std::string file = kHeader + "[HKEY_LOCAL_MACHINE\\A\\B]\n\"v\"=\"sub\"\n\n" +
                                 "[HKEY_LOCAL_MACHINE\\" + sibling + "]\n\n" +
                                 "[-HKEY_LOCAL_MACHINE\\A]\n";
        const ParsedHive parsed = parse_machine(file);
        EXPECT_TRUE(parsed.problems.empty());
        EXPECT_EQ(parsed.hive.find("A\\B"), nullptr) << sibling;
        EXPECT_EQ(parsed.hive.find("A"), nullptr) << sibling;
        EXPECT_NE(parsed.hive.find(sibling), nullptr) << sibling;
        // Writing the hive out and reading it again must not bring A back.
        const ParsedHive again =
            parse_machine(registry::detail::format_hive(parsed.hive, "HKEY_LOCAL_MACHINE"));
        EXPECT_EQ(again.hive.find("A"), nullptr) << sibling;
    }
}

TEST(Parse, Utf16TextThatHasNoTextFormIsAProblemNotAChange) {
    // The first has three bytes, so its last unit is half missing. The second has the high
    // surrogate d800 followed by a plain 0041, and the third is the low surrogate dc00 on its own.
    for (const char* data : {"hex(1):41,00,42", "hex(2):00,d8,41,00,00,00", "hex(1):00,dc"}) {
        const ParsedHive parsed =
            parse_machine(kHeader + "[HKEY_LOCAL_MACHINE\\A]\n\"n\"=" + data + "\n");
        EXPECT_EQ(parsed.problems.size(), 1u) << data;
        ASSERT_NE(parsed.hive.find("A"), nullptr);
        EXPECT_EQ(parsed.hive.find("A")->find_value("n"), nullptr) << data;
    }
    // The counterpart with a proper pair: d83d and de00 join to U+1F600, four bytes in UTF-8,
    // which with the A and the NUL makes six.
    const ParsedHive good = parse_machine(kHeader + "[HKEY_LOCAL_MACHINE\\A]\n" +
                                          "\"n\"=hex(2):41,00,3d,d8,00,de,00,00\n");
    EXPECT_TRUE(good.problems.empty());
    const Value* v = good.hive.find("A")->find_value("n");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(std::string(v->data.begin(), v->data.end()), std::string("A\xf0\x9f\x98\x80\0", 6));
}

// One pass per value line: a key with many values must not cost a scan per line. Checked
// by count rather than time: lookups stay right for names differing only in case.
TEST(Parse, KeyWithManyValuesKeepsEveryValueAndItsOrder) {
    std::string file = kHeader + "[HKEY_LOCAL_MACHINE\\A]\n";
    for (int i = 0; i < 20000; ++i)
        file += "\"v" + std::to_string(i) + "\"=\"" + std::to_string(i) + "\"\n";
    // Differs from v5 only in case, so it must replace that value in place: the count stays 20000
    // and v19999 stays last.
    file += "\"V5\"=\"again\"\n";
    const ParsedHive parsed = parse_machine(file);
    const auto* key = parsed.hive.find("A");
    ASSERT_NE(key, nullptr);
    ASSERT_EQ(key->values.size(), 20000u);
    EXPECT_EQ(key->values[19999].first, "v19999");
    const Value* v5 = key->find_value("v5");
    ASSERT_NE(v5, nullptr);
    EXPECT_EQ(std::string(v5->data.begin(), v5->data.end()), std::string("again\0", 6));

    // Works on a copy because the parsed hive is const. Lookups in the copy must find its own
    // values, and removing the first one must not upset the lookup of those behind it.
    registry::detail::Key copy = *key;
    EXPECT_TRUE(copy.erase_value("V0"));
    EXPECT_FALSE(copy.erase_value("v0"));
    ASSERT_NE(copy.find_value("v19999"), nullptr);
    EXPECT_EQ(copy.find_value("v19999")->data[0], '1');
    copy.set_value("new", Value{REG_SZ, {'x', 0}});
    EXPECT_EQ(copy.values.back().first, "new");
}
