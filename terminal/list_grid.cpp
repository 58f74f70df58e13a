// The command-list grid: its layouts and reset, Clear Grid and Clear Col, and reading a list
// file into it.
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHeaderView>
#include <QScopeGuard>
#include <QStyleOptionHeader>

#include "controls/vb_runtime.h"
#include "list_file.h"
#include "main_window.h"

namespace morvane {

namespace {

const QString kFormatErrorMessage = QStringLiteral(
    "Error occurred while trying to open file.  Please check string format on each line: command "
    "space value.  "
    "Comments are proceeded by //");
const QString kOpenErrorMessage = QStringLiteral("Error occurred while trying to open file.");
const QString kWhere = QStringLiteral("Function cmdLoad_Click");
const QString kListFilter = QStringLiteral(
    "OXM Chamber Settings (*.oxs)|*.oxs|OXM Profile (*.oxp)|*.oxp|Test List (*.tst)|*.tst");

constexpr int kRowsAtOnce = 100;

// Where the example lists are: beside the program's folder in the build tree (bin/ and etc/),
// else where they were installed; the program's folder when neither exists.
QString ExampleListsFolder() {
    const QDir program(QCoreApplication::applicationDirPath());
    for (const QString& folder :
         {program.filePath(QStringLiteral("../etc/lists")), QStringLiteral(MORVANE_LISTS_DIR)}) {
        if (QFileInfo(folder).isDir()) return QDir::cleanPath(folder);
    }
    return program.path();
}

// The number column at least as wide as its widest number, " 95999" and on, which the
// design's width cuts off.
void fit_number_column(vb::FlexGrid& g, int last_row) {
    QHeaderView& numbers = *g.verticalHeader();
    QStyleOptionHeader option;
    option.initFrom(&numbers);
    option.text = QStringLiteral(" %1").arg(last_row);
    option.fontMetrics = numbers.fontMetrics();
    const int needed = numbers.style()
                           ->sizeFromContents(QStyle::CT_HeaderSection, &option, QSize(), &numbers)
                           .width();
    if (needed > numbers.minimumWidth()) numbers.setFixedWidth(needed);
}

// A line that breaks the grammar of its list type.
struct ListFormatError {};

}  // namespace

QString Main::cell(int row, int col) const {
    const vb::FlexGrid& g = *flexgridQDL;
    if (row < 0 || row >= g.Rows() || col < 0 || col >= g.Cols()) return {};
    return g.TextMatrix(row, col);
}

void Main::set_cell(int row, int col, const QString& text) {
    vb::FlexGrid& g = *flexgridQDL;
    if (row < 0 || row >= g.Rows() || col < 0 || col >= g.Cols()) return;
    g.setTextMatrix(row, col, text);
}

void Main::show_cell(int row, int col) {
    vb::FlexGrid& g = *flexgridQDL;
    if (row >= 0 && row < g.Rows()) g.setRow(row);
    if (col >= 0 && col < g.Cols()) g.setCol(col);
}

void Main::InitGrid() {
    vb::FlexGrid& g = *flexgridQDL;
    g.setCols(kNeutralLayout.cols);
    g.setRows(2);
    g.setRow(0);
    for (int c = 0; c < kNeutralLayout.cols; ++c) g.setColWidth(c, kNeutralLayout.widths[c]);
    for (int r = 0; r <= 1; ++r)
        for (int c = 0; c < kNeutralLayout.cols; ++c) g.setTextMatrix(r, c, QString());
    for (int c = 0; c < kNeutralLayout.cols; ++c) g.setColAlignment(c, 0);
    g.setCol(0);
    g.setRow(0);
    g.setRows(kRowsAtOnce);
}

void Main::cmdClear_Click() {
    InitGrid();
    state_.gFileTitle.clear();
    lblFileName->setText(QString());
    setWindowTitle(kAppTitle);
}

void Main::cmdClearCol_Click() {
    vb::FlexGrid& g = *flexgridQDL;
    for (int c = 1; c <= 5; ++c) {
        if (g.Col() != c || state_.gbGetList) continue;
        g.setCol(c);
        for (int r = 1; r < g.Rows(); ++r) {
            g.setRow(r);
            g.setText(QString());
        }
        g.setRow(0);
        g.setCol(0);
    }
}

void Main::mnuCmdList_Click() {
    const bool show = !mnuCmdList->isChecked();
    mnuCmdList->setChecked(show);
    fraSettingsList->setVisible(show);
    fit_height();
}

void Main::cmdLoad_Click() {
    try {
        CommonDialog1->Filter = kListFilter;
        CommonDialog1->FileName.clear();
        // The first time where the example lists are, then where the last list came from.
        CommonDialog1->InitDir = state_.gFilePath.isEmpty()
                                     ? ExampleListsFolder()
                                     : QFileInfo(state_.gFilePath).absolutePath();
        show_cell(0, 0);
        CommonDialog1->ShowOpen();
        if (CommonDialog1->FileName.isEmpty()) return;
        state_.gFilePath = CommonDialog1->FileName;
        OpenFile();
    } catch (const std::exception&) {
        vb::MsgBox(kOpenErrorMessage + vb::vbCrLf + kWhere, vb::vbOKOnly, this);
    }
}

void Main::apply_layout(int32_t list_type) {
    if (list_type == kChamberSettingsFile) cmdGetList->show();
    else if (list_type == kProfileFile || list_type == kTestListFile) cmdGetList->hide();
    const GridLayout* layout = LayoutOf(list_type);
    if (!layout) return;
    vb::FlexGrid& g = *flexgridQDL;
    g.setCols(layout->cols);
    for (int c = 0; c < layout->cols; ++c) {
        g.setTextMatrix(0, c, QString::fromLatin1(layout->headers[c]));
        g.setColWidth(c, layout->widths[c]);
    }
}

void Main::OpenFile() {
    try {
        state_.gListType = ListTypeFromPath(state_.gFilePath, state_.gListType);
        chkStripOpr->setVisible(state_.gListType == kTestListFile);
        txtQDL->clear();
        vb::FlexGrid& g = *flexgridQDL;
        g.setRows(kRowsAtOnce);
        apply_layout(state_.gListType);
        for (int r = 1; r < kRowsAtOnce; ++r)
            for (int c = 0; c < g.Cols(); ++c) g.setTextMatrix(r, c, QString());

        QFile file(state_.gFilePath);
        if (!file.open(QIODevice::ReadOnly)) return;  // not found or not readable: no message
        state_.gFileTitle = QFileInfo(state_.gFilePath).fileName();
        lblFileName->setText(state_.gFileTitle);
        setWindowTitle(QStringLiteral("Morvane - ") + state_.gFileTitle);
        const QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError) return;
        file.close();
        read_list(SplitListLines(bytes));
    } catch (const ListFormatError&) {
        vb::MsgBox(kFormatErrorMessage + vb::vbCrLf + kWhere, vb::vbOKOnly, this);
    } catch (const std::exception&) {
        vb::MsgBox(kOpenErrorMessage + vb::vbCrLf + kWhere, vb::vbOKOnly, this);
    }
}

