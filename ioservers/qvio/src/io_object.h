// The IComponent and IIO members every qvio I/O object answers alike, written once over the
// object's bus: its class, texts and property map come from an IoClass, its open-by-name
// and the bus-specific reads, writes, Clear and Find from the class that derives. What both
// servers' objects share (the fixed IComponent members, persistence, connection points,
// error info) is ioservers::IoObjectBase.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "com/com.h"
#include "event_targets.h"
#include "gpib_object.h"
#include "ioservers/io_object_base.h"
#include "vorn_data.h"

namespace qvio {

inline constexpr char16_t kSessionMissing[] =
    u"Session is not active, available, or does not exist.";
inline constexpr char16_t kNegativeLength[] = u"Negative Length is invalid.";

// What tells one I/O class from the other.
struct IoClass {
    ioservers::IoIdentity identity;
    const CLSID* init_clsid;
    const char* bus_name;
    DWORD set_up_help;
    HRESULT init_failure;          // set-up's result when the initialize object is not made
    ObjectTable& (*objects)();     // the process's table of the class's objects
    const char16_t* read_failure;  // Read's text when no IRead object is made
};

inline std::u16string wide(const std::string& narrow) {
    return {narrow.begin(), narrow.end()};
}

// The event target of an I/O object: kept alive through the object's own count, tracing and
// firing through its connection points, polling through its library binding.
class ObjectTarget final : public EventTarget {
public:
    ObjectTarget(com::ObjectRoot& owner, VornData& data, ioservers::EventSource& events)
        : owner_(owner), data_(data), events_(events) {}
    IUnknown* keep_alive() override { return owner_.try_add_ref(); }
    void trace(const char16_t* line) override { events_.LogMessage(LogType_Trace, u"%s", line); }
    void fire_srq(BYTE status_byte) override {
        events_.fire_srq(data_.Log.instance_name(), status_byte);
    }
    void fire_bus_interrupt(LONG reason, LONG secondary) override {
        events_.fire_bus_interrupt(data_.Log.instance_name(), reason, secondary);
    }
    int read_status_byte(INST session, BYTE* status_byte) override {
        return data_.VornEntryTable.ireadstb(session, status_byte);
    }
    void cause_error(INST session, int error) override {
        data_.VornEntryTable.icauseerr(session, error, 0);
    }
    bool service_requested(INST session) override {
        int asserted = 1;
        data_.VornEntryTable.igpibbusstatus(session, VORN_GPIB_STATUS_SRQ, &asserted);
        return asserted != 0;
    }

private:
    com::ObjectRoot& owner_;
    VornData& data_;
    ioservers::EventSource& events_;
};

template <class Bus, const com::DispatchTable& Table>
class IoObject : public ioservers::IoObjectBase<Bus, Table, VornData> {
    using Base = ioservers::IoObjectBase<Bus, Table, VornData>;

public:
    explicit IoObject(const IoClass& io_class) : Base(io_class.identity), class_(io_class) {}

    // ---- IComponent ---------------------------------------------------------------------
    HRESULT do_get_ComponentProgID(BSTR* text) override {
        trace(u"Get ComponentProgID() called.\n");
        if (!text) return E_POINTER;
        return this->prog_id(text);
    }
    HRESULT do_put_LogInterface(VARIANT_BOOL on) override {
        trace(u"Set LogInterface(%s) called.\n", on == VARIANT_TRUE ? u"True" : u"False");
        ioservers::switch_log_interface(data_.Log, on, utils_.get(), this);
        return S_OK;
    }
    HRESULT do_put_InstanceName(BSTR name) override {
        const com::Bstr copy(ioservers::bstr_view(name));
        trace(u"Set InstanceName(%s) called.\n", ioservers::shown_text(copy.view()).c_str());
        data_.Log.set_instance_name(copy.view());
        return S_OK;
    }

