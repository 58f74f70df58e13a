// A server module registered by comreg into a temporary hive, created by ProgID, "CurVer"
// and CLSID, and called by name through comscript as a script would.
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "calc.h"
#include "com_testing.h"
#include "comscript.h"
#include "registry.h"

// Tests the path from registration to a call: comreg writes the server's keys into a temporary
// hive, the COM layer finds and loads the module through them, and scripts or direct calls then
// reach the object. The Server fixture registers before each of its tests and collects what the
// script prints through a recorder. Afterwards it drops the script's objects first and unloads
// modules second, an order the tests that count loaded modules rely on.
COM_MODULE()

namespace {

using Lines = std::vector<std::string>;

// The members depend on their order: hive_ must exist before SetUp registers into it and must
// outlive the objects, and script_ comes after recorder_, whose printer it is built with.
class Server : public ::testing::Test {
protected:
    void SetUp() override {
        const auto r = comscript::comreg(COMREG_PATH, SERVER_PATH);
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_EQ(r.output, "DllRegisterServer in " + std::string(SERVER_PATH) + ": 0x00000000\n");
    }
    // Objects a test keeps in local pointers are gone by now, and resetting the script releases
    // its own; only then can CoFreeUnusedLibraries unload the module, so that the next test starts
    // with none loaded.
    void TearDown() override {
        script_.reset();
        CoFreeUnusedLibraries();
    }

    // Returns the lines printed since the last run, as take() empties the recorder. A true result
    // from the script means that it could be read, not that its calls succeeded: a failed call is
    // a line such as "a.Nope failed 0x80020006".
    Lines run(const std::string& text) {
        std::string error;
        EXPECT_TRUE(script_->run(text, &error)) << error;
        return recorder_.take();
    }
    std::string file(const std::string& name) const { return hive_.folder() + "/" + name; }

    comscript::TemporaryHive hive_;
    comscript::Recorder recorder_;
    std::unique_ptr<comscript::Script> script_ =
        std::make_unique<comscript::Script>(recorder_.printer());
};

std::string hkcr(const std::string& key, const std::string& name = "") {
    return registry::read_string(HKEY_CLASSES_ROOT, key, name).value_or("(none)");
}

// Follows the keys a client would: ProgID to CLSID, then CLSID to the module's path. Unregistering
// must remove the class, library and interface keys but leave the category, which other servers
// may share.
TEST_F(Server, RegistrationWritesTheClassLibraryAndCategoryKeys) {
    const std::string clsid = com::guid_text(CLSID_Calc);
    EXPECT_EQ(hkcr("ComTest.Calc.1\\CLSID"), clsid);
    EXPECT_EQ(hkcr("ComTest.Calc\\CurVer"), "ComTest.Calc.1");
    EXPECT_EQ(hkcr("CLSID\\" + clsid + "\\InprocServer32"), SERVER_PATH);
    EXPECT_EQ(hkcr("CLSID\\" + clsid + "\\InprocServer32", "ThreadingModel"), "Both");
    EXPECT_EQ(hkcr("CLSID\\" + clsid + "\\VersionIndependentProgID"), "ComTest.Calc");
    EXPECT_EQ(hkcr("CLSID\\" + clsid, "TypeLib"), com::guid_text(LIBID_CalcLib));
    EXPECT_EQ(hkcr("Interface\\" + com::guid_text(IID_ICalcEvents)), "ICalcEvents");
    EXPECT_EQ(hkcr("Component Categories\\" + com::guid_text(CATID_CalcCategory), "409"),
              "Calculators for Tests");
    HKEY key;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT,
                            ("CLSID\\" + clsid + "\\Implemented Categories\\" +
                             com::guid_text(CATID_CalcCategory))
                                .c_str(),
                            0, KEY_READ, &key),
              ERROR_SUCCESS);
    RegCloseKey(key);

    const auto r = comscript::comreg(COMREG_PATH, SERVER_PATH, true);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "DllUnregisterServer in " + std::string(SERVER_PATH) + ": 0x00000000\n");
    for (const std::string& k :
         std::vector<std::string>{"ComTest.Calc.1", "ComTest.Calc", "CLSID\\" + clsid,
                                  "TypeLib\\" + com::guid_text(LIBID_CalcLib),
                                  "Interface\\" + com::guid_text(IID_ICalc)}) {
        EXPECT_NE(RegOpenKeyExA(HKEY_CLASSES_ROOT, k.c_str(), 0, KEY_READ, &key), ERROR_SUCCESS)
            << k;
    }
    EXPECT_EQ(hkcr("Component Categories\\" + com::guid_text(CATID_CalcCategory), "409"),
              "Calculators for Tests")
        << "the category stays";
    EXPECT_NE(comscript::comreg(COMREG_PATH, "/nonexistent/module.so").status, 0);
}

