// One object called by name from several threads at once: the rows each Invoke and
// GetIDsOfNames remember are shared by every caller of the object.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "com/com.h"

// Checks that threads calling one shared object by name get the right DISPID and the right result
// while the object's remembered rows change under them. Echoer answers twelve names through one
// member that hands back its argument. Four threads walk those names from different starting
// points, each counting its wrong answers, and the counts are read after the threads are joined.
COM_MODULE()

namespace {

// Twelve names for one member, more than the cache has slots, so they push each other out.
struct IEcho : IDispatch {
    virtual HRESULT Echo(LONG value, LONG* same) = 0;
};
constexpr IID IID_IEcho = {0xB, 0xB, 0xB, {11, 11, 11, 11, 11, 11, 11, 11}};
// Makes a row that differs from the others in name and DISPID alone. As the result of Echo cannot
// show which row was used, the test compares the DISPID as well.
template <DISPID Id>
constexpr com::DispatchRow echo(const char* name) {
    return com::row<&IEcho::Echo>(name, Id, DISPATCH_METHOD,
                                  {com::in("value", VT_I4), com::retval(VT_I4)});
}
constexpr com::DispatchRow kEchoRows[] = {
    echo<1>("One"),  echo<2>("Two"),  echo<3>("Three"),   echo<4>("Four"),
    echo<5>("Five"), echo<6>("Six"),  echo<7>("Seven"),   echo<8>("Eight"),
    echo<9>("Nine"), echo<10>("Ten"), echo<11>("Eleven"), echo<12>("Twelve"),
};
static_assert(com::rows_match(kEchoRows));
constexpr com::DispatchTable kEchoTable{&IID_IEcho, "IEcho", nullptr, kEchoRows};

class Echoer : public com::DispatchImpl<IEcho, kEchoTable>, public com::ObjectRoot {
public:
    HRESULT Echo(LONG value, LONG* same) override {
        *same = value;
        return S_OK;
    }

protected:
    void* find_interface(REFIID iid) override {
        return iid == IID_IDispatch || iid == IID_IEcho ? static_cast<IEcho*>(this) : nullptr;
    }
};

TEST(ComConcurrency, ThreadsCallingOneObjectByNameEachReachTheirOwnRow) {
    com::ComPtr<IDispatch> object;
    ASSERT_EQ(com::make_object<Echoer>(IID_IDispatch, object.put()), S_OK);
    // One counter for each thread, written by that thread alone, so the vector needs no lock.
    std::vector<int> wrong(4, 0);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < wrong.size(); ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3000; ++i) {
                // 5 and 12 share no factor, so a thread meets each of the twelve names in twelve
                // rounds; t * 7 sets the starts apart, at rows 0, 7, 2 and 9.
                const com::DispatchRow& row = kEchoRows[(i * 5 + t * 7) % std::size(kEchoRows)];
                std::u16string name(row.name, row.name + std::char_traits<char>::length(row.name));
                com::Variant value = com::Variant::i4(i);
                com::Variant result;
                if (com::invoke_by_name(object.get(), name, DISPATCH_METHOD,
                                        std::span<VARIANT>(static_cast<VARIANT*>(&value), 1),
                                        &result) != S_OK ||
                    result.lVal != i)
                    ++wrong[t];
                LPOLESTR names[] = {name.data()};
                DISPID id = DISPID_UNKNOWN;
                object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
                if (id != row.id) ++wrong[t];
            }
        });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
