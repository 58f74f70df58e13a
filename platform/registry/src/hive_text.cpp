/*
 * Turns registry-editor text into a hive and a changed hive back into text, editing an existing
 * file line by line rather than rewriting it. Parsing decodes the bytes, walks the lines once and,
 * when asked, records in a layout which lines each key and value came from. An edit compares the
 * hive before and after, marks lines to drop and text to insert against that layout, and only at
 * the end joins the untouched bytes with the new text. The layout must therefore come from parsing
 * the very bytes being edited, and both sides must count lines alike.
 */
#include "hive_text.h"

#include <charconv>
#include <optional>
#include <set>

#include "registry.h"

namespace registry::detail {

namespace {

constexpr std::string_view kHeaderUnicode = "Windows Registry Editor Version 5.00";
constexpr std::string_view kHeaderAnsi = "REGEDIT4";
constexpr std::string_view kClassesRoot = "HKEY_CLASSES_ROOT";

// A carriage return counts as blank, so lines cut at '\n' from a CRLF file lose their '\r' here.
std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && names_equal(s.substr(0, prefix.size()), prefix);
}

std::string decode_file(std::string_view bytes) {
    if (bytes.size() >= 2 && bytes[0] == '\xFF' && bytes[1] == '\xFE')
        return utf16le_to_utf8(bytes.substr(2));
    if (bytes.size() >= 3 && bytes.substr(0, 3) == "\xEF\xBB\xBF")
        return std::string(bytes.substr(3));
    return std::string(bytes);
}

// A final newline opens no further line: "a\nb\n" and "a\nb" both give two. raw_lines() has to
// arrive at the same count. The views point into text, which must outlive them.
std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Reads a quoted text at s[0] == '"' with the \\ and \" escapes; other backslashes stay
// as written. Sets rest to what follows the closing quote.
std::optional<std::string> read_quoted(std::string_view s, std::string_view& rest) {
    std::string out;
    for (size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            rest = s.substr(i + 1);
            return out;
        }
        // Stepping over the backslash makes the next character plain data, so an escaped quote
        // does not end the text.
        if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) ++i;
        out += s[i];
    }
    return std::nullopt;
}

