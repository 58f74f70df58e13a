// IOUtils end to end: a test IIO over a real vorn32 lan session to instsim's generic
// instrument, the component registered by comreg and called by name.
#include <dlfcn.h>

#include <fstream>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "comscript.h"
#include "instsim_process.h"
#include "ioservers/trace.h"
#include "ioservers/ioutils.h"

// Runs the IOUtils component through GoogleTest in two fixtures. In the first, a command goes from
// Output to the test I/O object's WriteBytes and over a lan session to a simulated instrument; the
// reply comes back through Read as an IRead that Enter or the fields decode. In the second, read
// buffers are filled by hand, so conversions are checked with no session at all. Both register the
// component in a temporary registry hive first, because creating an object by class id or by name
// depends on that registration.
COM_MODULE()

namespace {

using Lines = std::vector<std::string>;

// The few library calls the test IIO makes, bound at run time as the servers bind them.
struct Vorn {
    void* module = nullptr;
    int (*iopen)(const char*) = nullptr;
    int (*iclose)(int) = nullptr;
    int (*itimeout)(int, long) = nullptr;
    int (*iwrite)(int, const char*, unsigned long, int, unsigned long*) = nullptr;
    int (*iread)(int, char*, unsigned long, int*, unsigned long*) = nullptr;
    // Succeeds when the library opens and all five entry points resolve. A missing symbol leaves
    // its pointer null and is caught by the final test, so the fixture stops in SetUp and not at a
    // call through null.
    bool load() {
        module = dlopen(VORN_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!module) return false;
        iopen = reinterpret_cast<decltype(iopen)>(dlsym(module, "iopen"));
        iclose = reinterpret_cast<decltype(iclose)>(dlsym(module, "iclose"));
        itimeout = reinterpret_cast<decltype(itimeout)>(dlsym(module, "itimeout"));
        iwrite = reinterpret_cast<decltype(iwrite)>(dlsym(module, "iwrite"));
        iread = reinterpret_cast<decltype(iread)>(dlsym(module, "iread"));
        return iopen && iclose && itimeout && iwrite && iread;
    }
};

// A result object of another maker: Enter reads it through Data alone.
class PlainRead : public com::DispatchImpl<IRead, ioservers::kIReadTable>, public com::ObjectRoot {
public:
    explicit PlainRead(std::string bytes) : bytes_(std::move(bytes)) {}
    // Hands over one character per byte, line end included, as the caller must do any trimming
    // itself. detach() passes ownership of the string to the caller.
    HRESULT Data(VARIANT* data) override {
        *data = com::Variant::latin1(bytes_).detach();
        return S_OK;
    }
    // Refusing Fields and SetBuffer makes sure that Enter cannot lean on anything but Data when it
    // is given a foreign IRead.
    HRESULT get_Fields(IFields**) override { return E_NOTIMPL; }
    HRESULT SetBuffer(char*, LONG) override { return E_NOTIMPL; }

protected:
    void* find_interface(REFIID iid) override {
        return iid == IID_IDispatch || iid == IID_IRead ? static_cast<IRead*>(this) : nullptr;
    }

private:
    std::string bytes_;
};

// An I/O object reduced to what IOUtils uses: WriteBytes (with a line feed appended),
// Read into an IRead of the component, and the ILog point with the trace piece.
class TestIO : public com::DispatchImpl<IIO, ioservers::kIIOTable>,
               public IConnectionPointContainer,
               public com::ObjectRoot {
public:
    TestIO(Vorn* vorn, int session) : vorn_(vorn), session_(session) {}

    // Takes the byte count from the length argument and not from the bounds of the array. The
    // trace message goes out before the write, so a failed write is logged too.
    HRESULT WriteBytes(LONG length, SAFEARRAY** data) override {
        events.LogMessage(LogType_Trace, u"WriteBytes(Length=%d) called.\n", int(length));
        std::string bytes(static_cast<const char*>((*data)->pvData), size_t(length));
        // This line feed comes on top of whatever the caller sends. Output adds none of its own,
        // so its commands reach the instrument with one; IWrite's Send adds one, so its commands
        // arrive with two.
        bytes += '\n';
        unsigned long written = 0;
        return vorn_->iwrite(session_, bytes.data(), bytes.size(), 1, &written) ? E_FAIL : S_OK;
    }
    // The lan driver flags END at every line feed, also inside binary data; the instrument
    // ends each reply with CR LF, so the read goes on to it.
    HRESULT Read(IRead** read) override {
        events.LogMessage(LogType_Trace, u"Read() called.\n");
        com::ComPtr<IRead> made;
        // The component's read object is created before any byte is fetched, so a failure here
        // leaves the reply unread in the session. With plain_reads set it is simply released
        // again.
        if (HRESULT hr = CoCreateInstance(CLSID_IORead, nullptr, CLSCTX_INPROC_SERVER, IID_IRead,
                                          made.put_void());
            FAILED(hr))
            return hr;
        std::string reply;
        char block[256];
        // The size test comes first because size() - 2 would wrap around on a shorter reply. For
        // "DATA? 16" a read can stop after data byte 10, a line feed; the last two bytes are then
        // 9 and 10, not CR LF, and the loop goes on. The test blocks count upwards from 0, so 13
        // followed by 10 does not occur inside their data.
        while (reply.size() < 2 || reply.compare(reply.size() - 2, 2, "\r\n") != 0) {
            int reason = 0;
            unsigned long count = 0;
            if (vorn_->iread(session_, block, sizeof block, &reason, &count) != 0) return E_FAIL;
            // Appends by count and not as a C string, since block data contains NUL bytes.
            reply.append(block, count);
        }
        if (plain_reads) return com::make_object<PlainRead>(IID_IRead, read, reply);
        // The buffer comes from CoTaskMemAlloc because SetBuffer takes ownership of it. The extra
        // byte holds the terminating NUL, which std::string keeps at data()[size()], so copying
        // size() + 1 bytes stays within the string.
        auto* buffer = static_cast<char*>(CoTaskMemAlloc(reply.size() + 1));
        std::memcpy(buffer, reply.data(), reply.size() + 1);
        // The length passed leaves out the terminating NUL. The buffer is not freed on failure,
        // because SetBuffer takes it even when it refuses it.
        if (FAILED(made->SetBuffer(buffer, LONG(reply.size())))) return hresult(0x80040500);
        *read = made.detach();
        return S_OK;
    }
    // Uses the component held in utils, so utils has to be set before logging is switched; the
    // fixture does that in SetUp.
    HRESULT put_LogInterface(VARIANT_BOOL on) override {
        ioservers::switch_log_interface(state, on, utils.get(), this);
        return S_OK;
    }

    HRESULT EnumConnectionPoints(IEnumConnectionPoints** p) override { return events.enumerate(p); }
    HRESULT FindConnectionPoint(REFIID iid, IConnectionPoint** p) override {
        return events.find(iid, p);
    }

// Stubs the rest of the pure virtual interface so that the class can be instantiated. A parameter
// list with commas still counts as one macro argument, because the commas stand inside
// parentheses.
#define NOT_HERE(decl)      \
    HRESULT decl override { \
        return E_NOTIMPL;   \
    }
    NOT_HERE(get_ComponentManufacturer(BSTR*))
    NOT_HERE(get_ComponentDescription(BSTR*))
    NOT_HERE(get_ComponentVersion(BSTR*))
    NOT_HERE(get_ComponentProgID(BSTR*))
    NOT_HERE(get_LogInterface(VARIANT_BOOL*))
    NOT_HERE(get_InstanceName(BSTR*))
    NOT_HERE(put_InstanceName(BSTR))
    NOT_HERE(CanHandleConnectionName(BSTR, VARIANT_BOOL*))
    NOT_HERE(Clear())
    NOT_HERE(Connect(VARIANT))
    NOT_HERE(get_ConnectionName(BSTR*))
    NOT_HERE(DeviceLock())
    NOT_HERE(DeviceUnlock())
    NOT_HERE(Enter(VARIANT*, BSTR))
    NOT_HERE(Find(BSTR, LONG*, SAFEARRAY**))
    NOT_HERE(get_Initialize(IInitialize**))
    NOT_HERE(get_IOType(BSTR*))
    NOT_HERE(Output(VARIANT))
    NOT_HERE(get_BufferSize(LONG*))
    NOT_HERE(put_BufferSize(LONG))
    NOT_HERE(ReadBytes(LONG*, SAFEARRAY**))
    NOT_HERE(get_ReadTerminator(SHORT*))
    NOT_HERE(put_ReadTerminator(SHORT))
    NOT_HERE(Query(VARIANT, VARIANT*))
    NOT_HERE(get_Timeout(LONG*))
    NOT_HERE(put_Timeout(LONG))
    NOT_HERE(Write(IWrite**))
    NOT_HERE(get_WriteTerminator(SHORT*))
    NOT_HERE(put_WriteTerminator(SHORT))
#undef NOT_HERE

    bool plain_reads = false;  // Read gives a PlainRead in place of the component's
    // Declared ahead of events, which is constructed from it. The name given here is what the log
    // test looks for in the event log.
    ioservers::LogState state{u"TESTIO1"};
    ioservers::EventSource events{this, state};
    // The component instance that this object logs through, filled in by the fixture after
    // construction. It is a different instance from the "u" that the scripts create.
    com::ComPtr<IIOUtils> utils;

protected:
    // Each interface is returned through its own base, since IIO and IConnectionPointContainer are
    // separate base subobjects with different addresses. IDispatch and IComponent are reached
    // through IIO.
    void* find_interface(REFIID iid) override {
        if (iid == IID_IDispatch || iid == IID_IComponent || iid == IID_IIO)
            return static_cast<IIO*>(this);
        if (iid == IID_IConnectionPointContainer)
            return static_cast<IConnectionPointContainer*>(this);
        return nullptr;
    }
    // Order matters: the log is disconnected while utils can still be called, then the event
    // connections are dropped, and utils is released last. exchange(0) takes the cookie out of the
    // state as it is read, so the same connection is not disconnected twice.
    void final_release() override {
        if (LONG cookie = state.log_cookie.exchange(0); cookie && utils)
            utils->DisconnectLog(cookie);
        events.clear();
        utils.reset();
    }

private:
    // Borrowed from the fixture, as is the session; this class neither unloads the library nor
    // closes the session.
    Vorn* vorn_;
    int session_;
};

// Each test gets its own hive, simulator, session and I/O object. Tests reach the component either
// from script text, as "u", or directly through the I/O object's utils.
class IOUtilsEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the registration and the library load that follow.
        std::ofstream(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg")
            << "Windows Registry Editor Version 5.00\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion]\n"
            << "\"BaseDir\"=\"" VORN_LIB_DIR "\"\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
            << "\"lan\"=\"LU Name Unused Num1 Num2 DefaultPort LanTimeout\"\n\n"
            << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF1]\n"
            << "\"Interface\"=\"lan\"\n\"LU\"=\"30\"\n\"Name\"=\"lan\"\n\"LanTimeout\"=\"10000\"\n";
        setenv("VORN_EVENTLOG_FILE", log_file().c_str(), 1);
        const auto r = comscript::comreg(COMREG_PATH, IOUTILS_PATH);
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(vorn_.load()) << dlerror();
        // The simulator is configured with TCP port 0, so the real port is known only at run time
        // and has to be asked for.
        const std::string address = "lan[127.0.0.1:" + std::to_string(sim_.port("gen")) + "]";
        session_ = vorn_.iopen(address.c_str());
        // A valid session is above 0, which lets 0 stand for "not opened" in session_ and in
        // TearDown.
        ASSERT_GT(session_, 0);
        vorn_.itimeout(session_, 10000);
        ASSERT_EQ(com::make_object<TestIO>(IID_IIO, io_.put(), &vorn_, session_), S_OK);
        // The cast down from IIO is valid because io_ was created as a TestIO just above. The
        // component is written straight into the object's utils member.
        ASSERT_EQ(CoCreateInstance(CLSID_IOUtils, nullptr, CLSCTX_INPROC_SERVER, IID_IIOUtils,
                                   static_cast<TestIO*>(io_.get())->utils.put_void()),
                  S_OK);
        script_.bind("io", io_.get());
        ASSERT_TRUE(script_.run("create u QVIOUtil.IOUtils.1\n"));
    }
    // GoogleTest also calls this after a fatal failure in SetUp, hence the check on session_. The
    // I/O object's reference is dropped before the session it uses is closed.
    void TearDown() override {
        io_.reset();
        if (session_ > 0) vorn_.iclose(session_);
        unsetenv("VORN_EVENTLOG_FILE");
    }
    std::string log_file() const { return hive_.folder() + "/events.log"; }
    // An IWrite object that writes through the test's I/O object.
    void make_write(com::ComPtr<IWrite>& write) {
        // The ASSERT macros return from a void function only, so the object comes back through the
        // parameter. They end this helper and not the test, which is why callers wrap it in
        // ASSERT_NO_FATAL_FAILURE.
        ASSERT_EQ(CoCreateInstance(CLSID_IOWrite, nullptr, CLSCTX_INPROC_SERVER, IID_IWrite,
                                   write.put_void()),
                  S_OK);
        ASSERT_EQ(write->IO(io_.get()), S_OK);
    }
    // Uses EXPECT because a function that returns a value cannot contain a fatal assertion. After
    // a script error the lines printed so far are still returned and compared.
    Lines run(const std::string& text) {
        std::string error;
        EXPECT_TRUE(script_.run(text, &error)) << error;
        return recorder_.take();
    }

    // Declared first and so destroyed last: the hive's folder outlives the simulator, the library
    // bindings and the script.
    comscript::TemporaryHive hive_;
    instsim::testing::Instsim sim_{"instrument gen generic\ntcp 0 gen\n"};
    Vorn vorn_;
    int session_ = 0;
    com::ComPtr<IIO> io_;
    // Has to precede script_, whose initializer takes the recorder's printer.
    comscript::Recorder recorder_;
    comscript::Script script_{recorder_.printer()};
};

