// libioutils.so: the IOUtils, IORead and IOWrite classes and the IFields objects of reads.
#include "ioservers/ioutils.h"

#include <charconv>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string_view>
#include <vector>

#include "eventlog.h"
#include "fields.h"
#include "ioservers/trace.h"

COM_MODULE()

namespace ioutils {

namespace {

using com::ComPtr;
using com::Variant;

// ---- values as the bytes an instrument reads ------------------------------------------------

// A string as its bytes, a number as its shortest text, an array's elements joined by `sep`.
HRESULT value_bytes(const VARIANT& value, std::string_view sep, std::string* bytes) {
    // Text, the common case, goes straight to its bytes.
    if (value.vt == VT_BSTR || (value.vt == (VT_BYREF | VT_BSTR) && value.pbstrVal)) {
        *bytes = com::latin1_from_bstr(value.vt == VT_BSTR ? value.bstrVal : *value.pbstrVal);
        return S_OK;
    }
    Variant v;
    if (HRESULT hr = VariantCopyInd(&v, &value); FAILED(hr)) return hr;
    if (!(v.vt & VT_ARRAY)) {
        std::u16string text;
        if (HRESULT hr = com::to_text(v, &text); FAILED(hr)) return hr;
        *bytes = com::latin1_from_bstr(text.data(), text.size());
        return S_OK;
    }
    if (!v.parray || v.parray->cDims != 1) return DISP_E_TYPEMISMATCH;
    VARTYPE type;
    SafeArrayGetVartype(v.parray, &type);
    LONG lower;
    SafeArrayGetLBound(v.parray, 1, &lower);
    bytes->clear();
    for (ULONG i = 0; i < com::element_count(v.parray); ++i) {
        Variant item;
        const LONG at = lower + LONG(i);
        if (type == VT_VARIANT) {
            SafeArrayGetElement(v.parray, &at, &item);
        } else {
            item.vt = type;
            if (FAILED(SafeArrayGetElement(v.parray, &at, &item.llVal))) return DISP_E_TYPEMISMATCH;
        }
        std::string text;
        if (HRESULT hr = value_bytes(item, sep, &text); FAILED(hr)) return hr;
        if (i) bytes->append(sep);
        bytes->append(text);
    }
    return S_OK;
}

HRESULT write_through(IIO* io, std::string& bytes) {
    if (!io) return E_POINTER;
    // WriteBytes only reads the array: it can stand over the bytes themselves.
    com::ByteArrayView data(bytes.data(), ULONG(bytes.size()));
    SAFEARRAY* array = data.get();
    return io->WriteBytes(LONG(bytes.size()), &array);
}

std::u16string_view view_of(BSTR s) {
    return {s ? s : u"", SysStringLen(s)};
}

// ---- IRead ------------------------------------------------------------------------------------

// Enter's way to the bytes of one of this component's reads without the round trip through a
// BSTR that Data makes, nor a copy: the view holds while the caller keeps the read and sets
// no other buffer. Not in any type library.
struct IReadBytes : IUnknown {
    virtual std::string_view Bytes() = 0;
};
constexpr IID IID_IReadBytes = {
    0x3F8A2B06, 0x61C2, 0x4A7D, {0x8E, 0x35, 0x1B, 0x90, 0xD4, 0x27, 0x6F, 0x06}};

class Read : public com::DispatchImpl<ioservers::Guarded<IRead>, ioservers::kIReadTable>,
             public IReadBytes,
             public com::ObjectRoot {
public:
    HRESULT do_Data(VARIANT* data) override {
        if (!data) return E_POINTER;
        std::lock_guard lock(lock_);
        *data = Variant::latin1(view()).detach();
        return S_OK;
    }
    HRESULT do_get_Fields(IFields** fields) override {
        if (!fields) return E_POINTER;
        std::lock_guard lock(lock_);
        // Made once, when fields are first asked for: most reads never are.
        if (!shared_) shared_ = std::make_shared<const std::string>(view());
        return make_fields(shared_, fields);
    }
    // The buffer comes from the task allocator and is this object's from now on, also when
    // the call fails. It is kept as it came, not copied.
    HRESULT do_SetBuffer(char* buffer, LONG size) override {
        TaskBlock owned(buffer);
        if (size < 0) return E_INVALIDARG;
        if (!buffer && size > 0) return E_POINTER;
        std::lock_guard lock(lock_);
        block_ = std::move(owned);
        size_ = size_t(size);
        shared_.reset();
        return S_OK;
    }
    std::string_view Bytes() override {
        std::lock_guard lock(lock_);
        return view();
    }

protected:
    ioservers::CallGuard call_guard() override { return guard_of(*this); }
    void* find_interface(REFIID iid) override {
        if (iid == IID_IDispatch || iid == IID_IRead) return static_cast<IRead*>(this);
        return iid == IID_IReadBytes ? static_cast<IReadBytes*>(this) : nullptr;
    }

private:
    struct TaskFree {
        void operator()(char* block) const { CoTaskMemFree(block); }
    };
    using TaskBlock = std::unique_ptr<char, TaskFree>;

    std::string_view view() const { return {block_ ? block_.get() : "", size_}; }

    std::mutex lock_;
    TaskBlock block_;
    size_t size_ = 0;
    std::shared_ptr<const std::string> shared_;  // the bytes as the IFields objects hold them
};

// The bytes a read holds, one per unit of its Data: this component's own read as it holds
// them, another's copied into `storage`.
HRESULT read_bytes(IRead* read, std::string* storage, std::string_view* bytes) {
    ComPtr<IReadBytes> own;
    if (SUCCEEDED(read->QueryInterface(IID_IReadBytes, own.put_void()))) {
        *bytes = own->Bytes();
        return S_OK;
    }
    Variant data;
    if (HRESULT hr = read->Data(&data); FAILED(hr)) return hr;
    *storage = com::latin1_from_bstr(data.bstrVal);
    *bytes = *storage;
    return S_OK;
}

// ---- IWrite -----------------------------------------------------------------------------------

class Write : public com::DispatchImpl<ioservers::Guarded<IWrite>, ioservers::kIWriteTable>,
              public com::ObjectRoot {
public:
    HRESULT do_Command(BSTR text, VARIANT_BOOL flush) override {
        std::lock_guard lock(lock_);
        commands_.push_back({com::latin1_from_bstr(text), {}});
        return flush == VARIANT_TRUE ? send_locked("\n") : S_OK;
    }
    HRESULT do_get_ArgumentSeparator(BSTR* s) override { return get(argument_separator_, s); }
    HRESULT do_put_ArgumentSeparator(BSTR s) override { return put(&argument_separator_, s); }
    HRESULT do_get_CommandSeparator(BSTR* s) override { return get(command_separator_, s); }
    HRESULT do_put_CommandSeparator(BSTR s) override { return put(&command_separator_, s); }
    HRESULT do_put_Argument(INT index, VARIANT value) override {
        std::lock_guard lock(lock_);
        if (commands_.empty()) return E_UNEXPECTED;
        std::string text;
        if (HRESULT hr = value_bytes(value, ",", &text); FAILED(hr)) return hr;
        commands_.back().arguments[index] = std::move(text);
        return S_OK;
    }
    HRESULT do_Send(VARIANT end_text) override {
        std::string end = "\n";
        if (!com::is_missing(end_text)) {
            if (HRESULT hr = value_bytes(end_text, ",", &end); FAILED(hr)) return hr;
        }
        std::lock_guard lock(lock_);
        return send_locked(end);
    }
    HRESULT do_IO(IIO* io) override {
        std::lock_guard lock(lock_);
        io_ = ComPtr<IIO>(io);
        return S_OK;
    }

protected:
    ioservers::CallGuard call_guard() override { return guard_of(*this); }
    void* find_interface(REFIID iid) override {
        return iid == IID_IDispatch || iid == IID_IWrite ? static_cast<IWrite*>(this) : nullptr;
    }
    void final_release() override { io_.reset(); }

private:
    struct Gathered {
        std::string text;
        std::map<int, std::string> arguments;
    };

    HRESULT get(const std::string& value, BSTR* out) {
        if (!out) return E_POINTER;
        std::lock_guard lock(lock_);
        *out = com::bstr_from_latin1(value);
        if (!*out) throw std::bad_alloc();  // the guard reports it with its text
        return S_OK;
    }
    HRESULT put(std::string* field, BSTR value) {
        std::lock_guard lock(lock_);
        *field = com::latin1_from_bstr(value);
        return S_OK;
    }
    // A command is its text, a blank and its arguments joined; commands join by their separator.
    HRESULT send_locked(const std::string& end) {
        if (!io_) return E_UNEXPECTED;
        std::string message;
        for (const Gathered& c : commands_) {
            if (!message.empty()) message += command_separator_;
            message += c.text;
            bool first = true;
            for (const auto& [index, text] : c.arguments) {
                message += first ? " " : argument_separator_;
                message += text;
                first = false;
            }
        }
        commands_.clear();
        message += end;
        return write_through(io_.get(), message);
    }

    std::mutex lock_;
    ComPtr<IIO> io_;
    std::vector<Gathered> commands_;
    std::string argument_separator_ = ",", command_separator_ = ";";
};

// ---- IOUtils ----------------------------------------------------------------------------------

// What a registration knows of its object: the object's ILog connection point, cleared when
// the object drops the registration's sink (it is going), so DisconnectLog never calls a
// vanished object. Not counted: the object owns this component, a counted reference would keep
// it alive; and a reference taken while the object's final release runs would not keep it
// (the release would end, and delete it, under the reference once the sink is gone).
struct LogLink {
    std::recursive_mutex lock;  // DisconnectLog's Unadvise drops the sink on the same thread
    IConnectionPoint* point = nullptr;
};

// Writes each WriteLog line of one object to the event log under the event's source. The
// registration forgets its object when the object lets the sink go, even while a client's
// enumeration of the connections still holds the sink.
class LogSink final : public com::EventSink, public IDroppedSink {
public:
    explicit LogSink(std::shared_ptr<LogLink> link) : EventSink(IID_ILog), link_(std::move(link)) {}
    ~LogSink() override { Dropped(); }

    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (object && iid == IID_IDroppedSink) {
            *object = static_cast<IDroppedSink*>(this);
            AddRef();
            return S_OK;
        }
        return EventSink::QueryInterface(iid, object);
    }
    ULONG AddRef() override { return EventSink::AddRef(); }
    ULONG Release() override { return EventSink::Release(); }
    void Dropped() override {
        std::lock_guard lock(link_->lock);
        link_->point = nullptr;
    }

