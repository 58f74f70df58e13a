// A session whose driver records every write and answers reads from a script of
// deliveries, for the formatted calls in session mode without a device.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <vorn.h>
#include <vorn_driver.h>

#include "m_isess.h"

namespace vorn::testing {

struct scripted_driver {
    struct write_record {
        std::string bytes;
        bool end;
        bool operator==(const write_record&) const = default;
    };
    struct delivery {
        std::string bytes;
        std::int32_t reason;  // of the read that takes the last of the bytes
    };

    // Queues what the next reads deliver; a read larger than what is left takes it all with
    // the delivery's reason, a smaller one takes its size with reason 1.
    void deliver(std::string bytes, std::int32_t reason = VORN_REASON_END) {
        std::lock_guard hold(mutex);
        deliveries.push_back({std::move(bytes), reason});
    }
    std::vector<write_record> written() {
        std::lock_guard hold(mutex);
        return writes;
    }
    int read_calls() {
        std::lock_guard hold(mutex);
        return reads;
    }

    std::mutex mutex;
    std::vector<write_record> writes;
    std::deque<delivery> deliveries;
    int reads = 0;
    // Returned by every write (the bytes are recorded only on success).
    int write_result = 0;
    // Called (with the mutex held) after each successful write; may queue a reply.
    std::function<void(scripted_driver&, const write_record&)> on_write;
};

// Puts a session served by driver into the table, as iopen would; returns its INST.
INST install_scripted_session(scripted_driver& driver);

}  // namespace vorn::testing
