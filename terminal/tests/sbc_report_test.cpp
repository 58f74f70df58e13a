// The calibration report: the report window filled from the board, the report file written
// whole after a calibration and a scan, replacing a file only after a Yes, a write that fails
// part-way, a cancelled dialog, a board whose identification names other folders, and the
// maintenance window closing first.
#include <QDate>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QTest>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

#include "calibration_report.h"
#include "frm_sbc_print.h"
#include "mod_sbc.h"
#include "sbc_bench.h"
#include "version_info.h"

namespace morvane::testing {
namespace {

// The channel number follows this text directly, so cutting the prefix off a prompt leaves the
// number to hand to the simulated probe.
const QString kMove = QStringLiteral("Move Keithly sensor to channel ");

// Adds to the bench a report folder of its own, helpers to look into it, and the removal of a
// replaced write call after each test.
class SbcReport : public SbcBench {
protected:
    void TearDown() override {
        // The replacement is global and may hold references to a finished test's locals. Clearing
        // it here also covers a test that a fatal check ended early.
        report::SetWriteCall(nullptr);
        SbcBench::TearDown();
    }
    frmSBCPrint& print_grid(frmSBC& f) {
        click(f.cmdPrintCals);
        frmSBCPrint* window = f.PrintWindow();
        // Throws because a function returning a reference cannot use the fatal ASSERT macros,
        // which return without a value.
        if (!window) throw std::runtime_error("no report window");
        return *window;
    }
    // The reports' own folder.
    QString folder() const {
        const QString dir = files_.path() + QStringLiteral("/reports");
        QDir().mkpath(dir);
        return dir;
    }
    // A fatal failure in here leaves only this helper; a caller that must stop as well has to wrap
    // the call in ASSERT_NO_FATAL_FAILURE.
    void write_old(const QString& path) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("old report\r\n");
    }
    static QByteArray read(const QString& path) {
        QFile file(path);
        // The marker tells a file that cannot be opened from one that is empty.
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
    }
    QStringList folder_entries() const {
        // Hidden entries are listed because the temporaries of a save start with a dot; without
        // the flag a leftover would go unnoticed.
        return QDir(folder()).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }
};

TEST_F(SbcReport, AfterACalibrationAndAScanAcceptWritesTheReport) {
    frmSBC& f = open_from_tab(kIeee488);
    click(f.cmdCal);  // channel 0
    ASSERT_TRUE(ui_.boxes.empty()) << boxes();
    // Plays the operator: when the scan asks for the sensor to be moved, the simulated probe goes
    // to the channel named in the prompt before the box is answered.
    ui_.on_box = [this](const vb::testing::RecordingUi::Box& box) {
        if (box.prompt.startsWith(kMove))
            control("dvm probe " + box.prompt.mid(kMove.size()).toStdString());
        // The meter gives nothing for the last channel.
        if (box.prompt == kMove + u'7') control("dvm mute on");
    };
    // Shortens the wait for the reading of channel 7, which the muted meter will not give.
    w_->KDXControl1->setTimeout(100);
    // A second connection straight to the board sets channel 1 to 2.5 V without the form's
    // knowledge, so the scan has to fetch that value from the board.
    instsim::testing::Fd board = instsim::testing::connect_tcp(bench_.port("board"));
    instsim::testing::send_all(board.get(), "DAC 1,2.5\r\n");
    click(f.cmdScan);
    ui_.on_box = nullptr;
    // One box for each of the eight channels; the silent meter adds none.
    ASSERT_EQ(ui_.boxes.size(), 8u) << boxes();
    ui_.boxes.clear();
    // Row 1 is the DAC value and column 3 is channel 2, as column 0 holds the row titles. The
    // edited cell turns up in the report, so the report takes the grid as it stands.
    f.MSFlexGrid1->setTextMatrix(1, 3, QStringLiteral("-0.01234"));

    frmSBCPrint& p = print_grid(f);
    EXPECT_TRUE(p.isVisible());
    EXPECT_EQ(p.windowTitle(), "XBC310 Calibration File Info");
    EXPECT_EQ(p.txtPartNum->Text(), "12");
    EXPECT_EQ(p.txtSerialNum->Text(), "07/0415");
    EXPECT_EQ(p.txtPicFirmWare->Text(), "P1.4");
    EXPECT_EQ(p.txtRabbitVersion->Text(), "R2.1");
    // The name is the part number, an underscore, and the two halves of the serial number swapped
    // around a dash: 12 and 07/0415 give 12_0415-07.
    EXPECT_EQ(p.txtFileName->Text(), "12_0415-07");
    EXPECT_EQ(p.txtDate->Text(),
              QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat));
    EXPECT_EQ(p.txtAppVer->Text(), QStringLiteral("%1.%2.%3")
                                       .arg(kVersionInfo.major)
                                       .arg(kVersionInfo.minor)
                                       .arg(kVersionInfo.build));
    // The literal pins the version, so a change of kVersionInfo has to be repeated here.
    EXPECT_EQ(p.txtAppVer->Text(), "1.0.0");
    EXPECT_EQ(p.StatusBar1->Panels(1).Text(), "Vantu Engineering,P/N_12,R2.1,P1.4,07/0415");
    TerminalTest::grab(p, QStringLiteral("sbc_report_window"));

