// Connection points: an object's outgoing interfaces, their sinks and event firing.
//
// Each point keeps its sinks in slots with a lock of its own, held only while one sink is
// copied out or a slot changes, never while a sink runs: a sink may call back into the
// object, unadvise itself, or fire from another thread.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "com/dispatch.h"
#include "com/ptr.h"
#include "com/types.h"

struct IConnectionPointContainer;

struct CONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
};

struct IEnumConnections : IUnknown {
    virtual HRESULT Next(ULONG count, CONNECTDATA* items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnections** copy) = 0;
};

struct IConnectionPoint : IUnknown {
    virtual HRESULT GetConnectionInterface(IID* iid) = 0;
    virtual HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) = 0;
    virtual HRESULT Advise(IUnknown* sink, DWORD* cookie) = 0;
    virtual HRESULT Unadvise(DWORD cookie) = 0;
    virtual HRESULT EnumConnections(IEnumConnections** connections) = 0;
};

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT Next(ULONG count, IConnectionPoint** items, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(IEnumConnectionPoints** copy) = 0;
};

// Answered by a sink that must learn when a connection point lets it go (Unadvise, or its
// object going), whoever else still holds it (an enumeration of the connections, say).
struct IDroppedSink : IUnknown {
    virtual void Dropped() = 0;
};

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT EnumConnectionPoints(IEnumConnectionPoints** points) = 0;
    virtual HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** point) = 0;
};

struct IPropertyNotifySink : IUnknown {
    virtual HRESULT OnChanged(DISPID id) = 0;
    virtual HRESULT OnRequestEdit(DISPID id) = 0;
};

inline constexpr IID IID_IConnectionPointContainer = {
    0xB196B284, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IEnumConnectionPoints = {
    0xB196B285, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IConnectionPoint = {
    0xB196B286, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IDroppedSink = {
    0x5E0C3A41, 0x9B27, 0x4D6A, {0x8F, 0x13, 0x2C, 0x71, 0xD4, 0x0B, 0x66, 0xE9}};
inline constexpr IID IID_IEnumConnections = {
    0xB196B287, 0xBAB4, 0x101A, {0xB6, 0x9C, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};
inline constexpr IID IID_IPropertyNotifySink = {
    0x9BFBBC02, 0xEFF1, 0x101A, {0x84, 0xED, 0x00, 0xAA, 0x00, 0x34, 0x1D, 0x07}};

namespace com {

// One outgoing interface of an object. It lives inside its object: its references are the
// container's. Cookies are slot numbers from 1; an unadvised slot is reused.
class ConnectionPoint final : public IConnectionPoint {
public:
    ConnectionPoint(IConnectionPointContainer* container, REFIID iid);
    ~ConnectionPoint();

    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetConnectionInterface(IID* iid) override;
    HRESULT GetConnectionPointContainer(IConnectionPointContainer** container) override;
    HRESULT Advise(IUnknown* sink, DWORD* cookie) override;
    HRESULT Unadvise(DWORD cookie) override;
    HRESULT EnumConnections(IEnumConnections** connections) override;

    const IID& iid() const { return iid_; }
    // The number of slots, and the sink in one slot (null for an empty or vanished one).
    size_t size() const;
    ComPtr<IUnknown> sink_at(size_t index) const;
    // Drops every sink (the object is going).
    void clear();

private:
    IConnectionPointContainer* container_;
    IID iid_;
    mutable std::mutex lock_;
    std::vector<ComPtr<IUnknown>> sinks_;
};

// The points of one object, for its IConnectionPointContainer, in enumeration order.
class ConnectionPoints {
public:
    ConnectionPoints(IConnectionPointContainer* container, std::initializer_list<IID> iids);
    HRESULT enumerate(IEnumConnectionPoints** points);
    HRESULT find(REFIID iid, IConnectionPoint** point);
    ConnectionPoint& at(size_t index) { return *points_[index]; }
    void clear();

private:
    std::vector<std::unique_ptr<ConnectionPoint>> points_;
};

// Calls Invoke(id) on each sink of a dispatch point: the slot count is read once, each
// sink copied out alone, arguments given in parameter order (reversed here); IID_NULL,
// locale 0x400, DISPATCH_METHOD, no result. Sinks' results are ignored.
void fire_event(const ConnectionPoint& point, DISPID id, std::span<VARIANT> args);
static_assert(sizeof(Variant) == sizeof(VARIANT));
inline void fire_event(const ConnectionPoint& point, DISPID id, std::span<Variant> args) {
    fire_event(point, id, std::span<VARIANT>(static_cast<VARIANT*>(args.data()), args.size()));
}

// A sink for a dispatch source interface, for clients: it counts itself (toward no module),
// answers IUnknown, IDispatch and the source's identifier, and hands each call to on_event.
class EventSink : public IDispatch {
public:
    explicit EventSink(REFIID source) : source_(source) {}
    HRESULT QueryInterface(REFIID iid, void** object) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT GetTypeInfoCount(UINT* count) override;
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override;
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*,
                   UINT*) final;

protected:
    virtual ~EventSink() = default;
    // The arguments as the source sent them: reversed, the last parameter first.
    virtual HRESULT on_event(DISPID id, const DISPPARAMS& params) = 0;

private:
    IID source_;
    std::atomic<ULONG> count_{0};
};

// Advise and Unadvise by interface identifier, for clients.
HRESULT advise(IUnknown* object, REFIID iid, IUnknown* sink, DWORD* cookie);
HRESULT unadvise(IUnknown* object, REFIID iid, DWORD cookie);

}  // namespace com
