// The window as an operator sees it, grabbed offscreen at its default size: the PNGs land in
// the build tree (terminal/grabs/, from VORN_GRAB_DIR) to be looked at; what can be measured
// is asserted here.
#include <QApplication>
#include <QHeaderView>
#include <QStyle>

#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

class WindowLook : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        choose(w_->mnuCmdList);  // the command-list frame
    }

    void grab(const QString& name) { TerminalTest::grab(*w_, name); }

    void open_example(const QString& name) {
        open_list(QStringLiteral(EXAMPLE_LISTS "/") + name);
        QApplication::processEvents();
    }

    // Cells whose text does not fit its column (the style's text margins included).
    QStringList clipped_cells() const {
        const vb::FlexGrid& g = *w_->flexgridQDL;
        const QFontMetrics metrics(g.font());
        const QStyle& style = *g.style();
        const int cell_margins = 2 * (style.pixelMetric(QStyle::PM_FocusFrameHMargin) + 1);
        const int header_margins = 2 * style.pixelMetric(QStyle::PM_HeaderMargin);
        QStringList clipped;
        for (int r = 0; r < g.Rows(); ++r) {
            for (int c = 0; c < g.Cols(); ++c) {
                const QString text = g.TextMatrix(r, c);
                const int margins = r == 0 || c == 0 ? header_margins : cell_margins;
                if (metrics.horizontalAdvance(text) + margins > g.CellRect(r, c).width())
                    clipped << QStringLiteral("(%1,%2) %3").arg(r).arg(c).arg(text);
            }
        }
        return clipped;
    }
};

TEST_F(TerminalTest, TheWindowAtStartShowsItsTabsWhole) {
    grab(*w_, QStringLiteral("start"));
    EXPECT_TRUE(w_->fraSettingsList->isHidden());
}

TEST_F(WindowLook, ExampleListsShowTheirHeadersAndValuesWhole) {
    grab(QStringLiteral("neutral"));
    for (const char* name : {"example.oxs", "example.oxp", "example.tst"}) {
        open_example(QString::fromLatin1(name));
        EXPECT_EQ(clipped_cells(), QStringList{}) << name;
        grab(QString::fromLatin1(name).replace(u'.', u'_'));
    }
}

// How many data rows the grid shows whole.
int VisibleDataRows(const vb::FlexGrid& g) {
    return g.viewport()->height() / g.verticalHeader()->defaultSectionSize();
}

TEST_F(WindowLook, TheGridTakesTheRoomAndKeepsItsHeaderInView) {
    const vb::FlexGrid& g = *w_->flexgridQDL;
    EXPECT_GE(VisibleDataRows(g), 6) << "at the default size";
    const int width = w_->width();
    open_example(QStringLiteral("example.oxs"));  // "Get List" appears
    EXPECT_FALSE(w_->cmdGetList->isHidden());
    EXPECT_EQ(w_->width(), width) << "the window keeps its width";
    EXPECT_LE(w_->minimumSizeHint().width(), width);

    const int rows_before = VisibleDataRows(g);
    const int tabs_before = w_->SSTab1->height(), comments_before = w_->txtQDL->height();
    w_->resize(w_->width(), w_->height() + 200);
    QApplication::processEvents();

    EXPECT_EQ(w_->SSTab1->height(), tabs_before) << "the extra height goes to the grid";
    EXPECT_EQ(w_->txtQDL->height(), comments_before);
    EXPECT_GE(VisibleDataRows(g), rows_before + 200 / g.verticalHeader()->defaultSectionSize());

    QByteArray long_list;
    for (int n = 1; n <= 60; ++n) long_list += "SET" + QByteArray::number(n) + " 1.5\n";
    load_list(QStringLiteral("long.oxs"), long_list);
    const QRect header = g.CellRect(0, 1);
    w_->flexgridQDL->scrollToBottom();  // as the operator drags the scroll bar down
    QApplication::processEvents();
    EXPECT_TRUE(g.viewport()->geometry().contains(g.CellRect(60, 1)));
    EXPECT_EQ(g.CellRect(0, 1), header) << "the header row stays";
    EXPECT_EQ(g.TextMatrix(0, 1), "Command");
    EXPECT_EQ(clipped_cells(), QStringList{});
    grab(QStringLiteral("scrolled_to_last_row"));
}

// Each tab, with a long reply in its Response box.
TEST_F(WindowLook, TabsShareTheirFieldWidthsAndShowEveryLabelsField) {
    const QString idn = QStringLiteral("QUENVARDT SIM,CHAMBER CONTROLLER,000001,1.00");
    for (int i = 0; i < kPorts; ++i) {
        show_tab(i);
        w_->txtIn[i]->setText(idn);
        QApplication::processEvents();
        const vb::TextBox& reply = *w_->txtIn[i];
        EXPECT_LT(reply.fontMetrics().horizontalAdvance(idn), reply.width() - 8) << i;
        for (auto fields :
             {std::array<QWidget*, kPorts>{w_->cboOut[0], w_->cboOut[1], w_->cboOut[2],
                                           w_->cboOut[3], w_->cboOut[4]},
              {w_->cboMs[0], w_->cboMs[1], w_->cboMs[2], w_->cboMs[3], w_->cboMs[4]},
              {w_->txtPort[0], w_->txtPort[1], w_->cboIEEEPort, w_->txtPort[3], w_->txtPort[4]},
              {w_->cboAddress485, w_->txtAddress[1], w_->cboIEEEAddress, w_->txtAddress[3],
               w_->txtAddress[4]}})
            EXPECT_EQ(fields[i]->geometry(), fields[kTcpIp1]->geometry())
                << "tab " << i << " " << fields[i]->metaObject()->className();
        grab(QStringLiteral("tab_%1").arg(i));
    }
    // On the IEEE 488 tab "Port" and "Address" stand over the board and address boxes.
    EXPECT_FALSE(w_->cboIEEEPort->isHidden());
    EXPECT_EQ(w_->cboIEEEPort->geometry(), w_->txtPort[kTcpIp1]->geometry());
    EXPECT_EQ(w_->cboIEEEAddress->geometry(), w_->txtAddress[kTcpIp1]->geometry());
}

}  // namespace
}  // namespace morvane::testing
