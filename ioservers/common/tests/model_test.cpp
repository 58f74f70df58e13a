// The object model's tables against the interfaces, and trace logging with event firing.
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "ioservers/trace.h"

COM_MODULE()

namespace {

using namespace ioservers;

TEST(ObjectModel, EveryRowSitsInTheVtableSlotOfTheMemberItNames) {
    for (const com::DispatchTable* t :
         {&kIComponentTable, &kIIOTable, &kIIOGPIBTable, &kIIORS232Table, &kIInitializeTable,
          &kIReadTable, &kIFieldsTable, &kIWriteTable, &kIIOUtilsTable}) {
        // Rows follow vtable order: row 0 must sit in slot kDispatchSlots, row 1 in the next, and
        // so on.
        for (size_t i = 0; i < com::row_count(*t); ++i)
            EXPECT_EQ(com::row_at(*t, i)->vtable_slot(), com::kDispatchSlots + i)
                << t->name << " " << com::row_at(*t, i)->name;
    }
    // The loop checks only rows that exist, so a row missing at the end would pass it; the totals,
    // 66 here and 58 below, catch that.
    EXPECT_EQ(com::row_count(kIIOGPIBTable), 8u + 24u + 34u);
    EXPECT_EQ(com::row_count(kIIORS232Table), 8u + 24u + 26u);
}

TEST(ObjectModel, NamesHiddenMembersDefaultsAndPropertyMaps) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"valuie")};
    DISPID id;
    LPOLESTR member[] = {const_cast<LPOLESTR>(u"gpibcontrol"), names[0]};
    DISPID ids[2];
    // The first name is the member and the second one of its parameters; the member gives its
    // DISPID, the parameter its position counted from 0, as with GetIDsOfNames.
    EXPECT_EQ(com::dispatch_ids(kIIOGPIBTable, member, 2, ids), S_OK);
    EXPECT_EQ(ids[0], 228);
    EXPECT_EQ(ids[1], 1) << "the parameter is named Valuie";
    LPOLESTR find[] = {const_cast<LPOLESTR>(u"Find")};
    // Find is hidden in the IIO table, as the loop below checks, yet it must still resolve by
    // name.
    EXPECT_EQ(com::dispatch_ids(kIIOGPIBTable, find, 1, &id), S_OK);
    EXPECT_EQ(id, 501);
    for (size_t i = 0; i < com::row_count(kIIOTable); ++i) {
        const com::DispatchRow* r = com::row_at(kIIOTable, i);
        const std::string name = r->name;
        EXPECT_EQ(r->hidden, name == "CanHandleConnectionName" || name == "Find") << name;
        if (name == "Enter") {
            EXPECT_EQ(std::u16string(r->params[1].default_text), u"K");
        }
    }
    EXPECT_TRUE(com::row_at(kIReadTable, 2)->hidden);
    EXPECT_TRUE(com::row_at(kIWriteTable, 7)->hidden);
    EXPECT_EQ(std::u16string(kGPIBPropertyMap[10].name), u"T1Delay");
    EXPECT_EQ(kGPIBPropertyMap[10].id, 224);
    EXPECT_EQ(std::u16string(kRS232PropertyMap[12].name), u"Duplex");
}

// Arguments must match the conversions in type, since nothing checks them through the ellipsis; f
// is a plain pointer because va_start may not name a reference.
std::u16string format(const char16_t* f, ...) {
    va_list args;
    va_start(args, f);
    std::u16string s = format_trace(f, args);
    va_end(args);
    return s;
}

TEST(Trace, FormatsTheTraceConversionsAndCutsAt199) {
    EXPECT_EQ(format(u"Set Timeout(%d) called.\n", -5), u"Set Timeout(-5) called.\n");
    EXPECT_EQ(format(u"Connect(%s) called.\n", u"GPIB0::22"), u"Connect(GPIB0::22) called.\n");
    EXPECT_EQ(format(u"Set ReadTerminator(0x%x) called.\n", 10),
              u"Set ReadTerminator(0xa) called.\n");
    // A null text prints as nothing, and a doubled percent sign gives one.
    EXPECT_EQ(format(u"%s|%d%%", nullptr, 3), u"|3%");
    const std::u16string name(250, u'N');
    // The limit covers the whole line: the 8 units of "Connect(" leave room for 191 of the 250
    // letters, and the closing text is lost.
    EXPECT_EQ(format(u"Connect(%s) called.\n", name.c_str()).size(), 199u);
}