// With no format or with "K", a numeric reply becomes a number and other text loses its CR LF; "S"
// keeps the text whole and "B" gives the raw bytes, 13 and 10 included. For "Q" no reply is
// waiting, so the invalid argument code shows the format being refused, as a failed read would
// have given E_FAIL.
TEST_F(IOUtilsEndToEnd, OutputAndEnterByName) {
    EXPECT_EQ(
        run("call u Output io \"*IDN?\"\n"
            "call u Enter io empty\n"
            "call u Output io longs(1,2)\n"
            "call u Output io \"ECHO 42\"\n"
            "call u Enter io empty \"K\"\n"
            "call u Output io \"ECHO 2.5\"\n"
            "call u Enter io empty\n"
            "call u Output io \"ECHO 2.5\"\n"
            "call u Enter io empty \"S\"\n"
            "call u Output io \"ECHO AB\"\n"
            "call u Enter io empty \"B\"\n"
            "call u Enter io empty \"Q\"\n"),
        (Lines{"u.Output = empty", "u.Enter = empty 2=\"QUENVARDT SIM,GENERIC-1,000001,1.00\"",
               "u.Output = empty", "u.Output = empty", "u.Enter = empty 2=42", "u.Output = empty",
               "u.Enter = empty 2=2.5", "u.Output = empty", "u.Enter = empty 2=\"2.5\\r\\n\"",
               "u.Output = empty", "u.Enter = empty 2=bytes(65,66,13,10)",
               "u.Enter failed 0x80070057"}));
    EXPECT_TRUE(sim_.await_control("gen received?",
                                   "*IDN?\\n1,2\\nECHO 42\\nECHO 2.5\\nECHO 2.5\\nECHO AB\\n"));
}

