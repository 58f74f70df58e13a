// The registry editor's export format: reading a hive from it and writing a hive to it.
#pragma once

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

// Reads a file's bytes (UTF-8, UTF-8 with BOM or UTF-16LE with BOM). Sections under
// root_name fill the hive; sections under HKEY_CLASSES_ROOT land in Software\Classes, as
// an export of the class root would; sections of other roots are passed over.
ParsedHive parse_hive(std::string_view file_bytes, std::string_view root_name);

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

// Text of hex(1), hex(2) and hex(7) data is UTF-16LE in the file and UTF-8 for callers.
// Bytes that are not UTF-8 travel as the code units 0xDC80..0xDCFF, so both directions
// give back exactly what went in.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf8_to_utf16le(std::string_view text);

}  // namespace registry::detail