TEST(Trace, LoggedNameCutsAt64UnitsNeverWithinASurrogatePair) {
    // One character but two UTF-16 units, so 62 letters and a pair fill the limit of 64 exactly,
    // while 63 and a pair need 65.
    const std::u16string pair = u"\U0001F600";
    const std::u16string a63(63, u'a'), a62(62, u'a'), a64(64, u'a');
    const std::u16string high(1, char16_t(0xD800)), low(1, char16_t(0xDC00));
    // The limit counts the name's own units, not the shown ones: 32 zeros and 32 letters make the
    // 64 that are kept, however long shown_text makes the zeros.
    struct Case {
        std::u16string name, logged;
    } const cases[] = {
        {a64, a64},
        {a64 + u"b", a64 + u"..."},
        {a62 + pair, a62 + pair},                  // the pair ends at the limit: whole
        {a62 + pair + u"b", a62 + pair + u"..."},  // cut right after the pair
        {a63 + pair, a63 + u"..."},                // the pair straddles the limit
        {a63 + pair + pair, a63 + u"..."},
        {std::u16string(32, u'\0') + a64,
         shown_text(std::u16string(32, u'\0')) + a64.substr(32) + u"..."},
        // A surrogate without its other half has no UTF-8: it shows as U+FFFD.
        {u"a" + high + u"b", u"a\uFFFDb"},
        {u"a" + low + u"b", u"a\uFFFDb"},
        {low + high, u"\uFFFD\uFFFD"},
        {u"a" + high, u"a\uFFFD"},
        {a62 + low + high + u"b", a62 + u"\uFFFD..."},
        {a63 + low + u"b", a63 + u"\uFFFD..."},
    };
    for (const Case& c : cases) {
        const std::u16string logged = logged_name(c.name);
        EXPECT_EQ(logged, c.logged) << c.name.size();
        // Every pair that is written is written whole, so the line's UTF-8 is sound.
        const std::string utf8 = com::utf8_from_bstr(logged.data(), logged.size());
        // A surrogate encoded on its own would appear as ED followed by A0 to BF; the mask E0
        // picks out that range. Writing i + 1 on the left keeps an empty text from wrapping the
        // bound.
        for (size_t i = 0; i + 1 < utf8.size(); ++i)
            EXPECT_FALSE(utf8[i] == '\xED' && (utf8[i + 1] & 0xE0) == 0xA0) << i;
    }
}

// A sink of IIOEvents and ILog that records what it gets; it may fail, unadvise itself or
// call back into the object.
class Sink final : public IDispatch {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (!(iid == IID_IUnknown || iid == IID_IDispatch || iid == IID_IIOEvents ||
              iid == IID_ILog))
            return E_NOINTERFACE;
        *object = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    // Counts only and never deletes: the sinks live on the stack. The count starts at 1 for that
    // owner, so 1 again after unadvise means every reference was given back.
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override { return --count_; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* dp, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        std::lock_guard lock(lock_);
        // Arguments arrive in reverse, so rgvarg[0] is the event's last one, and an event needs at
        // least one. The call is recorded before on_call runs, which puts an outer call ahead of
        // those nested in it.
        calls.push_back(std::to_string(id) + ":" + com::format_literal(dp->rgvarg[0]));
        if (on_call) on_call();
        return fail ? E_FAIL : S_OK;
    }
    // Recursive because on_call runs with the lock held and may fire an event that enters this
    // Invoke again on the same thread.
    std::recursive_mutex lock_;
    std::vector<std::string> calls;
    std::function<void()> on_call;
    bool fail = false;
    std::atomic<ULONG> count_{1};
};

// The part of an I/O object that this piece gives it.
class Host final : public IConnectionPointContainer {
public:
    HRESULT QueryInterface(REFIID iid, void** object) override {
        *object = nullptr;
        if (!(iid == IID_IUnknown || iid == IID_IConnectionPointContainer)) return E_NOINTERFACE;
        *object = this;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override { return --count_; }
    HRESULT EnumConnectionPoints(IEnumConnectionPoints** p) override { return events.enumerate(p); }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** p) override {
        return events.find(iid, p);
    }
    LogState state{u"QVIO1"};
    // Declared after state, which it is built from; the reverse order would pass it a LogState not
    // yet constructed.
    EventSource events{this, state};
    std::atomic<ULONG> count_{1};
};

