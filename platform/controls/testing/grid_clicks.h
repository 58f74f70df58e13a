// Clicks on the grid control as the operator makes them.
#pragma once

#include <QTest>

#include "controls/flex_grid.h"

namespace vb::testing {

// Scrolls a cell into view and clicks its middle, on whichever part of the grid draws it.
inline void ClickCell(FlexGrid& grid, int row, int col) {
    if (row > 0 && col > 0) grid.scrollToItem(grid.item(row - 1, col - 1));
    const QPoint at = grid.CellRect(row, col).center();
    QWidget* target = grid.childAt(at);
    if (!target) target = &grid;
    QTest::mouseClick(target, Qt::LeftButton, {}, target->mapFrom(&grid, at));
}

}  // namespace vb::testing
