// The real frmScpiCommand, driven through its menus, over a registry in a temporary folder
// and the GPIB library with a generic instrument at GPIB0::22.
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QElapsedTimer>
#include <QSpinBox>
#include <QTimer>
#include <QTest>
#include <clocale>
#include <cstdlib>

#include "app_info.h"
#include "container_fixture.h"
#include "controls/clock.h"
#include "frm_about.h"
#include "modal.h"
#include "recording_xdg_open.h"
#include "window_grab.h"

namespace kdxcont::testing {
namespace {

// Compared character by character, including the two spaces before "call".
const QString kLabel1Text = QStringLiteral(
    "This simple application allows you to  call the KDX control to send and receive strings "
    "to an instrument. To learn more about the KDX Custom Control see the Custom Control help "
    "file in 'Help' menu.");

using vb::testing::Child;
using vb::testing::ClickDialogButton;
using vb::testing::TypeInto;

TEST_F(ContainerTest, FirstStartOnAnEmptyStore) {
    start();
    EXPECT_EQ(w_->pos(), QPoint(3, 3)) << "50 twips at 15 a pixel";
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::22");
    EXPECT_EQ(w_->windowTitle(), "KDX Control Container");
    EXPECT_EQ(w_->Label1->text(), kLabel1Text);

    const QList<QAction*> bar = w_->menuBar()->actions();
    ASSERT_EQ(bar.size(), 3);
    EXPECT_EQ(bar[0], w_->mnuExit);
    EXPECT_EQ(w_->mnuExit->text(), "E&xit");
    EXPECT_EQ(w_->mnuExit->menu(), nullptr) << "an action on the bar itself";
    EXPECT_EQ(bar[1], w_->mnuStartControl);
    EXPECT_EQ(w_->mnuStartControl->text(), "&Custom Control");
    EXPECT_EQ(w_->mnuStartControl->menu(), nullptr);
    EXPECT_EQ(bar[2], w_->mnuHelp->menuAction());
    EXPECT_EQ(w_->mnuHelp->title(), "&Help");
    const QList<QAction*> help = w_->mnuHelp->actions();
    ASSERT_EQ(help.size(), 3);
    EXPECT_EQ(help[0]->text(), "Help on &Custom Control");
    EXPECT_TRUE(help[1]->isSeparator());
    EXPECT_EQ(help[2]->text(), "&About");

    vb::testing::GrabWindow(w_.get(), QStringLiteral("container"));
    EXPECT_EQ(vb::testing::ClippedWidgets(w_.get()), QStringList());

    w_->close();
    // The default of 50 does not come back: 50 / 15 is 3.33, the window sits at pixel 3, and 3 *
    // 15 is 45. From then on the value is stable, since 45 / 15 is exactly 3.
    EXPECT_EQ(stored("Left"), "45") << "read back from pixel 3";
    EXPECT_EQ(stored("Top"), "45");
    EXPECT_EQ(stored("IO Address"), "GPIB0::22");
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ContainerTest, ExitStoresPositionAndAddressAndTheNextStartRestoresThem) {
    start();
    w_->move(200, 120);
    // The handler has to be in place before the menu click, because the click does not return
    // until the modal panel has closed.
    vb::testing::WhenModalShows([&](QWidget& panel) {
        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB0::9"));
        ClickDialogButton(panel, QDialogButtonBox::Ok);
    });
    click_menu(w_->mnuStartControl);
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::9");

    click_menu(w_->mnuExit);
    EXPECT_FALSE(w_->isVisible());
    EXPECT_EQ(unloaded_->count(), 1) << "the program ends";
    // 200 pixels * 15 twips, and 120 * 15 for Top below.
    EXPECT_EQ(stored("Left"), "3000");
    EXPECT_EQ(stored("Top"), "1800");
    EXPECT_EQ(stored("IO Address"), "GPIB0::9");
    // Plants a value that the window at pixel 200 would never write. If the second close saved
    // again, it would be overwritten with 3000.
    store("Left", QStringLiteral("15"));
    w_->close();
    EXPECT_EQ(stored("Left"), "15") << "the window saves once";

    // Puts back what the exit had stored, so that the next start reads the position of the first
    // run and not the planted 15.
    store("Left", QStringLiteral("3000"));
    start();
    EXPECT_EQ(w_->pos(), QPoint(200, 120));
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::9");
    EXPECT_TRUE(ui_.boxes.empty());
}

// Numbers go to and come from the store with "." under a locale whose separator is ",".
class GermanLocale {
public:
    // Fails the test when the locale is not installed; otherwise the test would pass under "C"
    // without having tried the "," separator.
    GermanLocale() { EXPECT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr); }
    ~GermanLocale() { std::setlocale(LC_ALL, "C"); }
};

TEST_F(ContainerTest, TheCloseBoxStoresWhatExitStores) {
    GermanLocale german;
    QStringList by_exit, by_close_box;
    // Runs the same steps twice, once through the Exit item and once through close(), and collects
    // the three stored values of each way. The pointers let the loop body tell which round it is
    // in.
    for (QStringList* values : {&by_exit, &by_close_box}) {
        // Overwrites what the first round stored, so the second cannot pass on values left behind.
        store("Left", QStringLiteral("50"));
        start();
        w_->move(31, 47);
        w_->KDXControl1->setIOAddress(QStringLiteral("GPIB0::4::2"));
        if (values == &by_exit) click_menu(w_->mnuExit);
        else w_->close();  // the window's close box
        EXPECT_EQ(unloaded_->count(), 1);
        *values << stored("Left") << stored("Top") << stored("IO Address");
    }
    // 31 * 15 = 465 and 47 * 15 = 705. The address has a secondary part, which must be stored as
    // well.
    EXPECT_EQ(by_exit, (QStringList{"465", "705", "GPIB0::4::2"}));
    EXPECT_EQ(by_close_box, by_exit);
}

TEST_F(ContainerTest, AStoreWrittenAsAWindowsExportLoads) {
    GermanLocale german;
    // The hive is written before start(), since the window reads the store while loading. Left
    // gives 1500 / 15 = 100. Top gives 757.5 / 15 = 50.5 and lands on pixel 50; under this locale
    // it also shows that "." is still read as the decimal separator.
    registry_->write_user_hive(vb::testing::WindowsExport(
        QStringLiteral("Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\KDX Control "
                       "Container\\Properties]\n"
                       "\"Left\"=\"1500\"\n\"Top\"=\"757.5\"\n\"IO Address\"=\"GPIB0::7\"\n")));
    start();
    EXPECT_EQ(w_->pos(), QPoint(100, 50));
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::7");
}

TEST_F(ContainerTest, ABadLeftOrTopFallsBackTo50ForThatKeyOnly) {
    // In order: empty, no number, a number with trailing text, a number too large for a double,
    // and a number that a double holds but whose pixel value, about -6.7e10, does not fit an int.
    const char* bad[] = {"", "abc", "12abc", "1e999", "-1e12"};
    for (const char* text : bad) {
        for (const char* key : {"Left", "Top"}) {
            // Both keys start each round with good values and only then is one spoiled. The good
            // ones give 300 / 15 = 20 and 600 / 15 = 40, the spoiled one falls back to 50 / 15,
            // pixel 3. So a bad Left yields (3, 40) and a bad Top yields (20, 3).
            store("Left", QStringLiteral("300"));
            store("Top", QStringLiteral("600"));
            store("IO Address", QStringLiteral("GPIB0::12"));
            store(key, QString::fromLatin1(text));
            start();
            const QPoint expected =
                QString::fromLatin1(key) == "Left" ? QPoint(3, 40) : QPoint(20, 3);
            EXPECT_EQ(w_->pos(), expected) << key << "=\"" << text << "\"";
            EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::12");
            EXPECT_TRUE(w_->isVisible());
        }
    }
    store("Left", QStringLiteral("-150"));
    // Hexadecimal 1E is 30, and 30 / 15 is pixel 2. The negative Left is valid too: -150 / 15 is
    // -10.
    store("Top", QStringLiteral("&H1E"));
    start();
    EXPECT_EQ(w_->pos(), QPoint(-10, 2)) << "numbers in any form the runtime reads";
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ContainerTest, ThePanelWritesAndReadsTheInstrumentAndShowsABadAddress) {
    store("IO Address", QStringLiteral("GPIB0::22; rm -rf /"));
    start();
    EXPECT_TRUE(w_->isVisible()) << "a malformed stored address never fails the start";
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::22; rm -rf /") << "kept verbatim";
    bool acted = false;
    // One panel goes through a malformed address, a working one and one on a board that is not
    // configured. Each failure has to stay inside the panel and leave it usable for the next step.
    vb::testing::WhenModalShows([&](QWidget& panel) {
        // Without this flag the test would pass unnoticed if the panel never opened, because the
        // checks in the handler would not run.
        acted = true;
        TypeInto(Child<QLineEdit>(panel, "command"), QStringLiteral("*IDN?"));
        QTest::mouseClick(Child<QPushButton>(panel, "write"), Qt::LeftButton);
        EXPECT_EQ(Child<QLabel>(panel, "error")->text(),
                  "Invalid instrument address: GPIB0::22; rm -rf /");
        EXPECT_TRUE(panel.isVisible());

        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB0::22"));
        QTest::mouseClick(Child<QPushButton>(panel, "write"), Qt::LeftButton);
        QTest::mouseClick(Child<QPushButton>(panel, "read"), Qt::LeftButton);
        EXPECT_EQ(Child<QPlainTextEdit>(panel, "reply")->toPlainText(),
                  "QUENVARDT SIM,GENERIC-1,000001,1.00");
        // A successful write and read must also clear the message left by the malformed address.
        EXPECT_EQ(Child<QLabel>(panel, "error")->text(), "");
        vb::testing::GrabWindow(&panel, QStringLiteral("container_panel"));

        // The fixture configures board 0 only, so this address is well formed but cannot be
        // opened. The check asks just for some message, not for its wording.
        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB3::22"));
        QTest::mouseClick(Child<QPushButton>(panel, "write"), Qt::LeftButton);
        EXPECT_FALSE(Child<QLabel>(panel, "error")->text().isEmpty()) << "no board 3";
        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB0::22"));
        ClickDialogButton(panel, QDialogButtonBox::Ok);
    });
    click_menu(w_->mnuStartControl);
    EXPECT_TRUE(acted);
    EXPECT_TRUE(w_->isVisible()) << "the program runs on";
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::22");
    // Errors of the panel belong in its own label; a message box here would be a second report.
    EXPECT_TRUE(ui_.boxes.empty());
}

// A Read with nothing to read waits one time-out, with the windows live: a timer keeps
// ticking and Cancel, clicked meanwhile, closes the panel.
TEST_F(ContainerTest, APanelReadOfASilentInstrumentKeepsTheWindowsLive) {
    start();
    int ticks = 0;
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] { ++ticks; });
    qint64 read_ms = -1;
    bool hidden_during_read = false;
    vb::testing::WhenModalShows([&](QWidget& panel) {
        TypeInto(Child<QLineEdit>(panel, "address"), QStringLiteral("GPIB0::22"));
        // Differs from the 1000 that start() gives the control, so the lower bound of 1900 below
        // also proves that the panel's own setting governs the read.
        Child<QSpinBox>(panel, "timeout")->setValue(2000);
        // Armed before Read is clicked, because that click returns only when the read is over. 300
        // ms falls well inside the 2000 ms wait.
        QTimer::singleShot(300, &panel, [&] {
            ClickDialogButton(panel, QDialogButtonBox::Cancel);
            // Recorded at this moment, since after the read nobody could tell whether the panel
            // had closed during it or afterwards.
            hidden_during_read = !panel.isVisible();
        });
        timer.start(50);
        QElapsedTimer elapsed;
        elapsed.start();
        QTest::mouseClick(Child<QPushButton>(panel, "read"), Qt::LeftButton);
        read_ms = elapsed.elapsed();
        timer.stop();
        EXPECT_EQ(Child<QPlainTextEdit>(panel, "reply")->toPlainText(), "");
    });
    click_menu(w_->mnuStartControl);
    EXPECT_GE(read_ms, 1900);
    EXPECT_LT(read_ms, 2900) << "one time-out";
    // A 50 ms timer can tick about 40 times in 2000 ms. Half of that tolerates a slow machine,
    // while a blocked window thread would give hardly any ticks.
    EXPECT_GE(ticks, 20) << "the window thread ran during the read";
    EXPECT_TRUE(hidden_during_read) << "Cancel took effect during the read";
    EXPECT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::22") << "Cancel put the address back";
    EXPECT_TRUE(w_->isVisible());
}

