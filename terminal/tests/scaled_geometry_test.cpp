// The maintenance window at a scale from the test's environment (QT_SCALE_FACTOR), where the pin
// panel would take it past the screen's edge: tools/test runs this file on Xvfb with a window
// manager (label geometry), elsewhere it runs offscreen on the screen VORN_OFFSCREEN_SCREEN
// names; CMake runs it at several scales and screens.
#include <QAbstractButton>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <cstdio>

#include "sbc_bench.h"
#include "window_grab.h"

namespace morvane::testing {
namespace {

using SbcScaledGeometry = SbcBench;
using vb::testing::SettleGeometry;

QString described(const QWidget& w) {
    QString text;
    if (const auto* b = qobject_cast<const QAbstractButton*>(&w)) text = b->text();
    else if (const auto* l = qobject_cast<const QLabel*>(&w)) text = l->text();
    else if (const auto* e = qobject_cast<const QLineEdit*>(&w)) text = e->text();
    return QString::fromLatin1(w.metaObject()->className()) + u' ' + text;
}

// Every control of the shown tab and the rest of the window can be scrolled whole into view, or
// to fill the view where it is wider or taller than the view.
QStringList out_of_reach(QScrollArea& area) {
    QStringList missed;
    for (QWidget* w : area.widget()->findChildren<QWidget*>()) {
        const bool control = qobject_cast<QAbstractButton*>(w) || qobject_cast<QLabel*>(w) ||
                             qobject_cast<QLineEdit*>(w) || qobject_cast<QComboBox*>(w);
        if (!control || !w->isVisible() || qobject_cast<QComboBox*>(w->parentWidget())) continue;
        // The whole box, not only a text box's cursor as ensureWidgetVisible would; its start
        // where it is larger than the view.
        const QRect in(w->mapTo(area.widget(), QPoint()), w->size());
        const auto scroll = [](QScrollBar* bar, int start, int length, int view) {
            if (length > view || start < bar->value()) bar->setValue(start);
            else if (start + length > bar->value() + view) bar->setValue(start + length - view);
        };
        scroll(area.horizontalScrollBar(), in.left(), in.width(), area.viewport()->width());
        scroll(area.verticalScrollBar(), in.top(), in.height(), area.viewport()->height());
        const QRect shown(w->mapTo(area.viewport(), QPoint()), w->size());
        const QRect view = area.viewport()->rect();
        const QSize seen = (view & shown).size();
        if (seen != shown.size().boundedTo(view.size())) missed << described(*w);
    }
    return missed;
}

TEST_F(SbcScaledGeometry, WithThePinPanelTheWindowFitsTheScreenAndAllOfItCanBeReached) {
    ASSERT_FALSE(qgetenv("QT_SCALE_FACTOR").isEmpty());
    frmSBC& f = open_from_tab(kIeee488);
    SettleGeometry(f);
    const QRect room = f.screen()->availableGeometry();
    const auto fits = [&](const char* when) {
        const QRect frame = f.frameGeometry();
        std::printf("%s: frame %dx%d at %d,%d on %dx%d\n", when, frame.width(), frame.height(),
                    frame.x(), frame.y(), room.width(), room.height());
        EXPECT_TRUE(room.contains(frame)) << when;
    };
    fits("at load");
    auto* area = f.findChild<QScrollArea*>();
    ASSERT_TRUE(area);
    click(f.chkBertan);
    SettleGeometry(f);
    ASSERT_TRUE(f.fraPortPins->isVisible());
    fits("with the pin panel");
    for (int tab : {1, 0, 2}) {
        f.SSTab1->setTab(tab);
        SettleGeometry(f);
        EXPECT_EQ(out_of_reach(*area).join(u'|').toStdString(), "") << "tab " << tab;
    }
    f.SSTab1->setTab(1);
    area->ensureWidgetVisible(f.fraPortPins, 0, 0);
    SettleGeometry(f);
    grab(QStringLiteral("sbc_scaled_pins"));
    area->ensureWidgetVisible(f.txtSN, 0, 0);
    SettleGeometry(f);
    grab(QStringLiteral("sbc_scaled_link_column"));

    // The panel gone, the window goes back to what it was.
    click(f.chkBertan);
    SettleGeometry(f);
    fits("without the pin panel");
}

}  // namespace
}  // namespace morvane::testing
