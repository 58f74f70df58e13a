// QVGPIBMess: the IComponent and IIO members over vorn32, the persisted GPIB properties and
// the object's life. The bus members of IIOGPIB answer E_NOTIMPL for now.
#include <cstring>
#include <vector>

#include "gpib_bus.h"
#include "gpib_object.h"
#include "ioservers/persistence.h"

namespace qvio {

namespace {

using com::ComPtr;
using com::Variant;
using ioservers::kHelpFile;

constexpr char16_t kSessionMissing[] = u"Session is not active, available, or does not exist.";
constexpr char16_t kNegativeLength[] = u"Negative Length is invalid.";

std::u16string wide(const std::string& narrow) {
    return {narrow.begin(), narrow.end()};
}

BSTR copy_of(const std::string& text) {
    return com::bstr_from_latin1(text);
}

class GpibObject : public com::DispatchImpl<IIOGPIB, ioservers::kIIOGPIBTable>,
                   public ISupportErrorInfo,
                   public IPersistPropertyBag,
                   public IConnectionPointContainer,
                   public com::ObjectRoot {
public:
    GpibObject() : events_(this, data_.Log) {}

    // ---- IComponent ---------------------------------------------------------------------
    HRESULT get_ComponentManufacturer(BSTR* text) override {
        trace(u"Get ComponentManufacturer() called.\n");
        return give(text, "Quenvardt");
    }
    HRESULT get_ComponentDescription(BSTR* text) override {
        trace(u"Get ComponentDescription() called.\n");
        return give(text, "GPIB version of IIO for QV libraries.");
    }
    HRESULT get_ComponentVersion(BSTR* text) override {
        trace(u"Get ComponentVersion() called.\n");
        return give(text, "Version String QZ051999A Build Date May 19 1999");
    }
    HRESULT get_ComponentProgID(BSTR* text) override {
        trace(u"Get ComponentProgID() called.\n");
        if (!text) return E_POINTER;
        *text = nullptr;
        LPOLESTR id = nullptr;
        const HRESULT hr = ProgIDFromCLSID(CLSID_QVGPIBMess, &id);
        if (FAILED(hr)) return hr;
        *text = SysAllocString(id);
        CoTaskMemFree(id);
        return S_OK;
    }
    HRESULT put_LogInterface(VARIANT_BOOL on) override {
        trace(u"Set LogInterface(%s) called.\n", on == VARIANT_TRUE ? u"True" : u"False");
        ioservers::switch_log_interface(data_.Log, on, utils_.get(), this);
        return S_OK;
    }
    HRESULT get_LogInterface(VARIANT_BOOL* on) override {
        trace(u"Get LogInterface() called.\n");
        if (!on) return E_POINTER;
        *on = data_.Log.log_interface();
        return S_OK;
    }
    HRESULT get_InstanceName(BSTR* name) override {
        trace(u"Get InstanceName() called.\n");
        if (!name) return E_POINTER;
        *name = com::Bstr(data_.Log.instance_name()).release();
        return S_OK;
    }
    HRESULT put_InstanceName(BSTR name) override {
        const com::Bstr copy(name);
        trace(u"Set InstanceName(%s) called.\n", std::u16string(copy.view()).c_str());
        data_.Log.set_instance_name(copy.view());
        return S_OK;
    }

    // ---- IIO ----------------------------------------------------------------------------
    HRESULT CanHandleConnectionName(BSTR name, VARIANT_BOOL* handle_it) override {
        if (!handle_it) return E_POINTER;
        Variant v = Variant::text(com::Bstr(name).view());
        const bool opened = SUCCEEDED(Connect(v));
        trace(opened ? u"CanHandleConnectionName(HandleIt=True) called.\n"
                     : u"CanHandleConnectionName(HandleIt=False) called.\n");
        *handle_it = opened ? VARIANT_TRUE : VARIANT_FALSE;
        if (opened && init_) init_->Close();
        return S_OK;
    }
    HRESULT Clear() override {
        trace(u"Clear() called.\n");
        vorn().iclear(data_.Session);
        return check(35);
    }
    HRESULT Connect(VARIANT name) override {
        std::string text;
        if (!com::is_missing(name)) {
            std::u16string given;
            if (FAILED(com::to_text(name, &given)))
                return error(kIOError, IID_IIO, u"Invalid address", 40);
            trace(u"Connect(%s) called.\n", given.c_str());
            text = com::latin1_from_bstr(given.data(), given.size());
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
        data_.Session = open_by_name(text);
        if (data_.Session != 0) {
            if (data_.Log.logging() && data_.Log.log_cookie == 0)
                ioservers::switch_log_interface(data_.Log, VARIANT_TRUE, utils_.get(), this);
            data_.Connected = -1;
            data_.set_connection_name(text);
            v.itimeout(data_.Session, data_.Timeout);
            v.igetsesstype(data_.Session, &data_.SessionType);
            v.igetintftype(data_.Session, &data_.InterfaceType);
            v.itermchr(data_.Session, data_.ReadTerminator);
            if (data_.InterfaceType == 1) {
                int address = -1;
                v.igpibbusstatus(bus_session(), 8, &address);
                data_.ControllerAddress = address;
            }
        }
        return check(40);
    }
    HRESULT get_ConnectionName(BSTR* name) override {
        const std::string text = data_.connection_name();
        trace(u"Get ConnectionName(Name=%s) called.\n", wide(text).c_str());
        if (!name) return E_POINTER;
        *name = text.empty() ? nullptr : copy_of(text);
        return S_OK;
    }
    HRESULT DeviceLock() override {
        trace(u"DeviceLock() called.\n");
        return E_NOTIMPL;
    }
    HRESULT DeviceUnlock() override {
        trace(u"DeviceUnlock() called.\n");
        return E_NOTIMPL;
    }
    HRESULT Enter(VARIANT* result, BSTR format) override {
        trace(u"Enter(%s) called.\n", std::u16string(com::Bstr(format).view()).c_str());
        std::lock_guard lock(lock_);
        return utils_->Enter(this, result, format);
    }
    HRESULT Find(BSTR expression, LONG* count, SAFEARRAY** addresses) override {
        return bus_.Find(expression, count, addresses);
    }
    HRESULT get_Initialize(IInitialize** init) override {
        trace(u"Get Initialize() called.\n");
        if (!init) return E_POINTER;
        *init = nullptr;
        if (!init_) return E_FAIL;
        return init_->QueryInterface(IID_IInitialize, reinterpret_cast<void**>(init));
    }
    HRESULT get_IOType(BSTR* type) override {
        trace(u"Get IOType(IOType=%s) called.\n", wide(data_.BusName).c_str());
        return give(type, data_.BusName);
    }
    HRESULT Output(VARIANT value) override {
        const VARTYPE type = value.vt == (VT_BYREF | VT_VARIANT) ? value.pvarVal->vt : value.vt;
        if ((type & ~VT_BYREF) == VT_BSTR) trace(u"Output() called.\n");
        else trace(u"Output(%d) called.\n", int(type));
        std::lock_guard lock(lock_);
        return utils_->Output(this, value);
    }
    HRESULT Read(IRead** read) override;
    HRESULT get_BufferSize(LONG* size) override {
        trace(u"Get BufferSize() called.\n");
        std::lock_guard lock(lock_);
        return give(size, data_.BufferSize);
    }
    HRESULT put_BufferSize(LONG size) override {
        trace(u"Set BufferSize(%d) called.\n", int(size));
        std::lock_guard lock(lock_);
        data_.BufferSize = size;
        return S_OK;
    }
    HRESULT ReadBytes(LONG* length, SAFEARRAY** bytes) override;
    HRESULT get_ReadTerminator(SHORT* terminator) override {
        trace(u"Get ReadTerminator() called.\n");
        std::lock_guard lock(lock_);
        return give(terminator, data_.ReadTerminator);
    }
    HRESULT put_ReadTerminator(SHORT terminator) override {
        trace(u"Set ReadTerminator(0x%x) called.\n", unsigned(terminator));
        std::lock_guard lock(lock_);
        data_.ReadTerminator = terminator;
        if (data_.Connected) vorn().itermchr(data_.Session, terminator);
        return S_OK;
    }
    HRESULT Query(VARIANT value, VARIANT* result) override {
        trace(u"Query() called.\n");
        std::lock_guard lock(lock_);
        if (HRESULT hr = utils_->Output(this, value); FAILED(hr)) return hr;
        com::Bstr keyed(u"K");
        return utils_->Enter(this, result, keyed.get());
    }
    HRESULT get_Timeout(LONG* ms) override {
        trace(u"Get Timeout() called.\n");
        return give(ms, data_.Timeout);
    }
    HRESULT put_Timeout(LONG ms) override {
        trace(u"Set Timeout(%d) called.\n", int(ms));
        data_.Timeout = ms;
        if (data_.Connected) vorn().itimeout(data_.Session, ms);
        return check(56);
    }
    HRESULT Write(IWrite** write) override {
        trace(u"Write() called.\n");
        if (!write) return E_POINTER;
        *write = nullptr;
        std::lock_guard lock(lock_);
        ComPtr<IWrite> made;
        if (HRESULT hr = CoCreateInstance(CLSID_IOWrite, nullptr, CLSCTX_INPROC_SERVER, IID_IWrite,
                                          made.put_void());
            FAILED(hr))
            return hr;
        const HRESULT hr = made->IO(this);
        *write = made.detach();
        return hr;
    }
    HRESULT WriteBytes(LONG length, SAFEARRAY** data) override;
    HRESULT get_WriteTerminator(SHORT* terminator) override {
        trace(u"Get WriteTerminator() called.\n");
        std::lock_guard lock(lock_);
        return give(terminator, data_.WriteTerminator);
    }
    HRESULT put_WriteTerminator(SHORT terminator) override {
        trace(u"Set WriteTerminator(0x%x) called.\n", unsigned(terminator));
        std::lock_guard lock(lock_);
        data_.WriteTerminator = terminator;
        return S_OK;
    }

    // ---- IIOGPIB: the persisted properties ---------------------------------------------
    HRESULT get_AutoCheckErrors(VARIANT_BOOL* on) override {
        trace(u"Get AutoCheckErrors() called.\n");
        return give(on, auto_check_errors_);
    }
    HRESULT put_AutoCheckErrors(VARIANT_BOOL on) override {
        trace(on == VARIANT_TRUE ? u"Set AutoCheckErrors(True) called.\n"
                                 : u"Set AutoCheckErrors(False) called.\n");
        auto_check_errors_ = on;
        return S_OK;
    }
    HRESULT get_BoardNumber(SHORT* board) override {
        trace(u"Get BoardNumber() called.\n");
        return give(board, data_.BoardNumber);
    }
    HRESULT put_BoardNumber(SHORT board) override {
        trace(u"Set BoardNumber(%d) called.\n", int(board));
        return set_address(&data_.BoardNumber, board,
                           u"Must close session before changing Board Number.", 7);
    }
    HRESULT get_PrimaryAddress(SHORT* address) override {
        trace(u"Get PrimaryAddress() called.\n");
        return give(address, data_.PrimaryAddress);
    }
    HRESULT put_PrimaryAddress(SHORT address) override {
        trace(u"Set PrimaryAddress(%d) called.\n", int(address));
        return set_address(&data_.PrimaryAddress, address,
                           u"Must close session before changing Primary Address.", 8);
    }
    HRESULT get_SecondaryAddress(SHORT* address) override {
        trace(u"Get SecondaryAddress() called.\n");
        return give(address, data_.SecondaryAddress);
    }
    HRESULT put_SecondaryAddress(SHORT address) override {
        trace(u"Set SecondaryAddress(%d) called.\n", int(address));
        return set_address(&data_.SecondaryAddress, address,
                           u"Must close session before changing Secondary Address.", 10);
    }
    HRESULT get_T1Delay(LONG* delay) override {
        trace(u"Get T1Delay() called.\n");
        return give(delay, data_.T1Delay);
    }
    // Stored whether or not a session is open, so a saved bag loads whole.
    HRESULT put_T1Delay(LONG delay) override {
        trace(u"Set T1Delay(%d) called.\n", int(delay));
        data_.T1Delay = delay;
        return S_OK;
    }

    // ---- IIOGPIB: the bus members (gpib_bus_members.cpp) --------------------------------
#define QVIO_BUS(name, params, args) \
    HRESULT name params override {   \
        return bus_.name args;       \
    }
#define QVIO_NOT_IMPLEMENTED(decl, text)  \
    HRESULT decl override {               \
        return bus_.NotImplemented(text); \
    }
    QVIO_BUS(get_ATN, (VARIANT_BOOL * state), (state))
    QVIO_BUS(put_ATN, (VARIANT_BOOL state), (state))
    QVIO_BUS(BusTrigger, (VARIANT addresses), (addresses))
    QVIO_NOT_IMPLEMENTED(DisableInterrupt(IOEventMechanism, GPIBInterrupt, VARIANT),
                         u"DisableInterrupt() called.\n")
    QVIO_BUS(DisableSRQ, (IOEventMechanism mechanism), (mechanism))
    QVIO_NOT_IMPLEMENTED(DiscardInterrupts(), u"DiscardInterrupt() called.\n")
    QVIO_BUS(DiscardSRQs, (), ())
    QVIO_NOT_IMPLEMENTED(EnableInterrupt(IOEventMechanism, GPIBInterrupt, VARIANT),
                         u"EnableInterrupt() called.\n")
    QVIO_BUS(EnableSRQ, (IOEventMechanism mechanism), (mechanism))
    QVIO_BUS(GPIBLock, (), ())
    QVIO_BUS(GPIBControl, (LONG request, LONG value), (request, value))
    QVIO_BUS(GPIBStatus, (GPIBIOStatus request, LONG* result), (request, result))
    QVIO_BUS(GPIBUnlock, (), ())
    QVIO_BUS(Local, (), ())
    QVIO_BUS(LocalLockOut, (), ())
    QVIO_BUS(PassControl, (LONG address), (address))
    QVIO_BUS(Remote, (), ())
    QVIO_BUS(get_REN, (VARIANT_BOOL * state), (state))
    QVIO_BUS(put_REN, (VARIANT_BOOL state), (state))
    QVIO_BUS(SendCommand, (VARIANT command, LONG length), (command, length))
    QVIO_BUS(SerialPoll, (BYTE * status_byte), (status_byte))
    QVIO_BUS(Trigger, (), ())
    QVIO_NOT_IMPLEMENTED(WaitOnInterrupt(LONG, GPIBInterrupt*, VARIANT*),
                         u"WaitOnInterrupt() called.\n")
    QVIO_BUS(WaitOnSRQ, (LONG timeout, BYTE* status_byte), (timeout, status_byte))
#undef QVIO_NOT_IMPLEMENTED
#undef QVIO_BUS

    // ---- ISupportErrorInfo, IPersistPropertyBag, IConnectionPointContainer --------------
    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override {
        return iid == IID_IIO || iid == IID_IIOGPIB ? S_OK : S_FALSE;
    }
    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_FAIL;
        *clsid = CLSID_QVGPIBMess;
        return S_OK;
    }
    HRESULT InitNew() override {
        return S_OK;
    }
    HRESULT Load(IPropertyBag* bag, IErrorLog* log) override {
        return ioservers::LoadProperties(this, ioservers::kGPIBPropertyMap, bag, log);
    }
    HRESULT Save(IPropertyBag* bag, BOOL, BOOL) override {
        return ioservers::SaveProperties(this, ioservers::kGPIBPropertyMap, bag);
    }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** p) override {
        return events_.enumerate(p);
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** p) override {
        return events_.find(iid, p);
    }

protected:
    void* find_interface(REFIID iid) override {
        if (iid == IID_IDispatch || iid == IID_IComponent || iid == IID_IIO || iid == IID_IIOGPIB)
            return static_cast<IIOGPIB*>(this);
        if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
        if (iid == IID_IPersistPropertyBag) return static_cast<IPersistPropertyBag*>(this);
        if (iid == IID_IConnectionPointContainer)
            return static_cast<IConnectionPointContainer*>(this);
        return nullptr;
    }
    HRESULT query_aggregate(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(iid, object);
        return E_NOINTERFACE;
    }
    HRESULT set_up() override;
    void final_release() override;

private:
    const VornEntries& vorn() const {
        return data_.VornEntryTable;
    }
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
    INST bus_session() {
        return data_.SessionType == 2 ? vorn().igetintfsess(data_.Session) : data_.Session;
    }
    INST open_by_name(std::string name);

