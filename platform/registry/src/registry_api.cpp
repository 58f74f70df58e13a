// The registry calls over the hive files.
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_map>

#include "registry.h"
#include "view.h"

namespace registry::detail {

namespace {

// What a handle stands for: a root and a path below it, not a pointer to a key. Calls look the
// path up afresh, so a handle whose key has since been deleted gets ERROR_FILE_NOT_FOUND from
// reads and value writes.
struct OpenKey {
    Root root;
    std::string path;
};

// Open keys are numbered handles, never addresses, so they cannot meet the predefined
// root values and a stale handle is recognised.
class HandleTable {
public:
    // Numbers run from 1 to 0x7FFFFFFF and then wrap to 1, which keeps them clear of null and of
    // the predefined roots. The loop steps over numbers still open after a wrap. Counting on from
    // the last number, rather than taking the lowest free one, delays the reuse of a closed
    // handle.
    HKEY add(OpenKey key) {
        std::lock_guard lock(mutex_);
        do {
            next_ = next_ + 1 >= kFirstRoot ? 1 : next_ + 1;
        } while (keys_.count(next_));
        keys_.emplace(next_, std::move(key));
        return reinterpret_cast<HKEY>(next_);
    }
    std::optional<OpenKey> find(HKEY key) {
        const auto id = reinterpret_cast<uintptr_t>(key);
        // The predefined roots are not in the table; they resolve to an empty path without taking
        // the lock.
        if (key == HKEY_CLASSES_ROOT) return OpenKey{Root::classes, {}};
        if (key == HKEY_CURRENT_USER) return OpenKey{Root::user, {}};
        if (key == HKEY_LOCAL_MACHINE) return OpenKey{Root::machine, {}};
        std::lock_guard lock(mutex_);
        auto it = keys_.find(id);
        if (it == keys_.end()) return std::nullopt;
        // A copy is returned, so the caller can go on using it after the lock is gone, even if
        // another thread closes the handle.
        return it->second;
    }
    bool remove(HKEY key) {
        std::lock_guard lock(mutex_);
        // False for a number that is not open, so closing a handle twice is reported the second
        // time.
        return keys_.erase(reinterpret_cast<uintptr_t>(key)) == 1;
    }

private:
    static constexpr uintptr_t kFirstRoot = 0x80000000u;
    // Guards both keys_ and next_.
    std::mutex mutex_;
    std::unordered_map<uintptr_t, OpenKey> keys_;
    uintptr_t next_ = 0;
};

// Built on first use; the language makes that initialisation happen once even when threads race to
// it.
HandleTable& handles() {
    static HandleTable table;
    return table;
}

bool is_root(HKEY key) {
    return key == HKEY_CLASSES_ROOT || key == HKEY_CURRENT_USER || key == HKEY_LOCAL_MACHINE;
}

// Names go into a line-based file: line breaks would split it. The registry's own limits
// apply: 512 levels and 255 characters for a key name, 16383 for a value name.
bool valid_key_path(std::string_view path) {
    const auto parts = split_path(path);
    if (key_path_refusal(parts)) return false;
    for (auto part : parts)
        if (part.find_first_of("\r\n") != std::string_view::npos) return false;
    return true;
}

// The empty name passes: it stands for the key's default value.
bool valid_value_name(std::string_view name) {
    return name.size() <= 16383 && name.find_first_of("\r\n") == std::string_view::npos;
}

// Makes a null argument mean the same as "": the open key itself for a subkey, the default value
// for a value name.
std::string_view text_or_empty(const char* s) {
    return s ? std::string_view(s) : std::string_view();
}

// Text types always reach the caller terminated, whatever the file held.
std::vector<uint8_t> caller_bytes(const Value& v) {
    std::vector<uint8_t> out = v.data;
    if (v.type == REG_SZ || v.type == REG_EXPAND_SZ || v.type == REG_MULTI_SZ) {
        // The three stored bytes "a\0b" of a REG_MULTI_SZ first gain the terminator of "b" and
        // then the one that ends the list, five bytes in all. Empty data of that type becomes two
        // zero bytes, and data already terminated stays as it is.
        if (out.empty() || out.back() != 0) out.push_back(0);
        if (v.type == REG_MULTI_SZ && (out.size() < 2 || out[out.size() - 2] != 0))
            out.push_back(0);
    }
    return out;
}

// Serves three kinds of call: without size it reports only the type, with size but no data it
// reports the length needed, and with both it copies. The length is that of caller_bytes, so it
// can exceed what the hive stores.
LONG copy_value(const Value& v, DWORD* type, uint8_t* data, DWORD* size) {
    if (data && !size) return ERROR_INVALID_PARAMETER;
    // Set before the size check, so the caller learns the type along with ERROR_MORE_DATA.
    if (type) *type = v.type;
    const std::vector<uint8_t> bytes = caller_bytes(v);
    const auto needed = static_cast<DWORD>(bytes.size());
    if (!size) return ERROR_SUCCESS;
    // Nothing is copied in part: a short buffer stays untouched and the size tells what to
    // allocate.
    if (data && *size < needed) {
        *size = needed;
        return ERROR_MORE_DATA;
    }
    if (data && needed) std::memcpy(data, bytes.data(), needed);
    *size = needed;
    return ERROR_SUCCESS;
}

// The size counts the terminator when the buffer is too small but not on success: "Run" needs a
// buffer of 4, is refused with 4 reported for a buffer of 3, and reports 3 once copied.
LONG copy_name(std::string_view name, char* out, DWORD* out_size) {
    if (!out || !out_size) return ERROR_INVALID_PARAMETER;
    if (*out_size < name.size() + 1) {
        *out_size = static_cast<DWORD>(name.size() + 1);
        return ERROR_MORE_DATA;
    }
    std::memcpy(out, name.data(), name.size());
    out[name.size()] = '\0';
    *out_size = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// No exception leaves a registry call.
template <class F>
LONG guarded(F&& body) noexcept {
    // The function is noexcept, so an exception that got past these handlers would end the
    // process. Whatever is not a failed allocation becomes ERROR_WRITE_FAULT, in reading calls
    // too.
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return ERROR_OUTOFMEMORY;
    } catch (...) {
        return ERROR_WRITE_FAULT;
    }
}

LONG create_key(const OpenKey& base, std::string_view subkey, HKEY* result, DWORD* disposition) {
    if (!result) return ERROR_INVALID_PARAMETER;
    *result = nullptr;
    // The limits are checked on the joined path, since base and subkey can each be within them and
    // their sum not: 510 levels plus 3 gives 513, which is refused.
    const std::string path = join_path(base.path, subkey);
    if (!valid_key_path(path)) return ERROR_INVALID_PARAMETER;
    bool created = false;
    // An existing key needs no write, so keys can be opened this way from hives the
    // caller may not change.
    if (!View(base.root).exists(path)) {
        const WriteTarget target = write_target(base.root, path);
        // Through the class root the key lies two levels deeper in its hive.
        if (!valid_key_path(target.path)) return ERROR_INVALID_PARAMETER;
        const LONG rc = update_hive(target.hive, [&](Hive& hive, bool& changed) {
            // The key is looked for again inside the update. If it has appeared since the check
            // above, create reports it as not new, no change is signalled and the caller gets
            // REG_OPENED_EXISTING_KEY.
            created = changed = hive.create(target.path).second;
            return ERROR_SUCCESS;
        });
        // Leaves before a handle is made, so after a failure the result is null and the
        // disposition is untouched.
        if (rc != ERROR_SUCCESS) return rc;
    }
    if (disposition) *disposition = created ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = handles().add({base.root, path});
    return ERROR_SUCCESS;
}

// Sets a value in a key that must already exist in the target hive; a missing key is an error and
// is not created.
LONG set_value(const OpenKey& key, std::string_view name, Value value) {
    if (!valid_value_name(name)) return ERROR_INVALID_PARAMETER;
    const WriteTarget target = write_target(key.root, key.path);
    return update_hive(target.hive, [&](Hive& hive, bool& changed) {
        Key* k = hive.find(target.path);
        if (!k) return ERROR_FILE_NOT_FOUND;
        const Value* old = k->find_value(name);
        // Writing a value equal to the one present signals no change to update_hive.
        changed = !old || !(*old == value);
        if (changed) k->set_value(name, std::move(value));
        return ERROR_SUCCESS;
    });
}

// A missing key and a missing value give the same error. Through the class root only the hive
// chosen by write_target is changed, so deleting a value from the user hive can bring a machine
// value of that name back into view.
LONG delete_value(const OpenKey& key, std::string_view name) {
    const WriteTarget target = write_target(key.root, key.path);
    return update_hive(target.hive, [&](Hive& hive, bool& changed) {
        Key* k = hive.find(target.path);
        if (!k || !k->erase_value(name)) return ERROR_FILE_NOT_FOUND;
        changed = true;
        return ERROR_SUCCESS;
    });
}

// leaf_only refuses a key that has subkeys, whole_tree removes the key with all below it, and
// contents empties the key but keeps it.
enum class DeleteMode { leaf_only, whole_tree, contents };

LONG delete_key(const OpenKey& base, std::string_view subkey, DeleteMode mode) {
    const std::string path = join_path(base.path, subkey);
    // A root is never deleted nor emptied.
    if (path.empty()) return ERROR_ACCESS_DENIED;
    const WriteTarget target = write_target(base.root, path);
    return update_hive(target.hive, [&](Hive& hive, bool& changed) {
        Key* k = hive.find(target.path);
        if (!k) return ERROR_FILE_NOT_FOUND;
        if (mode == DeleteMode::contents) {
            // Child names are relative to the key, so each is joined to its path before its tree
            // is erased.
            for (const auto& child : hive.subkey_names(target.path))
                hive.erase_tree(join_path(target.path, child));
            // Looked up anew after the erasures instead of relying on the pointer taken before
            // them.
            k = hive.find(target.path);
            changed = true;
            k->clear_values();
            return ERROR_SUCCESS;
        }
        // Looks at the target hive alone: subkeys that the class root shows from the other hive do
        // not block the deletion.
        if (mode == DeleteMode::leaf_only && hive.has_subkeys(target.path))
            return ERROR_ACCESS_DENIED;
        changed = hive.erase_tree(target.path);
        return ERROR_SUCCESS;
    });
}

}  // namespace

}  // namespace registry::detail

