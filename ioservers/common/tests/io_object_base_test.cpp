// The I/O object part both servers build on, with a record of its own: the interfaces it
// answers, error info, its class and texts, and a record owned through a pointer.
#include <gtest/gtest.h>

#include "ioservers/io_object_base.h"

namespace {

using namespace ioservers;

// The live count is shared by both tests, so the 1 and 0 expected by the ownership test hold only
// if the earlier test's object has already been destroyed.
struct Record {
    Record() { ++live; }
    ~Record() { --live; }
    static inline int live = 0;
    LogState Log{u"TEST1"};
    IIOUtils* IOUtils = nullptr;
};

constexpr CLSID kClass = {
    0x5A1D0C01, 0x77E2, 0x4B10, {0x8C, 0x3F, 0x21, 0x90, 0x4E, 0x6B, 0xA7, 0x01}};
constexpr IoIdentity kIdentity{&kClass, &IID_IIOGPIB, u"Test.IO.1", u"Test object.", {}};

// Store is either Record itself or a unique_ptr to one; the tests below run the same object over
// both.
template <class Store>
class TestObject : public IoObjectBase<IComponent, kIComponentTable, Store> {
public:
    TestObject() : IoObjectBase<IComponent, kIComponentTable, Store>(kIdentity) {}
    HRESULT do_get_ComponentProgID(BSTR*) override { return E_NOTIMPL; }
    HRESULT do_put_LogInterface(VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT do_put_InstanceName(BSTR) override { return E_NOTIMPL; }
    // Goes through this-> because the base class depends on Store; the code passed in is also what
    // the test expects back.
    HRESULT fail() { return this->error(hresult(0x80040500), IID_IIO, u"Broken", 7); }

protected:
    // The query for IID_IMarshal in the first test relies on this step.
    HRESULT set_up() override { return this->aggregate_marshaler(); }
};

// Takes over the BSTR and frees it on return, after the text has been copied out, so a caller may
// pass each string once and then reuse its variable.
std::u16string text_of(BSTR text) {
    const com::Bstr owned = com::Bstr::adopt(text);
    return std::u16string(owned.view());
}

TEST(IoObjectBase, AnswersItsInterfacesErrorInfoClassAndTexts) {
    com::ComPtr<IComponent> object;
    ASSERT_EQ(com::make_object<TestObject<Record>>(IID_IComponent, object.put()), S_OK);
    for (const IID* iid : {&IID_IDispatch, &IID_IComponent, &IID_IIO, &IID_IIOGPIB}) {
        com::ComPtr<IUnknown> found;
        ASSERT_EQ(object->QueryInterface(*iid, found.put_void()), S_OK);
        // Each interface must come back as the same pointer. TestObject implements only
        // IComponent's members, so the loop compares pointers and calls nothing through them.
        EXPECT_EQ(found.get(), static_cast<IUnknown*>(object.get()));
    }
    com::ComPtr<IUnknown> other;
    EXPECT_EQ(object->QueryInterface(IID_IIORS232, other.put_void()), E_NOINTERFACE);
    EXPECT_EQ(object->QueryInterface(IID_IMarshal, other.put_void()), S_OK);

    com::ComPtr<ISupportErrorInfo> supports;
    ASSERT_EQ(object->QueryInterface(IID_ISupportErrorInfo, supports.put_void()), S_OK);
    EXPECT_EQ(supports->InterfaceSupportsErrorInfo(IID_IIO), S_OK);
    EXPECT_EQ(supports->InterfaceSupportsErrorInfo(IID_IIOGPIB), S_OK);
    // S_FALSE, not an error code: the object answers IComponent but does not claim error info for
    // it.
    EXPECT_EQ(supports->InterfaceSupportsErrorInfo(IID_IComponent), S_FALSE);
    EXPECT_EQ(static_cast<TestObject<Record>*>(object.get())->fail(), hresult(0x80040500));
    com::ComPtr<IErrorInfo> info;
    // GetErrorInfo takes the error object off the thread, so a second call would not find it
    // again.
    ASSERT_EQ(GetErrorInfo(0, info.put()), S_OK);
    BSTR source = nullptr, help_file = nullptr;
    DWORD help = 0;
    info->GetSource(&source);
    info->GetHelpFile(&help_file);
    info->GetHelpContext(&help);
    EXPECT_EQ(text_of(source), u"Test.IO.1");
    EXPECT_EQ(text_of(help_file), u"qvioutil.hlp");
    EXPECT_EQ(help, 7u);

    com::ComPtr<IPersistPropertyBag> persist;
    ASSERT_EQ(object->QueryInterface(IID_IPersistPropertyBag, persist.put_void()), S_OK);
    CLSID clsid{};
    // A null pointer gives E_FAIL here, where the IComponent getters below give E_POINTER.
    EXPECT_EQ(persist->GetClassID(nullptr), E_FAIL);
    EXPECT_EQ(persist->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, kClass);
    BSTR text = nullptr;
    EXPECT_EQ(object->get_ComponentDescription(nullptr), E_POINTER);
    EXPECT_EQ(object->get_ComponentDescription(&text), S_OK);
    EXPECT_EQ(text_of(text), u"Test object.");
    EXPECT_EQ(object->get_ComponentManufacturer(&text), S_OK);
    EXPECT_EQ(text_of(text), u"Quenvardt");
    EXPECT_EQ(object->get_InstanceName(&text), S_OK);
    EXPECT_EQ(text_of(text), u"TEST1");
    // Starts as True so that the False read back must have been written by the call.
    VARIANT_BOOL on = VARIANT_TRUE;
    EXPECT_EQ(object->get_LogInterface(nullptr), E_POINTER);
    EXPECT_EQ(object->get_LogInterface(&on), S_OK);
    EXPECT_EQ(on, VARIANT_FALSE);
}

TEST(IoObjectBase, ARecordOwnedThroughAPointerIsMadeWithTheObjectAndGoesWithIt) {
    {
        // The inner scope drops the last reference, so the count checked after it shows whether
        // the record went with the object.
        com::ComPtr<IComponent> object;
        ASSERT_EQ(
            com::make_object<TestObject<std::unique_ptr<Record>>>(IID_IComponent, object.put()),
            S_OK);
        EXPECT_EQ(Record::live, 1);
        BSTR name = nullptr;
        EXPECT_EQ(object->get_InstanceName(&name), S_OK);
        EXPECT_EQ(text_of(name), u"TEST1");
    }
    EXPECT_EQ(Record::live, 0);
}

}  // namespace
