// The layer's value types: GUID text, BSTR, VARIANT conversion, SAFEARRAY, error info.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>

#include "com/com.h"

// Tests the value types and helpers directly, without a registry or a module to load. The first
// tests go through GUID text, strings, conversions, arrays, literals and the error slot. The later
// ones write property bags to files, one of them in a forked child, and call small objects made
// here through invoke_by_name to see who owns an argument before and after a call. Several checks
// compare pointers as well as values, since that tells a copy from the same memory.
COM_MODULE()

namespace {

using com::Variant;

TEST(Guid, TextRoundTripsAndRefusesMalformedForms) {
    const GUID g = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};
    EXPECT_EQ(com::guid_text(g), "{12345678-9ABC-DEF0-0123-456789ABCDEF}");
    // The braced form has 38 characters, 32 digits, 4 hyphens and 2 braces, and the closing NUL
    // makes 39; with room for 38 the function answers 0.
    OLECHAR text[39];
    ASSERT_EQ(StringFromGUID2(g, text, 39), 39);
    EXPECT_EQ(StringFromGUID2(g, text, 38), 0);
    GUID back{};
    EXPECT_EQ(CLSIDFromString(text, &back), S_OK);
    EXPECT_EQ(back, g);
    EXPECT_EQ(CLSIDFromString(u"{12345678-9abc-def0-0123-456789abcdef}", &back), S_OK);
    EXPECT_EQ(back, g) << "any case reads";
    for (const char16_t* bad :
         {u"12345678-9ABC-DEF0-0123-456789ABCDEF", u"{12345678-9ABC-DEF0-0123-456789ABCDEG}",
          u"{12345678+9ABC-DEF0-0123-456789ABCDEF}", u"", u"{}"}) {
        EXPECT_EQ(CLSIDFromString(bad, &back), CO_E_CLASSSTRING);
    }
}

TEST(Bstr, LengthPrefixedWithEmbeddedNulsAndLatin1Bytes) {
    // The middle unit is a NUL, so a length found by scanning would be 1; the stored one is 3
    // units, or 6 bytes.
    const char16_t units[] = {u'a', 0, u'b'};
    BSTR s = SysAllocStringLen(units, 3);
    EXPECT_EQ(SysStringLen(s), 3u);
    EXPECT_EQ(SysStringByteLen(s), 6u);
    EXPECT_EQ(s[3], 0) << "a NUL unit follows the text";
    SysFreeString(s);
    EXPECT_EQ(SysStringLen(nullptr), 0u);

    std::string every;
    // Each byte value must map to the code unit of the same number, 0 included, or binary data
    // would not come back unchanged.
    for (int i = 0; i < 256; ++i) every.push_back(char(i));
    com::Bstr bytes = com::Bstr::latin1(every);
    ASSERT_EQ(SysStringLen(bytes.get()), 256u);
    EXPECT_EQ(bytes.get()[0x0A], 0x0A);
    EXPECT_EQ(bytes.get()[0xFF], 0xFF);
    EXPECT_EQ(bytes.latin1(), every) << "binary data round-trips";
    EXPECT_EQ(com::Bstr(u"x\u0100y").latin1(), "x?y") << "a unit above 0xFF becomes ?";
    EXPECT_EQ(com::Bstr::utf8("Grüße").view(), u"Grüße");
}

// One row of the conversion table. For a failing conversion only hr is compared, so text stays
// empty.
struct Conversion {
    Variant from;
    VARTYPE to;
    HRESULT hr;
    const char* text;  // the result as a literal
};

class VariantConversion : public ::testing::TestWithParam<const char*> {};

