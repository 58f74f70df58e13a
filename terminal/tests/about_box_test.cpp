// The about box, opened from "About Morvane": its texts from the version information, the
// system information program found through the registry and started without a shell, and
// the instrument-control control's own about box.
#include <QDir>
#include <QFile>
#include <QTest>
#include <cstdlib>

#include "frm_about.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

// The tests compare the whole list of prompts with this text, so a second box or a different
// message fails them as well.
const QString kUnavailable = QStringLiteral("System Information Is Unavailable At This Time");

// Puts a registry of the test's own behind the about box: a folder under files_ holds the hive,
// hive() fills it and program() makes scripts for its values to name. The variable is set before
// the base SetUp, so whatever the base creates already finds it.
class AboutBox : public TerminalTest {
protected:
    void SetUp() override {
        // The temporary folder is needed before the base SetUp runs, so it is checked here first.
        ASSERT_TRUE(files_.isValid());
        QDir(files_.path()).mkpath(QStringLiteral("registry"));
        // The last argument replaces a value inherited from the environment, so the tests do not
        // read another registry.
        setenv("VORN_REGISTRY", files_.filePath(QStringLiteral("registry")).toLocal8Bit(), 1);
        TerminalTest::SetUp();
    }
    // Goes through the menu entry, so side_window() decides whether a new box is built. The
    // reference is good only until the box is unloaded; after OK a test has to call this again.
    frmAbout& open() {
        choose(w_->mnuAboutMV);
        EXPECT_FALSE(w_->about_box.isNull());
        return *w_->about_box;
    }
    // The machine hive holds exactly these lines under its header.
    void hive(const QString& lines) {
        // The lines must bring their own line ends. An empty string leaves the header alone, which
        // is how the "neither key" case gets a registry with no keys.
        write_file(QStringLiteral("registry/HKEY_LOCAL_MACHINE.reg"),
                   ("Windows Registry Editor Version 5.00\r\n\r\n" + lines).toUtf8());
    }
    // Writes a script that leaves a file named after itself plus ".ran" when it runs, which proves
    // a real start. The quotes around $0 keep a path with a blank or a semicolon in one piece.
    QString program(const QString& name, bool executable = true) {
        const QString path = write_file(name, "#!/bin/sh\ntouch \"$0.ran\"\n");
        // The shell has to read the script as well as execute it. The other variant has no execute
        // bit for anyone.
        QFile::setPermissions(path, executable ? QFile::ReadOwner | QFile::ExeOwner
                                               : QFile::ReadOwner | QFile::WriteOwner);
        return path;
    }
};

TEST_F(AboutBox, ShowsTheProgramsIdentity) {
    w_->AppVersion = {4, 5, 0, 3, "Morvane Terminal", "VE-4503-A", "Copyright (C) 2026 Test"};
    frmAbout& d = open();
    EXPECT_EQ(d.windowTitle(), "About Morvane");
    EXPECT_EQ(d.lblTitle->text(), "Morvane");
    // The text takes the first, second and fourth numbers of AppVersion; the third, here 0, is not
    // shown.
    EXPECT_EQ(d.lblVersion->text(), "Version: 4.5 Build 3");
    EXPECT_EQ(d.lblProductName->text(), "Morvane Terminal");
    EXPECT_EQ(d.lblFileDescription->text(), "Part Number: VE-4503-A");
    EXPECT_EQ(d.lblCopyRight->text(), "Copyright (C) 2026 Test");
    EXPECT_EQ(d.lblDescription->text(),
              "This application provides a simple, all-in-one test of the communications "
              "capabilities of Vantu Engineering products.");
    EXPECT_EQ(d.cmdOK->text(), "OK");
    EXPECT_EQ(d.cmdSysInfo->text(), "&System Info...");
    EXPECT_EQ(d.cmdKDXAbout->text(), "KDX Controll");
    grab(d, QStringLiteral("about_box"));

    EXPECT_EQ(&open(), &d) << "a second open shows the same box";
    QTest::mouseClick(d.cmdOK, Qt::LeftButton);
    // The slot empties once the box is destroyed. The next open() then builds a new box, which
    // takes its texts from the AppVersion set below.
    EXPECT_TRUE(wait_for([&] { return w_->about_box.isNull(); }));
    w_->AppVersion = kVersionInfo;  // the program's own, from the build
    EXPECT_EQ(open().lblVersion->text(), QStringLiteral("Version: %1.%2 Build %3")
                                             .arg(kVersionInfo.major)
                                             .arg(kVersionInfo.minor)
                                             .arg(kVersionInfo.revision));
}