    // A fixed date replaces today's, which would make the expected text depend on the day and the
    // locale.
    type(p.txtDate, QStringLiteral("17.12.2026"));
    type(p.txtAppVer, QStringLiteral("1.0.0"));
    // The blanks around the name are deliberate: the report drops them, while the form keeps them
    // for its next opening, as checked at the end.
    type(p.txtYourName, QStringLiteral(" A. Tester "));
    type(p.txtMeterName, QStringLiteral("DVM"));
    type(p.txtMeterModel, QStringLiteral("DVM-100"));
    type(p.txtMeterCalDue, QStringLiteral("2027-06"));
    type(p.txtMeterADINum, QStringLiteral("ADI 42"));
    const QString path = folder() + QStringLiteral("/12_0415-07");
    ui_.file_answers = {path};
    QTest::mouseClick(p.cmdAccept, Qt::LeftButton);
    ASSERT_EQ(ui_.dialogs.size(), 1u);
    EXPECT_TRUE(ui_.dialogs[0].save);
    EXPECT_EQ(ui_.dialogs[0].filter, "Text(*.txt)|*.txt");
    EXPECT_EQ(ui_.dialogs[0].file_name, "12_0415-07");
    // The form asks about replacing by itself, so the dialog's own question must be off.
    EXPECT_FALSE(ui_.dialogs[0].confirm_overwrite) << "the question comes once";
    EXPECT_EQ(ui_.prompts(), QStringList({"Print Successful"}));
    EXPECT_FALSE(f.PrintWindow()) << "Accept closes the window";