TEST_F(IOUtilsEndToEnd, KeyedEnterOfTheComponentsReadAndAnotherAgree) {
    // The reply has to be a number as a whole to be converted: a leading blank or tab, a unit, a
    // comma or a lone sign leaves it as text. Plain integers that fit 32 bits become VT_I4, while
    // a point, an exponent or a value such as 99999999999, above 2147483647, gives VT_R8.
    struct Case {
        const char16_t* reply;
        VARTYPE type;
        std::string literal;
    } table[] = {
        {u"-7", VT_I4, "-7"},
        {u"1e3", VT_R8, "1000"},
        {u"1.5E-2", VT_R8, "0.015"},
        {u"99999999999", VT_R8, "99999999999"},
        {u" 5", VT_BSTR, "\" 5\""},
        {u"\t5", VT_BSTR, "\"\\t5\""},
        {u"12 V", VT_BSTR, "\"12 V\""},
        {u"3,4", VT_BSTR, "\"3,4\""},
        {u"+", VT_BSTR, "\"+\""},
        {u"2.5x", VT_BSTR, "\"2.5x\""},
        {u"\u00B55", VT_BSTR, "\"\u00B55\""},
    };
    auto* io = static_cast<TestIO*>(io_.get());
    // Runs the table once with the component's own read object and once with PlainRead, so both
    // ways through Enter have to give the same type and value.
    for (const bool plain : {false, true}) {
        io->plain_reads = plain;
        for (const Case& c : table) {
            SCOPED_TRACE(com::utf8_from_bstr(c.reply, std::char_traits<char16_t>::length(c.reply)) +
                         (plain ? " (plain read)" : ""));
            com::Variant command = com::Variant::text(std::u16string(u"ECHO ") + c.reply);
            ASSERT_EQ(io->utils->Output(io_.get(), command), S_OK);
            com::Variant value;
            ASSERT_EQ(io->utils->Enter(io_.get(), &value, com::Bstr(u"K").get()), S_OK);
            // The type is checked apart from the literal, because 1000 prints the same as an
            // integer and as a double.
            EXPECT_EQ(value.vt, c.type);
            EXPECT_EQ(com::format_literal(value), c.literal);
        }
    }
}

