#include <QApplication>
#include <cstring>

#include "access_code.h"
#include "main_window.h"

int main(int argc, char** argv) {
    // The site provisions the maintenance access code; no window is opened for it.
    if (argc == 2 && std::strcmp(argv[1], "--set-access-code") == 0)
        return morvane::access_code::SetFromStandardInput();
    QApplication app(argc, argv);
    // The window ends the program itself, once its unloading has unwound.
    app.setQuitOnLastWindowClosed(false);
    morvane::Main window;
    QObject::connect(&window, &morvane::Main::unloaded, &app, &QCoreApplication::quit);
    window.Form_Load();
    window.show();
    return app.exec();
}
