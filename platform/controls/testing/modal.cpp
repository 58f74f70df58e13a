/*
 * Lets a test drive a window from inside the nested event loop that would otherwise block it. A
 * chain of short timers, armed before the blocking call, fires within that loop and hands over the
 * modal window. The other helpers send key and mouse events to its widgets, or turn a raised error
 * into its number.
 */
#include "modal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

#include "controls/vb_error.h"

namespace vb::testing {

namespace {

void poll(std::shared_ptr<QElapsedTimer> since, std::function<void(QWidget&)> act) {
    // A look that finds no window arms another 10 ms shot with the same running timer, so the 5 s
    // limit covers the whole chain.
    QTimer::singleShot(10, [since, act = std::move(act)]() mutable {
        QPointer<QWidget> window = QApplication::activeModalWidget();
        if (!window) {
            if (since->elapsed() < 5000) poll(since, std::move(act));
            else ADD_FAILURE() << "no modal window showed";
            return;
        }
        act(*window);
        // The action may already have closed or deleted the window; the QPointer is null after a
        // deletion.
        if (window && window->isVisible()) window->close();
    });
}

}  // namespace

void WhenModalShows(std::function<void(QWidget& window)> act) {
    auto since = std::make_shared<QElapsedTimer>();
    since->start();
    poll(since, std::move(act));
}

}  // namespace vb::testing

namespace vb::testing {

void TypeInto(QLineEdit* box, const QString& text) {
    ASSERT_NE(box, nullptr);
    box->setFocus();
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, text);
}

void ClickDialogButton(QWidget& window, QDialogButtonBox::StandardButton which) {
    auto* row = window.findChild<QDialogButtonBox*>();
    ASSERT_NE(row, nullptr);
    QTest::mouseClick(row->button(which), Qt::LeftButton);
}

long RaisedError(const std::function<void()>& f) {
    try {
        f();
    } catch (const VbError& e) {
        // Only VbError is caught; another exception passes through to the test.
        return e.number();
    }
    return 0;
}

}  // namespace vb::testing
