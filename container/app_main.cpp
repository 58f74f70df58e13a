/*
 * Starts the Qt application, loads the main window under the run-time error guard before showing
 * it, and runs the event loop until the window's unloaded signal quits it.
 */
#include <QApplication>

#include "app_info.h"
#include "controls/ui_seams.h"
#include "frm_scpi_command.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(kdxcont::App::Title);
    QApplication::setApplicationVersion(kdxcont::App::Version);
    // The window ends the program itself, once its unloading has unwound.
    app.setQuitOnLastWindowClosed(false);
    kdxcont::frmScpiCommand window;
    QObject::connect(&window, &kdxcont::frmScpiCommand::unloaded, &app, &QCoreApplication::quit);
    vb::RunHandler(&window, [&window] { window.Form_Load(); });
    window.show();
    return app.exec();
}