TEST_P(VariantConversion, TableHoldsInEveryLocale) {
    const char* locale = GetParam();
    if (!std::setlocale(LC_ALL, locale)) GTEST_SKIP() << locale << " is not installed";
    // Halves go to the even neighbour: 2.5 to 2, 3.5 to 4, -0.5 to 0. Text is read with a point in
    // either locale, so "1,5" is refused even where the comma is the decimal sign, as in German.
    // 40000 is past the 32767 of VT_I2 and 256 past the 255 of VT_UI1; true as a number is -1, the
    // value of VARIANT_TRUE.
    const Conversion table[] = {
        {Variant::text(u"1.5"), VT_R8, S_OK, "1.5"},
        {Variant::text(u"  -42 "), VT_I4, S_OK, "-42"},
        {Variant::text(u"2.5"), VT_I4, S_OK, "2"},
        {Variant::text(u"3.5"), VT_I2, S_OK, "4"},
        {Variant::text(u"1e3"), VT_I4, S_OK, "1000"},
        {Variant::text(u"1,5"), VT_R8, DISP_E_TYPEMISMATCH, ""},
        {Variant::text(u"abc"), VT_I4, DISP_E_TYPEMISMATCH, ""},
        {Variant::text(u"nan"), VT_R8, DISP_E_TYPEMISMATCH, ""},
        {Variant::text(u"40000"), VT_I2, DISP_E_OVERFLOW, ""},
        {Variant::text(u"256"), VT_UI1, DISP_E_OVERFLOW, ""},
        {Variant::text(u"true"), VT_BOOL, S_OK, "True"},
        {Variant::text(u"0"), VT_BOOL, S_OK, "False"},
        {Variant::r8(0.1), VT_BSTR, S_OK, "\"0.1\""},
        {Variant::r8(-1234.5), VT_BSTR, S_OK, "\"-1234.5\""},
        {Variant::i4(-7), VT_BSTR, S_OK, "\"-7\""},
        {Variant::boolean(true), VT_BSTR, S_OK, "\"True\""},
        {Variant::boolean(true), VT_I4, S_OK, "-1"},
        {Variant::i4(70000), VT_I2, DISP_E_OVERFLOW, ""},
        {Variant::r8(-0.5), VT_I4, S_OK, "0"},
        {Variant(), VT_I4, S_OK, "0"},
        {Variant(), VT_BSTR, S_OK, "\"\""},
        {Variant::missing(), VT_I4, DISP_E_TYPEMISMATCH, ""},
    };
    for (const Conversion& c : table) {
        SCOPED_TRACE(com::format_literal(c.from) + " to " + std::to_string(c.to));
        Variant out;
        EXPECT_EQ(VariantChangeType(&out, &c.from, 0, c.to), c.hr);
        if (c.hr == S_OK) {
            EXPECT_EQ(out.vt, c.to);
            EXPECT_EQ(com::format_literal(out), c.text);
        }
    }
    // The locale belongs to the whole process, so it is set back for the tests that follow.
    std::setlocale(LC_ALL, "C");
}

INSTANTIATE_TEST_SUITE_P(Locales, VariantConversion, ::testing::Values("C", "de_DE.UTF-8"));

TEST(Variant, CopiesOwnTheirValuesAndByReferenceReadsThrough) {
    Variant text = Variant::text(u"abc");
    Variant copy(text);
    // Two Variants on one BSTR would free it twice, so the copy must have its own.
    EXPECT_NE(copy.bstrVal, text.bstrVal);
    LONG target = 5;
    VARIANT ref;
    VariantInit(&ref);
    ref.vt = VT_BYREF | VT_I4;
    ref.plVal = &target;
    Variant out;
    EXPECT_EQ(VariantChangeType(&out, &ref, 0, VT_BSTR), S_OK);
    EXPECT_EQ(com::format_literal(out), "\"5\"");
    // Follows the reference: the result is a plain VT_I4, without VT_BYREF, and the text that out
    // held is replaced.
    EXPECT_EQ(VariantCopyInd(&out, &ref), S_OK);
    EXPECT_EQ(out.vt, VT_I4);
}

