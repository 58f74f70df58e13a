// The grid control: one fixed header row and one fixed column that stay in place while the
// rest scrolls; cells are reached through the current cell (Row, Col, Text) or directly
// (TextMatrix). Widths are in twips of the form's design font (see TwipsToPixels).
#pragma once

#include <QString>
#include <QTableWidget>
#include <functional>
#include <vector>

namespace vb {

// Row 0 lives in the horizontal header, column 0 in the vertical header and cell (0, 0) in
// the corner, so neither scrolls away; table row r - 1 and column c - 1 hold grid row r and
// column c.
class FlexGrid : public QTableWidget {
    Q_OBJECT
public:
    explicit FlexGrid(QWidget* parent = nullptr);
    // Many cells at once: the view hears of them when the fill ends, not cell by cell.
    void begin_fill();
    void end_fill();
    int Rows() const { return rowCount() + 1; }
    void setRows(int rows);
    int Cols() const { return columnCount() + 1; }
    void setCols(int cols);
    int Row() const { return row_; }
    void setRow(int row);
    int Col() const { return col_; }
    void setCol(int col);
    QString Text() const { return TextMatrix(row_, col_); }
    void setText(const QString& text) { setTextMatrix(row_, col_, text); }
    QString TextMatrix(int row, int col) const;
    void setTextMatrix(int row, int col, const QString& text);
    int ColWidth(int col) const;
    void setColWidth(int col, int twips);
    // 0 left-top .. 8 right-bottom, 9 general (text left, numbers right)
    void setColAlignment(int col, int alignment);
    int ColAlignment(int col) const;

    // Where a cell is drawn, in the grid's own coordinates (fixed cells included).
    QRect CellRect(int row, int col) const;

signals:
    // The operator clicked a cell outside the fixed ones; it is the current cell now.
    void Click();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    bool viewportEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void check_cell(int row, int col) const;
    QTableWidgetItem* item_at(int row, int col) const;  // null for the corner
    // Applies `change` to the item of a cell other than the corner, made when it has none.
    void change_item(int row, int col, const std::function<void(QTableWidgetItem&)>& change);
    void apply_width(int col);
    void fit_row(int table_row);
    bool fits_one_line(const QString& text, int table_col) const;
    void apply_font();
    void show_current();
    void paint_corner(QWidget& corner);
    QString tool_tip_text(const QString& text) const;

    int row_ = 0;
    bool filling_ = false;  // between begin_fill and end_fill
    int col_ = 0;
    QString corner_text_;
    std::vector<int> widths_;  // twips as set; -1: the default width
    std::vector<int> alignments_;
};

}  // namespace vb