TEST(Firing, EveryTraceReachesEverySinkOnlyWhileLogging) {
    Host host;
    Sink a, b, failing, log;
    failing.fail = true;
    DWORD cookies[4];
    ASSERT_EQ(com::advise(&host, IID_IIOEvents, &failing, &cookies[0]), S_OK);
    ASSERT_EQ(com::advise(&host, IID_IIOEvents, &a, &cookies[1]), S_OK);
    ASSERT_EQ(com::advise(&host, IID_IIOEvents, &b, &cookies[2]), S_OK);
    ASSERT_EQ(com::advise(&host, IID_ILog, &log, &cookies[3]), S_OK);
    com::ComPtr<IConnectionPoint> notify;
    EXPECT_EQ(host.FindConnectionPoint(IID_IPropertyNotifySink, notify.put()), S_OK);

    host.events.LogMessage(LogType_Trace, u"Clear() called.\n");
    EXPECT_TRUE(a.calls.empty()) << "nothing while LogInterface is False";
    host.state.set_log_interface(1);
    host.events.LogMessage(LogType_Trace, u"Clear() called.\n");
    EXPECT_TRUE(a.calls.empty()) << "only -1 is True";
    host.state.set_log_interface(VARIANT_TRUE);
    host.events.LogMessage(LogType_Trace, u"Set Timeout(%d) called.\n", 3000);
    // The number is the DISPID: the same line arrives as 3 at IIOEvents and as 1 at ILog. The line
    // feed shows as an escape because the sink records a literal.
    const std::vector<std::string> trace{"3:\"Set Timeout(3000) called.\\n\""};
    EXPECT_EQ(a.calls, trace);
    EXPECT_EQ(b.calls, trace) << "a failing sink stops none";
    EXPECT_EQ(failing.calls, trace);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"1:\"Set Timeout(3000) called.\\n\""}));

    const std::u16string long_name(250, u'x');
    host.events.LogMessage(LogType_Trace, u"%s", long_name.c_str());
    EXPECT_EQ(a.calls.back(), "3:\"" + std::string(199, 'x') + "\"")
        << "a 250-unit line arrives as 199";

    host.events.fire_srq(u"QVIO1", 0x41);
    host.events.fire_bus_interrupt(u"QVIO1", 16, 7);
    EXPECT_EQ(a.calls[a.calls.size() - 2], "1:65");
    EXPECT_EQ(a.calls.back(), "4:7");
    // The sinks are destroyed before host, being declared after it, so they must be unadvised
    // while they still exist.
    for (DWORD c : {cookies[0], cookies[1], cookies[2]}) com::unadvise(&host, IID_IIOEvents, c);
    com::unadvise(&host, IID_ILog, cookies[3]);
    EXPECT_EQ(a.count_, 1u) << "unadvise released the sink";
}

TEST(Firing, ASinkMayUnadviseItselfOrCallBackWhileBeingCalled) {
    Host host;
    host.state.set_log_interface(VARIANT_TRUE);
    Sink self_removing, calling_back, after;
    DWORD cookie = 0, other = 0, last = 0;
    // Captured by reference, because advise fills in the cookie only after this handler is set.
    self_removing.on_call = [&] { com::unadvise(&host, IID_IIOEvents, cookie); };
    int depth = 0;
    calling_back.on_call = [&] {
        // Fires on the first call only; the nested call finds depth at 1, which ends the
        // recursion.
        if (depth++ == 0) host.events.LogMessage(LogType_Trace, u"again");
    };
    ASSERT_EQ(com::advise(&host, IID_IIOEvents, &self_removing, &cookie), S_OK);
    ASSERT_EQ(com::advise(&host, IID_IIOEvents, &calling_back, &other), S_OK);
    ASSERT_EQ(com::advise(&host, IID_IIOEvents, &after, &last), S_OK);
    host.events.LogMessage(LogType_Trace, u"first");
    EXPECT_EQ(self_removing.calls.size(), 1u);
    // The nested line overtakes the outer one: calling_back fires "again" to the sinks before
    // "first" reaches after. self_removing has left by then, so it got only "first".
    EXPECT_EQ(after.calls, (std::vector<std::string>{"3:\"again\"", "3:\"first\""}));
    host.events.LogMessage(LogType_Trace, u"second");
    EXPECT_EQ(self_removing.calls.size(), 1u) << "it is gone";
    com::unadvise(&host, IID_IIOEvents, other);
    com::unadvise(&host, IID_IIOEvents, last);
}

TEST(FiringConcurrency, HandlerThreadsFireWhileSinksComeAndGo) {
    Host host;
    host.state.set_log_interface(VARIANT_TRUE);
    Sink steady;
    DWORD cookie;
    ASSERT_EQ(com::advise(&host, IID_IIOEvents, &steady, &cookie), S_OK);
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        Sink passing;
        while (!stop) {
            DWORD c;
            com::advise(&host, IID_IIOEvents, &passing, &c);
            host.state.set_instance_name(u"QVIO2");
            com::unadvise(&host, IID_IIOEvents, c);
        }
    });
    std::vector<std::thread> firing;
    for (int t = 0; t < 4; ++t)
        firing.emplace_back([&] {
            for (int i = 0; i < 500; ++i) host.events.fire_srq(host.state.instance_name(), 1);
        });
    for (auto& t : firing) t.join();
    // Set only once the firing threads have ended, so sinks come and go during the whole firing
    // and passing outlives every call made to it.
    stop = true;
    churn.join();
    // 4 threads times 500 events, and the steady sink may miss none. calls is read without the
    // lock because all threads have been joined.
    EXPECT_EQ(steady.calls.size(), 2000u);
    com::unadvise(&host, IID_IIOEvents, cookie);
}

}  // namespace
