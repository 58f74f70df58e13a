/*
 * Binds the VORN library for a record, closes the record's session, reads the library's errors and
 * looks up interface names in the registry. LoadIoLibrary copies a process-wide table of entry
 * points into the record; a set LibraryModule then marks it as loaded, which CheckError and Unload
 * test before they call through the table. The registry lookups need no loaded library.
 * LookupInterface stores the names it finds, and these, like the connection name, are guarded by
 * texts_lock_.
 */
#include "vorn_data.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "ioservers/connection_name.h"
#include "registry.h"

namespace qvio {

namespace {

std::atomic<int> g_live_records{0};

// The number is the count of live records including the new one, in hexadecimal: the first gets
// QVIO1, a tenth alongside nine others QVIOa. The destructor lowers the count again.
std::u16string default_instance_name() {
    char text[16];
    std::snprintf(text, sizeof text, "QVIO%x", ++g_live_records);
    return std::u16string(text, text + std::strlen(text));
}

// Accepts a path that realpath gives back unchanged, so a relative path, a missing file, a
// symbolic link or a ".." on the way is refused.
bool resolved_absolute(const std::string& path) {
    if (path.empty() || path[0] != '/') return false;
    std::unique_ptr<char, decltype(&free)> real(realpath(path.c_str(), nullptr), &free);
    return real && path == real.get();
}

// A registry string value of an open key, terminated within its buffer.
std::string value_of(HKEY key, const char* name, size_t limit) {
    // The extra byte keeps a value of exactly limit bytes terminated. An absent, longer or
    // non-REG_SZ value comes back as an empty string.
    std::string buffer(limit + 1, '\0');
    DWORD size = DWORD(limit);
    DWORD type = 0;
    if (RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<uint8_t*>(buffer.data()),
                         &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return {};
    buffer.resize(std::min<size_t>(size, limit));
    return buffer.substr(0, buffer.find('\0'));
}

// Calls `visit` with each open "INTF" key of the configuration's root key, in order, while it
// answers true.
template <class Visit>
void each_interface_key(HKEY root, Visit visit) {
    for (DWORD i = 0;; ++i) {
        char name[121];
        // Set anew on each pass, because RegEnumKeyExA replaces the buffer size with the length of
        // the name it read.
        DWORD size = sizeof name;
        if (RegEnumKeyExA(root, i, name, &size, nullptr, nullptr, nullptr, nullptr) !=
            ERROR_SUCCESS)
            return;
        if (std::strncmp(name, "INTF", 4) != 0) continue;
        HKEY intf = nullptr;
        if (RegOpenKeyExA(root, name, 0, KEY_READ, &intf) != ERROR_SUCCESS) continue;
        const bool go_on = visit(intf);
        // The key is closed whatever the answer was, so visit must not keep the handle.
        RegCloseKey(intf);
        if (!go_on) return;
    }
}

constexpr char kConfigurationKey[] = "Software\\Quenvardt\\VORN\\CurrentVersion";
constexpr char kDevicesKey[] = "Software\\Quenvardt\\VORN\\CurrentVersion\\Devices";
constexpr size_t kAliasLimit = 256;  // the library's buffer: a longer value counts as absent

// A name the library looks up in Devices: an ASCII letter, name characters, a letter or
// digit last.
bool is_symbolic_name(const std::string& name) {
    const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
    const auto alnum = [&](char c) { return letter(c) || (c >= '0' && c <= '9'); };
    const auto name_char = [&](char c) { return alnum(c) || c == '_' || c == '-' || c == '.'; };
    return !name.empty() && letter(name.front()) && alnum(name.back()) &&
           std::all_of(name.begin(), name.end(), name_char);
}

}  // namespace

HRESULT library_result(int error) {
    return error == I_ERR_NO_ERROR ? S_OK : error == kLibraryTimeout ? kTimeoutError : kIOError;
}

// A VORN_LIBRARY setting is final: when resolved_absolute refuses it, the path is empty and
// LoadIoLibrary fails without trying the default. When secure_getenv gives null, which it also
// does in a set-user-ID process, the path is that of libvorn32.so beside this module, with
// symbolic links resolved.
std::string vorn_library_path() {
    if (const char* configured = secure_getenv("VORN_LIBRARY"))
        return resolved_absolute(configured) ? configured : std::string();
    const std::string self = com::module_path(reinterpret_cast<const void*>(&vorn_library_path));
    const std::string beside = self.substr(0, self.rfind('/') + 1) + "libvorn32.so";
    std::unique_ptr<char, decltype(&free)> real(realpath(beside.c_str(), nullptr), &free);
    return real ? std::string(real.get()) : std::string();
}

VornData::VornData() : Log(default_instance_name()) {}

VornData::~VornData() {
    Unload();
    --g_live_records;
}

namespace {

// The library bound once per path for the whole process and never unloaded: an object that
// goes while another thread's object comes must not unmap code that thread is entering.
struct Binding {
    void* module = nullptr;
    VornEntries table{};
};

// The lock is held across dlopen and the symbol lookups, so two threads cannot bind the same path
// twice. A failure is not remembered, and the next call tries again.
const Binding* process_binding(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, Binding> bound;
    std::lock_guard guard(lock);
    if (auto it = bound.find(path); it != bound.end()) return &it->second;
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) return nullptr;
    Binding binding{module, {}};
    bool complete = true;
#define QVIO_BIND(name)                                                                        \
    binding.table.name = reinterpret_cast<decltype(binding.table.name)>(dlsym(module, #name)); \
    complete = complete && binding.table.name;
    // One missing entry point rejects the whole library, so a record never receives a partly
    // filled table.
    QVIO_VORN_ENTRIES(QVIO_BIND)
#undef QVIO_BIND
    if (!complete) {
        dlclose(module);
        return nullptr;
    }
    // A std::map element keeps its address when others are added, so the pointer stays valid after
    // the lock is released.
    return &bound.emplace(path, binding).first->second;
}

}  // namespace

// Does nothing on a record that is already loaded. On failure the record is left as it was, since
// the table and module are set after the binding succeeds.
HRESULT VornData::LoadIoLibrary() {
    if (LibraryModule) return S_OK;
    const std::string path = vorn_library_path();
    if (path.empty()) return E_FAIL;
    const Binding* binding = process_binding(path);
    if (!binding) return E_FAIL;
    VornEntryTable = binding->table;
    LibraryModule = binding->module;
    return S_OK;
}

// The session must be closed before the table is cleared, because iclose is called through it. The
// module itself stays mapped for other records, and a second call finds Connected at 0 and closes
// nothing.
HRESULT VornData::Unload() {
    if (Connected && LibraryModule) VornEntryTable.iclose(Session);
    Connected = 0;
    Session = 0;
    LibraryModule = nullptr;
    VornEntryTable = {};
    return S_OK;
}

// Returns 0 without touching LastError when no library is loaded. Otherwise it records the number
// and its text, cut to 119 characters; the caller's text is written just when there is an error.
int VornData::CheckError(std::string* text) {
    if (!LibraryModule) return 0;
    const int error = VornEntryTable.igeterrno();
    LastError = error;
    LastErrorText.clear();
    if (error != I_ERR_NO_ERROR) {
        // A number without text is reported as the library's handlers report it.
        const char* s = VornEntryTable.igeterrstr(error);
        LastErrorText = std::string(s ? s : "Unknown error value").substr(0, 119);
        if (text) *text = LastErrorText;
    }
    // Comes after the number and text have been read, as it hands the library I_ERR_NO_ERROR in
    // their place.
    VornEntryTable.icauseerr(Session, I_ERR_NO_ERROR, 0);
    return error;
}

// Searches the INTF keys first, by Name (or LANName when that is empty) and by VISAName, and turns
// to the Devices aliases when none matches. The first match wins and comparison is case-sensitive;
// without a match the stored names and the output stay unchanged.
bool VornData::LookupInterface(const std::string& board, std::string* out) {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return false;
    bool found = false;
    each_interface_key(root, [&](HKEY intf) {
        std::string interface = value_of(intf, "Name", 40);
        if (interface.empty()) interface = value_of(intf, "LANName", 40);
        const std::string visa = value_of(intf, "VISAName", 40);
        if (interface == board || (!visa.empty() && visa == board)) {
            // An interface without a VISAName keeps the record's present one. visa_name() has
            // released texts_lock_ by the time set_found takes it.
            set_found(visa.empty() ? visa_name() : visa, interface);
            if (out) *out = interface;
            found = true;
        }
        return !found;
    });
    HKEY devices = nullptr;
    if (!found && RegOpenKeyExA(root, "Devices", 0, KEY_READ, &devices) == ERROR_SUCCESS) {
        for (DWORD i = 0; !found; ++i) {
            char name[41];
            char data[41] = {};
            // Both sizes are overwritten by the call and so start afresh here; data_size leaves
            // one byte for the terminator written below.
            DWORD name_size = sizeof name, data_size = sizeof data - 1, type = 0;
            if (RegEnumValueA(devices, i, name, &name_size, nullptr, &type,
                              reinterpret_cast<uint8_t*>(data), &data_size) != ERROR_SUCCESS ||
                std::strlen(name) < 2)
                break;
            data[std::min<DWORD>(data_size, sizeof data - 1)] = 0;
            if (board != name) continue;
            std::string interface(data);
            // An alias such as "gpib0,5" yields the interface "gpib0".
            interface = interface.substr(0, interface.find(','));
            set_found(visa_name(), interface);
            if (out) *out = interface;
            found = true;
        }
        RegCloseKey(devices);
    }
    RegCloseKey(root);
    return found;
}

// Gives the name back unchanged when it is not symbolic, when Devices cannot be opened, or when it
// has no usable alias there. An alias of "gpib0,5" gives "gpib0".
std::string VornData::interface_opened_as(const std::string& name) const {
    if (!is_symbolic_name(name)) return name;
    HKEY devices = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kDevicesKey, 0, KEY_READ, &devices) != ERROR_SUCCESS)
        return name;
    const std::string alias = value_of(devices, name.c_str(), kAliasLimit);
    RegCloseKey(devices);
    // The interface is what the library's address form has before its first separator.
    return alias.empty() ? name : alias.substr(0, alias.find_first_of(",;[:"));
}

int VornData::BoardOfUnit(int unit) const {
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return -1;
    int board = -1;
    each_interface_key(root, [&](HKEY intf) {
        // Compared as text, so unit 7 matches "7" but not "07".
        if (value_of(intf, "lu", 40) != std::to_string(unit)) return true;
        const auto visa = ioservers::parse_connection_name(value_of(intf, "VISAName", 40), BusName);
        // The first key with the unit ends the search even if its VISAName names no board or
        // carries a primary address; the result is then -1.
        if (visa && visa->resource && visa->primary == -1) board = visa->board;
        return false;
    });
    RegCloseKey(root);
    return board;
}

// On failure returns -1 with all three outputs at -1 and leaves the record's address fields alone.
int VornData::ParseAddress(const std::string& name, int* board, int* primary, int* secondary) {
    *board = *primary = *secondary = -1;
    const auto parsed = ioservers::parse_connection_name(name, BusName);
    if (!parsed || parsed->board == -1) return -1;
    *board = parsed->board, *primary = parsed->primary, *secondary = parsed->secondary;
    BoardNumber = SHORT(*board);
    // An address part absent from the name is -1 in the output, while the record keeps its earlier
    // value, which FormatAddress then uses.
    if (*primary != -1) PrimaryAddress = SHORT(*primary);
    if (*secondary != -1) SecondaryAddress = SHORT(*secondary);
    return *board;
}

HRESULT VornData::FormatAddress(std::string* text) const {
    return ioservers::compose_connection_name(BusName, BoardNumber, PrimaryAddress,
                                              SecondaryAddress, text);
}

// The copy is made under the lock, so the caller holds no reference into a string another thread
// may replace.
std::string VornData::connection_name() const {
    std::lock_guard lock(texts_lock_);
    return connection_name_;
}

void VornData::set_connection_name(const std::string& name) {
    std::lock_guard lock(texts_lock_);
    connection_name_ = name;
}

std::string VornData::visa_name() const {
    std::lock_guard lock(texts_lock_);
    return visa_name_;
}

void VornData::set_visa_name(const std::string& name) {
    std::lock_guard lock(texts_lock_);
    visa_name_ = name;
}

std::string VornData::interface_name() const {
    std::lock_guard lock(texts_lock_);
    return interface_name_;
}

void VornData::set_interface_name(const std::string& name) {
    std::lock_guard lock(texts_lock_);
    interface_name_ = name;
}

// Lists the values in key order, leaving out absent and empty ones; the list is empty when the
// configuration key cannot be opened.
std::vector<std::string> VornData::InterfaceValues(const char* value_name) const {
    std::vector<std::string> values;
    HKEY root = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kConfigurationKey, 0, KEY_READ, &root) != ERROR_SUCCESS)
        return values;
    each_interface_key(root, [&](HKEY intf) {
        if (std::string value = value_of(intf, value_name, 40); !value.empty())
            values.push_back(std::move(value));
        return true;
    });
    RegCloseKey(root);
    return values;
}

// Sets both names under one lock, so that no other writer's pair gets mixed with this one.
void VornData::set_found(const std::string& visa, const std::string& interface) {
    std::lock_guard lock(texts_lock_);
    visa_name_ = visa;
    interface_name_ = interface;
}

}  // namespace qvio