// Registering and unregistering each replace a hive file once, whatever number of values
// they write: counted as the temporary files written to replace it (each has a name of its
// own, so no two events merge).
TEST_F(Server, ARegistrationWritesEachHiveOnce) {
    // The watch starts after SetUp, so the first registration is not counted. IN_NONBLOCK lets the
    // reading loop end when the queue is empty, and IN_CLOSE_WRITE reports a file when its writer
    // closes it, not when it is renamed.
    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, hive_.folder().c_str(), IN_CLOSE_WRITE), 0);
    // Empties the event queue into a count for each hive file. A name such as "x.tmp-12" is
    // counted under "x"; names without ".tmp-" are passed over. It must run after comreg has
    // ended, when its events are all queued.
    const auto replaced = [&] {
        std::map<std::string, int> files;
        alignas(inotify_event) char buffer[4096];
        for (ssize_t n; (n = read(watch, buffer, sizeof buffer)) > 0;) {
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                const std::string name = event->len > 0 ? event->name : "";
                if (const auto tmp = name.find(".tmp-"); tmp != std::string::npos)
                    ++files[name.substr(0, tmp)];
                // Records vary in length: len counts the name with its padding, and is 0 when
                // there is no name.
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return files;
    };
    for (const bool unregister : {false, true, false}) {
        SCOPED_TRACE(unregister);
        const auto r = comscript::comreg(COMREG_PATH, SERVER_PATH, unregister);
        ASSERT_EQ(r.status, 0) << r.output;
        const std::map<std::string, int> files = replaced();
        // Without this the loop below would pass when no temporary file was seen at all.
        EXPECT_FALSE(files.empty());
        for (const auto& [name, count] : files) EXPECT_EQ(count, 1) << name;
    }
    close(watch);
    EXPECT_EQ(hkcr("ComTest.Calc\\CurVer"), "ComTest.Calc.1");
}

// Object names in a script keep their case, so B is not b, while member names match in any case.
// The arguments "6" and 7.4 are converted to LONG as 6 and 7, which gives 13.
TEST_F(Server, CreatedByProgIdCurVerAndClsidCalledByNameInAnyCase) {
    EXPECT_EQ(run("create a ComTest.Calc.1\n"
                  "create b ComTest.Calc\n"
                  "create c " +
                  com::guid_text(CLSID_Calc) +
                  "\n"
                  "call a Add 2 3\n"
                  "call B ADD 4 5\n"
                  "call c add \"6\" 7.4\n"),
              (Lines{"a.Add = 5", "B.ADD failed: no object B", "c.add = 13"}));
    EXPECT_EQ(run("call b aDd 1 1\ncreate d No.Such.Class\n"),
              (Lines{"b.aDd = 2", "create d failed 0x800401F3"}));
}

// After the result the script prints the by-reference arguments that changed, as position=value.
// Fill with length 10 and five bytes writes 65,66,67 and a zero, so the length becomes 4 and the
// last 9 stays. With length 2 and two bytes there is no room for the zero and the length stays 2,
// so just the bytes are printed.
TEST_F(Server, OptionalDefaultAndByReferenceArguments) {
    EXPECT_EQ(
        run("create a ComTest.Calc\n"
            "call a Greet \"Ann\"\n"
            "call a Greet \"Ann\" \"Hi\"\n"
            "call a Greet \"Ann\" missing\n"
            "call a Describe\n"
            "call a Describe 1\n"
            "call a Swap 1 2\n"
            "call a Fill 10 bytes(9,9,9,9,9)\n"
            "call a Fill 2 bytes(9,9)\n"),
        (Lines{"a.Greet = \"Hello, Ann\"", "a.Greet = \"Hi, Ann\"", "a.Greet = \"Hello, Ann\"",
               "a.Describe = \"missing\"", "a.Describe = \"given\"", "a.Swap = empty 1=2 2=1",
               "a.Fill = empty 1=4 2=bytes(65,66,67,0,9)", "a.Fill = empty 2=bytes(65,66)"}));
}