TEST_F(IOUtilsEndToEnd, ReadFieldsOfABinaryBlock) {
    // A detached VARIANT no longer frees itself, so it is cleared by hand once Output has
    // returned.
    VARIANT command = com::Variant::text(u"DATA? 16").detach();
    com::ComPtr<IIOUtils>& utils = static_cast<TestIO*>(io_.get())->utils;
    ASSERT_EQ(utils->Output(io_.get(), command), S_OK);
    VariantClear(&command);
    com::Variant read;
    // The name is in lower case although the method is Read, so this also checks that lookup
    // ignores case; "item" below does the same.
    ASSERT_EQ(com::invoke_by_name(io_.get(), u"read", DISPATCH_METHOD, {}, &read), S_OK);
    ASSERT_EQ(read.vt, VT_DISPATCH);
    com::Variant fields;
    ASSERT_EQ(com::invoke_by_name(read.pdispVal, u"Fields", DISPATCH_PROPERTYGET, {}, &fields),
              S_OK);
    // Type is set before AllData, Count and item are asked for, since it decides how the reply is
    // decoded. An integer VARIANT owns no memory and needs no clearing.
    VARIANT type = com::Variant::i4(IO_Conversion_IeeeBlockToByte).detach();
    ASSERT_EQ(
        com::invoke_by_name(fields.pdispVal, u"Type", DISPATCH_PROPERTYPUT, {&type, 1}, nullptr),
        S_OK);
    com::Variant all, count;
    ASSERT_EQ(com::invoke_by_name(fields.pdispVal, u"AllData", DISPATCH_PROPERTYGET, {}, &all),
              S_OK);
    EXPECT_EQ(com::format_literal(all), "bytes(0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15)");
    ASSERT_EQ(com::invoke_by_name(fields.pdispVal, u"Count", DISPATCH_PROPERTYGET, {}, &count),
              S_OK);
    EXPECT_EQ(count.lVal, 16);
    // The block counts up from 0, so a zero-based item has the value of its index. Item 10 is the
    // line feed at which the driver flags END, so the right value also shows the read went past
    // it.
    VARIANT index = com::Variant::i4(10).detach();
    com::Variant item;
    ASSERT_EQ(
        com::invoke_by_name(fields.pdispVal, u"item", DISPATCH_PROPERTYGET, {&index, 1}, &item),
        S_OK);
    EXPECT_EQ(com::format_literal(item), "10");
    com::Variant data;
    ASSERT_EQ(com::invoke_by_name(read.pdispVal, u"Data", DISPATCH_METHOD, {}, &data), S_OK);
    // The header "#216" takes 4 units, the data 16 and the closing CR LF 2, which makes 22: Data
    // leaves the block undecoded and untrimmed.
    EXPECT_EQ(SysStringLen(data.bstrVal), 4u + 16u + 2u) << "the bytes as text, one unit each";
}

