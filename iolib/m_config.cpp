/*
 * Reads the library's settings from the registry and turns the INTF<n> keys into a packed table of
 * interfaces, filled on first use. A key's values are found through its driver's Params list, so
 * load_interface resolves the type to a driver, the driver to value names, and the names to
 * values. Other code walks the table with lu_enum_begin, lu_enum_next and lu_enum_end, whose
 * cursor belongs to the calling thread. The base directory and the unit list of igetlulist are
 * also worked out once and kept, whereas device_alias asks the registry on each call.
 */
#include "m_config.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string_view>
#include <vector>

#include <vorn.h>

#include "m_isess.h"
#include "m_vorn.h"

#include <registry.h>

namespace vorn {
namespace {

constexpr const char* config_key = "Software\\Quenvardt\\VORN\\CurrentVersion";
constexpr const char* not_found = "n o t   f o u n d";

// The params pointers in records from lu_enum_next point into this storage, so it must neither
// move nor be freed while a session can still use them.
never_destroyed<interface_table_t> table_storage;
std::atomic<int> table_created{0};
std::atomic<int> table_loaded{0};

interface_table_t& table() {
    once_init(table_created, [] { table_storage.construct(); });
    return table_storage.get();
}

// The table as read from the registry; read on first use.
const interface_table_t& loaded_table() {
    table();  // created first: once_init creators must not nest (global_cs is not recursive)
    once_init(table_loaded, [] { config_load(); });
    return table();
}

// Copies text into a field, cut to the field's size with its terminator.
template <std::size_t N>
void copy_field(char (&field)[N], std::string_view text) {
    const std::size_t length = std::min(text.size(), N - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
}

// A run of separators counts as one, so a position cannot be left blank: "a,,b" puts a at position
// 1 and b at position 2.
std::vector<std::string> split_names(const char* list) {
    std::vector<std::string> names;
    std::string_view rest(list);
    constexpr std::string_view separators = ", \t\r\n";
    while (true) {
        const auto start = rest.find_first_not_of(separators);
        if (start == std::string_view::npos) break;
        rest.remove_prefix(start);
        // For the last name find_first_of gives npos; the minimum turns that into the remaining
        // length, which keeps remove_prefix in range.
        const auto end = std::min(rest.find_first_of(separators), rest.size());
        names.emplace_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    return names;
}

// config_read_string falls back for both failures alike; param_reader needs them apart to remember
// a value that exists but was passed over.
enum class text_value { missing, usable, unusable };

text_value read_registry_text(const char* subkey, const char* name, char* buffer, std::size_t size);

// The values of one INTF key that its Params list names, by 1-based position; a position
// beyond the list reads as empty. Remembers the first value that is there but cannot be used.
class param_reader {
public:
    // Both arguments are held by address, so they must outlive the reader.
    param_reader(const char* intf_key, const std::vector<std::string>& names)
        : intf_key_(intf_key), names_(names) {}

    // Positions start at 1; 0 would index before the list. The size includes the terminator, and a
    // longer value reads as empty instead of being cut: with size 20, at most 19 characters get
    // through.
    std::string read(std::size_t position, std::size_t size) {
        if (position > names_.size()) return {};
        const std::string& name = names_[position - 1];
        std::vector<char> buffer(size);
        const text_value got = read_registry_text(intf_key_, name.c_str(), buffer.data(), size);
        if (got == text_value::unusable && unusable_.empty()) unusable_ = name;
        return got == text_value::usable ? buffer.data() : "";
    }
    const std::string& unusable() const { return unusable_; }

private:
    const char* intf_key_;
    const std::vector<std::string>& names_;
    std::string unusable_;
};

// Reads INTF<n>; false when the key is unused or skipped.
bool load_interface(int n, intf_config& entry, char (&unusable)[64]) {
    // A false return leaves entry and unusable untouched, so config_load can offer the same slot
    // to the next key.
    char intf_key[16];
    std::snprintf(intf_key, sizeof intf_key, "INTF%d", n);

    char type[20];
    if (config_read_string(intf_key, "Interface", "", type, sizeof type) == 0) return false;
    char driver[20];
    // A type without an alias serves as its own driver name.
    config_read_string("Aliases", type, type, driver, sizeof driver);
    char list[256];
    config_read_string("Params", driver, "", list, sizeof list);
    const std::vector<std::string> names = split_names(list);

    param_reader params(intf_key, names);
    const std::string lu_text = params.read(1, 40);
    // The leading digit is required because config_number would turn text such as "-1" into unit
    // 0.
    if (lu_text.empty() || lu_text[0] < '0' || lu_text[0] > '9') return false;
    // A unit beyond int32 would wrap to -1 and end the table early.
    const std::uint64_t lu = config_number(lu_text.c_str());
    if (lu > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return false;

    entry = intf_config{};
    entry.logical_unit = static_cast<std::int32_t>(lu);
    // Positions in the Params list: 1 logical unit, 2 symbolic name, 4 and 5 the numbers, 6 to 21
    // the sixteen params. Position 3 is not read.
    copy_field(entry.symbolic_name, params.read(2, 40));
    copy_field(entry.driver_name, driver);
    entry.number0 = 0;
    // Keeps the low 32 bits, so "0xffffffff" is stored as -1.
    entry.number1 = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(config_number(params.read(4, 40).c_str())));
    entry.number2 = static_cast<std::int32_t>(
        static_cast<std::uint32_t>(config_number(params.read(5, 40).c_str())));
    for (std::size_t i = 0; i < 16; ++i) copy_field(entry.params[i], params.read(6 + i, 20));
    char visa[40];
    config_read_string(intf_key, "VISAName", "", visa, sizeof visa);
    copy_field(entry.visa_name, visa);
    copy_field(unusable, params.unusable());
    return true;
}

// 99 exceeds every base config_number uses, so the terminator or any other character ends its
// loop.
unsigned digit_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    return 99;
}

// Reads one value as text: usable, missing, or there but not text or too long.
text_value read_registry_text(const char* subkey, const char* name, char* buffer,
                              std::size_t size) {
    std::string path = config_key;
    if (subkey != nullptr && *subkey != '\0') path.append("\\").append(subkey);
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return text_value::missing;
    DWORD type = REG_NONE;
    DWORD bytes = static_cast<DWORD>(size);
    const LONG status = RegQueryValueExA(key, name, nullptr, &type,
                                         reinterpret_cast<std::uint8_t*>(buffer), &bytes);
    RegCloseKey(key);
    // ERROR_MORE_DATA means the value exists but does not fit, which counts as unusable, not
    // missing.
    if (status != ERROR_SUCCESS && status != ERROR_MORE_DATA) return text_value::missing;
    // Only text counts: raw bytes of another type need not even be terminated.
    const bool text = status == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ) &&
                      bytes > 0 && bytes <= size && std::memchr(buffer, '\0', bytes) != nullptr;
    return text ? text_value::usable : text_value::unusable;
}

}  // namespace

// A value that is too long or not text gives way to the fallback; only the fallback is ever cut to
// size. The result is the length without the terminator.
std::size_t config_read_string(const char* subkey, const char* name, const char* fallback,
                               char* buffer, std::size_t size) {
    if (size == 0) return 0;
    if (read_registry_text(subkey, name, buffer, size) == text_value::usable)
        return std::strlen(buffer);
    const std::size_t length = std::min(std::strlen(fallback), size - 1);
    std::memmove(buffer, fallback, length);
    buffer[length] = '\0';
    return length;
}

// The prefix picks the base: "0x1F" is 31, "0b101" is 5 and "017" is 15. Reading stops at the
// first character that is no digit of that base, so "12ab" gives 12, and text without digits gives
// 0.
std::uint64_t config_number(const char* text) {
    while (*text == ' ' || *text == '\t') ++text;
    unsigned base = 10;
    if (text[0] == '0' && text[1] == 'x') {
        base = 16;
        text += 2;
    } else if (text[0] == '0' && text[1] == 'b') {
        base = 2;
        text += 2;
    } else if (text[0] == '0') {
        base = 8;
        ++text;
    }
    constexpr std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t value = 0;
    // Testing before multiplying avoids wrap-around; once the limit is reached, further digits
    // leave it there.
    for (unsigned digit; (digit = digit_value(*text)) < base; ++text)
        value = value > (limit - digit) / base ? limit : value * base + digit;
    return value;
}

void config_load() {
    // The hive file is looked at once for the whole configuration, not once per value.
    registry::ReadSnapshot snapshot;
    interface_table_t& t = table();
    // Counts filled slots, not key numbers: with only INTF0 and INTF3 in use, INTF3 lands in slot
    // 1 and keys[1] records its name.
    int used = 0;
    for (int n = 0; n < kMaxInterfaces; ++n) {
        if (!load_interface(n, t.entries[used], t.unusable_values[used])) continue;
        std::snprintf(t.keys[used], sizeof t.keys[used], "INTF%d", n);
        ++used;
    }
    // lu_enum_next takes a logical unit of -1 as the end of the table.
    for (int i = used; i < kMaxInterfaces; ++i) t.entries[i].logical_unit = -1;
    t.end_marker = -1;
}

const interface_table_t& interface_table() {
    return loaded_table();
}

// A BaseDir that does not start with "/" is passed over for the library's own folder. A folder too
// long for the buffer leaves the result empty.
std::string_view config_basedir() {
    // A plain buffer: nothing of it is left on the heap when the library is unloaded.
    static char basedir[PATH_MAX];
    static std::atomic<int> created{0};
    once_init(created, [] {
        char configured[260];
        std::string folder;
        if (config_read_string("", "BaseDir", "", configured, sizeof configured) > 0 &&
            configured[0] == '/')
            folder = configured;
        else folder = os_library_folder();
        if (folder.size() < sizeof basedir) std::memcpy(basedir, folder.c_str(), folder.size() + 1);
    });
    return basedir;
}

// Null means no usable alias; an alias configured as empty text comes back as "". The text stays
// valid only until the next call, which reuses the buffer.
const char* device_alias(const char* name) {
    static char working[256];
    config_read_string("Devices", name, not_found, working, sizeof working);
    return std::strcmp(working, not_found) == 0 ? nullptr : working;
}

void lu_enum_begin() {
    this_thread().lu_cursor = 0;
}

bool lu_enum_next(luinfo_record* record) {
    // The cursor moves only when a record is delivered, so calling again after the end keeps
    // returning false.
    int& cursor = this_thread().lu_cursor;
    const interface_table_t& t = loaded_table();
    if (cursor < 0 || cursor >= kMaxInterfaces || t.entries[cursor].logical_unit == -1)
        return false;
    const intf_config& entry = t.entries[cursor++];
    *record = luinfo_record{};
    record->logical_unit = entry.logical_unit;
    copy_field(record->symbolic_name, entry.symbolic_name);
    copy_field(record->driver_name, entry.driver_name);
    record->number0 = entry.number0;
    record->number1 = entry.number1;
    record->number2 = entry.number2;
    for (std::size_t i = 0; i < 16; ++i) record->params[i] = entry.params[i];
    copy_field(record->visa_name, entry.visa_name);
    return true;
}

void lu_enum_end() {
    this_thread().lu_cursor = 0;
}

// The slot of the record lu_enum_next delivered last, for config_unusable_value and
// config_interface_key. It is -1 before the first record and after lu_enum_end, so ask before
// ending the walk.
int lu_enum_position() {
    return this_thread().lu_cursor - 1;
}

// Takes a table slot as given by lu_enum_position, not the number in the key's name; a slot out of
// range gives empty text.
std::string_view config_unusable_value(int position) {
    if (position < 0 || position >= kMaxInterfaces) return {};
    return loaded_table().unusable_values[position];
}

std::string_view config_interface_key(int position) {
    if (position < 0 || position >= kMaxInterfaces) return {};
    return loaded_table().keys[position];
}

}  // namespace vorn

using namespace vorn;

namespace {

process_lock lulist_lock;
// One element more than the table has slots, so the closing -1 fits even when every slot is used.
std::int32_t lulist[kMaxInterfaces + 1];
bool lulist_built = false;

}  // namespace

extern "C" int igetlulist(int** list) {
    return report_error(0, catch_errors([&] {
                            if (list == nullptr) return I_ERR_PARAMETER;
                            held_lock hold(lulist_lock.get(), lock_mode::exclusive);
                            // Built by the first successful call and then reused. That call also
                            // resets the calling thread's enumeration cursor, so it must not fall
                            // inside another walk.
                            if (!lulist_built) {
                                int count = 0;
                                luinfo_record record;
                                lu_enum_begin();
                                while (count < kMaxInterfaces && lu_enum_next(&record)) {
                                    if (record.logical_unit > 0)
                                        lulist[count++] = record.logical_unit;
                                }
                                lu_enum_end();
                                lulist[count] = -1;
                                // Set last, so a build that is broken off by an exception starts
                                // afresh on the next call.
                                lulist_built = true;
                            }
                            *list = lulist;
                            return 0;
                        }));
}