// In order: a required argument left out, one too many, text that is no number, a number above
// 2147483647, an unknown name, a get that does reach a method, a put on a method, and an array of
// the wrong element type.
TEST_F(Server, BadCountsTypesAndMembersAnswerTheirCodes) {
    EXPECT_EQ(
        run("create a ComTest.Calc\n"
            "call a Add 1\n"
            "call a Add 1 2 3\n"
            "call a Add \"x\" 2\n"
            "call a Add 1 3000000000\n"
            "call a Nope\n"
            "get a Add 1 2\n"
            "put a Add 1\n"
            "call a Fill 1 shorts(1)\n"),
        (Lines{"a.Add failed 0x8002000F", "a.Add failed 0x8002000E", "a.Add failed 0x80020005",
               "a.Add failed 0x8002000A", "a.Nope failed 0x80020006", "a.Add = 3",
               "a.Add failed 0x80020003", "a.Fill failed 0x80020005"}));
}

// Invoke remembers the row it found last: the same DISPID with other flags, and another
// member between, must each still reach their own row.
TEST_F(Server, RepeatedCallsReachTheirOwnRowsWhateverCameBefore) {
    // The put and the get of Value share DISPID 7, so a row remembered by DISPID alone would send
    // one to the other. In the same way the put on Add must fail with DISP_E_MEMBERNOTFOUND
    // although the call before it found the row of Add.
    EXPECT_EQ(run("create a ComTest.Calc\n"
                  "put a Value 1\n"
                  "get a Value\n"
                  "put a Value 2\n"
                  "put a Item 2 \"two\"\n"
                  "get a Value\n"
                  "get a Item 2\n"
                  "call a Add 2 3\n"
                  "put a Add 1\n"
                  "call a Add 4 5\n"),
              (Lines{"a.Value = 1", "a.Value = 2", "a.Item = \"two\"", "a.Add = 5",
                     "a.Add failed 0x80020003", "a.Add = 9"}));
}

// GetIDsOfNames remembers the names it found: every name, in any case and in any order, and
// the parameters' names after it, must still give what the table says.
TEST_F(Server, RepeatedLookupsByNameGiveTheTablesIds) {
    CLSID clsid;
    ASSERT_EQ(CLSIDFromProgID(u"ComTest.Calc", &clsid), S_OK);
    com::ComPtr<IDispatch> calc;
    ASSERT_EQ(
        CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, calc.put_void()),
        S_OK);
    std::vector<std::u16string> names;
    for (const com::DispatchRow& row : kCalcRows) {
        std::u16string name(row.name, row.name + std::strlen(row.name));
        names.push_back(name);
        for (char16_t& c : name) c = c >= 'a' && c <= 'z' ? char16_t(c - 'a' + 'A') : c;
        names.push_back(name);
    }
    // One unknown name, one a letter short, one a letter long and the empty one, to catch a match
    // on a mere prefix.
    names.insert(names.end(), {u"Nope", u"Valu", u"Values", u""});
    for (int round = 0; round < 3; ++round) {
        for (std::u16string& name : names) {
            SCOPED_TRACE(com::utf8_from_bstr(name.data(), name.size()));
            // b is a parameter of Add and Swap, so after the other names the second id must come
            // back unknown, as it does from the table.
            std::u16string param = u"B";
            LPOLESTR both[] = {name.data(), param.data()};
            DISPID got[2], expected[2];
            EXPECT_EQ(calc->GetIDsOfNames(IID_NULL, both, 2, LOCALE_USER_DEFAULT, got),
                      com::dispatch_ids(kCalcTable, both, 2, expected));
            EXPECT_EQ(got[0], expected[0]);
            EXPECT_EQ(got[1], expected[1]);
            EXPECT_EQ(calc->GetIDsOfNames(IID_NULL, both, 1, LOCALE_USER_DEFAULT, got),
                      com::dispatch_ids(kCalcTable, both, 1, expected));
            EXPECT_EQ(got[0], expected[0]);
        }
        std::reverse(names.begin(), names.end());
    }
}