using namespace registry::detail;

extern "C" {

// Options and access rights are ignored. A null or empty subkey gives a second handle to the same
// key, to be closed on its own.
LONG RegOpenKeyExA(HKEY key, const char* subkey, DWORD, REGSAM, HKEY* result) {
    return guarded([&] {
        if (!result) return ERROR_INVALID_PARAMETER;
        *result = nullptr;
        const auto base = handles().find(key);
        if (!base) return ERROR_INVALID_HANDLE;
        std::string path = join_path(base->path, text_or_empty(subkey));
        if (!View(base->root).exists(path)) return ERROR_FILE_NOT_FOUND;
        *result = handles().add({base->root, std::move(path)});
        return ERROR_SUCCESS;
    });
}

LONG RegCreateKeyExA(HKEY key, const char* subkey, DWORD, char*, DWORD, REGSAM, void*, HKEY* result,
                     DWORD* disposition) {
    return guarded([&] {
        const auto base = handles().find(key);
        if (!base) return ERROR_INVALID_HANDLE;
        return create_key(*base, text_or_empty(subkey), result, disposition);
    });
}

LONG RegCloseKey(HKEY key) {
    return guarded([&] {
        // A root counts as closed successfully yet stays usable, as it has no entry to remove.
        return is_root(key) || handles().remove(key) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    });
}

LONG RegQueryValueExA(HKEY key, const char* name, DWORD*, DWORD* type, uint8_t* data, DWORD* size) {
    return guarded([&] {
        const auto open = handles().find(key);
        if (!open) return ERROR_INVALID_HANDLE;
        // The view holds the hives that v points into, so it has to outlive the copy.
        const View view(open->root);
        const Value* v = view.value(open->path, text_or_empty(name));
        return v ? copy_value(*v, type, data, size) : ERROR_FILE_NOT_FOUND;
    });
}

LONG RegSetValueExA(HKEY key, const char* name, DWORD, DWORD type, const uint8_t* data,
                    DWORD size) {
    return guarded([&] {
        // Null data is accepted with size 0 and stores an empty value.
        if (!data && size) return ERROR_INVALID_PARAMETER;
        const auto open = handles().find(key);
        if (!open) return ERROR_INVALID_HANDLE;
        // Bytes are kept as given, with no terminator added; caller_bytes sees to that on reading.
        Value value{type, data ? std::vector<uint8_t>(data, data + size) : std::vector<uint8_t>()};
        return set_value(*open, text_or_empty(name), std::move(value));
    });
}

LONG RegDeleteValueA(HKEY key, const char* name) {
    return guarded([&] {
        const auto open = handles().find(key);
        if (!open) return ERROR_INVALID_HANDLE;
        return delete_value(*open, text_or_empty(name));
    });
}

LONG RegDeleteKeyA(HKEY key, const char* subkey) {
    return guarded([&] {
        // Null is refused here, but "" is accepted and deletes the open key itself, unless that is
        // a root.
        if (!subkey) return ERROR_INVALID_PARAMETER;
        const auto open = handles().find(key);
        if (!open) return ERROR_INVALID_HANDLE;
        return delete_key(*open, subkey, DeleteMode::leaf_only);
    });
}

LONG RegDeleteTreeA(HKEY key, const char* subkey) {
    return guarded([&] {
        const auto open = handles().find(key);
        if (!open) return ERROR_INVALID_HANDLE;
        const std::string_view sub = text_or_empty(subkey);
        // The path is normalised first, so a subkey of nothing but backslashes also means the open
        // key, which is then emptied and kept.
        return delete_key(
            *open, sub,
            normalize_path(sub).empty() ? DeleteMode::contents : DeleteMode::whole_tree);
    });
}

LONG RegEnumKeyExA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, char* class_name,
                   DWORD* class_size, void* last_write) {
    return guarded([&] {
        const auto open = handles().find(key);
        if (!open) return ERROR_INVALID_HANDLE;
        const View view(open->root);
        // A missing key would list as empty and look like the end of an enumeration, so it is told
        // apart first.
        if (!view.exists(open->path)) return ERROR_FILE_NOT_FOUND;
        const auto names = view.subkeys(open->path);
        // The index counts in the list as it stands at this call: once entry 0 is deleted, the
        // former entry 1 answers to index 0.
        if (index >= names->size()) return ERROR_NO_MORE_ITEMS;
        const LONG rc = copy_name((*names)[index], name, name_size);
        if (rc != ERROR_SUCCESS) return rc;
        // Keys carry no class or write time here, so the class comes back empty and the time as
        // eight zero bytes.
        if (class_name && class_size && *class_size > 0) class_name[0] = '\0';
        if (class_size) *class_size = 0;
        if (last_write) std::memset(last_write, 0, 8);
        return ERROR_SUCCESS;
    });
}