TEST_F(IOUtilsEndToEnd, WriteBuildsCommandsWithArguments) {
    com::ComPtr<IWrite> write;
    ASSERT_NO_FATAL_FAILURE(make_write(write));
    script_.bind("w", write.get());
    // Passing False holds a command back until Send, and held commands are joined with ";". The
    // last Command has no second argument and goes out at once. Property puts print nothing, so
    // ten script lines give six recorded ones.
    EXPECT_EQ(run("call w Command \"ECHO\" False\n"
                  "put w Argument 1 \"a\"\n"
                  "put w Argument 2 2.5\n"
                  "put w ArgumentSeparator \";\"\n"
                  "call w Send\n"
                  "call w Command \"*CLS\" False\n"
                  "call w Command \"ECHO\" False\n"
                  "put w Argument 1 \"b\"\n"
                  "call w Send \"\\n\"\n"
                  "call w Command \"*CLS\"\n"),
              (Lines{"w.Command = empty", "w.Send = empty", "w.Command = empty",
                     "w.Command = empty", "w.Send = empty", "w.Command = empty"}));
    // Of each pair of line feeds one is Send's and one the test I/O object's. The explicit "\n"
    // given to the second Send replaces the default ending and does not add to it.
    EXPECT_TRUE(sim_.await_control("gen received?", "ECHO a;2.5\\n\\n*CLS;ECHO b\\n\\n*CLS\\n\\n"))
        << sim_.control("gen received?");
}