    // The expected file, byte for byte. A number takes nine characters: a minus or a blank, seven
    // for the value, and a blank. The meter's row ends in three blanks, one closing the value of
    // channel 6 and two around the empty cell of channel 7.
    const QByteArray golden =
        "Quenvardt\r\n"
        "  \r\n"
        "  XBC310 Calibration Report\r\n"
        "  XBC310E - Single Board Computer\r\n"
        "\r\n"
        "PRODUCT INFORMATION\r\n"
        "  Serial Number:  07/0415\r\n"
        "  PIC Firmware:  P1.4\r\n"
        "  Part Number:  12\r\n"
        "  Rabbit Firmware:  R2.1\r\n"
        "TEST INFORMATION\r\n"
        "  File Name:  12_0415-07\r\n"
        "  Test Date:  17.12.2026\r\n"
        "  Test Utility Version:  1.0.0\r\n"
        "  Technician:  A. Tester\r\n"
        "TEST METER\r\n"
        "  Name:  DVM\r\n"
        "  Model:  DVM-100\r\n"
        "  Calibration Due:  2027-06\r\n"
        "  ADI Number:  ADI 42\r\n"
        "\r\n"
        "SETTING    \tChan0    Chan1    Chan2    Chan3    Chan4    Chan5    Chan6    Chan7    \r\n"
        // Channel 0 calibrated and at 2 V, channel 1 at 2.5 V, one cell set by hand, the
        // rest at 0 V; the board's and the meter's readings with their hardware errors.
        "DAC Value\t 2.00000  2.50000 -0.01234  0.00000  0.00000  0.00000  0.00000  0.00000 \r\n"
        "DAC Gain\t 0.99970  1.00000  1.00000  1.00000  1.00000  1.00000  1.00000  1.00000 \r\n"
        "DAC Offset\t-0.00320  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000 \r\n"
        "ADC Value\t 1.99997  2.49889  0.00118  0.00000  0.00141  0.00000  0.00160  0.00000 \r\n"
        "ADC Gain\t 1.00045  1.00000  1.00000  1.00000  1.00000  1.00000  1.00000  1.00000 \r\n"
        "ADC Offset\t 0.00228  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000  0.00000 \r\n"
        "Keithley   \t 1.99998  2.49775  0.00400 -0.00450  0.00500 -0.00550  0.00600   \r\n";
    EXPECT_EQ(read(path).toStdString(), golden.toStdString());
    EXPECT_EQ(folder_entries(), QStringList({"12_0415-07"}));

    // The entries are kept for the next opening of the report window.
    frmSBCPrint& again = print_grid(f);
    EXPECT_EQ(again.txtYourName->Text(), " A. Tester ");
    EXPECT_EQ(again.txtMeterADINum->Text(), "ADI 42");
    // The name also lives in a global of modSBC, outside the window that generated it.
    EXPECT_EQ(modSBC::RptFileName, "12_0415-07");
}

TEST_F(SbcReport, AnExistingFileIsReplacedOnlyAfterYes) {
    frmSBC& f = open_from_tab(kRs232);
    const QString path = folder() + QStringLiteral("/12_0415-07");
    write_old(path);
    const QString question =
        path + QStringLiteral(" already exists.\r\nDo you want to replace it?");

    ui_.file_answers = {path};
    // No comes first, so the same old file can serve both halves: it must be intact here before
    // the Yes replaces it.
    ui_.answers = {vb::vbNo};
    QTest::mouseClick(print_grid(f).cmdAccept, Qt::LeftButton);
    ASSERT_EQ(ui_.boxes.size(), 1u) << boxes();
    EXPECT_EQ(ui_.boxes[0].prompt, question);
    EXPECT_EQ(ui_.boxes[0].style, vb::vbYesNo);
    EXPECT_EQ(read(path), "old report\r\n");

    ui_.boxes.clear();
    ui_.file_answers = {path};
    ui_.answers = {vb::vbYes};
    QTest::mouseClick(print_grid(f).cmdAccept, Qt::LeftButton);
    EXPECT_EQ(ui_.prompts(), QStringList({question, "Print Successful"}));
    EXPECT_TRUE(read(path).startsWith("Quenvardt\r\n"));
    // Hidden files are listed too, so this also shows that the save left no temporary beside the
    // report.
    EXPECT_EQ(folder_entries(), QStringList({"12_0415-07"}));
}

