// The registry editor's export format: reading a hive from it and writing a hive to it.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hive.h"

namespace registry::detail {

struct ParsedHive {
    Hive hive;
    // One line per line that could not be understood; such a line changes nothing.
    std::vector<std::string> problems;
};

// Where what a hive holds stands in its file, by line (0-based, ends inclusive), so that a
// writer rewrites only the lines of what it changes.
struct LineSpan {
    size_t first = 0;
    size_t last = 0;
};
struct KeyPlace {
    // The key's sections still in force: header line to last value line.
    std::vector<LineSpan> sections;
    // Per value, the lines that set it since it or its key was last deleted.
    std::map<std::string, std::vector<LineSpan>, NameLess> values;
};
struct HiveLayout {
    std::map<std::string, KeyPlace, PathLess> keys;
    bool header_seen = false;
    bool unicode = true;  // false under a REGEDIT4 header
    // A new section goes at or after this line: past every key deletion.
    size_t first_free_line = 0;
    std::vector<char> kinds;  // per line: ' ' blank, ';' comment, 'x' anything else
};

// Reads a file's bytes (UTF-8, UTF-8 with BOM or UTF-16LE with BOM). Sections under
// root_name fill the hive; sections under HKEY_CLASSES_ROOT land in Software\Classes, as
// an export of the class root would; sections of other roots are passed over. With a
// layout, notes where each key and value stands.
ParsedHive parse_hive(std::string_view file_bytes, std::string_view root_name,
                      HiveLayout* layout = nullptr);

// Writes the "Windows Registry Editor Version 5.00" form in UTF-8, keys in name order.
std::string format_hive(const Hive& hive, std::string_view root_name);

// How a file is encoded, so that a writer replacing it keeps that.
struct FileForm {
    bool utf16 = false;  // UTF-16LE with its BOM
    bool bom = false;    // UTF-8 behind a BOM
    bool crlf = false;   // lines end in CR LF
};
FileForm file_form(std::string_view file_bytes);
// format_hive's text in the given form.
std::string encode_file(std::string_view text, FileForm form);

// The file with what differs between before (the file's hive, whose layout is given) and
// after written into it: changed and new values and keys get lines of their own, deleted
// ones lose theirs, and every other line (comments, other roots, text that has no exact
// UTF-8 form) stays byte for byte.
std::string edit_hive_file(std::string_view file_bytes, const HiveLayout& layout,
                           const Hive& before, const Hive& after, std::string_view root_name);

// Text of hex(1), hex(2) and hex(7) data is UTF-16LE in the file and UTF-8 for callers.
// Bytes that are not UTF-8 travel as the code units 0xDC80..0xDCFF, so both directions
// give back exactly what went in.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf8_to_utf16le(std::string_view text);

}  // namespace registry::detail