// A BSTR carries its length: every byte of a command and a separator goes out, NULs too.
TEST_F(IOUtilsEndToEnd, WriteKeepsEveryByteOfItsTexts) {
    com::ComPtr<IWrite> write;
    ASSERT_NO_FATAL_FAILURE(make_write(write));
    std::u16string all;
    std::string expected;
    // Characters 0 to 255 are each expected on the wire as the single byte of the same value.
    for (int c = 0; c < 256; ++c) {
        all.push_back(char16_t(c));
        expected.push_back(char(c));
    }
    VARIANT command = com::Variant::text(all).detach();
    VARIANT no_flush = com::Variant::boolean(false).detach();
    // The length is given explicitly because the text starts with a NUL, at which a plain C string
    // would end.
    VARIANT separator = com::Variant::text(std::u16string(u"\0;", 2)).detach();
    // A shallow copy: both entries share their content with the originals. Only the originals are
    // cleared at the end, as clearing the array too would free the same string twice.
    VARIANT args[] = {command, no_flush};
    ASSERT_EQ(com::invoke_by_name(write.get(), u"Command", DISPATCH_METHOD, args, nullptr), S_OK);
    ASSERT_EQ(com::invoke_by_name(write.get(), u"CommandSeparator", DISPATCH_PROPERTYPUT,
                                  {&separator, 1}, nullptr),
              S_OK);
    VARIANT second = com::Variant::text(u"*CLS").detach();
    VARIANT args2[] = {second, no_flush};
    ASSERT_EQ(com::invoke_by_name(write.get(), u"Command", DISPATCH_METHOD, args2, nullptr), S_OK);
    ASSERT_EQ(com::invoke_by_name(write.get(), u"Send", DISPATCH_METHOD, {}, nullptr), S_OK);
    for (VARIANT* v : {&command, &separator, &second}) VariantClear(v);
    // The count of 8 covers the NUL, the semicolon, "*CLS" and two line feeds; without it the
    // string would be empty because of the leading NUL.
    expected += std::string("\0;*CLS\n\n", 8);  // the test IIO adds a line end of its own
    std::string escaped;
    // Rewrites the expected bytes in the escaped form of the simulator's answer: a tab becomes
    // \x09 and byte 128 becomes \x80. The loop variable is unsigned so that bytes from 128 up are
    // not sign-extended when formatted.
    for (const unsigned char c : expected) {
        char hex[8];
        std::snprintf(hex, sizeof hex, "\\x%02X", c);
        escaped += c == '\\'               ? "\\\\"
                   : c == '\r'             ? "\\r"
                   : c == '\n'             ? "\\n"
                   : c >= 0x20 && c < 0x7F ? std::string(1, char(c))
                                           : std::string(hex);
    }
    EXPECT_TRUE(sim_.await_control("gen received?", escaped)) << sim_.control("gen received?");
}