TEST_F(Server, FailureTextComesThroughExceptionInfo) {
    script_->run("create a ComTest.Calc.1\n");
    com::ComPtr<IDispatch> calc(script_->object("a"));
    VARIANT arg = com::Variant::text(u"broken wire").detach();
    // Fail returns 0x80040500 itself, but through Invoke it arrives as DISP_E_EXCEPTION, with the
    // code and the reported texts in EXCEPINFO.
    EXCEPINFO excep{};
    EXPECT_EQ(com::invoke_by_name(calc.get(), u"fail", DISPATCH_METHOD, {&arg, 1}, nullptr, &excep),
              DISP_E_EXCEPTION);
    EXPECT_EQ(excep.scode, hresult(0x80040500));
    EXPECT_EQ(com::Bstr(excep.bstrDescription).view(), u"broken wire");
    EXPECT_EQ(com::Bstr(excep.bstrSource).view(), u"ComTest.Calc.1");
    EXPECT_EQ(excep.dwHelpContext, 42u);
    com::clear_excepinfo(&excep);
    VariantClear(&arg);
    EXPECT_EQ(run("call a Fail \"no\"\ncall a Add 1 1\n"),
              (Lines{"a.Fail failed 0x80040500: no", "a.Add = 2"}));
}

// put_Value fires an event and Load does not, which is why the load prints no event line though
// Value goes from 1 back to 9.
TEST_F(Server, PropertiesEventsAndBagFiles) {
    const std::string bag = file("calc.bag");
    EXPECT_EQ(run("create a ComTest.Calc\n"
                  "advise a icalcevents\n"
                  "put a Value 9\n"
                  "put a Item 2 \"two\"\n"
                  "get a Item 2\n"
                  "get a Value\n"
                  "save a " +
                  bag +
                  "\n"
                  "put a Value 1\n"
                  "load a " +
                  bag +
                  "\n"
                  "get a Value\n"),
              (Lines{"a.icalcevents event 1(9)", "a.Item = \"two\"", "a.Value = 9",
                     "a.icalcevents event 1(1)", "a.Value = 9"}));
    std::ifstream in(bag);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "Value=9\n");

    // The first line is good, yet Value stays 9: a file with a broken line is refused before the
    // object reads from it.
    std::ofstream(bag) << "Value=5\nbroken line\n";
    EXPECT_EQ(run("load a " + bag + "\nget a Value\n"),
              (Lines{"load a failed 0x80070057: line 2: no \"Name=value\"", "a.Value = 9"}));
    std::string error;
    EXPECT_FALSE(script_->run("put a Value 3\ncall a Add 1 (\n", &error));
    EXPECT_EQ(error, "line 2: unbalanced parentheses");
    EXPECT_EQ(run("get a Value\n"), (Lines{"a.Value = 9"})) << "the refused script ran nothing";
}

// An outer object that aggregates the class.
class Outer final : public IUnknown {
public:
    // Answers IUnknown itself, as the aggregate has one identity, and passes other ids to the
    // inner object's own unknown.
    HRESULT QueryInterface(REFIID iid, void** object) override {
        if (iid == IID_IUnknown) {
            *object = this;
            AddRef();
            return S_OK;
        }
        return inner_->QueryInterface(iid, object);
    }
    ULONG AddRef() override { return ++count_; }
    // Never deletes: the Outer here lives on the stack, and the count is there to be checked.
    ULONG Release() override { return --count_; }
    com::ComPtr<IUnknown> inner_;
    ULONG count_ = 1;
};

TEST_F(Server, AggregatedObjectsDelegateTheirIdentityAndCounts) {
    // Declared before the pointers below, so their releases, which arrive here, come before it is
    // destroyed.
    Outer outer;
    com::ComPtr<ICalc> refused;
    // With an outer object the first request must be for IUnknown, since the outer needs the inner
    // object's own unknown; ICalc is refused.
    EXPECT_EQ(
        CoCreateInstance(CLSID_Calc, &outer, CLSCTX_INPROC_SERVER, IID_ICalc, refused.put_void()),
        CLASS_E_NOAGGREGATION);
    ASSERT_EQ(CoCreateInstance(CLSID_Calc, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                               outer.inner_.put_void()),
              S_OK);
    com::ComPtr<ICalc> calc;
    ASSERT_EQ(outer.QueryInterface(IID_ICalc, calc.put_void()), S_OK);
    EXPECT_EQ(outer.count_, 2u) << "the inner object's references are the outer's";
    com::ComPtr<IUnknown> identity;
    calc->QueryInterface(IID_IUnknown, identity.put_void());
    EXPECT_EQ(identity.get(), &outer);
    com::ComPtr<IMarshal> marshal;
    // The request goes from the ICalc pointer to outer, from there to the inner unknown, and by
    // Calc's query_aggregate to the marshaler.
    EXPECT_EQ(calc->QueryInterface(IID_IMarshal, marshal.put_void()), S_OK)
        << "the free-threaded marshaler answers through both aggregations";
    LONG sum = 0;
    EXPECT_EQ(calc->Add(2, 2, &sum), S_OK);
    EXPECT_EQ(sum, 4);
}

