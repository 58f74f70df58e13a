// The command-list grid: its reset, Clear Grid and Clear Col.
#include "grid_clicks.h"
#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

using ListGrid = TerminalTest;

void ExpectNeutral(const vb::FlexGrid& g) {
    EXPECT_EQ(g.Cols(), 5);
    EXPECT_EQ(g.Rows(), 100);
    for (int c = 0; c < 5; ++c) EXPECT_EQ(g.TextMatrix(0, c), "");
    const int widths[] = {405, 705, 810, 6000, 1155};
    for (int c = 0; c < 5; ++c) EXPECT_EQ(g.ColWidth(c), widths[c]);
}

TEST_F(ListGrid, ClearGridBringsBackTheNeutralLayoutAndKeepsTheRest) {
    ExpectNeutral(*w_->flexgridQDL);
    load_list(QStringLiteral("run.tst"), "// about\n? TEMP\n");
    click(w_->chkStripOpr);
    click(w_->cmdClear);
    ExpectNeutral(*w_->flexgridQDL);
    EXPECT_EQ(w_->windowTitle(), "Morvane");
    EXPECT_EQ(w_->lblFileName->text(), "");
    EXPECT_EQ(w_->shared().gFileTitle, "");
    EXPECT_EQ(w_->shared().gListType, kTestListFile);
    EXPECT_FALSE(w_->chkStripOpr->isHidden());
    EXPECT_EQ(w_->chkStripOpr->Value(), 1);
    EXPECT_TRUE(w_->cmdGetList->isHidden());
    EXPECT_EQ(w_->txtQDL->toPlainText(), " about\n");

    click(w_->cmdSendList);
    EXPECT_EQ(
        ui_.prompts(),
        QStringList{"The command list is empty.  You must first load a command list file before "
                    "you can transfer the data."});
}

TEST_F(ListGrid, ClearColEmptiesOnlyTheSelectedColumn) {
    load_list(QStringLiteral("run.tst"), "= A 1\n= B 2\n= C 3\n");
    vb::FlexGrid& g = *w_->flexgridQDL;
    vb::testing::ClickCell(g, 2, 3);
    click(w_->cmdClearCol);
    for (int r = 1; r <= 3; ++r) {
        EXPECT_EQ(cell(r, 3), "") << r;
        EXPECT_NE(cell(r, 2), "") << r;
    }
    EXPECT_EQ(cell(0, 3), "Value") << "the header stays";
    EXPECT_EQ(g.Row(), 0);
    EXPECT_EQ(g.Col(), 0);

    click(w_->cmdClearCol);  // column 0 selected: nothing
    EXPECT_EQ(cell(1, 0), " 1");

    vb::testing::ClickCell(g, 1, 2);
    w_->shared().gbGetList = true;  // during Get List the button does nothing
    click(w_->cmdClearCol);
    EXPECT_EQ(cell(1, 2), "A");
}

}  // namespace
}  // namespace morvane::testing
