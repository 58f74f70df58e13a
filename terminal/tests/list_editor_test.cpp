// The list editor, opened from the command-list frame's Edit List and Save List buttons: the
// text of each list type, Save As writing and reloading the list, and a save that fails.
#include <QDir>
#include <QFile>
#include <QTest>
#include <cmath>
#include <csignal>
#include <sys/resource.h>

#include "controls/vb_error.h"
#include "frm_list.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

double Luminance(QColor c) {
    auto channel = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}

// The contrast between a picture's background (its bottom right pixel, below any text) and the
// pixel of its text that stands out most, as the accessibility guidelines reckon it.
double TextContrast(const QImage& picture) {
    const double background =
        Luminance(picture.pixelColor(picture.width() - 1, picture.height() - 1));
    double best = 1;
    for (int y = 0; y < picture.height(); ++y)
        for (int x = 0; x < picture.width(); ++x) {
            const double l = Luminance(picture.pixelColor(x, y));
            best =
                std::max(best, (std::max(l, background) + 0.05) / (std::min(l, background) + 0.05));
        }
    return best;
}

class ListEditor : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        choose(w_->mnuCmdList);  // the frame with the buttons shows
    }
    frmList& click(QPushButton* button) {
        QTest::mouseClick(button, Qt::LeftButton);
        EXPECT_FALSE(w_->list_editor.isNull());
        return *w_->list_editor;
    }
    frmList& edit_list() { return click(w_->cmdEditList); }
    void a_failed_save();
    QByteArray read(const QString& path) {
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        return f.readAll();
    }
    bool editor_gone() {
        return wait_for([&] { return w_->list_editor.isNull(); });
    }
};