// The whole text must be hex digits: "0x10" is refused because from_chars stops at the x. Callers
// allow at most 8 digits, which fit 32 bits.
std::optional<uint32_t> read_hex_number(std::string_view s, size_t max_digits) {
    if (s.empty() || s.size() > max_digits) return std::nullopt;
    uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Blank input is valid and means data of length zero. A comma must be followed by another byte, so
// "01," is refused for its empty second token.
std::optional<std::vector<uint8_t>> read_hex_bytes(std::string_view s) {
    std::vector<uint8_t> out;
    s = trim(s);
    if (s.empty()) return out;
    size_t start = 0;
    while (true) {
        size_t comma = s.find(',', start);
        const auto token =
            trim(s.substr(start, comma == std::string_view::npos ? s.npos : comma - start));
        const auto byte = read_hex_number(token, 2);
        if (!byte) return std::nullopt;
        out.push_back(static_cast<uint8_t>(*byte));
        if (comma == std::string_view::npos) return out;
        start = comma + 1;
    }
}

bool is_text_type(uint32_t type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The data of a value line: "text", dword:, hex:, hex(N):. Nullopt when malformed.
std::optional<Value> read_data(std::string_view data, bool unicode) {
    if (!data.empty() && data.front() == '"') {
        std::string_view rest;
        auto text = read_quoted(data, rest);
        if (!text || !trim(rest).empty()) return std::nullopt;
        Value v{REG_SZ, std::vector<uint8_t>(text->begin(), text->end())};
        // The quoted form leaves out the terminating zero; "ab" is stored as 61 62 00.
        // fits_quoted_form() asks for that zero before this form is written.
        v.data.push_back(0);
        return v;
    }
    if (starts_with_nocase(data, "dword:")) {
        auto n = read_hex_number(trim(data.substr(6)), 8);
        if (!n) return std::nullopt;
        Value v{REG_DWORD, {}};
        // Lowest byte first: dword:00000102 becomes 02 01 00 00.
        for (int k = 0; k < 4; ++k) v.data.push_back(static_cast<uint8_t>(*n >> (8 * k)));
        return v;
    }
    if (!starts_with_nocase(data, "hex")) return std::nullopt;
    data.remove_prefix(3);
    // Plain hex: means binary. A type in parentheses is itself hexadecimal, so hex(b): gives type
    // 11.
    uint32_t type = REG_BINARY;
    if (!data.empty() && data.front() == '(') {
        const size_t close = data.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        auto n = read_hex_number(data.substr(1, close - 1), 8);
        if (!n) return std::nullopt;
        type = *n;
        data.remove_prefix(close + 1);
    }
    if (data.empty() || data.front() != ':') return std::nullopt;
    auto bytes = read_hex_bytes(data.substr(1));
    if (!bytes) return std::nullopt;
    if (unicode && is_text_type(type)) {
        // A view into bytes, so bytes may be overwritten with the UTF-8 text only after the
        // comparison below.
        const std::string_view stored(reinterpret_cast<const char*>(bytes->data()), bytes->size());
        const std::string text = utf16le_to_utf8(stored);
        // An odd byte or a lone surrogate has no text form: refuse the line, never change it.
        if (utf8_to_utf16le(text) != stored) return std::nullopt;
        bytes->assign(text.begin(), text.end());
    }
    return Value{type, std::move(*bytes)};
}

// Fills the hive, the problem list and, if layout is not null, the layout in a single pass. A bad
// line is reported and passed over, and reading goes on. Between lines it carries the current key:
// while target_ is key, key_path_ names a key that section() has created.
class Parser {
public:
    Parser(std::string_view root_name, ParsedHive& out, HiveLayout* layout)
        : root_name_(root_name), out_(out), layout_(layout) {}

    void run(std::string_view text) {
        const auto lines = split_lines(text);
        // Only blanks and comments are relabelled, so hex continuation lines, which the loop never
        // visits on their own, stay 'x'.
        if (layout_) layout_->kinds.assign(lines.size(), 'x');
        bool header_seen = false;
        for (size_t i = 0; i < lines.size(); ++i) {
            line_number_ = i + 1;
            std::string_view line = trim(lines[i]);
            if (line.empty() || line.front() == ';') {
                if (layout_) layout_->kinds[i] = line.empty() ? ' ' : ';';
                continue;
            }
            if (!header_seen) {
                // Set by the first line that is neither blank nor a comment, whatever it holds. If
                // it is no header, it is reported and then still parsed as a key or value, under
                // the Unicode rules unicode_ starts with.
                header_seen = true;
                if (layout_) layout_->header_seen = true;
                if (line == kHeaderUnicode) continue;
                if (line == kHeaderAnsi) {
                    unicode_ = false;
                    if (layout_) layout_->unicode = false;
                    continue;
                }
                problem("the first line is not a registry editor header");
            }
            if (line.front() == '[') {
                section(line, i);
            } else if (line.front() == '"' || line.front() == '@') {
                std::string joined(line);
                // Joining advances i, so the outer loop resumes after the last joined line, while
                // line_number_ keeps the first for messages. A value at index 4 with two
                // continuation lines gets the span {4, 6}.
                const size_t first = i;
                // hex data may run on over lines ending in a backslash.
                while (!joined.empty() && joined.back() == '\\' && i + 1 < lines.size()) {
                    joined.pop_back();
                    joined += trim(lines[++i]);
                }
                value_line(joined, LineSpan{first, i});
            } else {
                problem("not a key, a value or a comment");
            }
        }
        out_.hive.drop_erased();
    }

private:
    // none lasts until the first key line, and a value there is a problem. skipped covers foreign,
    // refused and deleted sections: value_line() still reports a broken name or a lacking '=' in
    // them, but does not look at the data.
    enum class Target { none, key, skipped };

    void problem(std::string_view what) {
        out_.problems.push_back("line " + std::to_string(line_number_) + ": " + std::string(what));
    }

    // The target is reset first, so that each early return leaves the values below ignored instead
    // of landing in the previous key. place_ is cleared before erase_subtree(), which may remove
    // the entry it points to.
    void section(std::string_view line, size_t index) {
        target_ = Target::skipped;
        place_ = nullptr;
        if (line.back() != ']') return problem("a key line must end with ']'");
        std::string_view inner = line.substr(1, line.size() - 2);
        const bool remove = !inner.empty() && inner.front() == '-';
        if (remove) inner.remove_prefix(1);
        auto parts = split_path(inner);  // blanks may end a key name
        if (parts.empty()) return;
        const bool classes = names_equal(parts[0], kClassesRoot);
        // Sections of roots kept elsewhere are passed over.
        if (!classes && !names_equal(parts[0], root_name_)) return;
        parts.erase(parts.begin());
        // HKEY_CLASSES_ROOT\.txt becomes Software\Classes\.txt, whichever root is being read.
        if (classes) parts.insert(parts.begin(), {"Software", "Classes"});
        if (const char* why = key_path_refusal(parts)) return problem(why);
        const std::string path = join_parts(parts);
        if (remove) {
            out_.hive.erase_tree(path);
            if (layout_) {
                erase_subtree(layout_->keys, path);
                // A new section above this line would be wiped by the deletion at the next
                // reading, so the editor may add sections only from the following line on.
                layout_->first_free_line = index + 1;
            }
            return;
        }
        out_.hive.create(path);
        key_path_ = path;
        target_ = Target::key;
        if (layout_) {
            place_ = &layout_->keys[path];
            // A key may have several sections in one file. Each starts as its header line alone,
            // and value_line() moves its last line down.
            place_->sections.push_back({index, index});
        }
    }

    // '@' leaves the name empty, and format_value() turns an empty name back into '@'.
    void value_line(std::string_view line, LineSpan span) {
        std::string name;
        std::string_view rest;
        if (line.front() == '@') {
            rest = line.substr(1);
        } else {
            auto quoted = read_quoted(line, rest);
            if (!quoted) return problem("a value name lacks its closing quote");
            name = std::move(*quoted);
        }
        rest = trim(rest);
        if (rest.empty() || rest.front() != '=')
            return problem("a value name must be followed by '='");
        rest = trim(rest.substr(1));
        if (target_ == Target::skipped) return;
        if (target_ == Target::none) return problem("a value before the first key");
        Key* key = out_.hive.find(key_path_);
        if (rest == "-") {
            key->mark_erased(name);
            if (place_) {
                // The deletion line counts as part of the section, so values added later go below
                // it and survive the next reading. Earlier lines for the name no longer set
                // anything and are forgotten.
                place_->sections.back().last = span.last;
                place_->values.erase(name);
            }
            return;
        }
        auto value = read_data(rest, unicode_);
        if (!value) return problem("value data not understood");
        key->set_value(name, std::move(*value));
        if (place_) {
            place_->sections.back().last = span.last;
            // Each line that sets the name is kept, in file order: a removal must drop them all,
            // while a change rewrites the last.
            place_->values[name].push_back(span);
        }
    }

    std::string_view root_name_;
    ParsedHive& out_;
    HiveLayout* layout_;
    bool unicode_ = true;
    Target target_ = Target::none;
    std::string key_path_;
    KeyPlace* place_ = nullptr;  // the current key's place in the layout
    size_t line_number_ = 0;
};

// --- writing ---

std::string quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        // A single backslash is doubled even where read_quoted() would accept it as it is;
        // otherwise a text ending in one would swallow the closing quote.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out + '"';
}

// A REG_SZ goes out as a quoted text when that reads back byte for byte.
bool fits_quoted_form(const Value& v) {
    if (v.type != REG_SZ || v.data.empty() || v.data.back() != 0) return false;
    // The scan stops short of the terminator. Data with an earlier zero or a line break cannot
    // stand in a quoted line and goes out as hex(1): instead.
    for (size_t k = 0; k + 1 < v.data.size(); ++k) {
        const uint8_t c = v.data[k];
        if (c == 0 || c == '\n' || c == '\r') return false;
    }
    return true;
}

// Wraps by column, counting three per byte: two digits and a comma. A continuation line holds 25
// bytes, since 2 + 25 * 3 = 77, and then the backslash. The break comes before a byte, never after
// the last, so no value ends in a dangling backslash. The name counts too: a long one sends even
// the first byte to the next line.
void append_hex(std::string& line, std::string_view prefix, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    line += prefix;
    size_t width = line.size();
    for (size_t k = 0; k < bytes.size(); ++k) {
        if (width + 3 > 78) {
            line += "\\\n  ";
            width = 2;
        }
        const auto b = static_cast<unsigned char>(bytes[k]);
        line += digits[b >> 4];
        line += digits[b & 15];
        width += 2;
        if (k + 1 < bytes.size()) {
            line += ',';
            ++width;
        }
    }
}

// Under a REGEDIT4 header, text kept as hex(N) is the bytes themselves, not UTF-16LE.
std::string format_value(std::string_view name, const Value& v, bool unicode = true) {
    std::string line = name.empty() ? std::string("@") : quote(name);
    line += '=';
    const std::string_view bytes(reinterpret_cast<const char*>(v.data.data()), v.data.size());
    if (fits_quoted_form(v)) {
        line += quote(bytes.substr(0, bytes.size() - 1));
    } else if (v.type == REG_DWORD && v.data.size() == 4) {
        // Bytes 1f 00 00 00 give 0x1f, written "1f" and padded with six zeros to 0000001f. A
        // REG_DWORD that is not four bytes long goes out as hex(4): below. The cast keeps the top
        // byte's shift out of an int's sign bit.
        const uint32_t n =
            v.data[0] | (v.data[1] << 8) | (v.data[2] << 16) | (uint32_t(v.data[3]) << 24);
        char buf[16];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n, 16);
        line += "dword:" + std::string(8 - (end - buf), '0') + std::string(buf, end);
    } else if (v.type == REG_BINARY) {
        append_hex(line, "hex:", bytes);
    } else {
        char buf[16];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v.type, 16);
        const std::string stored =
            unicode && is_text_type(v.type) ? utf8_to_utf16le(bytes) : std::string(bytes);
        append_hex(line, "hex(" + std::string(buf, end) + "):", stored);
    }
    return line + '\n';
}

}  // namespace