// The count covers this process alone; the module that comreg loaded was in a process of its own.
// A living object keeps the module loaded through CoFreeUnusedLibraries.
TEST_F(Server, TheModuleUnloadsOnlyWhenItSaysSo) {
    com::ComPtr<ICalc> calc;
    ASSERT_EQ(
        CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, calc.put_void()),
        S_OK);
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::loaded_module_count(), 1u);
    calc.reset();
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::loaded_module_count(), 0u);
    ASSERT_EQ(
        CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, calc.put_void()),
        S_OK)
        << "and loads again";
}

TEST_F(Server, OnlyAbsoluteResolvedServerPathsLoad) {
    const GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    const std::string key = "CLSID\\" + com::guid_text(other) + "\\InprocServer32";
    const std::string dir(SERVER_PATH, std::string(SERVER_PATH).rfind('/'));
    // The server's library named in three forms that are not its absolute, resolved path: a bare
    // name, a path through ".." and one from the current folder. Each must answer as if the class
    // were not registered.
    for (const std::string& path :
         std::vector<std::string>{"libcomtest_server.so", dir + "/../tests/libcomtest_server.so",
                                  "./libcomtest_server.so"}) {
        HKEY k;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegSetValueExA(k, "", 0, REG_SZ, reinterpret_cast<const uint8_t*>(path.c_str()),
                       DWORD(path.size() + 1));
        RegCloseKey(k);
        com::ComPtr<IUnknown> object;
        EXPECT_EQ(
            CoCreateInstance(other, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, object.put_void()),
            REGDB_E_CLASSNOTREG)
            << path;
    }
    EXPECT_EQ(com::loaded_module_count(), 0u);
}

TEST(ComTables, EachRowSitsInTheSlotOfItsMember) {
    for (size_t i = 0; i < com::row_count(kCalcTable); ++i)
        EXPECT_EQ(com::row_at(kCalcTable, i)->vtable_slot(), com::kDispatchSlots + i)
            << com::row_at(kCalcTable, i)->name;
}

TEST_F(Server, TypeInfoDescribesTheTableAndMarksHiddenMembers) {
    com::ComPtr<ICalc> calc;
    ASSERT_EQ(
        CoCreateInstance(CLSID_Calc, nullptr, CLSCTX_INPROC_SERVER, IID_ICalc, calc.put_void()),
        S_OK);
    com::ComPtr<ITypeInfo> info;
    ASSERT_EQ(calc->GetTypeInfo(0, 0, info.put()), S_OK);
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(info->GetTypeAttr(&attr), S_OK);
    EXPECT_EQ(attr->guid, IID_ICalc);
    EXPECT_EQ(attr->cFuncs, 11);
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < 11; ++i) {
        FUNCDESC* desc = nullptr;
        ASSERT_EQ(info->GetFuncDesc(i, &desc), S_OK);
        // Both sides are true together or false together: hidden for Secret (9) and for no other.
        EXPECT_EQ(desc->wFuncFlags == FUNCFLAG_FHIDDEN, desc->memid == 9) << i;
        // oVft is an offset in bytes, hence the slot times the size of a pointer.
        EXPECT_EQ(desc->oVft, SHORT((com::kDispatchSlots + i) * sizeof(void*)));
        if (desc->memid == 2) {
            EXPECT_EQ(desc->cParamsOpt, 1);
        }
        info->ReleaseFuncDesc(desc);
    }
    BSTR names[4];
    UINT count = 0;
    ASSERT_EQ(info->GetNames(2, names, 4, &count), S_OK);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(com::Bstr::adopt(names[0]).view(), u"Greet");
    EXPECT_EQ(com::Bstr::adopt(names[1]).view(), u"name");
    EXPECT_EQ(com::Bstr::adopt(names[2]).view(), u"greeting");
}

}  // namespace
