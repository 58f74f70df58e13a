// A server module for the layer's tests: class "ComTest.Calc.1" over ICalc, with error info,
// events, a property bag, aggregation and the free-threaded marshaler.
#include <algorithm>
#include <map>
#include <mutex>

#include "calc.h"

// Builds the module the tests register and load: one class over ICalc, and the entries that
// describe its class, library, interfaces and category. kServer gathers those entries for the
// module's entry points, through which it is registered and its class created. In a Calc object,
// put_Value and Load set the number that the getter, the event and the property bag give out.
// set_up and final_release frame its life, making and dropping the marshaler that query_aggregate
// answers with.
COM_MODULE()

namespace {

class Calc : public com::DispatchImpl<ICalc, kCalcTable>,
             public ISupportErrorInfo,
             public IPersistPropertyBag,
             public IConnectionPointContainer,
             public com::ObjectRoot {
public:
    // The order matters: put_Value fires on at(0), which is ICalcEvents.
    Calc() : points_(this, {IID_ICalcEvents, IID_IPropertyNotifySink}) {}

    HRESULT Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b;
        return S_OK;
    }
    HRESULT Greet(BSTR name, BSTR greeting, BSTR* text) override {
        const std::u16string t = std::u16string(com::Bstr(greeting).view()) + u", " +
                                 std::u16string(com::Bstr(name).view());
        *text = SysAllocStringLen(t.data(), UINT(t.size()));
        return S_OK;
    }
    HRESULT Describe(VARIANT value, BSTR* text) override {
        *text = SysAllocString(com::is_missing(value) ? u"missing" : u"given");
        return S_OK;
    }
    HRESULT Swap(LONG* a, LONG* b) override {
        std::swap(*a, *b);
        return S_OK;
    }
    // As a byte read: up to `length` bytes "ABC" into the array, a zero after them.
    HRESULT Fill(LONG* length, SAFEARRAY** bytes) override {
        if (!*bytes) return E_POINTER;
        const LONG room = LONG(com::element_count(*bytes));
        // The least of what was asked, what fits and the three letters there are. Length 2 in an
        // array of five gives A, B and a zero, and *length comes back as 3, the zero counted.
        const LONG n = std::min<LONG>({*length, room, 3});
        auto* data = static_cast<BYTE*>((*bytes)->pvData);
        for (LONG i = 0; i < n; ++i) data[i] = BYTE('A' + i);
        LONG count = n;
        if (n < room) data[count++] = 0;
        *length = count;
        return S_OK;
    }
    HRESULT Fail(BSTR text) override {
        return com::report_error(hresult(0x80040500), IID_ICalc, u"ComTest.Calc.1",
                                 com::Bstr(text).view(), u"calc.hlp", 42);
    }
    HRESULT get_Value(LONG* value) override {
        *value = value_;
        return S_OK;
    }
    // The value is stored before the event fires, so a sink that reads Value back gets the new
    // one. What the sinks answer does not change the result.
    HRESULT put_Value(LONG value) override {
        value_ = value;
        com::Variant arg = com::Variant::i4(value);
        com::fire_event(points_.at(0), 1, std::span<VARIANT>(static_cast<VARIANT*>(&arg), 1));
        return S_OK;
    }
    HRESULT get_Item(LONG index, VARIANT* value) override {
        // Held until VariantCopy is done, so a put_Item on another thread cannot free the value
        // while it is copied. An unknown index returns before *value is touched.
        std::lock_guard lock(lock_);
        auto it = items_.find(index);
        if (it == items_.end()) return DISP_E_BADINDEX;
        return VariantCopy(value, &it->second);
    }
    HRESULT put_Item(LONG index, VARIANT value) override {
        std::lock_guard lock(lock_);
        items_[index] = com::Variant(value);
        return S_OK;
    }
    HRESULT Secret(VARIANT_BOOL on, SHORT* echo) override {
        *echo = on;
        return S_OK;
    }

    HRESULT InterfaceSupportsErrorInfo(REFIID iid) override {
        return iid == IID_ICalc ? S_OK : S_FALSE;
    }

    HRESULT GetClassID(CLSID* clsid) override {
        if (!clsid) return E_FAIL;
        *clsid = CLSID_Calc;
        return S_OK;
    }
    HRESULT InitNew() override { return S_OK; }
    HRESULT Load(IPropertyBag* bag, IErrorLog* log) override {
        // The VT_I4 seed asks the bag to convert to that type, which is why v.lVal can be read
        // afterwards. A failed read leaves value_ as it was.
        com::Variant v = com::Variant::i4(0);
        if (HRESULT hr = bag->Read(u"Value", &v, log); FAILED(hr)) return hr;
        value_ = v.lVal;
        return S_OK;
    }
    HRESULT Save(IPropertyBag* bag, BOOL, BOOL) override {
        com::Variant v = com::Variant::i4(value_);
        return bag->Write(u"Value", &v);
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) override {
        return points_.enumerate(points);
    }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) override {
        return points_.find(iid, point);
    }

protected:
    // Each interface base has an address of its own in the object, so the cast must pick the base
    // that was asked for before it becomes void*. IDispatch is reached through ICalc, and IPersist
    // through IPersistPropertyBag.
    void* find_interface(REFIID iid) override {
        if (iid == IID_IDispatch || iid == IID_ICalc) return static_cast<ICalc*>(this);
        if (iid == IID_ISupportErrorInfo) return static_cast<ISupportErrorInfo*>(this);
        if (iid == IID_IPersist || iid == IID_IPersistPropertyBag)
            return static_cast<IPersistPropertyBag*>(this);
        if (iid == IID_IConnectionPointContainer)
            return static_cast<IConnectionPointContainer*>(this);
        return nullptr;
    }
    HRESULT query_aggregate(REFIID iid, void** object) override {
        *object = nullptr;
        if (iid == IID_IMarshal && marshaler_) return marshaler_->QueryInterface(iid, object);
        return E_NOINTERFACE;
    }
    HRESULT set_up() override {
        // The marshaler is aggregated: given the controlling unknown, it shares the identity of
        // this object or of the outer one.
        return CoCreateFreeThreadedMarshaler(GetControllingUnknown(), marshaler_.put());
    }
    void final_release() override {
        points_.clear();
        marshaler_.reset();
    }

private:
    // Read and written without lock_, which guards items_ alone; the class is registered as
    // "Both", so calls may come on several threads.
    std::atomic<LONG> value_{0};
    std::mutex lock_;
    std::map<LONG, com::Variant> items_;
    com::ConnectionPoints points_;
    com::ComPtr<IUnknown> marshaler_;
};

const com::ClassEntry kClasses[] = {
    {&CLSID_Calc, "ComTest.Calc.1", "ComTest.Calc", "Calc Class", "Both",
     &com::ClassFactory<Calc>::instance},
};
const com::DispatchTable* const kInterfaces[] = {&kCalcTable, &kCalcEventsTable};
const com::TypeLibEntry kTypeLib{&LIBID_CalcLib,      1,          0,          0x409, "CalcLib",
                                 "Calc test library", "calc.hlp", kInterfaces};
const com::CategoryEntry kCategory{&CATID_CalcCategory, "Calculators for Tests"};
const com::ServerEntry kServer{kClasses, &kTypeLib, &kCategory, &kClasses};

}  // namespace

COM_SERVER_ENTRY_POINTS(kServer)