// Bad lines do not fail the call; they are listed in the result's problems. layout may be null
// when only the hive is wanted.
ParsedHive parse_hive(std::string_view file_bytes, std::string_view root_name, HiveLayout* layout) {
    ParsedHive out;
    const std::string text = decode_file(file_bytes);
    Parser(root_name, out, layout).run(text);
    return out;
}

// Line ends are judged by the first line alone, and a file without a newline counts as LF.
FileForm file_form(std::string_view file_bytes) {
    FileForm form;
    form.utf16 = file_bytes.substr(0, 2) == "\xFF\xFE";
    form.bom = !form.utf16 && file_bytes.substr(0, 3) == "\xEF\xBB\xBF";
    const std::string text = decode_file(file_bytes);
    const size_t end = text.find('\n');
    form.crlf = end != std::string::npos && end > 0 && text[end - 1] == '\r';
    return form;
}

namespace {

// Text in the file's line ends and encoding, without its BOM.
std::string encode_lines(std::string_view text, FileForm form) {
    std::string lines;
    lines.reserve(text.size() + (form.crlf ? text.size() / 16 : 0));
    for (const char c : text) {
        // Added before the conversion, so that in UTF-16 the '\r' becomes a whole code unit.
        if (c == '\n' && form.crlf) lines += '\r';
        lines += c;
    }
    return form.utf16 ? utf8_to_utf16le(lines) : lines;
}

std::string_view bom_of(FileForm form) {
    if (form.utf16) return "\xFF\xFE";
    return form.bom ? "\xEF\xBB\xBF" : "";
}

}  // namespace

