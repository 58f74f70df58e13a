/*
 * Connects event sources to their sinks: a source offers connection points, clients register sinks
 * on them, and fire_event calls each registered sink through IDispatch. A point keeps its sinks in
 * numbered slots, and the cookie a client gets is the slot number plus one. Each point's lock
 * guards only the slots; calls into sinks are made outside it, on counted copies, so that a sink
 * may call back into the point. Enumerators work on snapshots and do not see later changes.
 * EventSink is the receiving end, passing each Invoke to on_event, while advise and unadvise find
 * the right point on an object.
 */
#include "com/connection.h"

#include "com/object.h"

namespace com {

namespace {

// One enumerated entry: the reference held here keeps the sink alive for as long as the snapshot,
// even after Unadvise.
struct Connection {
    ComPtr<IUnknown> sink;
    DWORD cookie;
};

// Hands out counted copies of the items.
IConnectionPoint* handed_out(const ComPtr<IConnectionPoint>& p) {
    return p.copy();
}
CONNECTDATA handed_out(const Connection& c) {
    return {c.sink.copy(), c.cookie};
}

// Optional notice: a sink that does not answer IID_IDroppedSink is passed over, and so is the null
// of an empty slot. It runs the sink's code, so call it without holding the point's lock.
void tell_dropped(IUnknown* sink) {
    ComPtr<IDroppedSink> told;
    if (sink && SUCCEEDED(sink->QueryInterface(IID_IDroppedSink, told.put_void()))) told->Dropped();
}

// An enumerator over a snapshot: IEnumConnectionPoints and IEnumConnections alike.
template <class Interface, class Out, class Item, const IID& Iid>
class Enumerator : public Interface, public ObjectRoot {
public:
    Enumerator(std::vector<Item> items, size_t at) : items_(std::move(items)), at_(at) {}

    HRESULT Next(ULONG count, Out* out, ULONG* fetched) override {
        if (!out) return E_POINTER;
        ULONG n = 0;
        std::lock_guard lock(lock_);
        while (n < count && at_ < items_.size()) out[n++] = handed_out(items_[at_++]);
        if (fetched) *fetched = n;
        return n == count ? S_OK : S_FALSE;
    }
    HRESULT Skip(ULONG count) override {
        std::lock_guard lock(lock_);
        // The position may pass the end; Next then hands out nothing until Reset.
        at_ += count;
        return at_ <= items_.size() ? S_OK : S_FALSE;
    }
    HRESULT Reset() override {
        std::lock_guard lock(lock_);
        at_ = 0;
        return S_OK;
    }
    HRESULT Clone(Interface** copy) override {
        std::lock_guard lock(lock_);
        // The copy starts at the current position with references of its own; the lock keeps the
        // position from moving meanwhile.
        return make_object<Enumerator>(Iid, copy, items_, at_);
    }

protected:
    void* find_interface(REFIID iid) override {
        return iid == Iid ? static_cast<Interface*>(this) : nullptr;
    }

private:
    std::mutex lock_;
    std::vector<Item> items_;
    size_t at_;
};

using EnumPoints = Enumerator<IEnumConnectionPoints, IConnectionPoint*, ComPtr<IConnectionPoint>,
                              IID_IEnumConnectionPoints>;
using EnumConnectionsImpl =
    Enumerator<IEnumConnections, CONNECTDATA, Connection, IID_IEnumConnections>;

}  // namespace

// The container is held as a plain pointer without a reference; a counted one would make a cycle,
// since the point's own count is the container's.
ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, REFIID iid)
    : container_(container), iid_(iid) {}

ConnectionPoint::~ConnectionPoint() = default;

HRESULT ConnectionPoint::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    if (!(iid == IID_IUnknown) && !(iid == IID_IConnectionPoint)) return E_NOINTERFACE;
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
}

ULONG ConnectionPoint::AddRef() {
    // A point has no count of its own: a client holding a point keeps the whole container alive,
    // and the last Release through a point may end the container.
    return container_->AddRef();
}
ULONG ConnectionPoint::Release() {
    return container_->Release();
}

