// The help layer: the page a help file stands for, the seam, and the desktop viewer started
// without a shell.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>

#include "controls/win_help.h"
#include "recording_ui.h"
#include "recording_xdg_open.h"

namespace vb {
namespace {

// Puts a recording UI in place for each test and restores what tests change outside themselves:
// the UI, the help viewer and PATH. ui_ and dir_ are members, so they outlive both the test body
// and TearDown.
class WinHelp : public ::testing::Test {
protected:
    void SetUp() override {
        set_ui(&ui_);
        path_ = qgetenv("PATH");
    }
    void TearDown() override {
        set_ui(nullptr);
        // A viewer set by a test is a local of its body and already gone here; the pointer must
        // not reach the next test.
        set_help_viewer(nullptr);
        qputenv("PATH", path_);
    }

    testing::RecordingUi ui_;
    QTemporaryDir dir_;
    QByteArray path_;
};

TEST_F(WinHelp, AHelpFileStandsForItsPageBesideTheProgram) {
    // cleanPath resolves the ".." and drops the trailing slash, so the comparison below adds the
    // slash back.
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
    // The bare name decides: folders are dropped with either kind of slash, so "../../etc/passwd"
    // does not lead out of the help folder, and .hlp or .HLP gives way to .html.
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
    // Command 3 returns 0 without a box, so the one box is from the empty name.
    EXPECT_EQ(ui_.boxes.size(), 1u) << "an empty file name is told";
}

TEST_F(WinHelp, TheDesktopViewerGetsThePageAsItsOneArgumentWithoutAShell) {
    // A shell would split this name at the spaces and run touch x, leaving a file x, which is
    // looked for below.
    const QString folder = dir_.filePath(QStringLiteral("my help $(touch x); 'q'"));
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString page = folder + QStringLiteral("/KDXcntrl.html");
    QFile file(page);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    testing::RecordingXdgOpen xdg_open(dir_.path());

    XdgHelpViewer viewer;
    EXPECT_TRUE(viewer.show_page(nullptr, page));
    EXPECT_EQ(xdg_open.arguments(), QStringList{page}) << "one argument, byte for byte";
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
    // The page exists this time, so what fails is the search for xdg-open. TearDown puts PATH
    // back.
    qputenv("PATH", dir_.path().toLocal8Bit());  // no xdg-open anywhere on it
    EXPECT_FALSE(viewer.show_page(nullptr, page));
    ASSERT_EQ(ui_.boxes.size(), 2u);
    EXPECT_TRUE(ui_.boxes[1].prompt.contains(page));
    EXPECT_TRUE(ui_.boxes[1].prompt.contains(QStringLiteral("xdg-open")));
}

}  // namespace
}  // namespace vb