TEST_F(SbcReport, AWriteFailingPartWayKeepsTheOldFileWhole) {
    frmSBC& f = open_from_tab(kRs232);
    const QString path = folder() + QStringLiteral("/12_0415-07");
    write_old(path);
    int calls = 0;
    // Stands in for the system's write and follows its convention, -1 with errno set. Nine calls
    // really write, so the tenth fails with part of the report already on disk.
    report::SetWriteCall([&](int fd, const void* data, size_t size) -> ssize_t {
        if (++calls == 10) {
            errno = ENOSPC;
            return -1;
        }
        return ::write(fd, data, size);
    });
    ui_.file_answers = {path};
    // No answer is queued for the replace question, yet the save goes on, so the recorder's
    // default lets it through.
    QTest::mouseClick(print_grid(f).cmdAccept, Qt::LeftButton);
    // Makes sure that the failing call was reached; a report written in fewer calls would not test
    // the failure.
    EXPECT_GT(calls, 9);
    ASSERT_EQ(ui_.boxes.size(), 2u) << boxes();  // the question, then the failure
    EXPECT_EQ(ui_.boxes[1].prompt, QString::fromLocal8Bit(std::strerror(ENOSPC)));
    EXPECT_EQ(read(path), "old report\r\n");
    EXPECT_EQ(folder_entries(), QStringList({"12_0415-07"})) << "no temporary file left";

    // A folder that cannot be written: the description, nothing else.
    ui_.boxes.clear();
    // With the real write back in place, the error can only come from the missing folder.
    report::SetWriteCall(nullptr);
    ui_.file_answers = {folder() + QStringLiteral("/missing/report")};
    QTest::mouseClick(print_grid(f).cmdAccept, Qt::LeftButton);
    EXPECT_EQ(ui_.prompts(), QStringList({QString::fromLocal8Bit(std::strerror(ENOENT))}));
}