HRESULT ConnectionPoint::GetConnectionInterface(IID* iid) {
    if (!iid) return E_POINTER;
    *iid = iid_;
    return S_OK;
}

HRESULT ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
    if (!container) return E_POINTER;
    // The reference is added for the caller, who must release it.
    container_->AddRef();
    *container = container_;
    return S_OK;
}

// Growing the list of sinks or a snapshot of it may fail to allocate: no exception leaves.
HRESULT ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) try {
    if (!cookie) return E_POINTER;
    *cookie = 0;
    if (!sink) return E_POINTER;
    ComPtr<IUnknown> held;
    // The sink is asked for the point's own interface, and that answer is what gets stored;
    // fire_event depends on this for its cast. The query comes before the lock because it runs the
    // sink's code.
    if (FAILED(sink->QueryInterface(iid_, held.put_void()))) return CONNECT_E_CANNOTCONNECT;
    std::lock_guard lock(lock_);
    size_t slot = 0;
    while (slot < sinks_.size() && sinks_[slot]) ++slot;
    if (slot == sinks_.size()) sinks_.emplace_back();
    sinks_[slot] = std::move(held);
    *cookie = DWORD(slot + 1);
    return S_OK;
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
} catch (...) {
    return E_UNEXPECTED;
}

HRESULT ConnectionPoint::Unadvise(DWORD cookie) {
    ComPtr<IUnknown> gone;  // released after the lock, in case the sink calls back
    {
        std::lock_guard lock(lock_);
        if (cookie == 0 || cookie > sinks_.size() || !sinks_[cookie - 1])
            return CONNECT_E_NOCONNECTION;
        // The move leaves an empty slot instead of shrinking the list, since erasing it would
        // shift the other sinks and make their cookies wrong.
        gone = std::move(sinks_[cookie - 1]);
    }
    // `gone` still holds its reference here, so the sink is alive while it is told.
    tell_dropped(gone.get());
    return S_OK;
}

HRESULT ConnectionPoint::EnumConnections(IEnumConnections** connections) try {
    if (!connections) return E_POINTER;
    *connections = nullptr;
    std::vector<Connection> items;
    {
        std::lock_guard lock(lock_);
        for (size_t i = 0; i < sinks_.size(); ++i)
            if (sinks_[i]) items.push_back({sinks_[i], DWORD(i + 1)});
    }
    return make_object<EnumConnectionsImpl>(IID_IEnumConnections, connections, std::move(items),
                                            size_t(0));
} catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
} catch (...) {
    return E_UNEXPECTED;
}

// Counts slots, empty ones included, so it is a bound for sink_at and not the number of connected
// sinks.
size_t ConnectionPoint::size() const {
    std::lock_guard lock(lock_);
    return sinks_.size();
}

// Gives a counted copy, so the sink outlives an Unadvise on another thread. Null means an empty
// slot or an index past the end, which happens when clear runs between size and this call.
ComPtr<IUnknown> ConnectionPoint::sink_at(size_t index) const {
    std::lock_guard lock(lock_);
    return index < sinks_.size() ? sinks_[index] : nullptr;
}

void ConnectionPoint::clear() {
    std::vector<ComPtr<IUnknown>> gone;
    {
        std::lock_guard lock(lock_);
        // Swapping empties the list under the lock, while the notices and releases happen after
        // it. Slot numbering starts over, so the next Advise gives cookie 1.
        gone.swap(sinks_);
    }
    for (const ComPtr<IUnknown>& sink : gone) tell_dropped(sink.get());
}

ConnectionPoints::ConnectionPoints(IConnectionPointContainer* container,
                                   std::initializer_list<IID> iids) {
    for (const IID& iid : iids)
        points_.push_back(std::make_unique<ConnectionPoint>(container, iid));
}

HRESULT ConnectionPoints::enumerate(IEnumConnectionPoints** points) {
    if (!points) return E_POINTER;
    std::vector<ComPtr<IConnectionPoint>> list;
    // Each entry adds a reference, which by way of the point's AddRef keeps the container alive as
    // long as the enumerator.
    for (auto& p : points_) list.emplace_back(p.get());
    return make_object<EnumPoints>(IID_IEnumConnectionPoints, points, std::move(list), size_t(0));
}