// "K" takes the line end off a reply, never a CR or LF that is a block's last data byte.
TEST_F(IOUtilsEndToEnd, KeyedEnterKeepsTheLineEndBytesOfABlock) {
    auto* io = static_cast<TestIO*>(io_.get());
    // With 11 bytes the data ends in 10, a line feed, and with 14 it ends in 13, a carriage
    // return; stripping every trailing CR or LF would eat into both. 10 ends in an ordinary byte,
    // and 0 is a block with no data.
    for (const int n : {11, 14, 10, 0}) {
        SCOPED_TRACE(n);
        const com::Variant command = com::Variant::latin1("DATA? " + std::to_string(n));
        ASSERT_EQ(io->utils->Output(io_.get(), command), S_OK);
        com::Variant value;
        ASSERT_EQ(io->utils->Enter(io_.get(), &value, com::Bstr(u"K").get()), S_OK);
        ASSERT_EQ(value.vt, VT_BSTR);
        // Builds the header from the digit count and the length: 11 gives "#211" and 0 gives
        // "#10".
        std::string expected = "#" + std::to_string(std::to_string(n).size()) + std::to_string(n);
        for (int i = 0; i < n; ++i) expected.push_back(char(i));
        EXPECT_EQ(com::latin1_from_bstr(value.bstrVal), expected);
    }
}

TEST_F(IOUtilsEndToEnd, ConnectLogWritesTraceLinesToTheEventLog) {
    // Both commands are four characters long, so each would leave the same "Length=4" line. One
    // occurrence therefore means that the first was logged and the second was not.
    EXPECT_EQ(run("put io LogInterface True\n"
                  "call u Output io \"*RST\"\n"
                  "put io LogInterface False\n"
                  "call u Output io \"*CLS\"\n"),
              (Lines{"u.Output = empty", "u.Output = empty"}));
    std::ifstream in(log_file());
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(text.find("TESTIO1"), std::string::npos) << text;
    EXPECT_NE(text.find("WriteBytes(Length=4) called."), std::string::npos) << text;
    // Searches again from just past the first match. If there was no first match, npos + 1 wraps
    // to 0 and this check passes, leaving the failure to the one above.
    EXPECT_EQ(
        text.find("WriteBytes(Length=4) called.", text.find("WriteBytes(Length=4) called.") + 1),
        std::string::npos)
        << "nothing after DisconnectLog: " << text;
}

}  // namespace