// A report past the file size limit (SIGXFSZ at its default action): the write's error, the old
// file whole, no temporary left, and the program goes on to save once there is room.
TEST_F(SbcReport, PastTheFileSizeLimitTheOldFileStaysAndTheProgramLives) {
    // Writing past this limit raises SIGXFSZ, whose default action ends the process. The write
    // reports EFBIG only if the signal is kept from doing so, which is why the body is run through
    // this helper.
    EXPECT_TRUE(lives_in_child([&] {
        frmSBC& f = open_from_tab(kRs232);
        const QString path = folder() + QStringLiteral("/12_0415-07");
        write_old(path);
        rlimit saved{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
        // The limits stop the save before its first byte, after one byte, and inside the third
        // line: the first two lines take 11 + 4 = 15 bytes and the third ends at byte 44, past 40.
        for (const rlim_t limit : {rlim_t{0}, rlim_t{1}, rlim_t{40}}) {
            SCOPED_TRACE(limit);
            ui_.boxes.clear();
            rlimit tight = saved;
            // Only the soft limit is lowered. The hard limit stays, so the process may raise the
            // soft one again without privileges.
            tight.rlim_cur = limit;
            ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
            ui_.file_answers = {path};
            ui_.answers = {vb::vbYes};
            QTest::mouseClick(print_grid(f).cmdAccept, Qt::LeftButton);
            // Restored before the checks, since the limit applies to every file the process writes
            // and a fatal check would leave the loop with it still in force.
            setrlimit(RLIMIT_FSIZE, &saved);
            ASSERT_EQ(ui_.boxes.size(), 2u) << boxes();
            EXPECT_EQ(ui_.boxes[1].prompt, QString::fromLocal8Bit(std::strerror(EFBIG)));
            EXPECT_EQ(read(path), "old report\r\n");
            EXPECT_EQ(folder_entries(), QStringList({"12_0415-07"}));
        }
        ui_.boxes.clear();
        ui_.file_answers = {path};
        ui_.answers = {vb::vbYes};
        QTest::mouseClick(print_grid(f).cmdAccept, Qt::LeftButton);
        EXPECT_TRUE(read(path).startsWith("Quenvardt\r\n"));
    }));
}

// A save killed part-way leaves its temporary behind; the next save in that folder removes
// it, and nothing else: not a live writer's temporary, nor files of other kinds.
TEST_F(SbcReport, TheNextSaveRemovesTemporariesThatKilledSavesLeft) {
    // A real child supplies a process number that is certain to belong to no one else until it has
    // been killed and collected.
    QProcess writer;
    writer.start(QStringLiteral("/bin/sleep"), {QStringLiteral("30")});
    ASSERT_TRUE(writer.waitForStarted());
    const QString killed = QStringLiteral(".calreport-%1-a1B2c3").arg(writer.processId());
    // The number is this process's own, but no save is running, so the file counts as a leftover
    // and must go.
    const QString ours_before = QStringLiteral(".calreport-%1-zzzzzz").arg(getpid());
    // The parent is still running, so a temporary with its number must be left alone.
    const QString live = QStringLiteral(".calreport-%1-Q9w8e7").arg(getppid());
    for (const QString& name : {killed, ours_before, live, QStringLiteral(".calreport-notes"),
                                QStringLiteral(".12_0415-07.x1y2z3")})
        ASSERT_NO_FATAL_FAILURE(write_old(folder() + u'/' + name));
    kill(static_cast<pid_t>(writer.processId()), SIGKILL);
    // A killed child keeps its process number until its parent collects it, so the save must not
    // start before this wait ends.
    ASSERT_TRUE(writer.waitForFinished());

    const QString path = folder() + QStringLiteral("/12_0415-07");
    // The result is empty on success and holds the error otherwise, hence the negated check.
    ASSERT_FALSE(report::WriteReplacing(path, {QStringLiteral("line")}));
    EXPECT_EQ(read(path), "line\r\n");
    // Kept are a name with another prefix, one with the prefix but no process number, the live
    // one, and the new report. The two temporaries of dead or idle writers are missing from the
    // list.
    QStringList expected{QStringLiteral(".12_0415-07.x1y2z3"), QStringLiteral(".calreport-notes"),
                         live, QStringLiteral("12_0415-07")};
    expected.sort();
    QStringList entries = folder_entries();
    entries.sort();
    EXPECT_EQ(entries, expected);
}

TEST_F(SbcReport, ACancelledDialogOrABadNameWritesNothing) {
    frmSBC& f = open_from_tab(kTcpIp1);
    QTest::mouseClick(print_grid(f).cmdAccept, Qt::LeftButton);  // no answer: cancelled
    EXPECT_EQ(ui_.dialogs.size(), 1u);
    EXPECT_TRUE(ui_.boxes.empty()) << boxes();
    EXPECT_FALSE(f.PrintWindow());
    EXPECT_TRUE(folder_entries().isEmpty());

    const QString invalid = QStringLiteral(
        "Invalid file name.\r\n\r\nTo get the file name, connect to the XBC310, press the Auto "
        "Fill button then press the Generate Filename button. \r\nThe file name will be "
        "automatically generated from a combination of the part number and serial number.");
    // A separator, the two special folder names and a control character are each refused before
    // the dialog opens.
    for (const char* name : {"a/b", "..", ".", "x\ty"}) {
        frmSBCPrint& p = print_grid(f);
        // Set directly and not typed, because a Tab key could move the focus instead of entering
        // the character.
        p.txtFileName->setText(QLatin1String(name));
        ui_.boxes.clear();
        ui_.dialogs.clear();
        QTest::mouseClick(p.cmdAccept, Qt::LeftButton);
        EXPECT_EQ(ui_.prompts(), QStringList({invalid})) << name;
        EXPECT_TRUE(ui_.dialogs.empty()) << name;
    }
    EXPECT_TRUE(folder_entries().isEmpty());
}

// An entry Latin-1 cannot hold is refused before a file is chosen, naming each such character
// once; what it can hold is written byte for byte.
TEST_F(SbcReport, CharactersTheReportCannotHoldAreNamedNotReplaced) {
    frmSBC& f = open_from_tab(kRs232);
    const QString path = folder() + QStringLiteral("/12_0415-07");
    const struct {
        QString name, model;
        const char* refusal;  // nothing: written
    } cases[] = {
        {QStringLiteral("Zo\u00EB \u0141ukasz"), QStringLiteral("DVM"), "\u0141 (U+0141)"},
        {QStringLiteral("\u0141\u00F3d\u017A \u0141"), QStringLiteral("DVM"),
         "\u0141 (U+0141), \u017A (U+017A)"},
        {QStringLiteral("A"), QStringLiteral("\u20AC5 \U0001F600"),
         "\u20AC (U+20AC), \U0001F600 (U+1F600)"},
        {QStringLiteral("Zo\u00EB \u00C5ngstr\u00F6m \u00FF"), QStringLiteral("\u00B5V"), nullptr},
    };
    // Keys as a keyboard layout delivers them, each with its character.
    const auto type_keys = [](vb::TextBox* box, const QString& text) {
        box->setFocus();
        box->selectAll();
        QTest::keyClick(box, Qt::Key_Delete);
        // Going through UCS-4 sends a character beyond the 16-bit range, such as U+1F600, as one
        // key event and not as two halves.
        for (const char32_t c : text.toUcs4())
            QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString::fromUcs4(&c, 1),
                                Qt::NoModifier);
        EXPECT_EQ(box->Text(), text);
    };
    for (const auto& c : cases) {
        frmSBCPrint& p = print_grid(f);
        type_keys(p.txtYourName, c.name);
        type_keys(p.txtMeterModel, c.model);
        ui_.boxes.clear();
        ui_.dialogs.clear();
        ui_.file_answers = {path};
        QTest::mouseClick(p.cmdAccept, Qt::LeftButton);
        if (c.refusal) {
            EXPECT_EQ(
                ui_.prompts(),
                QStringList({QStringLiteral("The report cannot hold these characters: %1. Nothing "
                                            "was saved.")
                                 .arg(QString::fromUtf8(c.refusal))}));
            EXPECT_TRUE(ui_.dialogs.empty());
            EXPECT_TRUE(folder_entries().isEmpty());
            // The writing function refuses the same text when called directly, so the rule does
            // not rest on the form's check alone.
            EXPECT_TRUE(report::WriteReplacing(path, {c.name, c.model}));
            EXPECT_TRUE(folder_entries().isEmpty());
        } else {
            EXPECT_EQ(ui_.prompts(), QStringList({"Print Successful"}));
            const QByteArray text = read(path);
            // Latin-1 stores each character as the byte equal to its code, so U+00EB is the single
            // byte EB; UTF-8 would have taken two.
            EXPECT_TRUE(text.contains("  Technician:  Zo\xEB \xC5ngstr\xF6m \xFF\r\n"));
            EXPECT_TRUE(text.contains("  Model:  \xB5V\r\n"));
        }
    }
}