    // ---- IIO ----------------------------------------------------------------------------
    HRESULT do_CanHandleConnectionName(BSTR name, VARIANT_BOOL* handle_it) override {
        if (!handle_it) return E_POINTER;
        com::Variant v = com::Variant::text(ioservers::bstr_view(name));
        const bool opened = SUCCEEDED(this->Connect(v));
        trace(opened ? u"CanHandleConnectionName(HandleIt=True) called.\n"
                     : u"CanHandleConnectionName(HandleIt=False) called.\n");
        *handle_it = opened ? VARIANT_TRUE : VARIANT_FALSE;
        if (opened && init_) init_->Close();
        return S_OK;
    }
    HRESULT do_Connect(VARIANT name) override {
        std::string text;
        if (!com::is_missing(name)) {
            std::u16string given;
            if (FAILED(com::to_text(name, &given)))
                return error(kIOError, IID_IIO, u"Invalid address", 40);
            trace(u"Connect(%s) called.\n", ioservers::shown_text(given).c_str());
            text = com::latin1_from_bstr(given.data(), given.size());
            if (std::any_of(given.begin(), given.end(), [](char16_t c) { return c > 0xFF; }))
                text.push_back('\0');  // no name: a unit beyond Latin-1 was made a '?'

        } else {
            trace(u"Connect(Empty) called.\n");
            if (HRESULT hr = data_.FormatAddress(&text); FAILED(hr))
                return error(hr, IID_IIO, wide(text), 40);
        }
        if (FAILED(data_.LoadIoLibrary()))
            return error(kIOError, IID_IIO, u"Could not load VORN Library.", 40);
        const VornEntries& v = vorn();
        if (data_.Connected) {
            v.iclose(data_.Session);
            data_.InterfaceType = -1;
            data_.Session = 0;
            data_.Connected = 0;
        }
        const PortSettings before = data_.port_settings();
        data_.Session = 0;
        if (name_is_whole(text)) data_.Session = open_by_name(text);
        // Whatever path failed, a failed open is the library's "Invalid address" unless the
        // library said more.
        if (data_.Session == 0 && vorn().igeterrno() == I_ERR_NO_ERROR)
            vorn().icauseerr(0, kInvalidAddress, 0);
        if (data_.Session != 0) {
            if (data_.Log.logging() && data_.Log.log_cookie == 0)
                ioservers::switch_log_interface(data_.Log, VARIANT_TRUE, utils_.get(), this);
            data_.Connected = -1;
            v.igetsesstype(data_.Session, &data_.SessionType);
            apply_timeout();
            v.igetintftype(data_.Session, &data_.InterfaceType);
            v.itermchr(data_.Session, data_.ReadTerminator);
            if (const INST bus = bus_session(); data_.InterfaceType == 1 && bus != 0) {
                int address = -1;
                v.igpibbusstatus(bus, VORN_GPIB_STATUS_ADDRESS, &address);
                data_.ControllerAddress = address;
            }
        }
        const HRESULT hr = check(40);
        if (SUCCEEDED(hr)) {
            if (data_.Connected) data_.set_connection_name(text);
            return hr;
        }
        // A failed Connect holds nothing: no session, the settings as they were.
        if (data_.Connected) {
            vorn().ionintr(data_.Session, nullptr);
            vorn().ionsrq(data_.Session, nullptr);
            vorn().iclose(data_.Session);
            data_.Session = 0;
            data_.Connected = 0;
        }
        data_.set_port_settings(before);
        return hr;
    }
    HRESULT do_get_ConnectionName(BSTR* name) override {
        const std::string text = data_.connection_name();
        trace(u"Get ConnectionName(Name=%s) called.\n", wide(text).c_str());
        if (!name) return E_POINTER;
        *name = text.empty() ? nullptr : com::bstr_from_latin1(text);
        if (!text.empty() && !*name) throw std::bad_alloc();
        return S_OK;
    }
    HRESULT do_DeviceLock() override {
        trace(u"DeviceLock() called.\n");
        return E_NOTIMPL;
    }
    HRESULT do_DeviceUnlock() override {
        trace(u"DeviceUnlock() called.\n");
        return E_NOTIMPL;
    }
    HRESULT do_Enter(VARIANT* result, BSTR format) override {
        trace(u"Enter(%s) called.\n", ioservers::shown_text(ioservers::bstr_view(format)).c_str());
        std::lock_guard lock(lock_);
        return utils_->Enter(this, result, format);
    }
    HRESULT do_get_Initialize(IInitialize** init) override {
        trace(u"Get Initialize() called.\n");
        if (!init) return E_POINTER;
        *init = nullptr;
        if (!init_) return E_FAIL;
        return init_->QueryInterface(IID_IInitialize, reinterpret_cast<void**>(init));
    }
    HRESULT do_get_IOType(BSTR* type) override {
        trace(u"Get IOType(IOType=%s) called.\n", wide(data_.BusName).c_str());
        return give(type, data_.BusName);
    }
    HRESULT do_Output(VARIANT value) override {
        const VARTYPE type = value.vt == (VT_BYREF | VT_VARIANT) ? value.pvarVal->vt : value.vt;
        if ((type & ~VT_BYREF) == VT_BSTR) trace(u"Output() called.\n");
        else trace(u"Output(%d) called.\n", int(type));
        std::lock_guard lock(lock_);
        return utils_->Output(this, value);
    }
    HRESULT do_get_BufferSize(LONG* size) override {
        trace(u"Get BufferSize() called.\n");
        std::lock_guard lock(lock_);
        return give(size, data_.BufferSize);
    }
    HRESULT do_put_BufferSize(LONG size) override {
        trace(u"Set BufferSize(%d) called.\n", int(size));
        std::lock_guard lock(lock_);
        data_.BufferSize = size;
        return S_OK;
    }
    HRESULT do_Read(IRead** read) override {
        trace(u"Read() called.\n");
        if (!read) return E_POINTER;
        *read = nullptr;
        if (!data_.Connected) return error(kIOError, IID_IIO, kSessionMissing, 52);
        std::unique_lock lock(lock_);
        com::ComPtr<IRead> made;
        if (HRESULT hr = CoCreateInstance(CLSID_IORead, nullptr, CLSCTX_INPROC_SERVER, IID_IRead,
                                          made.put_void());
            FAILED(hr))
            return error(hr, IID_IIO, class_.read_failure, 52);
        if (!read_reply(made.get())) return kIOError;
        made->QueryInterface(IID_IRead, reinterpret_cast<void**>(read));
        lock.unlock();
        return check(52);
    }
    HRESULT do_ReadBytes(LONG* length, SAFEARRAY** bytes) override {
        trace(u"ReadBytes() called.\n");
        if (!length || !bytes) return E_POINTER;
        if (HRESULT hr = check_length(*length, 53); hr != S_OK) return hr == S_FALSE ? S_OK : hr;
        if (!*bytes) return E_POINTER;
        {
            std::lock_guard lock(lock_);
            *length = LONG(read_bytes(static_cast<char*>((*bytes)->pvData), size_t(*length),
                                      com::element_count(*bytes)));
        }
        return check(53);
    }
    HRESULT do_WriteBytes(LONG length, SAFEARRAY** data) override {
        trace(u"WriteBytes(Length=%d) called.\n", int(length));
        if (HRESULT hr = check_length(length, 59); hr != S_OK) return hr == S_FALSE ? S_OK : hr;
        if (!data || !*data) return E_POINTER;
        {
            std::lock_guard lock(lock_);
            write_bytes(bytes_to_write(length, *data));
        }
        return check(59);
    }
    HRESULT do_get_ReadTerminator(SHORT* terminator) override {
        trace(u"Get ReadTerminator() called.\n");
        std::lock_guard lock(lock_);
        return give(terminator, data_.ReadTerminator);
    }
    HRESULT do_put_ReadTerminator(SHORT terminator) override {
        trace(u"Set ReadTerminator(0x%x) called.\n", unsigned(terminator));
        // A character is a byte; any other value would act as its low byte.
        if (terminator < -1 || terminator > 0xFF)
            return error(kIOError, IID_IIO, ioservers::kReadTerminatorRange, 0);
        std::lock_guard lock(lock_);
        data_.ReadTerminator = terminator;
        if (data_.Connected) vorn().itermchr(data_.Session, terminator);
        return S_OK;
    }
    HRESULT do_Query(VARIANT value, VARIANT* result) override {
        trace(u"Query() called.\n");
        if (!result) return E_POINTER;
        result->vt = VT_EMPTY;  // [out]: Enter replaces it, so it must hold nothing to free
        std::lock_guard lock(lock_);
        if (HRESULT hr = utils_->Output(this, value); FAILED(hr)) return hr;
        com::Bstr keyed(u"K");
        return utils_->Enter(this, result, keyed.get());
    }
    HRESULT do_get_Timeout(LONG* ms) override {
        trace(u"Get Timeout() called.\n");
        return give(ms, data_.Timeout);
    }
    HRESULT do_put_Timeout(LONG ms) override {
        trace(u"Set Timeout(%d) called.\n", int(ms));
        if (ms < 0) return error(kIOError, IID_IIO, ioservers::kTimeoutRange, 56);
        data_.Timeout = ms;
        if (data_.Connected) apply_timeout();
        return check(56);
    }
    HRESULT do_Write(IWrite** write) override {
        trace(u"Write() called.\n");
        if (!write) return E_POINTER;
        *write = nullptr;
        std::lock_guard lock(lock_);
        com::ComPtr<IWrite> made;
        if (HRESULT hr = CoCreateInstance(CLSID_IOWrite, nullptr, CLSCTX_INPROC_SERVER, IID_IWrite,
                                          made.put_void());
            FAILED(hr))
            return hr;
        const HRESULT hr = made->IO(this);
        *write = made.detach();
        return hr;
    }
    HRESULT do_get_WriteTerminator(SHORT* terminator) override {
        trace(u"Get WriteTerminator() called.\n");
        std::lock_guard lock(lock_);
        return give(terminator, data_.WriteTerminator);
    }
    HRESULT do_put_WriteTerminator(SHORT terminator) override {
        trace(u"Set WriteTerminator(0x%x) called.\n", unsigned(terminator));
        std::lock_guard lock(lock_);
        data_.WriteTerminator = terminator;
        return S_OK;
    }

protected:
    using Base::data_;
    using Base::error;
    using Base::events_;
    using Base::marshaler_;