// Fills the grid from row 1 and the comments box; a format error stops at its line and
// leaves what was read so far.
void Main::read_list(const QStringList& lines) {
    vb::FlexGrid& g = *flexgridQDL;
    int n = 1;
    g.begin_fill();
    // A new list opens at its first row, whatever the last one scrolled to.
    const auto filled = qScopeGuard([&] {
        g.end_fill();
        fit_number_column(g, n - 1);
        g.scrollToTop();
    });
    int constants = 0;
    for (const QString& line : lines) {
        const ListLine parsed = ParseListLine(line, state_.gListType, constants);
        if (parsed.kind == ListLine::kEmpty) continue;
        if (parsed.kind == ListLine::kComment) {
            txtQDL->moveCursor(QTextCursor::End);
            txtQDL->insertPlainText(parsed.comment + QLatin1Char('\n'));
            continue;
        }
        set_cell(n, 0, QStringLiteral(" %1").arg(n));
        for (const ListLine::Cell& c : parsed.cells) set_cell(n, c.column, c.text);
        if (parsed.format_error) throw ListFormatError{};
        if (parsed.takes_row) ++n;
        if (g.Rows() == n + 1) g.setRows(g.Rows() + kRowsAtOnce);
    }
    g.setRows(n);
}

}  // namespace morvane