// Characters that draw nothing alone, or would reorder the message, are named by number only;
// a lone surrogate is named as itself; what Latin-1 holds, controls and NUL too, is kept.
TEST(ReportCharacters, EachIsNamedAsItselfOrKept) {
    // The y between the two lone surrogates keeps them from forming a valid pair. U+1F600, stored
    // as such a pair, must be named as one character. The last row stays below U+0100 throughout
    // and is kept, NUL included.
    const struct {
        QString text;
        const char* named;  // nothing: kept
    } cases[] = {
        {QStringLiteral("a\u202Eb\u0141"), "U+202E, \u0141 (U+0141)"},  // right-to-left override
        {QStringLiteral("\uFEFFx\u0301\u200B"),
         "U+FEFF, U+0301, U+200B"},  // BOM, lone mark, zero width
        {QStringLiteral("\u05D0\u0627"),
         "\u05D0 (U+05D0), \u0627 (U+0627)"},  // right-to-left letters
        {QStringLiteral("x") + QChar(0xD800) + QStringLiteral("y") + QChar(0xDC00),
         "U+D800, U+DC00"},
        {QStringLiteral("\U000E0041\U0010FFFD\uE000\U0001F600"),
         "U+E0041, U+10FFFD, U+E000, \U0001F600 (U+1F600)"},
        {QStringLiteral("\u3000\u2028\uFE0F"), "U+3000, U+2028, U+FE0F"},
        {QStringLiteral("a") + QChar(0) + QStringLiteral("\x01\x7F\x85\xA0\xAD\xFF"), nullptr},
    };
    for (const auto& c : cases) {
        // The result is empty when the text can be written, and otherwise holds the whole message
        // for the operator.
        const auto refusal = report::Unwritable({c.text});
        if (!c.named) {
            EXPECT_FALSE(refusal) << refusal.value_or(QString()).toStdString();
            continue;
        }
        ASSERT_TRUE(refusal) << c.named;
        EXPECT_EQ(*refusal, QStringLiteral("The report cannot hold these characters: %1. Nothing "
                                           "was saved.")
                                .arg(QString::fromUtf8(c.named)));
    }
}

