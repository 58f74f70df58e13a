/*
 * Puts the option buttons, status bar, mouse pointer and message boxes through their VB-named
 * calls and checks what calling code would see: Click events, widths in twips, tool tips and error
 * numbers. Several cases are tables run in order on one set of widgets, so a row's expected result
 * can depend on the rows before it. Message boxes never reach the screen: set_ui routes them to a
 * RecordingUi, which hands out prepared answers and keeps what it was shown.
 */
#include "controls/form_widgets.h"

#include <QGroupBox>
#include <QTest>
#include <gtest/gtest.h>

#include "controls/ui_seams.h"
#include "controls/vb_error.h"
#include "controls/widgets.h"
#include "recording_ui.h"

namespace vb {
namespace {

TEST(FormWidgets, OptionButtonClicksOnlyWhenItBecomesSelected) {
    QGroupBox frame;
    OptionButton a(QStringLiteral("HEX"), &frame), b(QStringLiteral("Volts"), &frame);
    // b is selected before the handlers are connected, so this Click is not counted and the first
    // step below is a real change from b to a.
    b.setValue(true);
    QStringList clicks;
    QObject::connect(&a, &OptionButton::Click, [&] { clicks << "a"; });
    QObject::connect(&b, &OptionButton::Click, [&] { clicks << "b"; });
    frame.show();

    // The clicks column is the running list since the start, not the Clicks of one step. Selecting
    // a gives "a", the next two steps add nothing because a is already on, the mouse on b makes it
    // "a,b", and the last step "a,b,a".
    const struct {
        const char* step;
        OptionButton* button;
        bool by_mouse;
        const char* clicks;
        bool a_on, b_on;
    } steps[] = {
        {"code selects a", &a, false, "a", true, false},
        {"code selects a again", &a, false, "a", true, false},
        {"mouse on a, already selected", &a, true, "a", true, false},
        {"mouse on b", &b, true, "a,b", false, true},
        {"code selects a", &a, false, "a,b,a", true, false},
    };
    for (const auto& s : steps) {
        if (s.by_mouse) QTest::mouseClick(s.button, Qt::LeftButton);
        else s.button->setValue(true);
        EXPECT_EQ(clicks.join(u','), QLatin1String(s.clicks)) << s.step;
        EXPECT_EQ(a.Value(), s.a_on) << s.step;
        EXPECT_EQ(b.Value(), s.b_on) << s.step;
    }
    a.setValue(false);  // code may leave none selected, without a Click
    EXPECT_FALSE(a.Value());
    EXPECT_FALSE(b.Value());
    EXPECT_EQ(clicks.size(), 3);
}

TEST(FormWidgets, StatusBarPanelsCountFromOneWithWidthsInTwips) {
    StatusBar bar({QStringLiteral("Output"), QStringLiteral("Input")});
    bar.resize(600, 20);
    // 600 pixels at 15 twips each.
    EXPECT_EQ(bar.Width(), 9000);
    EXPECT_EQ(bar.Panels(1).Text(), "Output");
    EXPECT_EQ(bar.Panels(2).Text(), "Input");
    bar.Panels(2).setText(QStringLiteral("NO RESPONSE"));
    EXPECT_EQ(bar.Panels(2).Text(), "NO RESPONSE");
    // 9000 / 2 - 10 = 4490 twips, which is no whole number of pixels (299.33). Width() must
    // therefore hand back the twips it was given; worked out again from 299 pixels it would say
    // 4485.
    bar.Panels(1).setWidth(bar.Width() / 2 - 10);
    EXPECT_EQ(bar.Panels(1).Width(), 4490);
    EXPECT_EQ(bar.Panels(1).width(), TwipsToPixels(4490));
    // With two panels the valid indexes are 1 and 2, so 0 and 3 lie just outside either end.
    for (int bad : {0, 3, -1}) {
        try {
            bar.Panels(bad);
            ADD_FAILURE() << bad;
        } catch (const VbError& e) {
            EXPECT_EQ(e.number(), 35600) << bad;
        }
    }
    EXPECT_THROW(bar.Panels(1).setWidth(-1), VbError);
}

// A status text too wide for its panel is cut there and shows whole in the tool tip; one that
// fits has none.
TEST(FormWidgets, AStatusTextCutByItsPanelShowsWholeInItsToolTip) {
    StatusBar bar({QStringLiteral("Output"), QStringLiteral("Input")});
    bar.resize(600, 20);
    StatusPanel& panel = bar.Panels(2);
    panel.setWidth(PixelsToTwips(120));
    const QString long_text = QStringLiteral(
        "WRITE FAILED: No listener at GPIB0::9 Calibration stopped. Channel 3: DAC new "
        "constants, ADC unity constants.");
    // The rows share one panel. The third shows that a tool tip left by a long text goes away when
    // a short one follows, and the last two give the same text a wide and then a narrow panel.
    struct Case {
        QString text;
        int width_px;
        bool tip;
    } const cases[] = {{QStringLiteral("OK"), 120, false},
                       {long_text, 120, true},
                       {QStringLiteral("OK"), 120, false},
                       {QStringLiteral("Calibration cancelled."), 400, false},
                       {QStringLiteral("Calibration cancelled."), 30, true}};
    for (const Case& c : cases) {
        panel.setWidth(PixelsToTwips(c.width_px));
        panel.setText(c.text);
        EXPECT_EQ(panel.Text(), c.text);
        EXPECT_EQ(panel.toolTip(), c.tip ? c.text : QString()) << c.text.toStdString();
    }
}

TEST(FormWidgets, BusyPointerIsSetAndPutBack) {
    QWidget window;
    EXPECT_EQ(MousePointer(window), vbDefault);
    SetMousePointer(window, vbHourglass);
    EXPECT_EQ(MousePointer(window), vbHourglass);
    EXPECT_EQ(window.cursor().shape(), Qt::WaitCursor);
    SetMousePointer(window, vbDefault);
    EXPECT_EQ(MousePointer(window), vbDefault);
    EXPECT_THROW(SetMousePointer(window, 5), VbError);
}

TEST(FormWidgets, BoxesCarryTheCallersTitleAndTakeQueuedAnswers) {
    testing::RecordingUi ui;
    set_ui(&ui);
    SetAppTitle(QStringLiteral("Morvane"));
    // The answers are used up in row order: vbNo for the first box and vbYes for the second. The
    // last two boxes find the queue empty and get their first button, so moving a row changes the
    // expected answers.
    ui.answers = {vbNo, vbYes};
    const struct {
        int style;
        const char* title;
        int answer;
        const char* shown_title;
    } cases[] = {
        {vbYesNo, "Keithly Connection Warning!", vbNo, "Keithly Connection Warning!"},
        {vbYesNo, "", vbYes, "Morvane"},
        {vbYesNo, "Q", vbYes, "Q"},  // queue empty: the first button
        {vbOKOnly, "", vbOK, "Morvane"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MsgBox(QStringLiteral("text"), c.style, QString::fromLatin1(c.title)), c.answer)
            << c.title;
        EXPECT_EQ(ui.boxes.back().title, QLatin1String(c.shown_title));
        EXPECT_EQ(ui.boxes.back().style, c.style);
    }
    // ui is a local object, so the pointer to it has to be dropped before the test returns; a
    // later box would otherwise go to a destroyed recorder.
    set_ui(nullptr);
}

}  // namespace
}  // namespace vb
