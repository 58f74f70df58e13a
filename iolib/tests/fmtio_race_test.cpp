// Formatted calls on one session from several threads: each exchange is one locked unit.
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <vorn.h>

#include "recording_driver.h"

namespace vorn {
namespace {

using testing::install_session;
using testing::recording_driver;

// Like an instrument, a new query replaces a reply nobody has read yet: a query that slipped
// in between another thread's query and its read would steal or spoil that reply.
void answer_latest_query(recording_driver& d, const recording_driver::write_record& w) {
    if (!w.end) return;
    d.deliveries.clear();
    d.deliveries.push_back({"R" + w.bytes.substr(1), VORN_REASON_END});
}

TEST(FormattedRace, ThreadsPromptingOnOneSessionEachGetTheirOwnReply) {
    recording_driver driver;
    driver.on_write = answer_latest_query;
    const INST id = install_session(driver);

    constexpr int threads = 4;
    constexpr int rounds = 300;
    std::vector<int> mismatches(threads, 0);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < rounds; ++round) {
                char tag = 0;
                int thread = -1, number = -1;
                const int n = ipromptf(id, "Q%d:%d\n", "%c%d:%d", t, round, &tag, &thread, &number);
                if (n != 5 || tag != 'R' || thread != t || number != round) ++mismatches[t];
            }
        });
    }
    for (auto& worker : workers) worker.join();
    for (int t = 0; t < threads; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_EQ(driver.written().size(), static_cast<std::size_t>(threads * rounds));
    close_session(id);
}

TEST(FormattedRace, PrintsFromSeveralThreadsNeverInterleaveWithinAMessage) {
    recording_driver driver;
    const INST id = install_session(driver);
    constexpr int threads = 4;
    constexpr int rounds = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::string text(150, static_cast<char>('a' + t));
            for (int round = 0; round < rounds; ++round)
                iprintf(id, "%s%s\n", text.c_str(), text.c_str());
        });
    }
    for (auto& worker : workers) worker.join();
    // Each message went out in pieces that belong to one thread only.
    const auto writes = driver.written();
    ASSERT_FALSE(writes.empty());
    char owner = 0;
    std::size_t length = 0;
    for (const auto& w : writes) {
        if (owner == 0) owner = w.bytes[0];
        for (char c : w.bytes) ASSERT_TRUE(c == owner || c == '\n') << "mixed message";
        length += w.bytes.size();
        if (w.end) {
            EXPECT_EQ(length, 301u);
            owner = 0;
            length = 0;
        }
    }
    close_session(id);
}

}  // namespace
}  // namespace vorn
