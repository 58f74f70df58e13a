// Handlers through the real iopen on the programmable test driver: the library's driver
// services reach the driver, and its thread delivers through the trampolines.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testdrv_fixture.h"

namespace vorn::testing {
namespace {

std::atomic<int> handler_result{-1};
std::atomic<bool> handler_on_caller_thread{true};
std::thread::id caller_thread;

void srq_calling_back(INST id) {
    handler_on_caller_thread = std::this_thread::get_id() == caller_thread;
    int type = 0;
    handler_result = igetsesstype(id, &type);
}

class TestdrvHandlers : public TestdrvSessions {
protected:
    decltype(&testdrv_control_fire_srq) fire_srq =
        drv.get<decltype(testdrv_control_fire_srq)>("testdrv_control_fire_srq");
    decltype(&testdrv_control_intr_enabled) driver_told =
        drv.get<decltype(testdrv_control_intr_enabled)>("testdrv_control_intr_enabled");
};

TEST_F(TestdrvHandlers, SrqOnTheDriversThreadHeldBackWhileSuspended) {
    ASSERT_NE(fire_srq, nullptr);
    ASSERT_NE(driver_told, nullptr);
    const INST id = iopen("tst,5");
    ASSERT_GT(id, 0) << igeterrno();
    caller_thread = std::this_thread::get_id();
    handler_result = -1;
    ASSERT_EQ(ionsrq(id, &srq_calling_back), 0);

    ASSERT_EQ(iintroff(), 0);
    EXPECT_EQ(driver_told(), 0);  // the driver asks the library's own services
    ASSERT_EQ(fire_srq(0), 0);
    EXPECT_EQ(iwaithdlr(10000), 0);  // the wait lets the held-back SRQ through
    ASSERT_EQ(iintron(), 0);
    EXPECT_EQ(driver_told(), 1);
    EXPECT_FALSE(handler_on_caller_thread);
    EXPECT_EQ(handler_result, 0);
    EXPECT_EQ(iclose(id), 0);
}

TEST_F(TestdrvHandlers, CommanderSessionsTakeNoSrqHandler) {
    const INST id = iopen("tst,cmdr");
    ASSERT_GT(id, 0) << igeterrno();
    EXPECT_EQ(ionsrq(id, &srq_calling_back), I_ERR_NOT_SUPPORTED);
    EXPECT_EQ(drv.count_op("onsrq"), 0);
    EXPECT_EQ(iclose(id), 0);
}

}  // namespace
}  // namespace vorn::testing