TEST_F(ListEditor, ProfilesAndTestListsLoadAsStoredAndSaveByteForByte) {
    struct Case {
        const char* from;
        QByteArray bytes;
        QByteArray text;  // as the editor shows it, one byte per character
        const char* to;
        QByteArray saved;
        const char* filter;
    };
    const Case cases[] = {
        {"a.oxp", "A\r\nB\r\nC\r\n", "A\nB\nC", "b.oxp", "A\r\nB\r\nC\r\n",
         "OXM Profile (*.oxp)|*.oxp"},
        {"c.oxp",
         "= TEMP 25\rA\n\xB0"
         "C\r\n",
         "= TEMP 25\nA\n\xB0"
         "C",
         "d.oxp",
         "= TEMP 25\r\nA\r\n\xB0"
         "C\r\n",
         "OXM Profile (*.oxp)|*.oxp"},
        {"e.tst", "= TEMP 25\r\n! TEMP 25 1", "= TEMP 25\n! TEMP 25 1", "f.tst",
         "= TEMP 25\r\n! TEMP 25 1\r\n", "Test List (*.tst)|*.tst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.from);
        load_list(QString::fromLatin1(c.from), c.bytes);
        frmList& d = edit_list();
        EXPECT_EQ(d.windowTitle(), "Edit List");
        EXPECT_EQ(d.txtList->toPlainText(), QString::fromLatin1(c.text));
        const QString target = files_.filePath(QString::fromLatin1(c.to));
        ui_.file_answers = {target};
        QTest::mouseClick(d.cmdSave, Qt::LeftButton);
        ASSERT_FALSE(ui_.dialogs.empty());
        EXPECT_TRUE(ui_.dialogs.back().save);
        EXPECT_EQ(ui_.dialogs.back().filter, c.filter);
        EXPECT_EQ(ui_.dialogs.back().file_name, "");
        EXPECT_EQ(read(target), c.saved);
        EXPECT_EQ(w_->shared().gFilePath, target);
        EXPECT_EQ(w_->lblFileName->text(), c.to);
        EXPECT_EQ(w_->windowTitle(), QStringLiteral("Morvane - ") + c.to);
        EXPECT_TRUE(editor_gone());
    }
    EXPECT_TRUE(ui_.boxes.empty()) << ui_.prompts().join(u'/').toStdString();
}

TEST_F(ListEditor, ChamberSettingsAreRebuiltFromTheCommentsAndTheGrid) {
    load_list(QStringLiteral("set.oxs"), "\\\\first\r\n//second\r\nTEMP 25\r\nHUM 50\r\n");
    frmList& d = edit_list();
    EXPECT_EQ(d.txtList->toPlainText(), "\\\\first\n\\\\second\nTEMP 25\nHUM 50");
    grab(d, QStringLiteral("list_editor"));
    QTest::mouseClick(d.cmdCancel, Qt::LeftButton);
    EXPECT_TRUE(editor_gone());

    // Unsaved edits count: a comment of blanks, an empty value, the first row without a
    // command ends the rows.
    w_->txtQDL->setPlainText(QStringLiteral("  first  \n\n \nsecond"));
    w_->flexgridQDL->setTextMatrix(2, 2, QString());
    w_->flexgridQDL->setRows(6);
    w_->flexgridQDL->setTextMatrix(4, 1, QStringLiteral("NEVER"));
    frmList& again = edit_list();
    EXPECT_EQ(again.txtList->toPlainText(), "\\\\first\n\\\\\n\\\\second\nTEMP 25\nHUM\n");
    ui_.file_answers = {files_.filePath(QStringLiteral("new.oxs"))};
    QTest::mouseClick(again.cmdSave, Qt::LeftButton);
    EXPECT_EQ(read(files_.filePath(QStringLiteral("new.oxs"))),
              "\\\\first\r\n\\\\\r\n\\\\second\r\nTEMP 25\r\nHUM\r\n\r\n");
    EXPECT_EQ(ui_.dialogs.back().filter, "OXM Chamber Settings (*.oxs)|*.oxs");
    EXPECT_EQ(cell(2, 1), "HUM");
    EXPECT_EQ(w_->lblFileName->text(), "new.oxs");
}

TEST_F(ListEditor, NoLoadedListGivesAnEmptyText) {
    frmList& d = edit_list();
    EXPECT_EQ(d.txtList->toPlainText(), "");
    QTest::mouseClick(d.cmdCancel, Qt::LeftButton);
    load_list(QStringLiteral("gone.oxp"), "A\r\n");
    QFile::remove(w_->shared().gFilePath);
    EXPECT_EQ(edit_list().txtList->toPlainText(), "");
}

// A file dialog whose cancel is reported as a run-time error.
class CancelAsError final : public vb::Ui {
public:
    int message_box(QWidget*, const QString&, int, const QString&) override { return vb::vbOK; }
    QString file_dialog(QWidget*, const vb::FileDialogRequest&) override {
        throw vb::VbError(32755, QStringLiteral("Cancel was selected."));
    }
};

TEST_F(ListEditor, ACancelledSaveLeavesTheWindowAndTheList) {
    load_list(QStringLiteral("a.oxp"), "A\r\n");
    const QString loaded = w_->shared().gFilePath;
    const size_t asked = ui_.dialogs.size();  // Load List's
    frmList& d = edit_list();
    QTest::mouseClick(d.cmdSave, Qt::LeftButton);  // the dialog answers ""
    EXPECT_EQ(ui_.dialogs.size(), asked + 1);
    CancelAsError cancel;
    vb::set_ui(&cancel);
    QTest::mouseClick(d.cmdSave, Qt::LeftButton);
    vb::set_ui(&ui_);
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(w_->list_editor.data(), &d);
    EXPECT_EQ(w_->shared().gFilePath, loaded);
    EXPECT_EQ(QDir(files_.path()).entryList(QDir::Files), QStringList{"a.oxp"});
}

TEST_F(ListEditor, SaveListOpensTheTextReadOnlyAndSaveAsStillWorks) {
    load_list(QStringLiteral("a.oxp"), "A\r\nB\r\n");
    frmList& d = click(w_->cmdSaveList);
    EXPECT_EQ(d.windowTitle(), "Edit List");
    EXPECT_TRUE(d.txtList->isReadOnly());
    d.txtList->setFocus();
    QTest::keyClicks(d.txtList, QStringLiteral("typed"));
    EXPECT_EQ(d.txtList->toPlainText(), "A\nB");
    // Readable: its text stands out from the box as ordinary text does (it was grey on grey).
    grab(d, QStringLiteral("save_list_editor"));
    EXPECT_GE(TextContrast(d.txtList->viewport()->grab().toImage()), 4.5);
    // Edit List only sets the caption of the window that is open: it stays read-only.
    EXPECT_EQ(&edit_list(), &d);
    EXPECT_TRUE(d.txtList->isReadOnly());

    ui_.file_answers = {files_.filePath(QStringLiteral("copy.oxp"))};
    QTest::mouseClick(d.cmdSave, Qt::LeftButton);
    EXPECT_EQ(read(files_.filePath(QStringLiteral("copy.oxp"))), "A\r\nB\r\n");
    EXPECT_TRUE(editor_gone());
}

TEST_F(ListEditor, ASecondOpenShowsTheSameWindowAndText) {
    load_list(QStringLiteral("a.oxp"), "A\r\n");
    frmList& d = edit_list();
    d.txtList->moveCursor(QTextCursor::End);
    QTest::keyClicks(d.txtList, QStringLiteral("Z"));
    load_list(QStringLiteral("b.oxp"), "B\r\n");
    EXPECT_EQ(&edit_list(), &d);
    EXPECT_EQ(d.txtList->toPlainText(), "AZ");
}

// The first save meets a file size limit (SIGXFSZ at its default action), the second a missing
// folder.
TEST_F(ListEditor, AFailedSaveKeepsTheOldFileAndTheLoadedList) {
    EXPECT_TRUE(lives_in_child([&] { a_failed_save(); }));
}

void ListEditor::a_failed_save() {
    load_list(QStringLiteral("a.oxp"), "A\r\n");
    const QString loaded = w_->shared().gFilePath;
    const QString target = write_file(QStringLiteral("b.oxp"), "OLD\r\n");
    frmList& d = edit_list();
    d.txtList->setPlainText(QString(4096, u'x'));

    // The file system takes no more than 64 bytes of any file for the moment of the save.
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit tight = old;
    tight.rlim_cur = 64;
    setrlimit(RLIMIT_FSIZE, &tight);
    ui_.file_answers = {target, files_.filePath(QStringLiteral("no/such/folder.oxp"))};
    QTest::mouseClick(d.cmdSave, Qt::LeftButton);
    setrlimit(RLIMIT_FSIZE, &old);
    QTest::mouseClick(d.cmdSave, Qt::LeftButton);

    EXPECT_EQ(read(target), "OLD\r\n");
    EXPECT_EQ(w_->shared().gFilePath, loaded);
    EXPECT_EQ(w_->lblFileName->text(), "a.oxp");
    EXPECT_TRUE(d.isVisible());
    EXPECT_EQ(QDir(files_.path()).entryList(QDir::Files), (QStringList{"a.oxp", "b.oxp"}));
    EXPECT_TRUE(ui_.boxes.empty());
}

TEST_F(ListEditor, TheTextFollowsTheWindowSizeAndNeverGoesNegative) {
    frmList& d = edit_list();
    d.resize(500, 300);
    QCoreApplication::processEvents();
    EXPECT_EQ(d.txtList->width(), d.frameGeometry().width() - vb::TwipsToPixels(100));
    EXPECT_EQ(d.txtList->height(), d.frameGeometry().height() - vb::TwipsToPixels(900));
    d.setMinimumSize(0, 0);
    d.resize(4, 40);  // below the height margin
    QCoreApplication::processEvents();
    ASSERT_LT(d.frameGeometry().height(), vb::TwipsToPixels(900));
    EXPECT_EQ(d.txtList->height(), 0);
    EXPECT_EQ(d.txtList->width(), std::max(0, d.frameGeometry().width() - vb::TwipsToPixels(100)));
}

}  // namespace
}  // namespace morvane::testing
