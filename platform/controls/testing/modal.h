// Acting on a modal window while the code that opened it waits in its nested loop.
#pragma once

#include <functional>

class QWidget;

namespace vb::testing {

// Once a modal window shows (within 5 s), runs `act` on it as the operator; a window that
// is still open afterwards is closed, so the waiting code never hangs a test. Call before
// the code that opens the window.
void WhenModalShows(std::function<void(QWidget& window)> act);

}  // namespace vb::testing