std::string encode_file(std::string_view text, FileForm form) {
    return std::string(bom_of(form)) + encode_lines(text, form);
}

std::string format_hive(const Hive& hive, std::string_view root_name) {
    std::string out(kHeaderUnicode);
    out += '\n';
    for (const auto& [path, key] : hive.keys()) {
        // The root gets a section only for its values. Other keys get one even when empty, as the
        // header alone brings the key back.
        if (path.empty() && key.values.empty()) continue;
        out += "\n[" + std::string(root_name) + (path.empty() ? "" : "\\") + path + "]\n";
        for (const auto& [name, value] : key.values) out += format_value(name, value);
    }
    return out;
}

namespace {

// The file's lines as its bytes hold them, each with its line end; split where the
// decoded text splits, so line k here is line k of the layout.
std::vector<std::string_view> raw_lines(std::string_view body, bool utf16) {
    std::vector<std::string_view> lines;
    const size_t step = utf16 ? 2 : 1;
    size_t start = 0;
    // Stepping by whole code units matters in UTF-16LE: U+0A00 is 00 0A and U+010A is 0A 01, and
    // neither ends a line.
    for (size_t k = 0; k + step <= body.size(); k += step) {
        if (body[k] != '\n' || (utf16 && body[k + 1] != '\0')) continue;
        lines.push_back(body.substr(start, k + step - start));
        start = k + step;
    }
    if (start < body.size()) lines.push_back(body.substr(start));
    return lines;
}

std::string section_header(std::string_view root_name, std::string_view path) {
    return "[" + std::string(root_name) + (path.empty() ? "" : "\\") + std::string(path) + "]\n";
}

// Lines to drop and text to put before given lines; everything else is copied as it was.
class FileEdit {
public:
    // Keeps views into file_bytes and a reference to layout, so both must outlive the object.
    FileEdit(std::string_view file_bytes, const HiveLayout& layout)
        : form_(file_form(file_bytes)), layout_(layout) {
        std::string_view body = file_bytes.substr(bom_of(form_).size());
        // An odd last byte of UTF-16 is no text: it stays last, or goes if text follows it.
        if (form_.utf16 && body.size() % 2 != 0) {
            tail_ = body.substr(body.size() - 1);
            body.remove_suffix(1);
        }
        lines_ = raw_lines(body, form_.utf16);
        dropped_.assign(lines_.size(), false);
    }