    void trace(const char16_t* format, ...) {
        va_list args;
        va_start(args, format);
        events_.LogMessageV(LogType_Trace, format, args);
        va_end(args);
    }
    HRESULT error(HRESULT hr, REFIID iid, std::u16string_view text, DWORD help) {
        return com::report_error(hr, iid, kGpibProgID, text, kHelpFile, help);
    }
    HRESULT check(DWORD help, REFIID iid = IID_IIO) {
        std::string text;
        const HRESULT hr = library_result(data_.CheckError(&text));
        return FAILED(hr) ? error(hr, iid, wide(text), help) : hr;
    }
    HRESULT set_address(SHORT* field, SHORT value, const char16_t* refusal, DWORD help) {
        if (data_.Connected) return error(kIOError, IID_IIOGPIB, refusal, help);
        *field = value;
        return S_OK;
    }
    template <class T>
    static HRESULT give(T* out, T value) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    static HRESULT give(BSTR* out, const std::string& text) {
        if (!out) return E_POINTER;
        *out = copy_of(text);
        return S_OK;
    }

    std::recursive_mutex lock_;  // re-entrant: IOUtils calls back into WriteBytes and Read
    VornData data_;
    ioservers::EventSource events_;
    ComPtr<IIOUtils> utils_;
    ComPtr<IUnknown> marshaler_;
    ComPtr<IInitialize> init_;
    std::atomic<LONG> end_flag_{1};  // GPIBControl changes it without the object lock
    VARIANT_BOOL auto_check_errors_ = 0;
    // Listed in the GPIB table from the end of set-up to the start of final release.
    ObjectTarget target_{*this, data_, events_};
    GpibBus bus_{data_, events_, target_, end_flag_, this, init_};
};

HRESULT GpibObject::set_up() {
    data_.BusName = "GPIB";
    if (FAILED(data_.LoadIoLibrary())) {
        error(kIOError, IID_IIO, u"Could not load QV Library.", 3);
        return E_FAIL;
    }
    data_.Owner = this;
    data_.PropertyMap = ioservers::kGPIBPropertyMap;
    data_.PropertyCount = 11;
    data_.Events = &events_;
    if (FAILED(make_init_object(CLSID_QVGPIBInit, init_.put())) || FAILED(link_init(this)))
        return error(kIOError, IID_IIO, u"Could not create IInitialize object.", 3);
    if (HRESULT hr = CoCreateInstance(CLSID_IOUtils, nullptr, CLSCTX_INPROC_SERVER, IID_IIOUtils,
                                      utils_.put_void());
        FAILED(hr))
        return error(hr, IID_IIO, u"Could not create IOUtils object.", 3);
    data_.IOUtils = utils_.get();
    const HRESULT hr = CoCreateFreeThreadedMarshaler(GetControllingUnknown(), marshaler_.put());
    if (SUCCEEDED(hr)) GpibObjects().List(&target_);
    return hr;
}

void GpibObject::final_release() {
    GpibObjects().Unlist(&target_);  // no handler reaches the object from here on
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

INST GpibObject::open_by_name(std::string name) {
    const VornEntries& v = vorn();
    for (const char* other : {"COM", "ASRL", "VXI"}) {
        if (name.compare(0, std::strlen(other), other) == 0) {
            v.icauseerr(0, 21, 0);
            return 0;
        }
    }
    INST session = v.iopen(name.c_str());
    // Opened under the given name: no configuration entry names it, so no stale names of an
    // earlier open stay.
    if (session != 0) data_.set_found("", name);
    if (session == 0) {
        int board, primary, secondary;
        if (data_.ParseAddress(name, &board, &primary, &secondary) == -1) return 0;
        data_.set_visa_name(data_.BusName + std::to_string(board));
        std::string interface;
        if (!data_.LookupInterface(data_.visa_name(), &interface)) return 0;
        v.icauseerr(data_.Session, 0, 0);
        std::string address = interface;
        if (primary != -1) address += "," + std::to_string(primary);
        if (primary != -1 && secondary != -1) address += "," + std::to_string(secondary);
        session = v.iopen(address.c_str());
    }
    if (session == 0) return 0;
    v.igetintftype(session, &data_.InterfaceType);
    if (data_.InterfaceType == 1) {
        v.isetdata(session, static_cast<IIOGPIB*>(this));
        GpibObjects().Bind(&target_, session);
        return session;
    }
    v.icauseerr(session, 21, 0);
    v.iclose(session);
    return 0;
}

HRESULT GpibObject::Read(IRead** read) {
    trace(u"Read() called.\n");
    if (!read) return E_POINTER;
    *read = nullptr;
    if (!data_.Connected) return error(kIOError, IID_IIO, kSessionMissing, 52);
    std::unique_lock lock(lock_);
    ComPtr<IRead> made;
    if (HRESULT hr = CoCreateInstance(CLSID_IORead, nullptr, CLSCTX_INPROC_SERVER, IID_IRead,
                                      made.put_void());
        FAILED(hr))
        return error(hr, IID_IIO, u"Could not Create IReadx Object!", 52);
    // Blocks of at least 2 bytes: a smaller BufferSize would ask for none and loop forever.
    const unsigned long block = static_cast<unsigned long>(std::max<LONG>(data_.BufferSize, 2));
    char* buffer = nullptr;
    size_t total = 0;
    for (;;) {
        auto* grown = static_cast<char*>(CoTaskMemRealloc(buffer, total + block));
        if (!grown) break;
        buffer = grown;
        int reason = 0;
        unsigned long count = 0;
        const int rc = vorn().iread(data_.Session, buffer + total, block - 1, &reason, &count);
        total += count;
        if (rc != 0 || reason != 1) break;
    }
    if (buffer) buffer[total] = 0;
    if (!buffer || FAILED(made->SetBuffer(buffer, LONG(total)))) {
        lock.unlock();
        return kIOError;
    }
    made->QueryInterface(IID_IRead, reinterpret_cast<void**>(read));
    lock.unlock();
    return check(52);
}

HRESULT GpibObject::ReadBytes(LONG* length, SAFEARRAY** bytes) {
    trace(u"ReadBytes() called.\n");
    if (!length || !bytes) return E_POINTER;
    if (*length == 0) return S_OK;
    if (*length < 0) return error(kIOError, IID_IIO, kNegativeLength, 53);
    if (!data_.Connected) return error(kIOError, IID_IIO, kSessionMissing, 53);
    if (!*bytes) return E_POINTER;
    {
        std::lock_guard lock(lock_);
        const ULONG room = com::element_count(*bytes);
        const unsigned long n = std::min<unsigned long>(static_cast<unsigned long>(*length), room);
        int reason = 0;
        unsigned long count = 0;
        vorn().iread(data_.Session, static_cast<char*>((*bytes)->pvData), n, &reason, &count);
        if (reason != 1 && count < room) static_cast<char*>((*bytes)->pvData)[count++] = 0;
        *length = LONG(count);
    }
    return check(53);
}

HRESULT GpibObject::WriteBytes(LONG length, SAFEARRAY** data) {
    trace(u"WriteBytes(Length=%d) called.\n", int(length));
    if (length == 0) return S_OK;
    if (length < 0) return error(kIOError, IID_IIO, kNegativeLength, 59);
    if (!data_.Connected) return error(kIOError, IID_IIO, kSessionMissing, 59);
    if (!data || !*data) return E_POINTER;
    {
        std::lock_guard lock(lock_);
        const size_t n = std::min<size_t>(size_t(length), com::element_count(*data));
        std::vector<char> bytes(static_cast<const char*>((*data)->pvData),
                                static_cast<const char*>((*data)->pvData) + n);
        if (data_.WriteTerminator != -1) bytes.push_back(char(data_.WriteTerminator & 0xFF));
        unsigned long written = 0;
        vorn().iwrite(data_.Session, bytes.data(), bytes.size(), end_flag_, &written);
    }
    return check(59);
}

}  // namespace

IClassFactory* gpib_factory() {
    return com::ClassFactory<GpibObject>::instance();
}

}  // namespace qvio
