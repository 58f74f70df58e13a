// Table-driven exchanges with a model: each row sends bytes and names the exact reply.
#pragma once

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "sim/instrument.h"
#include "text.h"

namespace sim::testing {

struct Exchange {
    std::string_view send;
    std::string_view expect;
};

inline void run_table(Instrument& model, std::initializer_list<Exchange> rows,
                      Clock::time_point now = Clock::time_point{}) {
    for (const auto& row : rows) {
        SCOPED_TRACE("sent \"" + text::escape(row.send) + "\"");
        EXPECT_EQ(text::escape(model.receive(row.send, now)), text::escape(row.expect));
    }
}

}  // namespace sim::testing