    // Line numbers refer to the original file throughout, so earlier edits never shift later ones.
    // Texts for the same line come out in the order they were inserted.
    void insert(size_t before, std::string_view text) { inserts_[before] += text; }
    void drop(LineSpan span) {
        for (size_t k = span.first; k <= span.last && k < lines_.size(); ++k) dropped_[k] = true;
    }
    void replace(LineSpan span, std::string_view text) {
        drop(span);
        insert(span.first, text);
    }
    // A deleted section takes one blank line that set it apart with it.
    void drop_section(LineSpan span) {
        drop(span);
        // A section that ends the file has no blank line below, so the one above goes instead.
        // kind() gives 'x' past the last line, which allows this look ahead.
        if (kind(span.last + 1) == ' ') drop({span.last + 1, span.last + 1});
        else if (span.last + 1 >= lines_.size() && span.first > 0 && kind(span.first - 1) == ' ')
            drop({span.first - 1, span.first - 1});
    }
    // A new key's section goes before the next key's in name order, never above a key
    // deletion; at the end when there is none.
    void add_section(std::string_view path, std::string_view text) {
        const size_t at = next_section(path);
        if (at == lines_.size()) {
            // A blank last line serves only the first text put at the end; a section that follows
            // other inserted text brings its own.
            const bool blank_before = !lines_.empty() && kind(at - 1) == ' ' && !inserts_.count(at);
            insert(at, (blank_before ? "" : "\n") + std::string(text));
            return;
        }
        insert(at, std::string(text) + "\n");
    }

    // Kept lines are copied byte for byte, so without edits the output equals the input. The loop
    // runs one past the last line to reach text inserted at the end.
    std::string result() const {
        std::string out(bom_of(form_));
        bool line_open = false;
        for (size_t k = 0; k <= lines_.size(); ++k) {
            if (auto it = inserts_.find(k); it != inserts_.end()) {
                // Only the file's last line can lack its line end; without this, inserted text
                // would run on in it.
                if (line_open) out += encode_lines("\n", form_);
                out += encode_lines(it->second, form_);
                line_open = false;
            }
            if (k == lines_.size() || dropped_[k]) continue;
            out += lines_[k];
            const std::string_view end = form_.utf16 ? std::string_view("\n\0", 2) : "\n";
            line_open = !lines_[k].ends_with(end);
        }
        if (!inserts_.count(lines_.size())) out += tail_;
        return out;
    }

private:
    // Finds the first later key with a section that still stands below the last key deletion.
    // Dropped sections are passed over, so they must be marked before any section is added.
    size_t next_section(std::string_view path) const {
        for (auto it = layout_.keys.upper_bound(path); it != layout_.keys.end(); ++it) {
            for (const LineSpan& s : it->second.sections) {
                if (s.first < layout_.first_free_line || dropped_[s.first]) continue;
                size_t at = s.first;
                // Comments right above a section speak of it.
                while (at > layout_.first_free_line && kind(at - 1) == ';') --at;
                return at;
            }
        }
        return lines_.size();
    }
    char kind(size_t line) const { return line < layout_.kinds.size() ? layout_.kinds[line] : 'x'; }

