// The help layer: the page a help file stands for, the seam, and the desktop viewer started
// without a shell.
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

#include <cstdlib>

#include "controls/win_help.h"
#include "recording_ui.h"

namespace vb {
namespace {

class WinHelp : public ::testing::Test {
protected:
    void SetUp() override {
        set_ui(&ui_);
        path_ = qgetenv("PATH");
    }
    void TearDown() override {
        set_ui(nullptr);
        set_help_viewer(nullptr);
        qputenv("PATH", path_);
    }
    // A folder holding an executable "xdg-open" that records its arguments, one a line.
    QString recording_viewer_folder(const QString& record) {
        const QString folder = dir_.filePath(QStringLiteral("bin"));
        EXPECT_TRUE(QDir().mkpath(folder));
        QFile script(folder + QStringLiteral("/xdg-open"));
        EXPECT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                     record.toLocal8Bit() + ".part'\nmv '" + record.toLocal8Bit() + ".part' '" +
                     record.toLocal8Bit() + "'\n");
        script.close();
        script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                              QFileDevice::ExeOwner);
        return folder;
    }

    testing::RecordingUi ui_;
    QTemporaryDir dir_;
    QByteArray path_;
};

TEST_F(WinHelp, AHelpFileStandsForItsPageBesideTheProgram) {
    const QString help =
        QDir::cleanPath(QCoreApplication::applicationDirPath() + "/../share/quenvardt/help/");
    const struct {
        const char* file;
        const char* page;
    } cases[] = {
        {"KDXcntrl.hlp", "KDXcntrl.html"},
        {"C:\\Program Files\\KDX\\KDXcntrl.HLP", "KDXcntrl.html"},
        {"../../etc/passwd", "passwd.html"},
        {"notes", "notes.html"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(HelpPagePath(QString::fromLatin1(c.file)), help + u'/' + c.page) << c.file;
    EXPECT_EQ(HelpPagePath(QStringLiteral("C:\\help\\")), "");
}

TEST_F(WinHelp, FinderHandsThePageToTheViewer) {
    testing::RecordingHelp viewer;
    set_help_viewer(&viewer);
    EXPECT_EQ(WinHelpA(nullptr, QStringLiteral("KDXcntrl.hlp"), HELP_FINDER, 0), 1);
    ASSERT_EQ(viewer.pages.size(), 1);
    EXPECT_EQ(viewer.pages[0], HelpPagePath(QStringLiteral("KDXcntrl.hlp")));
    EXPECT_EQ(WinHelpA(nullptr, QStringLiteral("KDXcntrl.hlp"), 3, 0), 0) << "not offered";
    EXPECT_EQ(WinHelpA(nullptr, QString(), HELP_FINDER, 0), 0);
    EXPECT_EQ(viewer.pages.size(), 1);
    EXPECT_EQ(ui_.boxes.size(), 1u) << "an empty file name is told";
}

TEST_F(WinHelp, TheDesktopViewerGetsThePageAsItsOneArgumentWithoutAShell) {
    const QString folder = dir_.filePath(QStringLiteral("my help $(touch x); 'q'"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString page = folder + QStringLiteral("/KDXcntrl.html");
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    const QString record = dir_.filePath(QStringLiteral("arguments"));
    qputenv("PATH", recording_viewer_folder(record).toLocal8Bit() + ':' + path_);

    XdgHelpViewer viewer;
    EXPECT_TRUE(viewer.show_page(nullptr, page));
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(record) && waited.elapsed() < 10000) QThread::msleep(10);
    QFile got(record);
    ASSERT_TRUE(got.open(QIODevice::ReadOnly)) << "the viewer never ran";
    EXPECT_EQ(QString::fromLocal8Bit(got.readAll()), page + u'\n');
    EXPECT_FALSE(QFile::exists(QDir::current().filePath(QStringLiteral("x"))));
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(WinHelp, AMissingPageOrViewerGivesABoxNamingThePage) {
    XdgHelpViewer viewer;
    const QString missing = dir_.filePath(QStringLiteral("none/KDXcntrl.html"));
    EXPECT_FALSE(viewer.show_page(nullptr, missing));
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_TRUE(ui_.boxes[0].prompt.contains(missing)) << ui_.boxes[0].prompt.toStdString();

    const QString page = dir_.filePath(QStringLiteral("KDXcntrl.html"));
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    qputenv("PATH", dir_.path().toLocal8Bit());  // no xdg-open anywhere on it
    EXPECT_FALSE(viewer.show_page(nullptr, page));
    ASSERT_EQ(ui_.boxes.size(), 2u);
    EXPECT_TRUE(ui_.boxes[1].prompt.contains(page));
    EXPECT_TRUE(ui_.boxes[1].prompt.contains(QStringLiteral("xdg-open")));
}

}  // namespace
}  // namespace vb
