// main() for the Qt tests: one application object for the whole run.
#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Tests never need a display, also when listed by the build. A room may give the offscreen
    // platform a screen of its own (a JSON file) in place of its default 800 x 600 one, also when
    // the environment asks for offscreen as the test run does; another platform is kept.
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (platform.isEmpty() || platform == "offscreen") {
        const QByteArray screen = qgetenv("VORN_OFFSCREEN_SCREEN");
        qputenv("QT_QPA_PLATFORM",
                screen.isEmpty() ? QByteArray("offscreen") : "offscreen:configfile=" + screen);
    }
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