TEST_F(ContainerTest, HelpOpensThePageShippedBesideTheProgram) {
    start();
    click_menu(w_->mnuHelp->menuAction(), w_->mnuCustomControl);
    ASSERT_EQ(help_.pages.size(), 1);
    // The window asks for the .hlp name and the help layer turns it into the .html page checked
    // below.
    EXPECT_EQ(help_.pages[0], vb::HelpPagePath(QStringLiteral("KDXcntrl.hlp")));
    EXPECT_TRUE(QFileInfo(help_.pages[0]).isFile()) << help_.pages[0].toStdString();
    EXPECT_TRUE(help_.pages[0].endsWith("/share/quenvardt/help/KDXcntrl.html"));
}

TEST_F(ContainerTest, HelpStartsTheDesktopViewerOnThePageWithoutAShell) {
    vb::set_help_viewer(nullptr);  // the real layer
    vb::testing::RecordingXdgOpen xdg_open(files_.path());
    start();
    click_menu(w_->mnuHelp->menuAction(), w_->mnuCustomControl);
    // Exactly one argument: the path must arrive whole, neither split nor joined with other words.
    EXPECT_EQ(xdg_open.arguments(), QStringList{vb::HelpPagePath(QStringLiteral("KDXcntrl.hlp"))});
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ContainerTest, AStoreThatCannotBeWrittenShowsTheErrorAndTheWindowStillCloses) {
    start();
    // The hives' folder now lies under a plain file.
    QFile plain(registry_->folder() + QStringLiteral("/plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Redirected only after start(), so loading worked and just the save on exit fails. No folder
    // can be created below a plain file, whatever rights the test runs with. The change of
    // environment ends with the test's own process.
    setenv("VORN_REGISTRY", (registry_->folder() + QStringLiteral("/plain/sub")).toLocal8Bit(), 1);
    click_menu(w_->mnuExit);
    // One box only, although closing stores three values.
    EXPECT_EQ(ui_.prompts(), QStringList{"Run-time error '75':\r\n\r\nPath/File access error"});
    EXPECT_FALSE(w_->isVisible());
    EXPECT_EQ(unloaded_->count(), 1);
}

}  // namespace
}  // namespace kdxcont::testing
