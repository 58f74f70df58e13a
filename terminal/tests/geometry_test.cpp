// Window geometry as a window manager leaves it: tools/test runs this file once on Xvfb with a
// window manager (label geometry), where a window's size and frame change only when the manager
// answers; elsewhere it runs offscreen. Each check waits for the event loop to have run.
#include <QLabel>
#include <cstdio>

#include "controls/vb_runtime.h"
#include "sbc_bench.h"
#include "window_grab.h"

namespace morvane::testing {
namespace {

using SbcGeometry = SbcBench;
using vb::testing::SettleGeometry;

// The pin panel widens the window while it shows and gives the width back when it goes; the
// status panels share the status bar's width whatever it is.
TEST_F(SbcGeometry, ThePinPanelWidensTheWindowOnlyWhileItShows) {
    frmSBC& f = open_from_tab(kIeee488);
    SettleGeometry(f);
    const auto panels_fit = [&f](const char* when) {
        const int half = vb::TwipsToPixels(f.StatusBar1->Width() / 2 - 10);
        for (int i : {1, 2}) {
            EXPECT_NEAR(f.StatusBar1->Panels(i).width(), half, 2) << when << " panel " << i;
            EXPECT_LE(f.StatusBar1->Panels(i).geometry().right(), f.StatusBar1->width()) << when;
        }
    };
    const int narrow = f.width();
    panels_fit("at load");
    for (int round = 0; round < 2; ++round) {
        click(f.chkBertan);
        SettleGeometry(f);
        const int wide = f.width();
        EXPECT_GT(wide, narrow) << round;
        EXPECT_TRUE(f.fraPortPins->isVisible());
        EXPECT_EQ(vb::testing::ClippedWidgets(&f).join(u'|').toStdString(), "") << round;
        panels_fit("widened");
        grab(QStringLiteral("sbc_bertan_on"));
        click(f.chkBertan);
        SettleGeometry(f);
        std::printf("maintenance window: %d px, %d px with the pin panel, %d px after\n", narrow,
                    wide, f.width());
        EXPECT_EQ(f.width(), narrow) << "the width comes back, round " << round;
        panels_fit("narrowed");
        grab(QStringLiteral("sbc_bertan_off"));
        EXPECT_EQ(vb::testing::ClippedWidgets(&f).join(u'|').toStdString(), "") << round;
    }

    // A width the operator chose while the panel showed is kept.
    click(f.chkBertan);
    SettleGeometry(f);
    f.resize(f.width() + 40, f.height());
    SettleGeometry(f);
    const int chosen = f.width();
    click(f.chkBertan);
    SettleGeometry(f);
    EXPECT_EQ(f.width(), chosen);
    panels_fit("chosen");
}

// The constants' boxes show the widest value whole, its minus sign too, and each caption of the
// pin converter stands over its own box.
TEST_F(SbcGeometry, ConstantsShowWholeAndPinCaptionsStandOverTheirBoxes) {
    frmSBC& f = open_from_tab(kIeee488);
    SettleGeometry(f);
    for (int i = 0; i < 2; ++i)
        for (vb::TextBox* box : {f.txtValue[i], f.txtGain[i], f.txtOffset[i]}) {
            type(box, QStringLiteral("-99.99999"));
            EXPECT_EQ(box->Text(), "-99.99999");
            // A text box keeps 2 pixels a side inside its frame.
            const QMargins margins = box->textMargins();
            const int room = box->contentsRect().width() - margins.left() - margins.right() - 2 * 2;
            EXPECT_GE(room, box->fontMetrics().horizontalAdvance(box->Text()));
        }
    EXPECT_EQ(vb::testing::ClippedWidgets(&f).join(u'|').toStdString(), "");

    f.SSTab1->setTab(1);
    SettleGeometry(f);
    QWidget* page = f.txtBin[0]->parentWidget();
    const auto caption_over = [&](const QString& text, QWidget* box) {
        int found = 0;
        for (QLabel* label : page->findChildren<QLabel*>()) {
            if (label->text() != text || !label->isVisible()) continue;
            ++found;
            const QRect at(box->mapTo(page, QPoint()), box->size());
            const QPoint middle = label->mapTo(page, label->rect().center());
            EXPECT_TRUE(middle.x() > at.left() && middle.x() < at.right()) << text.toStdString();
            EXPECT_LT(middle.y(), at.top()) << text.toStdString();
        }
        EXPECT_EQ(found, 1) << text.toStdString();
    };
    for (int b = 0; b < 8; ++b) caption_over(QString::number(b + 1), f.txtBin[b]);
    caption_over(QStringLiteral("Binary"), f.lblBinVal);
    caption_over(QStringLiteral("Hex"), f.lblHexVal);
    EXPECT_EQ(f.lblBinConvert->text(),
              "Port Pin   1   2    3   4      5   6   7    8         Binary       Hex");
    grab(QStringLiteral("sbc_pin_captions"));
}

}  // namespace
}  // namespace morvane::testing
