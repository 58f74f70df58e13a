#include "m_driver.h"

#include "m_intr.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <vorn.h>

#include "m_config.h"
#include "m_lock.h"
#include "o_posix/o_vorn_p.h"

namespace vorn {
namespace {

constexpr std::size_t max_file_name = 127;

// Plain buffers: nothing of the table is left on the heap when the library is unloaded.
struct driver_slot {
    char file_name[max_file_name + 1] = {};  // with the suffix, as it lies in the drivers folder
    char path[PATH_MAX] = {};                // resolved, absolute
    void* module = nullptr;
};

std::array<driver_slot, kMaxDrivers>& driver_table() {
    static never_destroyed<std::array<driver_slot, kMaxDrivers>> table;
    static std::atomic<int> created{0};
    once_init(created, [] { table.construct(); });
    return table.get();
}

bool same_name(const std::string& a, const std::string& b) {
    return a.size() == b.size() && ::strcasecmp(a.c_str(), b.c_str()) == 0;
}

driver_slot* find_loaded(const std::string& file_name) {
    for (driver_slot& slot : driver_table()) {
        if (slot.module != nullptr && same_name(slot.file_name, file_name)) return &slot;
    }
    return nullptr;
}

driver_slot* free_slot() {
    for (driver_slot& slot : driver_table()) {
        if (slot.module == nullptr) return &slot;
    }
    return nullptr;
}

// A name that could leave the drivers folder is no driver name.
bool acceptable_name(const char* name) {
    return name != nullptr && *name != '\0' && std::strchr(name, '/') == nullptr &&
           std::strstr(name, "..") == nullptr;
}

bool is_regular_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

// The file of that name in the folder, matched without regard to case as the configuration
// may spell it otherwise; the exact spelling wins, more than one other match finds none.
std::string find_in_folder(const std::string& folder, const std::string& file_name) {
    if (is_regular_file(folder + "/" + file_name)) return file_name;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(folder.c_str()), ::closedir);
    if (dir == nullptr) return {};
    std::string found;
    while (const dirent* entry = ::readdir(dir.get())) {
        if (!same_name(entry->d_name, file_name)) continue;
        if (!found.empty()) return {};
        found = entry->d_name;
    }
    return found;
}

bool is_shortage(int error) {
    return error == EMFILE || error == ENFILE || error == ENOMEM;
}

// dlopen keeps no errno: whether a descriptor can be had now tells a shortage from a file
// that is not a driver.
int descriptor_shortage() {
    const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (probe >= 0) {
        ::close(probe);
        return 0;
    }
    return is_shortage(errno) ? errno : 0;
}

// ENOMEM when the address space has no room for the file's segments (the loader's errno does
// not survive it); else 0.
int mapping_shortage(const char* path) {
    struct stat st {};
    if (::stat(path, &st) != 0) return 0;
    const std::size_t length = static_cast<std::size_t>(st.st_size) + (std::size_t{1} << 20);
    void* probe = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (probe != MAP_FAILED) {
        ::munmap(probe, length);
        return 0;
    }
    return errno == ENOMEM ? ENOMEM : 0;
}

// Running out of descriptors or memory says nothing about the driver: the caller hears
// I_ERR_NO_RESOURCES, and the event log what ran out.
int shortage(const std::string& file_name, int error) {
    char line[160];
    std::snprintf(line, sizeof line, "ERROR: Out of resources loading driver %.64s: %s\n",
                  file_name.c_str(), std::strerror(error));
    vorn_put_log(line);
    return I_ERR_NO_RESOURCES;
}

// Loads the driver file into a free slot; slot stays null when it is missing, cannot be
// loaded or the table is full. Returns I_ERR_NO_RESOURCES when the system was short of
// descriptors or memory, else 0. Code is loaded only from an absolute, resolved path.
int load_driver(const std::string& file_name, driver_slot*& slot) {
    slot = nullptr;
    const std::string_view basedir = config_basedir();
    if (basedir.empty() || basedir.front() != '/') return 0;
    const std::string folder = std::string(basedir) + "/drivers";
    errno = 0;
    const std::string found = find_in_folder(folder, file_name);
    if (found.empty()) return is_shortage(errno) ? shortage(file_name, errno) : 0;
    char resolved[PATH_MAX];
    if (::realpath((folder + "/" + found).c_str(), resolved) == nullptr ||
        !is_regular_file(resolved))
        return 0;
    driver_slot* free = free_slot();
    if (free == nullptr) return 0;
    void* module = ::dlopen(resolved, RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        int error = descriptor_shortage();
        if (error == 0) error = mapping_shortage(resolved);
        return error != 0 ? shortage(found, error) : 0;
    }
    std::snprintf(free->file_name, sizeof free->file_name, "%s", found.c_str());
    std::snprintf(free->path, sizeof free->path, "%s", resolved);
    free->module = module;
    slot = free;
    return 0;
}

void driver_unload(driver_slot& slot) {
    void* module = slot.module;
    slot = driver_slot{};
    ::dlclose(module);
}

std::string entry_name(const driver_slot& slot) {
    const std::size_t suffix = std::strlen(os_driver_suffix());
    const std::string file_name = slot.file_name;
    return file_name.substr(0, file_name.size() - suffix) + "_getentry";
}

constexpr driver_services services = {
    .register_intr_callback = register_intr_callback,
    .intr_enabled = intr_enabled,
    .callback_log = callback_log,
};

}  // namespace

int driver_entry(const char* driver_name, driver_getentry_fn* entry) {
    *entry = nullptr;
    if (!acceptable_name(driver_name)) return 0;
    const std::string file_name = std::string(driver_name) + os_driver_suffix();
    if (file_name.size() > max_file_name) return 0;
    driver_slot* slot = find_loaded(file_name);
    const bool loaded_now = slot == nullptr;
    if (loaded_now) {
        if (const int err = load_driver(file_name, slot)) return err;
    }
    if (slot == nullptr) return 0;
    // The stored name's stem: the case the file really has, which is what it exports.
    void* symbol = ::dlsym(slot->module, entry_name(*slot).c_str());
    if (symbol == nullptr) {
        // Only a module this call loaded goes: another session may be using a loaded one.
        if (loaded_now) driver_unload(*slot);
        return I_ERR_OS;
    }
    *entry = reinterpret_cast<driver_getentry_fn>(symbol);
    return 0;
}

const driver_services* vorn_driver_services() {
    return &services;
}

int driver_table_count() {
    int count = 0;
    for (const driver_slot& slot : driver_table()) count += slot.module != nullptr ? 1 : 0;
    return count;
}

bool driver_table_has(const char* driver_name) {
    return find_loaded(std::string(driver_name) + os_driver_suffix()) != nullptr;
}

void keep_library_loaded() {
    static constinit std::once_flag pinned;
    std::call_once(pinned, [] {
        Dl_info info{};
        if (::dladdr(reinterpret_cast<const void*>(&keep_library_loaded), &info) != 0 &&
            info.dli_fname != nullptr)
            ::dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);  // never closed
    });
}

std::string driver_table_path(const char* driver_name) {
    const driver_slot* slot = find_loaded(std::string(driver_name) + os_driver_suffix());
    return slot != nullptr ? slot->path : std::string();
}

}  // namespace vorn