LONG RegEnumValueA(HKEY key, DWORD index, char* name, DWORD* name_size, DWORD*, DWORD* type,
                   uint8_t* data, DWORD* data_size) {
    return guarded([&] {
        const auto open = handles().find(key);
        if (!open) return ERROR_INVALID_HANDLE;
        const View view(open->root);
        if (!view.exists(open->path)) return ERROR_FILE_NOT_FOUND;
        const auto values = view.values(open->path);
        if (index >= values->size()) return ERROR_NO_MORE_ITEMS;
        const auto& [value_name, value] = (*values)[index];
        // The name is written before the data is tried, so a data buffer that is too small still
        // leaves the caller with name and type.
        const LONG rc = copy_name(value_name, name, name_size);
        if (rc != ERROR_SUCCESS) return rc;
        return copy_value(*value, type, data, data_size);
    });
}

}  // extern "C"

namespace registry {

// Accepts an open handle as well as a predefined root. A missing value, one of another type and
// any failure all give nullopt.
std::optional<std::string> read_string(HKEY root, const std::string& subkey,
                                       const std::string& name) {
    try {
        const auto open = handles().find(root);
        if (!open) return std::nullopt;
        const View view(open->root);
        const Value* v = view.value(join_path(open->path, subkey), name);
        if (!v || (v->type != REG_SZ && v->type != REG_EXPAND_SZ)) return std::nullopt;
        const auto* begin = reinterpret_cast<const char*>(v->data.data());
        const std::string_view text(begin, v->data.size());
        // Cuts at the first NUL, so stored "ab\0c" gives "ab"; without a NUL the whole data is
        // taken. Variables in REG_EXPAND_SZ text are left unexpanded.
        return std::string(text.substr(0, text.find('\0')));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace registry
