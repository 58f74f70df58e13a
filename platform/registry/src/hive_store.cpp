#include "hive_store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>

#include "hive_text.h"

namespace registry::detail {

namespace {

// Identifies one version of a hive file. Writers replace the file by rename and keep its
// modification time rising, so a changed file always has a different signature.
struct Signature {
    bool present = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const Signature&) const = default;
};

int64_t mtime_ns(const struct stat& st) {
    return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

Signature signature_of(const struct stat& st) {
    return {true, st.st_dev, st.st_ino, st.st_size, mtime_ns(st)};
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

std::string env(const char* name) {
    const char* v = secure_getenv(name);
    return v ? std::string(v) : std::string();
}

std::string home_folder() {
    std::string home = env("HOME");
    if (!home.empty()) return home;
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buf[4096];
    if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_dir)
        return found->pw_dir;
    return {};
}

std::string folder_of(const std::string& file) {
    const size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

LONG error_from_errno(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return ERROR_ACCESS_DENIED;
    case ENOMEM: return ERROR_OUTOFMEMORY;
    case ENOSPC:
    case EDQUOT: return ERROR_DISK_FULL;
    default: return ERROR_WRITE_FAULT;
    }
}

bool read_all(int fd, std::string& out) {
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// Creates the folder and its parents; existing folders are fine.
bool make_folders(const std::string& folder) {
    for (size_t pos = 1; pos <= folder.size(); ++pos) {
        if (pos != folder.size() && folder[pos] != '/') continue;
        const std::string part = folder.substr(0, pos);
        if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    return true;
}

struct FileContents {
    std::string bytes;
    std::optional<struct stat> st;  // empty when the file does not exist
};

// Reads the file; false on an error other than its absence.
bool read_file(const std::string& path, FileContents& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return errno == ENOENT;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !read_all(fd.get(), out.bytes)) return false;
    out.st = st;
    return true;
}

struct CacheEntry {
    Signature signature;
    std::shared_ptr<const Hive> hive;
};

// Built on first use: callers may reach the registry from another library's load-time
// constructor, before this file's globals would be constructed.
struct HiveCache {
    std::mutex mutex;
    std::map<std::string, CacheEntry> entries;  // by file path
};
HiveCache& hive_cache() {
    static HiveCache cache;
    return cache;
}

class FileLock {
public:
    explicit FileLock(const std::string& path)
        : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        if (fd_.get() < 0) {
            error_ = errno;
            return;
        }
        while (::flock(fd_.get(), LOCK_EX) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                return;
            }
        }
    }
    ~FileLock() {
        if (fd_.get() >= 0 && error_ == 0) ::flock(fd_.get(), LOCK_UN);
    }
    int error() const { return error_; }

private:
    Fd fd_;
    int error_ = 0;
};

// The new file's time is now, but always later than the file it replaces, even when
// the clock is coarse or two writes fall in one tick.
struct timespec next_mtime(const std::optional<struct stat>& old) {
    struct timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    if (!old) return now;
    const int64_t floor = mtime_ns(*old) + 1;
    if (int64_t(now.tv_sec) * 1000000000 + now.tv_nsec >= floor) return now;
    return {static_cast<time_t>(floor / 1000000000), static_cast<long>(floor % 1000000000)};
}

LONG replace_file(const std::string& path, std::string_view text,
                  const std::optional<struct stat>& old) {
    std::string temp = path + ".XXXXXX";
    Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (fd.get() < 0) return error_from_errno(errno);
    const struct timespec mtime = next_mtime(old);
    const struct timespec times[2] = {mtime, mtime};
    const mode_t mode = old ? (old->st_mode & 07777) : 0644;
    const bool written = ::fchmod(fd.get(), mode) == 0 && write_all(fd.get(), text) &&
                         ::futimens(fd.get(), times) == 0 && ::fsync(fd.get()) == 0;
    const int err = errno;
    if (!written || ::close(fd.release()) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        const int failure = written ? errno : err;
        ::unlink(temp.c_str());
        return error_from_errno(failure);
    }
    Fd folder(::open(folder_of(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() >= 0) ::fsync(folder.get());
    return ERROR_SUCCESS;
}

}  // namespace

std::string_view root_name(HiveId id) {
    return id == HiveId::machine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
}

std::string hive_file(HiveId id) {
    const std::string file = std::string(root_name(id)) + ".reg";
    const std::string folder = env("VORN_REGISTRY");
    if (!folder.empty()) return folder + '/' + file;
    if (id == HiveId::machine) return "/etc/quenvardt/" + file;
    const std::string config = env("XDG_CONFIG_HOME");
    if (!config.empty() && config.front() == '/') return config + "/quenvardt/" + file;
    const std::string home = home_folder();
    return home.empty() ? std::string() : home + "/.config/quenvardt/" + file;
}

// The hives the thread's ReadSnapshot has seen, by HiveId.
struct SnapshotHives {
    std::shared_ptr<const Hive> hives[2];
};

namespace {

thread_local SnapshotHives* snapshot_hives = nullptr;

std::shared_ptr<const Hive>* snapshot_slot(HiveId id) {
    return snapshot_hives ? &snapshot_hives->hives[static_cast<int>(id)] : nullptr;
}

}  // namespace

std::shared_ptr<const Hive> load_hive(HiveId id) {
    std::shared_ptr<const Hive>* slot = snapshot_slot(id);
    if (slot != nullptr && *slot) return *slot;
    std::shared_ptr<const Hive> hive = load_hive_file(id);
    if (slot != nullptr) *slot = hive;
    return hive;
}

std::shared_ptr<const Hive> load_hive_file(HiveId id) {
    const std::string path = hive_file(id);
    if (path.empty()) return std::make_shared<const Hive>();
    struct stat st {};
    Signature now;
    if (::stat(path.c_str(), &st) == 0) now = signature_of(st);
    {
        std::lock_guard lock(hive_cache().mutex);
        auto it = hive_cache().entries.find(path);
        if (it != hive_cache().entries.end() && it->second.signature == now) return it->second.hive;
    }
    FileContents file;
    if (!read_file(path, file)) return std::make_shared<const Hive>();
    // Parse problems leave those lines out; readers take what the file says clearly.
    auto hive = std::make_shared<const Hive>(parse_hive(file.bytes, root_name(id)).hive);
    std::lock_guard lock(hive_cache().mutex);
    hive_cache().entries[path] = {file.st ? signature_of(*file.st) : Signature{}, hive};
    return hive;
}

LONG update_hive(HiveId id, const HiveChange& change) {
    // This thread's later reads see the change.
    if (std::shared_ptr<const Hive>* slot = snapshot_slot(id)) slot->reset();
    const std::string path = hive_file(id);
    if (path.empty()) return ERROR_ACCESS_DENIED;
    if (!make_folders(folder_of(path))) return error_from_errno(errno);
    FileLock lock(path + ".lock");
    if (lock.error() != 0) return error_from_errno(lock.error());
    FileContents file;
    if (!read_file(path, file)) return error_from_errno(errno);
    ParsedHive parsed = parse_hive(file.bytes, root_name(id));
    // Writing back a hive with lines we did not understand would drop them.
    if (!parsed.problems.empty()) return ERROR_BADDB;
    bool changed = false;
    const LONG result = change(parsed.hive, changed);
    if (result != ERROR_SUCCESS || !changed) return result;
    return replace_file(path, format_hive(parsed.hive, root_name(id)), file.st);
}

}  // namespace registry::detail

namespace registry {

ReadSnapshot::ReadSnapshot() {
    // Nested snapshots share the outermost one's view.
    if (detail::snapshot_hives != nullptr) return;
    own_ = std::make_unique<detail::SnapshotHives>();
    detail::snapshot_hives = own_.get();
}

ReadSnapshot::~ReadSnapshot() {
    if (own_ != nullptr) detail::snapshot_hives = nullptr;
}

}  // namespace registry
