#include "controls/flex_grid.h"

#include <QAbstractButton>
#include <algorithm>
#include <utility>
#include <QEvent>
#include <QHeaderView>
#include <QHelpEvent>
#include <QPainter>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionHeader>
#include <QStyledItemDelegate>
#include <QTextLayout>
#include <QToolTip>

#include "controls/vb_error.h"
#include "controls/widgets.h"

namespace vb {

namespace {

constexpr int kGeneral = 9;
constexpr int kRowHeightTwips = 240;  // the design's row height
constexpr int kRowTextMargins = 4;

bool is_number(const QString& text) {
    bool number = false;
    text.toDouble(&number);
    return number;
}

Qt::Alignment qt_alignment(int alignment, const QString& text) {
    static const Qt::Alignment kTable[] = {Qt::AlignLeft | Qt::AlignTop,
                                           Qt::AlignLeft | Qt::AlignVCenter,
                                           Qt::AlignLeft | Qt::AlignBottom,
                                           Qt::AlignHCenter | Qt::AlignTop,
                                           Qt::AlignCenter,
                                           Qt::AlignHCenter | Qt::AlignBottom,
                                           Qt::AlignRight | Qt::AlignTop,
                                           Qt::AlignRight | Qt::AlignVCenter,
                                           Qt::AlignRight | Qt::AlignBottom};
    if (alignment >= 0 && alignment < kGeneral) return kTable[alignment];
    return (is_number(text) ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter;
}

// A fixed cell gets an item of its own, so its header shows its text and never a number.
void fill_headers(QTableWidget& table, Qt::Orientation orientation, int from, int to,
                  Qt::Alignment alignment) {
    for (int i = from; i < to; ++i) {
        auto* item = new QTableWidgetItem;  // the table owns its items
        item->setTextAlignment(alignment);
        if (orientation == Qt::Horizontal) table.setHorizontalHeaderItem(i, item);
        else table.setVerticalHeaderItem(i, item);
    }
}

// A number is one word that is never broken over lines: a column too narrow for it shows it cut
// short, and its tool tip shows it whole.
class CellDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;

protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override {
        QStyledItemDelegate::initStyleOption(option, index);
        if (is_number(option->text)) option->features &= ~QStyleOptionViewItem::WrapText;
    }
};

// The text in lines no wider than `width`, broken at blanks where it can be.
QString wrapped(const QString& text, const QFont& font, int width) {
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QStringList lines;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        lines << text.mid(line.textStart(), line.textLength());
    }
    layout.endLayout();
    return lines.join(u'\n');
}

void set_up_header(QHeaderView& header) {
    header.setSectionsClickable(false);
    header.setHighlightSections(false);
    header.setSectionResizeMode(QHeaderView::Fixed);
    header.setMinimumSectionSize(0);
}

}  // namespace

FlexGrid::FlexGrid(QWidget* parent) : QTableWidget(parent) {
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setCornerButtonEnabled(false);
    setWordWrap(true);
    setItemDelegate(new CellDelegate(this));
    set_up_header(*horizontalHeader());
    set_up_header(*verticalHeader());
    setCols(2);
    setRows(2);
    apply_font();
    // The corner is the table's own button, which draws no text: it is drawn here.
    if (auto* corner = findChild<QAbstractButton*>()) corner->installEventFilter(this);
    connect(this, &QTableWidget::cellPressed, this, [this](int row, int col) {
        row_ = row + 1;
        col_ = col + 1;
        emit Click();
    });
}

void FlexGrid::setRows(int rows) {
    if (rows < 1) RaiseError(kErrInvalidProperty);
    const int before = rowCount();
    {
        // The view must hear of rows coming and going, filling or not.
        const bool quiet = model()->blockSignals(false);
        setRowCount(rows - 1);
        model()->blockSignals(quiet);
    }
    fill_headers(*this, Qt::Vertical, before, rows - 1, qt_alignment(alignments_[0], {}));
    row_ = std::min(row_, rows - 1);
}

void FlexGrid::begin_fill() {
    filling_ = true;
    model()->blockSignals(true);
}

void FlexGrid::end_fill() {
    if (!std::exchange(filling_, false)) return;
    model()->blockSignals(false);
    if (rowCount() == 0 || columnCount() == 0) return;
    emit model()->headerDataChanged(Qt::Vertical, 0, rowCount() - 1);
    emit model()->dataChanged(model()->index(0, 0),
                              model()->index(rowCount() - 1, columnCount() - 1));
}

void FlexGrid::setCols(int cols) {
    if (cols < 1) RaiseError(kErrInvalidProperty);
    const int before = columnCount();
    setColumnCount(cols - 1);
    fill_headers(*this, Qt::Horizontal, before, cols - 1, {});
    widths_.resize(cols, -1);
    alignments_.resize(cols, kGeneral);
    for (int c = 0; c < cols; ++c) apply_width(c);
    col_ = std::min(col_, cols - 1);
}