    HRESULT on_event(DISPID id, const DISPPARAMS& params) override {
        if (id != 1 || params.cArgs != 3) return DISP_E_MEMBERNOTFOUND;
        // Arguments arrive reversed: the line, the log type, the source.
        Variant line, type, source;
        if (FAILED(VariantChangeType(&line, &params.rgvarg[0], 0, VT_BSTR)) ||
            FAILED(VariantChangeType(&type, &params.rgvarg[1], 0, VT_I4)) ||
            FAILED(VariantChangeType(&source, &params.rgvarg[2], 0, VT_BSTR)))
            return DISP_E_TYPEMISMATCH;
        const std::u16string shown = ioservers::logged_text(ioservers::bstr_view(line.bstrVal));
        std::string text = com::utf8_from_bstr(shown.data(), shown.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        const int event_type = type.lVal == LogType_Error     ? 1
                               : type.lVal == LogType_Warning ? 2
                                                              : 4;
        const std::u16string name = ioservers::logged_name(ioservers::bstr_view(source.bstrVal));
        eventlog_report(com::utf8_from_bstr(name.data(), name.size()).c_str(), event_type, 0,
                        text.c_str());
        return S_OK;
    }

private:
    std::shared_ptr<LogLink> link_;
};

class IOUtils : public com::DispatchImpl<ioservers::Guarded<IIOUtils>, ioservers::kIIOUtilsTable>,
                public com::ObjectRoot {
public:
    HRESULT do_Output(IIO* io, VARIANT value) override {
        std::string bytes;
        if (HRESULT hr = value_bytes(value, ",", &bytes); FAILED(hr)) return hr;
        return write_through(io, bytes);
    }

    HRESULT do_Enter(IIO* io, VARIANT* result, BSTR format) override {
        if (!result) return E_POINTER;
        VariantInit(result);  // [out]: whatever the client's memory held is never read
        if (!io) return E_POINTER;
        const std::u16string_view f = view_of(format);
        if (f != u"K" && f != u"S" && f != u"B") return E_INVALIDARG;
        ComPtr<IRead> read;
        const HRESULT read_hr = io->Read(read.put());
        // A failed read (an endless reply cut at its time-out) makes no value: its bytes stay
        // with the IRead, and the call ends now, not after a copy of them all.
        if (!read || FAILED(read_hr)) return FAILED(read_hr) ? read_hr : E_FAIL;
        // The reply goes from the read's buffer straight into the value, never copied between.
        std::string storage;
        std::string_view bytes;
        if (HRESULT hr = read_bytes(read.get(), &storage, &bytes); FAILED(hr)) return hr;
        Variant value;
        if (f == u"S") value = Variant::latin1(bytes);
        else if (f == u"B") value = bytes_variant(bytes);
        else value = keyed_value(bytes);
        *result = value.detach();
        return read_hr;
    }

    HRESULT do_Reserved3() override { return E_NOTIMPL; }
    HRESULT do_Reserved4() override { return E_NOTIMPL; }

    HRESULT do_ConnectLog(IIO* io, BSTR, LONG* cookie) override {
        if (!io || !cookie) return E_POINTER;
        *cookie = 0;
        ComPtr<IConnectionPointContainer> container;
        if (HRESULT hr = io->QueryInterface(IID_IConnectionPointContainer, container.put_void());
            FAILED(hr))
            return hr;
        ComPtr<IConnectionPoint> point;
        if (HRESULT hr = container->FindConnectionPoint(IID_ILog, point.put()); FAILED(hr))
            return hr;
        auto link = std::make_shared<LogLink>();
        link->point = point.get();
        ComPtr<IDispatch> sink(new LogSink(link));
        DWORD advise = 0;
        if (HRESULT hr = point->Advise(sink.get(), &advise); FAILED(hr)) return hr;
        std::lock_guard lock(lock_);
        *cookie = ++last_cookie_;
        registrations_[*cookie] = {std::move(link), advise};
        return S_OK;
    }

    HRESULT do_DisconnectLog(LONG cookie) override {
        Registration r;
        {
            std::lock_guard lock(lock_);
            auto it = registrations_.find(cookie);
            if (it == registrations_.end()) return E_INVALIDARG;
            r = it->second;
            registrations_.erase(it);
        }
        std::lock_guard lock(r.link->lock);
        if (!r.link->point) return S_OK;  // the object went and dropped the sink with it
        // Dropping the sink here or in the object's final release ends this registration
        // alike; nothing of the object is touched once Unadvise has dropped it.
        const HRESULT hr = r.link->point->Unadvise(r.advise);
        return hr == CONNECT_E_NOCONNECTION ? S_OK : hr;
    }

protected:
    ioservers::CallGuard call_guard() override { return guard_of(*this); }
    void* find_interface(REFIID iid) override {
        return iid == IID_IDispatch || iid == IID_IIOUtils ? static_cast<IIOUtils*>(this) : nullptr;
    }

private:
    struct Registration {
        std::shared_ptr<LogLink> link;
        DWORD advise = 0;
    };

    // Where the last IEEE 488.2 definite-length block ("#", a digit n, n digits of length,
    // the data) ends; 0 without one.
    static size_t end_of_blocks(std::string_view bytes) {
        size_t end = 0;
        for (size_t at = bytes.find('#'); at != std::string::npos; at = bytes.find('#', at + 1)) {
            const size_t digits = at + 1 < bytes.size() ? size_t(bytes[at + 1] - '0') : 0;
            if (digits < 1 || digits > 9 || at + 2 + digits > bytes.size()) continue;
            size_t length = 0;
            const char* first = bytes.data() + at + 2;
            const auto r = std::from_chars(first, first + digits, length);
            if (r.ec != std::errc() || r.ptr != first + digits) continue;
            if (length > bytes.size() - (at + 2 + digits)) continue;
            end = at + 2 + digits + length;
            at = end - 1;
        }
        return end;
    }

    static Variant bytes_variant(std::string_view bytes) {
        SAFEARRAY* a = SafeArrayCreateVector(VT_UI1, 0, ULONG(bytes.size()));
        if (!a) throw std::bad_alloc();
        std::copy(bytes.begin(), bytes.end(), static_cast<char*>(a->pvData));
        return Variant::array(VT_UI1, a);
    }

    // "K": without the trailing line end, an integer as I4, a number as R8, else text. CR and
    // LF within a definite-length block are data, not a line end.
    static Variant keyed_value(std::string_view bytes) {
        const size_t data_end = end_of_blocks(bytes);
        while (bytes.size() > data_end && (bytes.back() == '\n' || bytes.back() == '\r'))
            bytes.remove_suffix(1);
        Variant text = Variant::latin1(bytes);
        // Only these can be part of a number's text; anything else makes it text.
        if (bytes.find_first_not_of("+-.0123456789eE\r\n") != std::string::npos) return text;
        Variant number;
        const bool whole =
            !bytes.empty() && bytes.find_first_not_of("+-0123456789") == std::string::npos;
        if (whole && SUCCEEDED(VariantChangeType(&number, &text, 0, VT_I4))) return number;
        if (SUCCEEDED(VariantChangeType(&number, &text, 0, VT_R8)) &&
            bytes.find_first_of(" \t") == std::string::npos)
            return number;
        return text;
    }

    std::mutex lock_;
    LONG last_cookie_ = 0;
    std::map<LONG, Registration> registrations_;
};

const com::ClassEntry kClasses[] = {
    {&CLSID_IOUtils, "QVIOUtil.IOUtils.1", "QVIOUtil.IOUtils", "IOUtils Class", "Both",
     &com::ClassFactory<IOUtils>::instance},
    {&CLSID_IORead, "QVIOUtil.Read.1", "QVIOUtil.Read", "IORead Class", "Both",
     &com::ClassFactory<Read>::instance},
    {&CLSID_IOWrite, "QVIOUtil.Write.1", "QVIOUtil.Write", "IOWrite Class", "Both",
     &com::ClassFactory<Write>::instance},
};

}  // namespace

namespace {
const com::DispatchTable* const kInterfaces[] = {&ioservers::kIIOUtilsTable};
const com::TypeLibEntry kTypeLib{
    &LIBID_IOUtilsLib, 1,          0, 0x409, "IOUtilsLib", "I/O utilities for instruments",
    "qvioutil.hlp",    kInterfaces};
const com::ServerEntry kServer{kClasses, &kTypeLib, nullptr, &kClasses};
}  // namespace

}  // namespace ioutils

COM_SERVER_ENTRY_POINTS(ioutils::kServer)