namespace {

// IFields over reads made in the test, without an instrument.
class Fields : public ::testing::Test {
protected:
    void SetUp() override {
        const auto r = comscript::comreg(COMREG_PATH, IOUTILS_PATH);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Gives COM the chance to unload the component between tests; the objects are locals of the
    // tests and helpers and are released by now.
    void TearDown() override { CoFreeUnusedLibraries(); }

    // The fields of a read holding `bytes`, with the conversion and separator set.
    std::string all(const std::string& bytes, IOConversion type, const char16_t* separator = u",",
                    VARIANT_BOOL swap = VARIANT_TRUE) {
        com::ComPtr<IRead> read;
        EXPECT_EQ(CoCreateInstance(CLSID_IORead, nullptr, CLSCTX_INPROC_SERVER, IID_IRead,
                                   read.put_void()),
                  S_OK);
        // Copies the terminating NUL as well but passes the length without it. The read object
        // owns the buffer from SetBuffer on, so nothing is freed here.
        auto* buffer = static_cast<char*>(CoTaskMemAlloc(bytes.size() + 1));
        std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
        EXPECT_EQ(read->SetBuffer(buffer, LONG(bytes.size())), S_OK);
        com::ComPtr<IFields> fields;
        EXPECT_EQ(read->get_Fields(fields.put()), S_OK);
        fields->put_Type(type);
        fields->put_Separator(com::Bstr(separator).get());
        fields->put_Swap(swap);
        com::Variant data;
        // A failure is returned as its code in text form, so a table row can expect a value or an
        // error in the same column.
        const HRESULT hr = fields->get_AllData(&data);
        if (FAILED(hr)) return com::hresult_text(hr);
        return com::format_literal(data);
    }

    comscript::TemporaryHive hive_;
};

TEST_F(Fields, ConversionsOfTextAndBlocks) {
    // A block of four data bytes read as two shorts. With swap on, the first byte is the high one:
    // 0x0102 is 258 and 0xFFFE is -2. With swap off they are 0x0201, or 513, and 0xFEFF, or -257.
    const std::string shorts("#14\x01\x02\xFF\xFE\r\n", 9);
    // A swap of -1 is VARIANT_TRUE. The error rows expect DISP_E_TYPEMISMATCH, for 256 as a byte
    // and for text that is no block. A block that starts with "#0" has no length and runs to the
    // end of the reply, without the final line feed.
    struct Case {
        std::string bytes;
        IOConversion type;
        const char16_t* separator;
        VARIANT_BOOL swap;
        std::string expected;
    } table[] = {
        {"1, 2.5 ,x\r\n", IO_Conversion_DataToVariant, u",", -1, "variants(1,2.5,\"x\")"},
        {"1;2;3\n", IO_Conversion_DataToLong, u";", -1, "longs(1,2,3)"},
        {"1.5,-2e3\n", IO_Conversion_DataToDouble, u",", -1, "doubles(1.5,-2000)"},
        {"7,255\n", IO_Conversion_DataToByte, u",", -1, "bytes(7,255)"},
        {"7,256\n", IO_Conversion_DataToByte, u",", -1, "0x80020005"},
        {"a,b\r\n", IO_Conversion_DataToString, u",", -1, "texts(\"a,b\")"},
        {"a, b\r\n", IO_Conversion_DataToStringArray, u",", -1, "texts(\"a\",\"b\")"},
        {shorts, IO_Conversion_IeeeBlockToShort, u",", -1, "shorts(258,-2)"},
        {shorts, IO_Conversion_IeeeBlockToShort, u",", 0, "shorts(513,-257)"},
        {shorts, IO_Conversion_IeeeBlockToByte, u",", -1, "bytes(1,2,255,254)"},
        {std::string("#0\x41\x42\n", 5), IO_Conversion_IeeeBlockToByte, u",", -1, "bytes(65,66)"},
        {"no block\n", IO_Conversion_IeeeBlockToLong, u",", -1, "0x80020005"},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.bytes + " as " + std::to_string(c.type));
        EXPECT_EQ(all(c.bytes, c.type, c.separator, c.swap), c.expected);
    }
}

TEST_F(Fields, ItemsCountAndNextBlock) {
    com::ComPtr<IRead> read;
    ASSERT_EQ(
        CoCreateInstance(CLSID_IORead, nullptr, CLSCTX_INPROC_SERVER, IID_IRead, read.put_void()),
        S_OK);
    // Two blocks back to back: "#13" announces one length digit and three bytes, "#12" one digit
    // and two bytes.
    const std::string bytes = "#13abc#12de\n";
    auto* buffer = static_cast<char*>(CoTaskMemAlloc(bytes.size() + 1));
    std::memcpy(buffer, bytes.c_str(), bytes.size() + 1);
    ASSERT_EQ(read->SetBuffer(buffer, LONG(bytes.size())), S_OK);
    // The refused call also leaves the earlier buffer in place, as the count of 3 below shows.
    EXPECT_EQ(read->SetBuffer(static_cast<char*>(CoTaskMemAlloc(1)), -1), E_INVALIDARG)
        << "a refused buffer is still taken (no leak under the sanitizers)";
    com::ComPtr<IFields> fields;
    ASSERT_EQ(read->get_Fields(fields.put()), S_OK);
    ASSERT_EQ(fields->put_Type(IO_Conversion_IeeeBlockToByte), S_OK);
    LONG count = 0;
    EXPECT_EQ(fields->get_Count(&count), S_OK);
    EXPECT_EQ(count, 3);
    com::Variant item;
    // Indexes start at 0, so 2 is the last of "abc", the letter c with code 99, and 3 is already
    // out of range.
    EXPECT_EQ(fields->get_Item(2, &item), S_OK);
    EXPECT_EQ(com::format_literal(item), "99");
    EXPECT_EQ(fields->get_Item(3, &item), DISP_E_BADINDEX);
    // Moves the same fields object on to "de", after which Count describes that block alone.
    EXPECT_EQ(fields->NextBlock(), S_OK);
    EXPECT_EQ(fields->get_Count(&count), S_OK);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(fields->NextBlock(), E_FAIL) << "no third block";
    EXPECT_EQ(fields->put_Type(IOConversion(13)), E_INVALIDARG);
}

}  // namespace