void FlexGrid::setRow(int row) {
    if (row < 0 || row >= Rows()) throw VbError(30009, QStringLiteral("Invalid Row value"));
    row_ = row;
    show_current();
}

void FlexGrid::setCol(int col) {
    if (col < 0 || col >= Cols()) throw VbError(30010, QStringLiteral("Invalid Column value"));
    col_ = col;
    show_current();
}

// A current cell outside the fixed ones is selected and scrolled into view.
void FlexGrid::show_current() {
    if (row_ >= 1 && col_ >= 1) {
        setCurrentCell(row_ - 1, col_ - 1);
    } else {
        setCurrentCell(-1, -1);
        clearSelection();
    }
}

void FlexGrid::check_cell(int row, int col) const {
    if (row < 0 || row >= Rows() || col < 0 || col >= Cols()) RaiseError(kErrSubscript);
}

QTableWidgetItem* FlexGrid::item_at(int row, int col) const {
    if (row == 0 && col == 0) return nullptr;
    if (row == 0) return horizontalHeaderItem(col - 1);
    if (col == 0) return verticalHeaderItem(row - 1);
    return item(row - 1, col - 1);
}

QString FlexGrid::TextMatrix(int row, int col) const {
    check_cell(row, col);
    if (row == 0 && col == 0) return corner_text_;
    const QTableWidgetItem* cell = item_at(row, col);
    return cell ? cell->text() : QString();
}

void FlexGrid::setTextMatrix(int row, int col, const QString& text) {
    check_cell(row, col);
    if (row == 0 && col == 0) {
        corner_text_ = text;
        if (auto* corner = findChild<QAbstractButton*>()) corner->update();
        return;
    }
    change_item(row, col, [&](QTableWidgetItem& cell) {
        cell.setText(text);
        cell.setTextAlignment(qt_alignment(alignments_[col], text));
    });
    // A row at the design's height already fits each of its cells on one line: a new text that
    // fits too leaves it so, and only a text that does not is worth laying the row out for.
    if (row > 0 && col > 0 &&
        (verticalHeader()->sectionSize(row - 1) != verticalHeader()->minimumSectionSize() ||
         !fits_one_line(text, col - 1)))
        fit_row(row - 1);
}

// A fixed cell's item is changed on a copy that takes its place: the table looks for a changed
// header item among all of them, which made filling a long grid cost the square of its rows.
void FlexGrid::change_item(int row, int col, const std::function<void(QTableWidgetItem&)>& change) {
    if (row > 0 && col > 0) {
        if (QTableWidgetItem* cell = item(row - 1, col - 1)) {
            change(*cell);
            return;
        }
        auto* fresh = new QTableWidgetItem;  // the table owns its items
        change(*fresh);                      // before it is the table's: one change to tell
        setItem(row - 1, col - 1, fresh);
        return;
    }
    const QTableWidgetItem* old = item_at(row, col);
    auto* fresh = old ? old->clone() : new QTableWidgetItem;
    change(*fresh);
    if (row == 0) setHorizontalHeaderItem(col - 1, fresh);
    else setVerticalHeaderItem(row - 1, fresh);
}

// A row is as high as its wrapped text, never lower than the design's row. A text that fits
// its column on one line is not laid out: that kept reading a long list in step with its rows.
void FlexGrid::fit_row(int table_row) {
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    int height = verticalHeader()->minimumSectionSize();
    for (int c = 0; c < columnCount(); ++c) {
        const QModelIndex index = model()->index(table_row, c);
        const QString text = index.data().toString();
        if (fits_one_line(text, c)) continue;
        option.rect = QRect(0, 0, columnWidth(c), height);
        height = std::max(height, itemDelegateForIndex(index)->sizeHint(option, index).height());
    }
    if (verticalHeader()->sectionSize(table_row) != height)
        verticalHeader()->resizeSection(table_row, height);
}

bool FlexGrid::fits_one_line(const QString& text, int table_col) const {
    if (text.isEmpty()) return true;
    if (text.contains(u'\n')) return false;
    const int margin = style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1;
    const int room = columnWidth(table_col) - 2 * margin;
    // The glyphs' own advances, with a pixel a glyph for kerning, settle most texts without
    // shaping them, which is most of what filling a long grid costs.
    const QFontMetrics metrics = fontMetrics();
    int glyphs = 0;
    for (const QChar c : text) glyphs += metrics.horizontalAdvance(c) + 1;
    if (glyphs <= room) return true;
    return metrics.horizontalAdvance(text) <= room;
}