TEST(SafeArray, BoundsElementsAndCopies) {
    // Each bound is a count and a lower index: dimension 1 runs from 0 to 2, dimension 2 from 1 to
    // 2.
    SAFEARRAYBOUND bounds[2] = {{3, 0}, {2, 1}};
    com::SafeArray a(SafeArrayCreate(VT_VARIANT, 2, bounds));
    ASSERT_NE(a.get(), nullptr);
    EXPECT_EQ(SafeArrayGetDim(a.get()), 2u);
    LONG lo, hi;
    EXPECT_EQ(SafeArrayGetLBound(a.get(), 2, &lo), S_OK);
    EXPECT_EQ(SafeArrayGetUBound(a.get(), 2, &hi), S_OK);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 2);
    EXPECT_EQ(SafeArrayGetLBound(a.get(), 3, &lo), DISP_E_BADINDEX);
    // Its offset is (2 - 0) + (2 - 1) * 3 = 5, the element looked at below.
    LONG at[2] = {2, 2};
    Variant v = Variant::text(u"corner");
    EXPECT_EQ(SafeArrayPutElement(a.get(), at, &v), S_OK);
    LONG outside[2] = {3, 1};
    EXPECT_EQ(SafeArrayPutElement(a.get(), outside, &v), DISP_E_BADINDEX);
    Variant got;
    EXPECT_EQ(SafeArrayGetElement(a.get(), at, &got), S_OK);
    EXPECT_EQ(com::format_literal(got), "\"corner\"");
    // Dimension 1 varies fastest: (2, 2) is the last of 3 x 2 elements.
    EXPECT_EQ(static_cast<VARIANT*>(a.get()->pvData)[5].vt, VT_BSTR);

    SAFEARRAY* copy = nullptr;
    ASSERT_EQ(SafeArrayCopy(a.get(), &copy), S_OK);
    EXPECT_NE(static_cast<VARIANT*>(copy->pvData)[5].bstrVal,
              static_cast<VARIANT*>(a.get()->pvData)[5].bstrVal);
    // Access locks the array, and a locked array cannot be destroyed until the matching
    // SafeArrayUnaccessData.
    void* data;
    EXPECT_EQ(SafeArrayAccessData(copy, &data), S_OK);
    EXPECT_EQ(SafeArrayDestroy(copy), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(SafeArrayUnaccessData(copy), S_OK);
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK);

    com::SafeArray texts(SafeArrayCreateVector(VT_BSTR, 0, 2));
    LONG i = 1;
    com::Bstr b(u"two");
    // For a BSTR array the string itself is passed, not a pointer to it; the array stores a copy,
    // so b still frees its own.
    EXPECT_EQ(SafeArrayPutElement(texts.get(), &i, b.get()), S_OK);
    VARTYPE type;
    EXPECT_EQ(SafeArrayGetVartype(texts.get(), &type), S_OK);
    EXPECT_EQ(type, VT_BSTR);
    EXPECT_EQ(SafeArrayCreateVector(VT_CY, 0, 1), nullptr);

    char bytes[] = {'a', 0, '\n'};
    // Wraps the caller's buffer without copying it; the NUL in the middle shows that the count
    // comes from the argument.
    com::ByteArrayView view(bytes, 3);
    EXPECT_EQ(com::element_count(view.get()), 3u);
    EXPECT_EQ(SafeArrayGetVartype(view.get(), &type), S_OK);
    EXPECT_EQ(type, VT_UI1);
    BYTE last = 0;
    i = 2;
    EXPECT_EQ(SafeArrayGetElement(view.get(), &i, &last), S_OK);
    EXPECT_EQ(last, '\n');
    EXPECT_EQ(SafeArrayDestroy(view.get()), DISP_E_ARRAYISLOCKED) << "the bytes are the caller's";
    ASSERT_EQ(SafeArrayCopy(view.get(), &copy), S_OK);
    EXPECT_NE(copy->pvData, static_cast<void*>(bytes));
    EXPECT_EQ(SafeArrayDestroy(copy), S_OK) << "a copy owns its bytes";
}

TEST(Literal, ReadAndWrittenAlike) {
    // Each text is already in the form that format_literal writes, so reading and writing must
    // give it back letter for letter.
    for (const char* text :
         {"\"a\\\"b\\n\\x01\"", "-12", "2.5", "True", "missing", "empty", "bytes(0,10,13,255)",
          "shorts(-1,2)", "longs()", "texts(\"a\",\"b\")"}) {
        Variant v;
        std::string error;
        ASSERT_TRUE(com::parse_literal(text, &v, &error)) << text << ": " << error;
        EXPECT_EQ(com::format_literal(v), text);
    }
    Variant v;
    std::string error;
    EXPECT_FALSE(com::parse_literal("bytes(1,256)", &v, &error));
    EXPECT_FALSE(com::parse_literal("\"open", &v, &error));
    EXPECT_FALSE(com::parse_literal("1 2", &v, &error));
    EXPECT_TRUE(com::parse_literal("0x0A", &v, &error));
    EXPECT_EQ(v.lVal, 10);
}