// Each case writes a hive, clicks System Info and looks at what was asked to start. StartProgram
// is replaced, so nothing really runs.
TEST_F(AboutBox, TheSystemInformationProgramIsFoundThroughTheRegistry) {
    const QString by_path = program(QStringLiteral("by path"));
    const QString folder = files_.filePath(QStringLiteral("tools"));
    QDir().mkpath(folder);
    const QString in_folder = program(QStringLiteral("tools/MSINFO32.EXE"));
    const QString plain_file = program(QStringLiteral("plain"), /*executable=*/false);
    // This value names only a folder; MSINFO32.EXE is looked for inside it. The PATH value below
    // names the program file itself.
    const QString folder_key = QStringLiteral(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools Location]\r\n"
        "\"MSINFO\"=\"%1\"\r\n");
    const QString path_key = QStringLiteral(
        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools\\MSINFO]\r\n"
        "\"PATH\"=\"%1\"\r\n");
    struct Case {
        const char* what;
        QString hive;
        QString started;  // "" when the unavailable box shows
    };
    // The first case gives both values with a working program behind each, so only precedence
    // decides. The last three give PATH alone, so an unusable PATH ends at the box with no folder
    // value to turn to.
    const Case cases[] = {
        {"the PATH value wins", path_key.arg(by_path) + folder_key.arg(folder), by_path},
        {"the folder value", folder_key.arg(folder), in_folder},
        {"a folder without the file", folder_key.arg(files_.filePath(QStringLiteral("registry"))),
         ""},
        {"neither key", QString(), ""},
        {"a relative path", path_key.arg(QStringLiteral("tools/MSINFO32.EXE")), ""},
        {"a file that is no program", path_key.arg(plain_file), ""},
        {"a folder", path_key.arg(folder), ""},
    };
    // One box serves all the cases, so the registry has to be read again at each click.
    frmAbout& d = open();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hive(c.hive);
        QStringList started;
        // The comma expression notes the path and then reports a successful start. The function
        // refers to this pass's list, so it must be replaced before a click in the next pass.
        d.StartProgram = [&](const QString& p) { return started << p, true; };
        ui_.boxes.clear();
        QTest::mouseClick(d.cmdSysInfo, Qt::LeftButton);
        if (c.started.isEmpty()) {
            EXPECT_TRUE(started.isEmpty());
            // Stops the test on a mismatch, because the next line reads the first box.
            ASSERT_EQ(ui_.prompts(), QStringList{kUnavailable});
            EXPECT_EQ(ui_.boxes[0].style, vb::vbOKOnly);
        } else {
            EXPECT_EQ(started, QStringList{c.started});
            EXPECT_TRUE(ui_.boxes.empty());
        }
    }
    // A program that cannot be started shows the box too.
    hive(path_key.arg(by_path));
    // The path names an existing executable, so the lookup succeeds and only the start itself
    // fails.
    d.StartProgram = [](const QString&) { return false; };
    ui_.boxes.clear();
    QTest::mouseClick(d.cmdSysInfo, Qt::LeftButton);
    EXPECT_EQ(ui_.prompts(), QStringList{kUnavailable});
}

// StartProgram is left as it is here, so the script really runs. A shell would take "sys" as the
// command and end it at the semicolon; the script runs only if the path arrives whole.
TEST_F(AboutBox, AProgramWhosePathHoldsABlankAndASemicolonStartsWithoutAShell) {
    QDir().mkpath(files_.filePath(QStringLiteral("sys info;x")));
    const QString path = program(QStringLiteral("sys info;x/run me"));
    hive(QStringLiteral("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Shared Tools\\MSINFO]\r\n"
                        "\"PATH\"=\"%1\"\r\n")
             .arg(path));
    QTest::mouseClick(open().cmdSysInfo, Qt::LeftButton);
    // The script runs in a process of its own, so its file may appear some time after the click
    // returns.
    EXPECT_TRUE(wait_for([&] { return QFile::exists(path + QStringLiteral(".ran")); }));
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.prompts().join(u'/').toStdString();
}

// GetKeyValue is called directly, with no box open; the hive file is all it needs here.
TEST_F(AboutBox, GetKeyValueReadsTextAndNumbersOnly) {
    hive(
        QStringLiteral("[HKEY_LOCAL_MACHINE\\SOFTWARE\\Vantu]\r\n"
                       "\"Text\"=\"abc\"\r\n"
                       "\"Number\"=dword:00000100\r\n"
                       "\"Bytes\"=hex:01,02\r\n"));
    struct Case {
        const char* key;
        const char* value;
        bool read;
        const char* result;
    };
    // A number comes back as decimal text: dword 00000100 is hexadecimal, so "256". A missing
    // value or key returns false and empties the result.
    const Case cases[] = {
        {"SOFTWARE\\Vantu", "Text", true, "abc"},     {"SOFTWARE\\Vantu", "Number", true, "256"},
        {"SOFTWARE\\Vantu", "Bytes", true, "before"},  // other types leave the result
        {"SOFTWARE\\Vantu", "Missing", false, ""},    {"SOFTWARE\\Nobody", "Text", false, ""},
    };
    for (const Case& c : cases) {
        // The starting text tells a result that was emptied from one that was left alone.
        QString result = QStringLiteral("before");
        EXPECT_EQ(frmAbout::GetKeyValue(HKEY_LOCAL_MACHINE, QString::fromLatin1(c.key),
                                        QString::fromLatin1(c.value), result),
                  c.read)
            << c.value;
        EXPECT_EQ(result, c.result) << c.value;
    }
}

TEST_F(AboutBox, KdxControllShowsTheControlsAboutBox) {
    QTest::mouseClick(open().cmdKDXAbout, Qt::LeftButton);
    // The box is there when the click returns. The count is checked first because the next line
    // indexes the list.
    ASSERT_EQ(ui_.boxes.size(), 1u);
    EXPECT_TRUE(ui_.boxes[0].prompt.startsWith(QStringLiteral("KDXControl")));
}

}  // namespace
}  // namespace morvane::testing