    // Opens the name (as the client gave it) the class's way; the session or 0.
    virtual INST open_by_name(const std::string& name) = 0;
    // Under the object lock: reads the whole reply and hands it to `made` (SetBuffer); false
    // when it could not.
    virtual bool read_reply(IRead* made) = 0;
    // Under the object lock: reads at most `wanted` bytes into `out`, which has `room`; the
    // count ReadBytes gives back.
    virtual size_t read_bytes(char* out, size_t wanted, size_t room) = 0;
    // Under the object lock: writes what WriteBytes sends.
    virtual void write_bytes(const std::vector<char>& bytes) = 0;

    // Set-up, with failures reported under the class's help context; the object is listed in
    // its table only once it is whole.
    HRESULT set_up() override {
        data_.BusName = class_.bus_name;
        if (FAILED(data_.LoadIoLibrary())) {
            error(kIOError, IID_IIO, u"Could not load QV Library.", class_.set_up_help);
            return E_FAIL;
        }
        data_.Owner = this;
        data_.PropertyMap = class_.identity.property_map.data();
        data_.PropertyCount = LONG(class_.identity.property_map.size());
        data_.Events = &events_;
        if (FAILED(make_init_object(*class_.init_clsid, init_.put())) || FAILED(link_init(this))) {
            error(kIOError, IID_IIO, u"Could not create IInitialize object.", class_.set_up_help);
            return class_.init_failure;
        }
        if (HRESULT hr = this->create_utils(&utils_, class_.set_up_help); FAILED(hr)) return hr;
        const HRESULT hr = this->aggregate_marshaler();
        if (SUCCEEDED(hr)) class_.objects().List(&target_);
        return hr;
    }
    void final_release() override {
        class_.objects().Unlist(&target_);  // no handler reaches the object from here on
        if (init_) {
            if (data_.Connected) init_->Close();
            link_init(nullptr);
        }
        if (const LONG cookie = data_.Log.log_cookie.exchange(0); cookie && utils_)
            utils_->DisconnectLog(cookie);
        data_.Unload();
        init_.reset();
        events_.clear();
        data_.IOUtils = nullptr;
        utils_.reset();
        marshaler_.reset();
    }