TEST(ErrorInfo, OneSlotPerThreadTakenOnRead) {
    com::report_error(E_FAIL, IID_IDispatch, u"Src", u"main thread", u"help.hlp", 7);
    // The join makes the other thread's report come before the read below, so it would show if the
    // two threads shared a slot.
    std::thread([] {
        IErrorInfo* info = nullptr;
        EXPECT_EQ(GetErrorInfo(0, &info), S_FALSE) << "another thread sees none";
        com::report_error(E_FAIL, IID_IUnknown, u"", u"other thread");
    }).join();
    com::ComPtr<IErrorInfo> info;
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    com::Bstr text, help;
    DWORD context = 0;
    GUID iid{};
    info->GetDescription(text.out());
    info->GetHelpFile(help.out());
    info->GetHelpContext(&context);
    info->GetGUID(&iid);
    EXPECT_EQ(text.view(), u"main thread");
    EXPECT_EQ(help.view(), u"help.hlp");
    EXPECT_EQ(context, 7u);
    EXPECT_EQ(iid, IID_IDispatch);
    EXPECT_EQ(GetErrorInfo(0, info.put()), S_FALSE) << "reading took it";
}

}  // namespace

namespace {

TEST(PropertyBag, ReadConvertsToTheAskedTypeAndFilesReplaceWhole) {
    com::ComPtr<IPropertyBag> bag;
    ASSERT_EQ(com::create_property_bag(bag.put()), S_OK);
    com::Variant v = com::Variant::text(u"1024");
    ASSERT_EQ(bag->Write(u"BufferSize", &v), S_OK);
    // The type the caller puts in the Variant is the type asked for: VT_I4 turns the text "1024"
    // into 1024. An empty Variant, as in back below, takes the value as it is stored.
    com::Variant asked = com::Variant::i4(0);
    EXPECT_EQ(bag->Read(u"buffersize", &asked, nullptr), S_OK) << "names match in any case";
    EXPECT_EQ(asked.vt, VT_I4);
    EXPECT_EQ(asked.lVal, 1024);
    com::Variant missing;
    EXPECT_EQ(bag->Read(u"Timeout", &missing, nullptr), E_INVALIDARG);
    com::Variant word = com::Variant::text(u"many");
    bag->Write(u"Count", &word);
    com::Variant number = com::Variant::i2(0);
    EXPECT_EQ(bag->Read(u"Count", &number, nullptr), DISP_E_TYPEMISMATCH);

    const std::string folder = ::testing::TempDir();
    const std::string path = folder + "/bag-" + std::to_string(getpid()) + ".txt";
    ASSERT_EQ(com::save_property_bag(bag.get(), path), S_OK);
    com::ComPtr<IPropertyBag> loaded;
    std::string error;
    ASSERT_EQ(com::load_property_bag(path, loaded.put(), &error), S_OK) << error;
    com::Variant back;
    EXPECT_EQ(loaded->Read(u"BufferSize", &back, nullptr), S_OK);
    EXPECT_EQ(com::format_literal(back), "\"1024\"");

    // A value without a text form fails the save and leaves the file as it was.
    com::ComPtr<IPropertyBag> other;
    com::create_property_bag(other.put());
    com::Variant object = com::Variant::unknown(nullptr);
    other->Write(u"Object", &object);
    EXPECT_EQ(com::save_property_bag(other.get(), path), DISP_E_BADVARTYPE);
    EXPECT_EQ(com::load_property_bag(path, loaded.put(), &error), S_OK);
    EXPECT_EQ(loaded->Read(u"Count", &back, nullptr), S_OK);
    std::remove(path.c_str());
}

// A save past the file size limit (SIGXFSZ at its default action, in a child) fails, leaves
// the file as it was, and the process goes on to save once there is room.
TEST(PropertyBag, ASavePastTheFileSizeLimitFailsAndTheProcessLives) {
    const std::string path =
        ::testing::TempDir() + "/bag-limit-" + std::to_string(getpid()) + ".txt";
    const std::string old_text = "Old=\"kept\"\n";
    // The new text has more than 64 characters, so it passes each limit: at 0 no byte can be
    // written, at 1 and 16 the write breaks off partway.
    for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{16}}) {
        SCOPED_TRACE(limit);
        {
            // Written anew each round, since a child that succeeds leaves its own text in the
            // file.
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out << old_text;
        }
        // The limit and the signal action are changed in the child alone. It leaves by _exit, so
        // it never goes on into the other tests, and the codes 2 to 5 tell which step failed.
        const pid_t child = fork();
        if (child == 0) {
            signal(SIGXFSZ, SIG_DFL);
            com::ComPtr<IPropertyBag> bag;
            com::create_property_bag(bag.put());
            com::Variant v = com::Variant::text(std::u16string(64, u'v'));
            bag->Write(u"Long", &v);
            rlimit saved{};
            getrlimit(RLIMIT_FSIZE, &saved);
            // Only the soft limit is lowered. The hard one stays, as a process without privilege
            // could not raise it again for the last save.
            const rlimit tight{limit, saved.rlim_max};
            if (setrlimit(RLIMIT_FSIZE, &tight) != 0) _exit(2);
            if (com::save_property_bag(bag.get(), path) != E_FAIL) _exit(3);
            std::ifstream in(path, std::ios::binary);
            if (std::string(std::istreambuf_iterator<char>(in), {}) != old_text) _exit(4);
            setrlimit(RLIMIT_FSIZE, &saved);
            _exit(com::save_property_bag(bag.get(), path) == S_OK ? 0 : 5);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        // A child killed by SIGXFSZ has no exit status, so the two cases are told apart first.
        EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
    std::remove(path.c_str());
}

// A by-reference argument of a plain type gets the out value converted, its old text freed.
struct IRefs : IDispatch {
    virtual HRESULT Both(LONG* number, BSTR* text) = 0;
};
constexpr IID IID_IRefs = {0x9, 0x9, 0x9, {9, 9, 9, 9, 9, 9, 9, 9}};
constexpr com::DispatchRow kRefsRows[] = {
    com::row<&IRefs::Both>("Both", 1, DISPATCH_METHOD,
                           {com::inout("number", VT_I4), com::inout("text", VT_BSTR)}),
};
static_assert(com::rows_match(kRefsRows));
constexpr com::DispatchTable kRefsTable{&IID_IRefs, "IRefs", nullptr, kRefsRows};

class Refs : public com::DispatchImpl<IRefs, kRefsTable>, public com::ObjectRoot {
public:
    HRESULT Both(LONG* number, BSTR* text) override {
        *number += 1;
        // An in and out BSTR belongs to the callee while it runs: the old text is freed before the
        // new one takes its place, and the caller frees what comes back.
        SysFreeString(*text);
        *text = SysAllocString(u"replaced");
        return S_OK;
    }

protected:
    void* find_interface(REFIID iid) override {
        return iid == IID_IDispatch || iid == IID_IRefs ? static_cast<IRefs*>(this) : nullptr;
    }
};

TEST(Invoke, TypedByReferenceArgumentsGetTheirOutValues) {
    com::ComPtr<IDispatch> refs;
    ASSERT_EQ(com::make_object<Refs>(IID_IDispatch, refs.put()), S_OK);
    // Goes in as SHORT 41, becomes a LONG for Both, which adds 1, and comes back as SHORT 42.
    SHORT number = 41;  // converted in and out
    BSTR text = SysAllocString(u"old");
    // Arguments stand in the order of the declaration here, number first, unlike in DISPPARAMS,
    // which holds them from last to first.
    VARIANT args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    args[0].vt = VT_BYREF | VT_I2;
    args[0].piVal = &number;
    args[1].vt = VT_BYREF | VT_BSTR;
    args[1].pbstrVal = &text;
    EXPECT_EQ(com::invoke_by_name(refs.get(), u"both", DISPATCH_METHOD, args, nullptr), S_OK);
    EXPECT_EQ(number, 42);
    EXPECT_EQ(com::Bstr::adopt(text).view(), u"replaced");
}

// An in-only VARIANT reaches its member as the caller's value itself: never copied, and never
// freed, however the call ends.
struct IPeek : IDispatch {
    virtual HRESULT Peek(VARIANT value, LONG count, LONG* echo) = 0;
};
constexpr IID IID_IPeek = {0xA, 0xA, 0xA, {10, 10, 10, 10, 10, 10, 10, 10}};
constexpr com::DispatchRow kPeekRows[] = {
    com::row<&IPeek::Peek>(
        "Peek", 1, DISPATCH_METHOD,
        {com::in("value", VT_VARIANT), com::in("count", VT_I4), com::retval(VT_I4)}),
};
static_assert(com::rows_match(kPeekRows));
constexpr com::DispatchTable kPeekTable{&IID_IPeek, "IPeek", nullptr, kPeekRows};

class Peeker : public com::DispatchImpl<IPeek, kPeekTable>, public com::ObjectRoot {
public:
    explicit Peeker(VARIANT* seen) : seen_(seen) {}
    HRESULT Peek(VARIANT value, LONG count, LONG* echo) override {
        *seen_ = value;
        *echo = count;
        return S_OK;
    }

protected:
    void* find_interface(REFIID iid) override {
        return iid == IID_IDispatch || iid == IID_IPeek ? static_cast<IPeek*>(this) : nullptr;
    }

private:
    // Receives a copy of the VARIANT struct alone, not of what it points to, so the test can
    // compare pointers and must not free through it.
    VARIANT* seen_;
};

TEST(Invoke, InOnlyVariantsArePassedAsTheCallerHoldsThem) {
    VARIANT seen{};
    com::ComPtr<IDispatch> peek;
    ASSERT_EQ(com::make_object<Peeker>(IID_IDispatch, peek.put(), &seen), S_OK);
    Variant text = Variant::text(u"abc");
    Variant array = Variant::array(VT_UI1, SafeArrayCreateVector(VT_UI1, 0, 2));
    // A reference to a whole VARIANT is followed: Peek gets the array variant itself, with the
    // same parray.
    VARIANT to_array{};
    to_array.vt = VT_BYREF | VT_VARIANT;
    to_array.pvarVal = &array;
    BSTR held = SysAllocString(u"held");
    // A reference to a BSTR has no VARIANT behind it to pass on, so Peek gets a VT_BSTR made for
    // the call; its pointer is not compared, as the text may be gone afterwards.
    VARIANT to_text{};
    to_text.vt = VT_BYREF | VT_BSTR;
    to_text.pbstrVal = &held;
    // The last row fails before Peek runs, because "x" is no LONG; seen then stays VT_EMPTY.
    struct Case {
        VARIANT value;
        Variant count;
        HRESULT hr;
        VARTYPE seen_type;
        void* seen;  // null: a copy of the caller's value
    } table[] = {
        {text, Variant::i4(1), S_OK, VT_BSTR, text.bstrVal},
        {to_array, Variant::i4(2), S_OK, VT_ARRAY | VT_UI1, array.parray},
        {to_text, Variant::i4(3), S_OK, VT_BSTR, nullptr},
        {text, Variant::text(u"x"), DISP_E_TYPEMISMATCH, VT_EMPTY, nullptr},
    };
    for (Case& c : table) {
        SCOPED_TRACE(&c - table);
        // Cleared so that a value left from the case before cannot pass for this one's.
        seen = VARIANT{};
        // Plain copies of the structs: the text and the array they point to still belong to text
        // and array above.
        VARIANT args[] = {c.value, c.count};
        Variant result;
        EXPECT_EQ(com::invoke_by_name(peek.get(), u"peek", DISPATCH_METHOD, args, &result), c.hr);
        EXPECT_EQ(seen.vt, c.seen_type);
        if (c.seen) {
            EXPECT_EQ(seen.byref, c.seen);
        }
        if (c.hr == S_OK) {
            EXPECT_EQ(result.lVal, c.count.lVal);
        }
    }
    EXPECT_EQ(com::Bstr(text.bstrVal).view(), u"abc") << "the caller's text lives on";
    EXPECT_EQ(com::element_count(array.parray), 2u);
    EXPECT_EQ(com::Bstr::adopt(held).view(), u"held");
}

// An object found through a list of its own is kept alive by try_add_ref while it lives, and
// never brought back once its count reached zero, not even from its final release.
class Listed : public IUnknown, public com::ObjectRoot {
public:
    // Hands out the ObjectRoot pointer as a list would keep it, without a reference.
    Listed(com::ObjectRoot** self, bool* gone, bool* back) : gone_(gone), back_(back) {
        *self = this;
    }
    ~Listed() { *gone_ = true; }

protected:
    void* find_interface(REFIID) override { return nullptr; }
    // Runs when the count has already reached zero, so try_add_ref must answer null here.
    void final_release() override { *back_ = try_add_ref() != nullptr; }

private:
    bool* gone_;
    bool* back_;
};

TEST(Objects, TryAddRefKeepsALiveObjectAndNeverRevivesAGoingOne) {
    com::ObjectRoot* root = nullptr;
    // back_in_release starts as true, so the false at the end shows that final_release ran and got
    // null.
    bool gone = false, back_in_release = true;
    IUnknown* object = nullptr;
    ASSERT_EQ(com::Object<Listed>::create(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object),
                                          &root, &gone, &back_in_release),
              S_OK);
    IUnknown* kept = root->try_add_ref();
    ASSERT_EQ(kept, object);  // the object's own unknown
    // create gave one reference and try_add_ref a second, so 1 is left here and 0 after the next
    // release.
    EXPECT_EQ(object->Release(), 1u);
    EXPECT_FALSE(gone);
    EXPECT_EQ(kept->Release(), 0u);
    EXPECT_TRUE(gone);
    EXPECT_FALSE(back_in_release);
}

}  // namespace
