#include "frm_list.h"

#include <QFile>
#include <QHBoxLayout>
#include <QSaveFile>

#include "controls/vb_runtime.h"
#include "list_file.h"
#include "main_window.h"
#include "file_size_guard.h"

namespace morvane {

namespace {

// Margins of the text box inside the window's outer size, in twips.
constexpr int kWidthMarginTwips = 100;
constexpr int kHeightMarginTwips = 900;

QString save_filter(int32_t list_type) {
    switch (list_type) {
    case kChamberSettingsFile: return QStringLiteral("OXM Chamber Settings (*.oxs)|*.oxs");
    case kProfileFile: return QStringLiteral("OXM Profile (*.oxp)|*.oxp");
    case kTestListFile: return QStringLiteral("Test List (*.tst)|*.tst");
    default: return {};
    }
}

}  // namespace

QByteArray ListFileBytes(const QString& text) {
    return vb::ToLatin1(QString(text).replace(u'\n', vb::vbCrLf) + vb::vbCrLf);
}

frmList::frmList(Main& main) : SideWindow(main) {
    setWindowTitle(QStringLiteral("Edit List"));
    txtList = new QPlainTextEdit(this);
    txtList->setLineWrapMode(QPlainTextEdit::NoWrap);  // scroll bars both ways
    picNav = new QWidget(this);
    auto* strip = new QHBoxLayout(picNav);
    cmdSave = new QPushButton(QStringLiteral("Save As"), picNav);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), picNav);
    strip->addStretch();
    strip->addWidget(cmdSave);
    strip->addWidget(cmdCancel);
    connect(cmdSave, &QPushButton::clicked, this, [this] { cmdSave_Click(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { Unload(); });
    resize(600, 420);
    Form_Load();
}

void frmList::Form_Load() {
    const TerminalState& s = main_.shared();
    if (s.gFilePath.isEmpty()) return;
    if (s.gListType == kProfileFile || s.gListType == kTestListFile) {
        QFile file(s.gFilePath);
        if (!file.open(QIODevice::ReadOnly)) return;  // missing: the text stays empty
        txtList->setPlainText(SplitListLines(file.readAll()).join(u'\n'));
    } else if (s.gListType == kChamberSettingsFile) {
        txtList->setPlainText(chamber_text());
    }
}

// Chamber settings come from the window, not the file, so unsaved edits of the grid and
// comments are kept: the comment lines, then the rows up to the first without a command.
QString frmList::chamber_text() const {
    QStringList lines;
    for (const QString& piece : main_.txtQDL->toPlainText().split(u'\n'))
        if (!piece.isEmpty()) lines << QStringLiteral("\\\\") + vb::Trim(piece);
    const vb::FlexGrid& grid = *main_.flexgridQDL;
    for (int r = 1; r < grid.Rows(); ++r) {
        const QString command = vb::Trim(grid.TextMatrix(r, 1));
        lines << vb::Trim(command + u' ' + vb::Trim(grid.TextMatrix(r, 2)));
        if (command.isEmpty()) break;
    }
    return lines.join(u'\n');
}

void frmList::resizeEvent(QResizeEvent* event) {
    SideWindow::resizeEvent(event);
    Form_Resize();
}

// Below the margins the box shrinks to nothing rather than to a negative size.
void frmList::Form_Resize() {
    const QSize outer = frameGeometry().size();
    const int width = std::max(0, outer.width() - vb::TwipsToPixels(kWidthMarginTwips));
    const int height = std::max(0, outer.height() - vb::TwipsToPixels(kHeightMarginTwips));
    txtList->setGeometry(0, 0, width, height);
    picNav->setGeometry(0, height, this->width(), std::max(0, this->height() - height));
}

void frmList::cmdSave_Click() {
    TerminalState& s = main_.shared();
    vb::CommonDialog& dialog = *main_.CommonDialog1;
    try {
        dialog.Filter = save_filter(s.gListType);
        dialog.FileName.clear();
        dialog.ShowSave();
        const QString path = dialog.FileName;
        if (path.isEmpty()) return;
        // Written beside the file and renamed over it: a failed write leaves the old file.
        QSaveFile file(path);
        const QByteArray bytes = ListFileBytes(txtList->toPlainText());
        // Unbuffered, so that a short write shows in the count.
        const eventlog::FileSizeGuard past_the_limit_fails;
        if (!file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) ||
            file.write(bytes) != bytes.size() || !file.commit())
            return;
        s.gFilePath = path;
    } catch (const std::exception&) {
        return;  // a cancel reported as an error, like any other failure: the window stays
    }
    main_.OpenFile();
    Unload();
}

}  // namespace morvane