    const VornEntries& vorn() const { return data_.VornEntryTable; }
    // The interface session the bus calls use. 0 when it could not be opened: its error stays
    // the thread's, so no call is made on 0 (that would replace it with "Invalid INST").
    INST bus_session() {
        return data_.SessionType == 2 ? vorn().igetintfsess(data_.Session) : data_.Session;
    }
    // A name the library would see cut short at an embedded NUL names another instrument.
    static bool name_is_whole(const std::string& name) {
        return name.find('\0') == std::string::npos;
    }
    // The object's Timeout on its session and on the interface session its bus calls use:
    // that one would otherwise wait without limit, on another object's bus lock say.
    void apply_timeout() {
        vorn().itimeout(data_.Session, data_.Timeout);
        if (const INST bus = bus_session(); data_.SessionType == 2 && bus != 0)
            vorn().itimeout(bus, data_.Timeout);
    }
    // A template, so that a class that also takes whole lines through its own
    // trace(const char16_t*) is never ambiguous: the exact non-template wins.
    template <class... Args>
    void trace(const char16_t* format, Args... args) {
        trace_format(format, args...);
    }
    void trace_format(const char16_t* format, ...) {
        va_list args;
        va_start(args, format);
        events_.LogMessageV(LogType_Trace, format, args);
        va_end(args);
    }
    // The library's error of this thread as the member's result, reset afterwards.
    HRESULT check(DWORD help, REFIID iid = IID_IIO) {
        std::string text;
        const HRESULT hr = library_result(data_.CheckError(&text));
        return FAILED(hr) ? error(hr, iid, wide(text), help) : hr;
    }
    // The checks ReadBytes and WriteBytes make first: S_FALSE when there is nothing to do.
    HRESULT check_length(LONG length, DWORD help) {
        if (length == 0) return S_FALSE;
        if (length < 0) return error(kIOError, IID_IIO, kNegativeLength, help);
        if (!data_.Connected) return error(kIOError, IID_IIO, kSessionMissing, help);
        return S_OK;
    }
    // What WriteBytes sends: at most `length` bytes of the array, then the write terminator's
    // low byte when one is set.
    std::vector<char> bytes_to_write(LONG length, SAFEARRAY* data) const {
        const size_t n = std::min<size_t>(size_t(length), com::element_count(data));
        const auto* first = static_cast<const char*>(data->pvData);
        std::vector<char> bytes(first, first + n);
        if (data_.WriteTerminator != -1) bytes.push_back(char(data_.WriteTerminator & 0xFF));
        return bytes;
    }
    // The open through the library's configuration, for a name the library does not know:
    // the board's VISA name (bus name and board number) looked up, then the interface's own
    // name with the addresses. 0 when the name is not of this bus or nothing matches.
    INST open_configured(std::string name) {
        int board, primary, secondary;
        if (data_.ParseAddress(name, &board, &primary, &secondary) == -1) return 0;
        data_.set_visa_name(data_.BusName + std::to_string(board));
        std::string address;
        if (!data_.LookupInterface(data_.visa_name(), &address)) return 0;
        vorn().icauseerr(data_.Session, I_ERR_NO_ERROR, 0);
        if (primary != -1) address += "," + std::to_string(primary);
        if (primary != -1 && secondary != -1) address += "," + std::to_string(secondary);
        return vorn().iopen(address.c_str());
    }
    template <class T>
    static HRESULT give(T* out, T value) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    static HRESULT give(BSTR* out, const std::string& text) {
        if (!out) return E_POINTER;
        *out = com::bstr_from_latin1(text);
        if (!*out) throw std::bad_alloc();
        return S_OK;
    }

    const IoClass& class_;
    std::recursive_mutex lock_;  // re-entrant: IOUtils calls back into WriteBytes and Read
    com::ComPtr<IIOUtils> utils_;
    com::ComPtr<IInitialize> init_;
    std::atomic<LONG> end_flag_{1};  // changed by the bus's control member without the lock
    // Listed in the class's table from the end of set-up to the start of final release; the
    // open binds it to its session.
    ObjectTarget target_{*this, data_, events_};

private:
    // Hands the initialize object the owner (none to unlink) and the record. The pointers are
    // taken and given back at once (the owner holds the object), so no count moves.
    HRESULT link_init(IIO* owner) {
        IOwnerLink* link = nullptr;
        IQVIOInit* record = nullptr;
        if (FAILED(init_->QueryInterface(IID_IOwnerLink, reinterpret_cast<void**>(&link))))
            return E_NOINTERFACE;
        link->Release();
        if (FAILED(init_->QueryInterface(IID_IQVIOInit, reinterpret_cast<void**>(&record))))
            return E_NOINTERFACE;
        record->Release();
        if (owner) record->SetVorn(reinterpret_cast<LONG*>(&data_));
        return link->SetOwner(owner);
    }
};

}  // namespace qvio
