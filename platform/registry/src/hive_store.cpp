#include "hive_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include "eventlog.h"
#include "file_size_guard.h"
#include "hive_text.h"

namespace registry::detail {

namespace {

// Identifies one version of a hive file, or why there is none to read. Writers replace the
// file by rename and keep its modification time rising, so a changed file always has a
// different signature; the change time catches a file made readable by chmod.
struct Signature {
    int error = ENOENT;  // 0 when the file is there
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    int64_t mtime_ns = 0;
    int64_t ctime_ns = 0;
    bool operator==(const Signature&) const = default;
};

int64_t nanoseconds(const struct timespec& t) {
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

int64_t mtime_ns(const struct stat& st) {
    return nanoseconds(st.st_mtim);
}

Signature signature_of(const struct stat& st) {
    return {0, st.st_dev, st.st_ino, st.st_size, mtime_ns(st), nanoseconds(st.st_ctim)};
}

Signature signature_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Signature{errno};
    return signature_of(st);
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
    const eventlog::FileSizeGuard past_the_limit_fails;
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

// Reads the file; 0, or the error that stopped it (ENOENT: there is none). A folder in its
// place fails with EISDIR; a pipe must not stall the reader.
int read_file(const std::string& path, FileContents& out) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (fd.get() < 0) return errno;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !read_all(fd.get(), out.bytes)) return errno;
    out.st = st;
    return 0;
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
    if (nanoseconds(now) >= floor) return now;
    return {static_cast<time_t>(floor / 1000000000), static_cast<long>(floor % 1000000000)};
}

// Temporaries are "<hive>.tmp-" and six letters or digits: a writer holding the lock owns
// any such file it finds, since every writer removes or renames its own before unlocking.
constexpr std::string_view kTempMark = ".tmp-";
constexpr size_t kTempLetters = 6;
constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

std::string file_name_of(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_temporary_of(std::string_view name, std::string_view hive_name) {
    if (name.size() != hive_name.size() + kTempMark.size() + kTempLetters) return false;
    if (name.substr(0, hive_name.size()) != hive_name) return false;
    name.remove_prefix(hive_name.size());
    if (name.substr(0, kTempMark.size()) != kTempMark) return false;
    name.remove_prefix(kTempMark.size());
    return name.find_first_not_of(kLetters) == std::string_view::npos;
}

// What a writer killed before its rename left beside the hive.
void remove_stale_temporaries(const std::string& path) {
    const std::string hive_name = file_name_of(path);
    std::unique_ptr<DIR, int (*)(DIR*)> folder(::opendir(folder_of(path).c_str()), ::closedir);
    if (!folder) return;
    while (const dirent* entry = ::readdir(folder.get())) {
        if (!is_temporary_of(entry->d_name, hive_name)) continue;
        struct stat st {};
        const int at = ::dirfd(folder.get());
        if (::fstatat(at, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
            ::unlinkat(at, entry->d_name, 0);
    }
}

// Creates "<hive>.tmp-XXXXXX" with the given mode (the umask applies, as to any new file).
Fd create_temporary(const std::string& path, mode_t mode, std::string& temp) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        unsigned char raw[kTempLetters];
        if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
            // No entropy yet: O_EXCL keeps even a guessable name safe.
            struct timespec now {};
            clock_gettime(CLOCK_MONOTONIC, &now);
            const auto seed = uint64_t(nanoseconds(now)) ^ (uint64_t(::getpid()) << 20) ^ attempt;
            for (size_t k = 0; k < sizeof raw; ++k)
                raw[k] = static_cast<unsigned char>(seed >> (8 * k));
        }
        temp = path + std::string(kTempMark);
        for (unsigned char r : raw) temp += kLetters[r % (sizeof kLetters - 1)];
        Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (fd.get() >= 0 || errno != EEXIST) return Fd(fd.release());
    }
    errno = EEXIST;
    return Fd();
}

// The replaced file's owner and mode stay; a new hive gets what the umask leaves of 0666.
bool take_over_ownership(int fd, const std::optional<struct stat>& old) {
    if (!old) return true;
    struct stat now {};
    if (::fstat(fd, &now) != 0) return false;
    // Only root or a member of the group can hand the file back; otherwise it stays ours.
    if (now.st_uid != old->st_uid || now.st_gid != old->st_gid)
        (void)::fchown(fd, old->st_uid, old->st_gid);
    return ::fchmod(fd, old->st_mode & 07777) == 0;
}

LONG replace_file(const std::string& path, std::string_view text,
                  const std::optional<struct stat>& old) {
    std::string temp;
    // Private until it carries the old file's mode: it holds the same text.
    Fd fd = create_temporary(path, old ? 0600 : 0666, temp);
    if (fd.get() < 0) return error_from_errno(errno);
    const struct timespec mtime = next_mtime(old);
    const struct timespec times[2] = {mtime, mtime};
    const bool written = take_over_ownership(fd.get(), old) && write_all(fd.get(), text) &&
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

// The file a hive path names once symbolic links are followed (it need not exist yet), so
// a writer replaces the link's target and keeps the link.
int follow_links(std::string path, std::string& out) {
    for (int hop = 0; hop < 40; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            out = std::move(path);
            return 0;
        }
        char target[PATH_MAX];
        const ssize_t n = ::readlink(path.c_str(), target, sizeof target);
        if (n < 0) return errno;
        if (static_cast<size_t>(n) == sizeof target) return ENAMETOOLONG;
        const std::string_view link(target, static_cast<size_t>(n));
        path = link.front() == '/' ? std::string(link) : folder_of(path) + '/' + std::string(link);
    }
    return ELOOP;
}

constexpr const char* kLogSource = "Registry";
constexpr int kLogError = 1;

// Why readers take the file as empty or in part; empty when they take it whole.
std::string read_problem(const std::string& path, int error, const ParsedHive* parsed) {
    if (error != 0 && error != ENOENT)
        return "Hive " + path + " cannot be read: " + std::generic_category().message(error);
    if (error != 0 || parsed->problems.empty()) return {};
    std::string text = "Hive " + path + ": " + parsed->problems.front();
    if (parsed->problems.size() > 1)
        text += " (" + std::to_string(parsed->problems.size() - 1) + " more lines not read)";
    return text;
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

struct OpenHive;

// The hives the thread's WriteBatch holds open, by HiveId; what its reads see of each.
struct BatchHives {
    std::unique_ptr<OpenHive> hives[2];
    std::shared_ptr<const Hive> views[2];
};

// The hives the thread's ReadSnapshot has seen, by HiveId.
struct SnapshotHives {
    std::shared_ptr<const Hive> hives[2];
};

namespace {

// Static TLS: this library can come in with one loaded at run time (libvorn32.so by a server),
// and the leak checker of the sanitizer builds can misread dynamic TLS (it must see this
// pointer to the thread's hives).
thread_local SnapshotHives* snapshot_hives __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local BatchHives* batch_hives __attribute__((tls_model("initial-exec"))) = nullptr;

std::shared_ptr<const Hive>* snapshot_slot(HiveId id) {
    return snapshot_hives ? &snapshot_hives->hives[static_cast<int>(id)] : nullptr;
}

}  // namespace

std::shared_ptr<const Hive> load_hive(HiveId id) {
    if (batch_hives != nullptr && batch_hives->views[static_cast<int>(id)])
        return batch_hives->views[static_cast<int>(id)];
    std::shared_ptr<const Hive>* slot = snapshot_slot(id);
    if (slot != nullptr && *slot) return *slot;
    std::shared_ptr<const Hive> hive = load_hive_file(id);
    if (slot != nullptr) *slot = hive;
    return hive;
}

std::shared_ptr<const Hive> load_hive_file(HiveId id) {
    const std::string path = hive_file(id);
    if (path.empty()) return std::make_shared<const Hive>();
    Signature version = signature_of(path);
    {
        std::lock_guard lock(hive_cache().mutex);
        auto it = hive_cache().entries.find(path);
        if (it != hive_cache().entries.end() && it->second.signature == version)
            return it->second.hive;
    }
    FileContents file;
    const int error = read_file(path, file);
    std::optional<ParsedHive> parsed;
    if (error == 0) {
        version = file.st ? signature_of(*file.st) : Signature{};
        parsed = parse_hive(file.bytes, root_name(id));
    }
    // Lines with problems are left out: readers take what the file says clearly.
    auto hive = parsed ? std::make_shared<const Hive>(std::move(parsed->hive))
                       : std::make_shared<const Hive>();
    // Out of descriptors or memory says nothing of the file: the next read tries again.
    const bool shortage = error == EMFILE || error == ENFILE || error == ENOMEM;
    if (!shortage) {
        std::lock_guard lock(hive_cache().mutex);
        CacheEntry& entry = hive_cache().entries[path];
        // Another thread read this version first and has said what was wrong with it.
        if (entry.hive && entry.signature == version) return entry.hive;
        entry = {version, hive};
    }
    const std::string problem = read_problem(path, error, parsed ? &*parsed : nullptr);
    if (!problem.empty()) eventlog_report(kLogSource, kLogError, 0, problem.c_str());
    return hive;
}

// A hive opened for writing: its file locked and read afresh, the hive as it was and as the
// changes so far make it.
struct OpenHive {
    std::string path;
    std::unique_ptr<FileLock> lock;
    FileContents file;
    HiveLayout layout;
    Hive before;
    Hive hive;
    bool changed = false;
};

namespace {

LONG open_hive(HiveId id, OpenHive& open) {
    const std::string named = hive_file(id);
    if (named.empty()) return ERROR_ACCESS_DENIED;
    if (const int error = follow_links(named, open.path)) return error_from_errno(error);
    if (!make_folders(folder_of(open.path))) return error_from_errno(errno);
    open.lock = std::make_unique<FileLock>(open.path + ".lock");
    if (open.lock->error() != 0) return error_from_errno(open.lock->error());
    if (const int error = read_file(open.path, open.file); error != 0 && error != ENOENT)
        return error_from_errno(error);
    ParsedHive parsed = parse_hive(open.file.bytes, root_name(id), &open.layout);
    // Writing back a hive with lines we did not understand would drop them.
    if (!parsed.problems.empty()) return ERROR_BADDB;
    open.before = parsed.hive;
    open.hive = std::move(parsed.hive);
    return ERROR_SUCCESS;
}

// Only the lines of what changed are written anew: comments and the rest stay as they are.
LONG write_hive(HiveId id, const OpenHive& open) {
    remove_stale_temporaries(open.path);
    return replace_file(
        open.path,
        edit_hive_file(open.file.bytes, open.layout, open.before, open.hive, root_name(id)),
        open.file.st);
}

}  // namespace

namespace {

LONG update_in_batch(BatchHives& batch, HiveId id, const HiveChange& change) {
    const int index = static_cast<int>(id);
    std::unique_ptr<OpenHive>& open = batch.hives[index];
    if (!open) {
        auto opened = std::make_unique<OpenHive>();
        if (const LONG error = open_hive(id, *opened)) return error;
        open = std::move(opened);
    }
    bool changed = false;
    const LONG result = change(open->hive, changed);
    if (changed) {
        open->changed = true;
        batch.views[index] = std::make_shared<const Hive>(open->hive);
    }
    return result;
}

}  // namespace

LONG update_hive(HiveId id, const HiveChange& change) {
    // This thread's later reads see the change.
    if (std::shared_ptr<const Hive>* slot = snapshot_slot(id)) slot->reset();
    if (batch_hives != nullptr) return update_in_batch(*batch_hives, id, change);
    OpenHive open;
    if (const LONG error = open_hive(id, open)) return error;
    bool changed = false;
    const LONG result = change(open.hive, changed);
    if (result != ERROR_SUCCESS || !changed) return result;
    return write_hive(id, open);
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

WriteBatch::WriteBatch() {
    if (detail::batch_hives != nullptr) return;
    own_ = std::make_unique<detail::BatchHives>();
    detail::batch_hives = own_.get();
}

WriteBatch::~WriteBatch() {
    commit();
}

LONG WriteBatch::commit() {
    if (own_ == nullptr) return ERROR_SUCCESS;
    detail::batch_hives = nullptr;
    LONG result = ERROR_SUCCESS;
    for (int index = 0; index < 2; ++index) {
        const std::unique_ptr<detail::OpenHive>& open = own_->hives[index];
        if (!open || !open->changed) continue;
        const LONG written = detail::write_hive(static_cast<detail::HiveId>(index), *open);
        if (result == ERROR_SUCCESS) result = written;
    }
    own_.reset();
    return result;
}

}  // namespace registry
