// The library loaded at run time, by a process whose threads were already running.
#include <dlfcn.h>

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <vorn.h>

namespace {

TEST(Load, ThreadStartedBeforeLoadingKeepsItsOwnErrorNumber)
{
    std::promise<void> loaded;
    std::promise<int> error_seen;
    std::thread early([&] {
        loaded.get_future().wait();
        void* library = dlopen(VORN32_SO, RTLD_NOW | RTLD_NOLOAD);
        auto get_data = reinterpret_cast<decltype(&igetdata)>(dlsym(library, "igetdata"));
        auto get_errno = reinterpret_cast<decltype(&igeterrno)>(dlsym(library, "igeterrno"));
        void* data = nullptr;
        const int result = get_data(9, &data);
        error_seen.set_value(result == I_ERR_INVALID_INST ? get_errno() : -result);
        dlclose(library);
    });

    void* library = dlopen(VORN32_SO, RTLD_NOW);
    ASSERT_NE(library, nullptr) << dlerror();
    loaded.set_value();
    auto result = error_seen.get_future();
    EXPECT_EQ(result.get(), I_ERR_INVALID_INST);
    early.join();

    auto get_errno = reinterpret_cast<decltype(&igeterrno)>(dlsym(library, "igeterrno"));
    ASSERT_NE(get_errno, nullptr);
    EXPECT_EQ(get_errno(), 0);  // the loading thread made no failing call
    EXPECT_EQ(dlclose(library), 0);
}

}  // namespace
