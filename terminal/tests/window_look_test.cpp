// The window as an operator sees it, grabbed offscreen at its default size: PNGs land in the
// build tree (terminal/grabs/) to be looked at; what can be measured is asserted here.
#include <QApplication>
#include <QDir>
#include <QHeaderView>
#include <QStyle>

#include "terminal_fixture.h"

namespace morvane::testing {
namespace {

class WindowLook : public TerminalTest {
protected:
    void SetUp() override {
        TerminalTest::SetUp();
        w_->show();
        w_->mnuCmdList->trigger();  // the command-list frame
        QDir().mkpath(QStringLiteral(GRAB_DIR));
    }

    void grab(const QString& name) {
        QApplication::processEvents();
        const QString path = QStringLiteral(GRAB_DIR "/") + name + QStringLiteral(".png");
        EXPECT_TRUE(w_->grab().save(path)) << path.toStdString();
    }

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

TEST_F(WindowLook, ExampleListsShowTheirHeadersAndValuesWhole) {
    grab(QStringLiteral("neutral"));
    for (const char* name : {"example.oxs", "example.oxp", "example.tst"}) {
        open_example(QString::fromLatin1(name));
        EXPECT_EQ(clipped_cells(), QStringList{}) << name;
        grab(QString::fromLatin1(name).replace(u'.', u'_'));
    }
}

}  // namespace
}  // namespace morvane::testing