    FileForm form_;
    const HiveLayout& layout_;
    std::vector<std::string_view> lines_;
    std::string_view tail_;
    std::vector<bool> dropped_;
    std::map<size_t, std::string> inserts_;
};

const KeyPlace* place_of(const HiveLayout& layout, std::string_view path) {
    auto it = layout.keys.find(path);
    return it == layout.keys.end() ? nullptr : &it->second;
}

const std::vector<LineSpan>* value_lines(const KeyPlace* place, std::string_view name) {
    if (!place) return nullptr;
    auto it = place->values.find(name);
    return it == place->values.end() || it->second.empty() ? nullptr : &it->second;
}

// The values of a key that is in both hives. New ones go at the end of its last section;
// returns them when it has none.
std::string edit_key(FileEdit& edit, const HiveLayout& layout, const KeyPlace* place,
                     const Key& before, const Key& after) {
    // An earlier line left behind would bring the removed value back, so all of its lines go.
    for (const auto& [name, value] : before.values)
        if (!after.find_value(name))
            if (const auto* spans = value_lines(place, name))
                for (const LineSpan& span : *spans) edit.drop(span);
    std::string added;
    for (const auto& [name, value] : after.values) {
        const Value* old = before.find_value(name);
        if (old && *old == value) continue;
        const std::string line = format_value(name, value, layout.unicode);
        const auto* spans = old ? value_lines(place, name) : nullptr;
        // The last line that sets a value is the one in force.
        if (spans) edit.replace(spans->back(), line);
        else added += line;
    }
    if (added.empty() || !place || place->sections.empty()) return added;
    // last is the header or the last value line, so the new values land above any blanks and
    // comments that trail the section.
    edit.insert(place->sections.back().last + 1, added);
    return {};
}

using SectionTexts = std::map<std::string, std::string, PathLess>;

// Marks the path's ancestors, which stand as long as a section below them does.
void cover_ancestors(std::set<std::string, PathLess>& covered, std::string path) {
    for (size_t cut = path.rfind('\\'); cut != std::string::npos; cut = path.rfind('\\')) {
        path.resize(cut);
        // A marked path already has its ancestors marked, so the climb can stop. A\B\C marks A\B,
        // then A; the empty root path is never marked.
        if (!covered.insert(path).second) return;
    }
}

}  // namespace

// before must be the hive parsed from file_bytes along with layout; after is that hive with the
// changes made.
std::string edit_hive_file(std::string_view file_bytes, const HiveLayout& layout,
                           const Hive& before, const Hive& after, std::string_view root_name) {
    FileEdit edit(file_bytes, layout);
    if (!layout.header_seen) edit.insert(0, std::string(kHeaderUnicode) + "\n");
    for (const auto& [path, key] : before.keys()) {
        if (after.find(path)) continue;
        if (const KeyPlace* place = place_of(layout, path))
            for (const LineSpan& span : place->sections) edit.drop_section(span);
    }
    SectionTexts fresh;  // new sections by key
    std::set<std::string, PathLess> covered;
    std::vector<std::string_view> bare;  // kept keys without a section of their own
    for (const auto& [path, key] : after.keys()) {
        const Key* old = before.find(path);
        const KeyPlace* place = place_of(layout, path);
        const bool sectioned = old && place && !place->sections.empty();
        std::string values;
        if (old) {
            values = edit_key(edit, layout, place, *old, key);
        } else {
            for (const auto& [name, value] : key.values)
                values += format_value(name, value, layout.unicode);
        }
        // A key without a section gets one if it is new or has values to write. Otherwise a
        // subkey's section may still hold it up, which is known only once all keys have been
        // visited.
        if (!sectioned && (!old || !values.empty()))
            fresh[path] = section_header(root_name, path) + values;
        else if (!sectioned && !path.empty()) bare.push_back(path);
        if (sectioned || fresh.count(path)) cover_ancestors(covered, path);
    }
    // A key that stood through a deleted subkey's section needs its own.
    for (std::string_view path : bare)
        if (!covered.count(path)) fresh[std::string(path)] = section_header(root_name, path);
    // Must follow the value edits: where added values and a new section meet at one line, the
    // values have to come out first or they would fall under the new header.
    for (const auto& [path, text] : fresh) edit.add_section(path, text);
    return edit.result();
}

}  // namespace registry::detail
