// Looking at a window as a user would: a grab of it (saved as a PNG into the folder named
// by VORN_GRAB_DIR when set, for a person to open) and a check that nothing in it is cut off.
#pragma once

#include <QImage>
#include <QString>
#include <QStringList>

class QWidget;

namespace vb::testing {

// Lays out and grabs a shown window.
QImage GrabWindow(QWidget* window, const QString& name);

// The visible labels, buttons and text boxes of the window that are cut off: outside the
// window, narrower than their text, or a wrapped label lower than its text. Empty when all
// show whole.
QStringList ClippedWidgets(QWidget* window);

// Runs the event loop until the window's frame has held still for 300 ms (about a second at
// most), so that what a window manager and posted events do to it has been done.
void SettleGeometry(QWidget& window);

}  // namespace vb::testing