int FlexGrid::ColWidth(int col) const {
    if (col < 0 || col >= Cols()) RaiseError(kErrSubscript);
    return widths_[col];
}

void FlexGrid::setColWidth(int col, int twips) {
    if (col < 0 || col >= Cols()) RaiseError(kErrSubscript);
    widths_[col] = twips;
    apply_width(col);
}

void FlexGrid::apply_width(int col) {
    const int pixels = widths_[col] < 0 ? horizontalHeader()->defaultSectionSize()
                                        : TwipsToPixels(widths_[col], font());
    if (col == 0) {
        verticalHeader()->setFixedWidth(pixels);
        return;
    }
    if (columnWidth(col - 1) == pixels) return;
    setColumnWidth(col - 1, pixels);
    for (int r = 0; r < rowCount(); ++r) fit_row(r);
}

void FlexGrid::setColAlignment(int col, int alignment) {
    if (col < 0 || col >= Cols() || alignment < 0 || alignment > kGeneral)
        RaiseError(kErrInvalidProperty);
    alignments_[col] = alignment;
    for (int r = 0; r < Rows(); ++r)
        if (const QTableWidgetItem* cell = item_at(r, col))
            change_item(r, col, [&](QTableWidgetItem& changed) {
                changed.setTextAlignment(qt_alignment(alignment, cell->text()));
            });
    if (col == 0) update();
}

int FlexGrid::ColAlignment(int col) const {
    if (col < 0 || col >= Cols()) RaiseError(kErrSubscript);
    return alignments_[col];
}

QRect FlexGrid::CellRect(int row, int col) const {
    check_cell(row, col);
    const QHeaderView& top = *horizontalHeader();
    const QHeaderView& left = *verticalHeader();
    const int x = col == 0 ? left.x() : top.x() + top.sectionViewportPosition(col - 1);
    const int y = row == 0 ? top.y() : left.y() + left.sectionViewportPosition(row - 1);
    const int width = col == 0 ? left.width() : top.sectionSize(col - 1);
    const int height = row == 0 ? top.height() : left.sectionSize(row - 1);
    return {x, y, width, height};
}

bool FlexGrid::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Paint && watched == findChild<QAbstractButton*>()) {
        paint_corner(*static_cast<QWidget*>(watched));
        return true;
    }
    return QTableWidget::eventFilter(watched, event);
}

void FlexGrid::paint_corner(QWidget& corner) {
    QStyleOptionHeader option;
    option.initFrom(&corner);
    option.state |= QStyle::State_Enabled;  // the button is disabled, its text is not
    option.palette.setCurrentColorGroup(QPalette::Active);
    option.rect = corner.rect();
    option.position = QStyleOptionHeader::OnlyOneSection;
    option.text = corner_text_;
    option.textAlignment = qt_alignment(alignments_[0], corner_text_);
    QPainter painter(&corner);
    style()->drawControl(QStyle::CE_Header, &option, &painter, &corner);
}

// A cell whose text is wider than its column shows the whole text as a tool tip.
bool FlexGrid::viewportEvent(QEvent* event) {
    if (event->type() != QEvent::ToolTip) return QTableWidget::viewportEvent(event);
    const auto* help = static_cast<QHelpEvent*>(event);
    const QModelIndex index = indexAt(help->pos());
    const QRect cell = visualRect(index);
    QStyleOptionViewItem option;
    initViewItemOption(&option);
    option.rect = cell;
    option.features &= ~QStyleOptionViewItem::WrapText;  // the width of the text on one line
    const bool cut = index.isValid() &&
                     itemDelegateForIndex(index)->sizeHint(option, index).width() > cell.width();
    if (cut)
        QToolTip::showText(help->globalPos(), tool_tip_text(index.data().toString()), viewport(),
                           cell);
    else QToolTip::hideText();
    return true;
}

// A tool tip never runs past the screen: its text is broken into lines the screen can hold.
QString FlexGrid::tool_tip_text(const QString& text) const {
    constexpr int kTipMargins = 32;  // the tip's frame and padding, with room to spare
    const int width = screen()->availableGeometry().width() - kTipMargins;
    return wrapped(text, QToolTip::font(), std::max(width, 1));
}

void FlexGrid::changeEvent(QEvent* event) {
    QTableWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange) apply_font();
}

// Column widths and the row height follow the font: a wider font widens them in step.
void FlexGrid::apply_font() {
    const int row_height =
        std::max(TwipsToPixels(kRowHeightTwips, font()), fontMetrics().height() + kRowTextMargins);
    verticalHeader()->setDefaultSectionSize(row_height);
    verticalHeader()->setMinimumSectionSize(row_height);
    for (int c = 0; c < Cols(); ++c) apply_width(c);
}

}  // namespace vb
