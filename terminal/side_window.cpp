#include "side_window.h"

#include <QCloseEvent>

#include "controls/widgets.h"
#include "main_window.h"

namespace morvane {

SideWindow::SideWindow(Main& main) : QWidget(&main, Qt::Dialog), main_(main) {}

void SideWindow::closeEvent(QCloseEvent* event) {
    if (!unloaded_) {
        unloaded_ = true;
        try {
            Form_Unload();
        } catch (const std::exception&) {
            // Unloading goes on whatever its work met: the window is gone for the operator.
        }
    }
    event->accept();
    vb::Unload(this);
}

}  // namespace morvane
