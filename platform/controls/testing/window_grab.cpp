/*
 * Checks how a window looks by rendering it to an image and by measuring its text widgets against
 * the room their contents need. Both first process pending events, so that outstanding layout work
 * is done. A separate wait lets the frame come to rest before a test relies on its position or
 * size.
 */
#include "window_grab.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QTest>
#include <QWidget>

namespace vb::testing {

namespace {

QString describe(const QWidget* w, const QString& text) {
    // Falls back to the class name when the widget has no object name. Both values go in with one
    // arg() call, so a % sign in the text is not taken for a place marker.
    return QStringLiteral("%1 \"%2\"")
        .arg(w->objectName().isEmpty() ? w->metaObject()->className() : w->objectName(), text);
}

// Why the widget is cut off, or "" when it shows whole.
QString clipping(const QWidget* window, const QWidget* w) {
    // The widget's rectangle in window coordinates, whatever its nesting; a single pixel beyond
    // the window's edge counts as outside.
    const QRect inside(w->mapTo(window, QPoint(0, 0)), w->size());
    if (!window->rect().contains(inside)) return QStringLiteral("outside the window");
    if (const auto* label = qobject_cast<const QLabel*>(w)) {
        // A wrapped label can fit at many widths, so its height is what counts: the height its
        // text needs at the present width.
        if (label->wordWrap()) {
            if (label->height() < label->heightForWidth(label->width()))
                return QStringLiteral("lower than its text");
        } else if (label->width() < label->sizeHint().width()) {
            return QStringLiteral("narrower than its text");
        }
    } else if (const auto* button = qobject_cast<const QAbstractButton*>(w)) {
        if (button->width() < button->minimumSizeHint().width())
            return QStringLiteral("narrower than its text");
    } else if (const auto* edit = qobject_cast<const QLineEdit*>(w)) {
        // Compares the bare text width, without frame or margins: a 90 pixel text in an 80 pixel
        // box is reported.
        if (edit->width() < edit->fontMetrics().horizontalAdvance(edit->text()))
            return QStringLiteral("narrower than its text");
    }
    return {};
}

// Handles the same three widget kinds as clipping() and the filter in ClippedWidgets(); a new kind
// has to be added to all three.
QString text_of(const QWidget* w) {
    if (const auto* label = qobject_cast<const QLabel*>(w)) return label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(w)) return button->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(w)) return edit->text();
    return {};
}

}  // namespace

QImage GrabWindow(QWidget* window, const QString& name) {
    QApplication::processEvents();
    const QImage image = window->grab().toImage();
    const QString folder = qEnvironmentVariable("VORN_GRAB_DIR");
    // The image is returned whether or not a file is saved; a folder that cannot be made just
    // means no file.
    if (!folder.isEmpty() && QDir().mkpath(folder))
        image.save(QDir(folder).filePath(name + QStringLiteral(".png")));
    return image;
}

QStringList ClippedWidgets(QWidget* window) {
    QApplication::processEvents();
    QStringList out;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        // Asks whether the widget would show if the window did, so hidden pages are skipped even
        // while the window itself is not shown.
        if (!w->isVisibleTo(window)) continue;
        if (!qobject_cast<const QLabel*>(w) && !qobject_cast<const QAbstractButton*>(w) &&
            !qobject_cast<const QLineEdit*>(w))
            continue;
        const QString why = clipping(window, w);
        // An entry reads like: okButton "OK": narrower than its text.
        if (!why.isEmpty()) out << describe(w, text_of(w)) + QStringLiteral(": ") + why;
    }
    return out;
}

void SettleGeometry(QWidget& window) {
    QRect last = window.frameGeometry();
    QElapsedTimer held, total;
    held.start();
    total.start();
    // Each change of the frame restarts the 300 ms: a last move at 200 ms ends the wait at about
    // 500 ms. A frame that keeps moving is given up after about 1300 ms, without a failure.
    while (held.elapsed() < 300 && total.elapsed() < 1300) {
        QTest::qWait(20);
        if (window.frameGeometry() != last) {
            last = window.frameGeometry();
            held.restart();
        }
    }
}

}  // namespace vb::testing