HRESULT ConnectionPoints::find(REFIID iid, IConnectionPoint** point) {
    if (!point) return E_POINTER;
    *point = nullptr;
    for (auto& p : points_) {
        if (p->iid() == iid) {
            p->AddRef();
            *point = p.get();
            return S_OK;
        }
    }
    return CONNECT_E_NOCONNECTION;
}

void ConnectionPoints::clear() {
    for (auto& p : points_) p->clear();
}

void fire_event(const ConnectionPoint& point, DISPID id, std::span<VARIANT> args) {
    // DISPPARAMS lists arguments last first, so (a, b) is passed as (b, a). These are bitwise
    // copies: the caller still owns the values and nothing is cleared here.
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    // The slot count is read once, so a sink that a handler adds in a new slot waits for the next
    // event; one placed in a freed slot further on is still called in this pass.
    const size_t count = point.size();
    for (size_t i = 0; i < count; ++i) {
        const ComPtr<IUnknown> sink = point.sink_at(i);
        if (!sink) continue;
        // The point holds what the sink answered for the point's interface: a dispatch sink.
        auto* dispatch = static_cast<IDispatch*>(sink.get());
        DISPPARAMS dp{reversed.data(), nullptr, UINT(reversed.size()), 0};
        // The result is ignored, so one failing sink does not keep the event from the rest.
        dispatch->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &dp, nullptr, nullptr,
                         nullptr);
    }
}

HRESULT EventSink::QueryInterface(REFIID iid, void** object) {
    if (!object) return E_POINTER;
    *object = nullptr;
    // `source_` must be the interface of the point this sink is connected to: Advise queries for
    // it and refuses the sink otherwise.
    if (!(iid == IID_IUnknown) && !(iid == IID_IDispatch) && !(iid == source_))
        return E_NOINTERFACE;
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
}

ULONG EventSink::AddRef() {
    return ++count_;
}

ULONG EventSink::Release() {
    // The count is kept in a local because the object may be gone by the return. Since it deletes
    // itself, a sink must be created with new.
    const ULONG left = --count_;
    if (left == 0) delete this;
    return left;
}

HRESULT EventSink::GetTypeInfoCount(UINT* count) {
    if (!count) return E_POINTER;
    *count = 0;
    return S_OK;
}

HRESULT EventSink::GetTypeInfo(UINT, LCID, ITypeInfo**) {
    return E_NOTIMPL;
}
HRESULT EventSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) {
    return E_NOTIMPL;
}

HRESULT EventSink::Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                          UINT*) {
    static const DISPPARAMS kNone{nullptr, nullptr, 0, 0};
    // Handlers get a valid DISPPARAMS even when the caller passed null. Arguments arrive last
    // first, as fire_event lays them out.
    return on_event(id, params ? *params : kNone);
}

// The container and point references are dropped on return; the connection itself lasts through
// the reference the point holds on the sink. Keep `iid` with the cookie, as unadvise needs both.
HRESULT advise(IUnknown* object, REFIID iid, IUnknown* sink, DWORD* cookie) {
    if (!object) return E_POINTER;
    ComPtr<IConnectionPointContainer> container;
    if (HRESULT hr = object->QueryInterface(IID_IConnectionPointContainer, container.put_void());
        FAILED(hr))
        return hr;
    ComPtr<IConnectionPoint> point;
    if (HRESULT hr = container->FindConnectionPoint(iid, point.put()); FAILED(hr)) return hr;
    return point->Advise(sink, cookie);
}

// Each point numbers its cookies from 1, so the same cookie under another `iid` would name a
// different connection.
HRESULT unadvise(IUnknown* object, REFIID iid, DWORD cookie) {
    if (!object) return E_POINTER;
    ComPtr<IConnectionPointContainer> container;
    if (HRESULT hr = object->QueryInterface(IID_IConnectionPointContainer, container.put_void());
        FAILED(hr))
        return hr;
    ComPtr<IConnectionPoint> point;
    if (HRESULT hr = container->FindConnectionPoint(iid, point.put()); FAILED(hr)) return hr;
    return point->Unadvise(cookie);
}

}  // namespace com