TEST_F(SbcReport, ABoardNamingOtherFoldersGivesAPlainFileName) {
    // A second simulator whose part number holds path parts; the TCP tab is pointed at its port in
    // place of the bench's own board.
    instsim::testing::Instsim odd(
        "instrument board sbc part=P/N_../x/y serial=07/0415\n"
        "tcp 0 board\n");
    w_->cmdDisconnect_Click(kTcpIp1);
    w_->txtPort[kTcpIp1]->setText(QString::number(odd.port("board")));
    w_->cmdConnect_Click(kTcpIp1);
    ASSERT_TRUE(wait_for([&] { return w_->tcpClient1->State() == vb::sckConnected; }));
    frmSBC& f = open_from_tab(kTcpIp1);
    frmSBCPrint& p = print_grid(f);
    EXPECT_EQ(p.txtPartNum->Text(), "../x/y");
    // The leading dot and both slashes become underscores and the second dot stays, so ../x/y
    // turns into _._x_y and can no longer leave the chosen folder.
    EXPECT_EQ(p.txtFileName->Text(), "_._x_y_0415-07");
    // Names that are already plain stay as they are.
    type(p.txtPartNum, QStringLiteral("12"));
    QTest::mouseClick(p.cmdGenFilename, Qt::LeftButton);
    EXPECT_EQ(p.txtFileName->Text(), "12_0415-07");
    type(p.txtSerialNum, QStringLiteral("0415"));
    QTest::mouseClick(p.cmdGenFilename, Qt::LeftButton);
    // A serial number without a slash cannot be split into halves, so the box is emptied, while
    // the global keeps the last good name.
    EXPECT_EQ(p.txtFileName->Text(), "");
    EXPECT_EQ(modSBC::RptFileName, "12_0415-07");
}

TEST_F(SbcReport, AutoFillWithoutAnAnswerAndTheMaintenanceWindowClosingFirst) {
    frmSBC& f = open_from_tab(kRs232);
    control("board mute on");
    frmSBCPrint& p = print_grid(f);
    EXPECT_EQ(p.StatusBar1->Panels(1).Text(), "SYNTAX ERROR: ");
    EXPECT_EQ(p.txtPartNum->Text(), "");
    control("board mute off");
    QTest::mouseClick(p.cmdAutoFill, Qt::LeftButton);
    EXPECT_EQ(p.txtPartNum->Text(), "12");

    // The maintenance window closes while the report asks about replacing: nothing written.
    const QString path = folder() + QStringLiteral("/12_0415-07");
    write_old(path);
    ui_.file_answers = {path};
    // Closes the maintenance window while the Accept handler is still waiting in the replace
    // question, so the handler resumes with its owner closed and must not write.
    ui_.on_box = [&](const vb::testing::RecordingUi::Box&) { f.close(); };
    // The window is deleted during the test, which would leave a plain reference dangling; the
    // QPointer turns null instead.
    QPointer<frmSBCPrint> report = &p;
    QTest::mouseClick(p.cmdAccept, Qt::LeftButton);
    ui_.on_box = nullptr;
    EXPECT_EQ(ui_.boxes.size(), 1u) << boxes();
    EXPECT_EQ(read(path), "old report\r\n");
    // The windows may be deleted only once the event loop runs again, so their disappearance is
    // waited for.
    EXPECT_TRUE(wait_for([&] { return report.isNull() && sbc_.isNull(); }));

    // Closing it with the report window open closes that too.
    frmSBC& g = open_from_tab(kRs232);
    report = &print_grid(g);
    g.close();
    // Directly after the close the report window may be gone already or merely hidden; both count,
    // and the wait below requires the deletion.
    EXPECT_TRUE(report.isNull() || report->isHidden());
    EXPECT_TRUE(wait_for([&] { return report.isNull(); }));
}

}  // namespace
}  // namespace morvane::testing
