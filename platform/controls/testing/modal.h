// Acting on a window as the operator does: on a modal window while the code that opened it
// waits in its nested loop, typing into boxes and pressing buttons.
#pragma once

#include <QDialogButtonBox>
#include <QString>
#include <QWidget>
#include <functional>
#include <gtest/gtest.h>

class QLineEdit;

namespace vb::testing {

// Once a modal window shows (within 5 s), runs `act` on it as the operator; a window that
// is still open afterwards is closed, so the waiting code never hangs a test. Call before
// the code that opens the window.
void WhenModalShows(std::function<void(QWidget& window)> act);

// The child of that object name; a test failure when there is none.
template <class T>
T* Child(QWidget& window, const char* name) {
    T* found = window.findChild<T*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

// Focuses the box, clears it and types the text key by key.
void TypeInto(QLineEdit* box, const QString& text);

// Clicks a button of the window's OK/Cancel row.
void ClickDialogButton(QWidget& window, QDialogButtonBox::StandardButton which);

// The number of the run-time error `f` raises; 0 when it raises none.
long RaisedError(const std::function<void()>& f);

}  // namespace vb::testing
