#include "modal.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <gtest/gtest.h>
#include <memory>

namespace vb::testing {

namespace {

void poll(std::shared_ptr<QElapsedTimer> since, std::function<void(QWidget&)> act) {
    QTimer::singleShot(10, [since, act = std::move(act)]() mutable {
        QPointer<QWidget> window = QApplication::activeModalWidget();
        if (!window) {
            if (since->elapsed() < 5000) poll(since, std::move(act));
            else ADD_FAILURE() << "no modal window showed";
            return;
        }
        act(*window);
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
