/*
 * Keeps named VARIANTs in memory behind IPropertyBag and stores them as a text file with one
 * Name=value line per entry, the values in literal syntax. Saving copies the entries out through
 * the private IMemoryBag interface, builds the whole text and only then replaces the file. Loading
 * parses every line before it fills a new bag through Write. A bag that does not answer
 * IID_IMemoryBag cannot be saved.
 */
#include "com/propbag.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "com/literal.h"
#include "com/object.h"
#include "file_size_guard.h"

namespace com {

namespace {

// The bag class's own interface, so the file functions can reach its entries.
struct IMemoryBag : IPropertyBag {
    virtual std::vector<std::pair<std::u16string, Variant>> entries() = 0;
};
constexpr IID IID_IMemoryBag = {
    0x6A1D2E41, 0x93C5, 0x4E0B, {0x8F, 0x27, 0x3B, 0x51, 0xC4, 0x0D, 0x7E, 0x92}};

// Folds only ASCII letters, independent of the locale: Size matches SIZE, but é does not match É.
bool same_name(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char16_t(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char16_t(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

class MemoryBag : public IMemoryBag, public ObjectRoot {
public:
    HRESULT Read(LPCOLESTR name, VARIANT* value, IErrorLog* log) override {
        if (!name || !value) return E_POINTER;
        std::lock_guard lock(lock_);
        const auto* entry = find(name);
        if (!entry) return E_INVALIDARG;
        // The type already in *value selects the conversion: VT_EMPTY returns the entry as stored,
        // VT_BSTR asks for text. The caller must therefore initialise *value.
        const VARTYPE asked = value->vt;
        HRESULT hr = asked == VT_EMPTY ? VariantCopy(value, &entry->second)
                                       : VariantChangeType(value, &entry->second, 0, asked);
        if (FAILED(hr) && log) {
            EXCEPINFO excep{};
            excep.scode = hr;
            log->AddError(name, &excep);
        }
        return hr;
    }
    HRESULT Write(LPCOLESTR name, VARIANT* value) override {
        if (!name || !value) return E_POINTER;
        Variant copy;
        // Follows by-reference values, so the bag holds no pointer into the caller's variables. A
        // failed copy leaves the old entry in place.
        if (HRESULT hr = VariantCopyInd(&copy, value); FAILED(hr)) return hr;
        std::lock_guard lock(lock_);
        // Overwriting keeps the entry's position and the spelling of its first write.
        if (auto* entry = find(name)) entry->second = std::move(copy);
        else entries_.emplace_back(name, std::move(copy));
        return S_OK;
    }
    // Returns a copy, so the caller can go through it without holding the lock.
    std::vector<std::pair<std::u16string, Variant>> entries() override {
        std::lock_guard lock(lock_);
        return entries_;
    }

protected:
    void* find_interface(REFIID iid) override {
        // IMemoryBag extends IPropertyBag by single inheritance, so one pointer serves both ids.
        if (iid == IID_IPropertyBag || iid == IID_IMemoryBag) return static_cast<IMemoryBag*>(this);
        return nullptr;
    }

private:
    // The caller must hold lock_. The pointer is good only until entries_ next grows.
    std::pair<std::u16string, Variant>* find(std::u16string_view name) {
        for (auto& e : entries_)
            if (same_name(e.first, name)) return &e;
        return nullptr;
    }

    std::mutex lock_;
    std::vector<std::pair<std::u16string, Variant>> entries_;
};

// Writes the text beside the file, syncs it and renames it over the file.
HRESULT replace_file(const std::string& path, const std::string& text) {
    // The temporary file shares the target's folder because rename cannot cross file systems.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return E_ACCESSDENIED;
    size_t done = 0;
    const eventlog::FileSizeGuard past_the_limit_fails;
    while (done < text.size()) {
        // write may take only part of the text, so the loop goes on from done; a signal that
        // interrupts it is no failure.
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    // mkostemp creates the file readable by its owner alone, hence the fchmod. The sync comes
    // before the rename so that, after a crash, the final name does not refer to data that never
    // reached the disk.
    const bool ok = done == text.size() && ::fchmod(fd, 0644) == 0 && ::fsync(fd) == 0;
    // close stands first so that it runs even when ok is false; the rename happens only if
    // everything before it succeeded.
    if (::close(fd) != 0 || !ok || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return E_FAIL;
    }
    // bag.txt gives ".", /bag.txt gives "/" and /var/bag.txt gives "/var".
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    // Syncing the folder makes the rename itself durable. A failure here is not reported, since
    // the file has already been replaced.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return S_OK;
}

}  // namespace

HRESULT create_property_bag(IPropertyBag** bag) {
    if (!bag) return E_POINTER;
    return make_object<MemoryBag>(IID_IPropertyBag, bag);
}

HRESULT save_property_bag(IPropertyBag* bag, const std::string& path) {
    ComPtr<IMemoryBag> memory;
    if (!bag || FAILED(bag->QueryInterface(IID_IMemoryBag, memory.put_void()))) return E_INVALIDARG;
    std::string text;
    for (const auto& [name, value] : memory->entries()) {
        // A value or name that cannot be stored ends the save before replace_file runs, so the
        // existing file stays as it was.
        if (!has_literal(value)) return DISP_E_BADVARTYPE;
        const std::string key = utf8_from_bstr(name.data(), name.size());
        // Such names would not survive loading: the line would be split at the wrong =, broken in
        // two, or skipped as a comment.
        if (key.empty() || key.find_first_of("=\r\n") != std::string::npos || key[0] == '#')
            return E_INVALIDARG;
        text += key + "=" + format_literal(value) + "\n";
    }
    return replace_file(path, text);
}

HRESULT load_property_bag(const std::string& path, IPropertyBag** bag, std::string* error) {
    if (!bag) return E_POINTER;
    *bag = nullptr;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read " + path;
        return E_ACCESSDENIED;
    }
    // Every line is read before anything is stored: a malformed line loads nothing.
    std::vector<std::pair<std::u16string, Variant>> entries;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        // The file is read in binary mode, so the \r of a CRLF line ending is removed by hand.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line[0] == '#') continue;
        // The first = ends the name, so a quoted value may contain more of them. Blanks before it
        // belong to the name.
        const size_t eq = line.find('=');
        std::string why;
        Variant value;
        if (eq == std::string::npos || eq == 0) why = "no \"Name=value\"";
        else parse_literal(std::string_view(line).substr(eq + 1), &value, &why);
        // parse_literal sets a message on each failure, so an empty why means success and its
        // result need not be checked.
        if (!why.empty()) {
            if (error) *error = "line " + std::to_string(number) + ": " + why;
            return E_INVALIDARG;
        }
        entries.emplace_back(u16_from_utf8(line.substr(0, eq)), std::move(value));
    }
    ComPtr<IPropertyBag> made;
    if (HRESULT hr = create_property_bag(made.put()); FAILED(hr)) return hr;
    // Write replaces an entry of the same name, so the last of several lines for one name wins.
    for (auto& [name, value] : entries) made->Write(name.c_str(), &value);
    *bag = made.detach();
    return S_OK;
}

}  // namespace com
