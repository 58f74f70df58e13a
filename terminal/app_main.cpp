#include <QApplication>

#include "main_window.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    // The window ends the program itself, once its unloading has unwound.
    app.setQuitOnLastWindowClosed(false);
    morvane::Main window;
    QObject::connect(&window, &morvane::Main::unloaded, &app, &QCoreApplication::quit);
    window.Form_Load();
    window.show();
    return app.exec();
}
