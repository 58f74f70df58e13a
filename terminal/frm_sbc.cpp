// frmSBC's controls, their design texts and their handlers' wiring.
#include "frm_sbc.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyleOptionFrame>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>

#include "main_window.h"

namespace morvane {

namespace {

const QString kCaption = QStringLiteral("XBC310 Calibration Utility");
// One label carries all four column titles and spans four grid columns, so the spaces only roughly
// place the words over the boxes.
const QString kConstantsHeader = QStringLiteral("Channel    Value          Gain           Offset");
constexpr int kNumberBoxWidth = 64;  // pixels: a value such as "2.50000" shows whole
// The widest value a constant's box is made for, shown whole with its sign.
const QString kWidestConstant = QStringLiteral("-99.99999");

QPushButton* button(const QString& caption, QWidget* parent) {
    return new QPushButton(caption, parent);
}

// The width is fixed, so a layout neither stretches nor squeezes the box; constant_box later
// replaces this width with a measured one.
vb::TextBox* number_box(const QString& text, QWidget* parent, int width = kNumberBoxWidth) {
    auto* box = new vb::TextBox(parent);
    box->setText(text);
    box->setFixedWidth(width);
    return box;
}

// A box wide enough for `widest` in its font and style, and never narrower than the others.
vb::TextBox* constant_box(const QString& text, QWidget* parent) {
    vb::TextBox* box = number_box(text, parent);
    QStyleOptionFrame option;
    option.initFrom(box);
    // initFrom copies the general widget state but not the frame width, which the style needs to
    // size a line edit.
    option.lineWidth = box->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, box);
    const QMargins margins = box->textMargins();
    // QLineEdit's own padding: 2 pixels a side inside the frame.
    const QSize room(box->fontMetrics().horizontalAdvance(kWidestConstant) + margins.left() +
                         margins.right() + 4,
                     box->fontMetrics().height());
    // The style adds its own frame to the text's room, so the result follows the current font and
    // theme.
    const int width =
        box->style()->sizeFromContents(QStyle::CT_LineEdit, &option, room, box).width();
    box->setFixedWidth(std::max(width, kNumberBoxWidth));
    return box;
}

// Only a minimum width is set, so unlike the edit boxes a label can grow for a longer reading.
QLabel* value_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    label->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    label->setMinimumWidth(kNumberBoxWidth);
    return label;
}

// `last` is included: 7 gives the eight entries 0 to 7, and 31 gives 0 to 31.
vb::ComboBox* channel_list(int last, QWidget* parent) {
    auto* box = new vb::ComboBox(parent);
    for (int c = 0; c <= last; ++c) box->AddItem(QString::number(c));
    box->setFixedWidth(56);
    return box;
}

// A scroll area that asks for the whole of its contents and holds out for it as far as `room`
// allows, so that the window cuts nothing off and scrolls only what the screen cannot show.
class ContentsArea : public QScrollArea {
public:
    // The room is passed as a function, not a size, because the screen and the window's frame can
    // change after construction; it is asked again for each minimumSizeHint.
    ContentsArea(std::function<QSize()> room, QWidget* parent)
        : QScrollArea(parent), room_(std::move(room)) {}
    QSize sizeHint() const override {
        // The frame is drawn on both sides, hence twice its width.
        const int frame = 2 * frameWidth();
        return widget() ? widget()->sizeHint() + QSize(frame, frame) : QScrollArea::sizeHint();
    }
    QSize minimumSizeHint() const override {
        QSize least = sizeHint();
        const QSize room = room_();
        // A scroll bar takes its width from the other side.
        const int bar = style()->pixelMetric(QStyle::PM_ScrollBarExtent, nullptr, this);
        // With contents of 1100 by 590, room of 1000 by 600 and a 16 pixel bar, the width is too
        // large, so the height grows to 606. That now exceeds 600 as well, so the next line adds
        // 16 to the width, and the result is cut to 1000 by 600. The second test therefore has to
        // see the height already grown.
        if (least.width() > room.width()) least.rheight() += bar;
        if (least.height() > room.height()) least.rwidth() += bar;
        // The base class minimum comes last, so that a tiny or even negative room still gives a
        // usable size.
        return least.boundedTo(room).expandedTo(QScrollArea::minimumSizeHint());
    }

protected:
    // The contents' new size hint goes on up to the window, as a layout's would.
    bool eventFilter(QObject* watched, QEvent* event) override {
        // QScrollArea installs itself as an event filter on its widget in setWidget, which is how
        // the contents' layout requests arrive here.
        if (watched == widget() && event->type() == QEvent::LayoutRequest) {
            updateGeometry();
            // Once the contents have their new hint, the scroll bars and the contents' size
            // follow it.
            QCoreApplication::postEvent(this, new QEvent(QEvent::LayoutRequest));
        }
        return QScrollArea::eventFilter(watched, event);
    }

private:
    std::function<QSize()> room_;
};

QString numbered(const char* prefix, int n) {
    return QLatin1String(prefix) + QString::number(n);
}

}  // namespace

// Builds the window in dependency order: all controls first, then their handlers, then the size.
// The tabs, link column and constant sets go into a scrolling body, while the status bar stays
// outside it and remains visible. The layout reparents widgets created with this window as parent
// to the body when they are added to its grid.
frmSBC::frmSBC(Main& main) : SideWindow(main) {
    setWindowTitle(kCaption);
    auto* window = new QVBoxLayout(this);
    auto* area = new ContentsArea([this] { return contents_room(); }, this);
    area->setFrameShape(QFrame::NoFrame);
    // The body follows the viewport's size when there is room to spare, and scroll bars appear
    // once the viewport is smaller than the body's minimum.
    area->setWidgetResizable(true);
    auto* body = new QWidget(area);
    // Never squeezed below what it asks for: what the window has no room for scrolls.
    body->setSizePolicy(QSizePolicy::Minimum, QSizePolicy::Minimum);
    auto* form = new QGridLayout(body);
    form->setContentsMargins(0, 0, 0, 0);
    SSTab1 = new vb::SSTab(this);
    SSTab1->addTab(build_channels_tab(), QStringLiteral("DAC/ADC"));
    SSTab1->addTab(build_digital_tab(), QStringLiteral("Digital I/O"));
    SSTab1->addTab(build_calibration_tab(), QStringLiteral("Calibration"));
    form->addWidget(SSTab1, 0, 0);
    form->addWidget(build_link_column(), 0, 1);
    form->addWidget(build_constant_sets(), 1, 0, 1, 2);
    area->setWidget(body);
    window->addWidget(area, 1);
    // contents_room reads this bar's height, so it must exist before a layout pass asks the scroll
    // area for its minimum size. The activation below is the first one made here.
    StatusBar1 = new vb::StatusBar({QStringLiteral("Output"), QStringLiteral("Input")}, this);
    window->addWidget(StatusBar1);
    // Comes after the build functions, because it dereferences their controls and because the
    // option buttons' design values then do not run the Click handlers.
    wire_handlers();
    SetUpGrid();  // sized at design, so the window is laid out around it
    resize(sizeHint());
    // Applies the layout now instead of waiting for the event loop, so geometry read before the
    // window is shown is already right.
    window->activate();
}

// The layout's wish, cut to what the screen can hold; the scroll area makes up for the difference.
QSize frmSBC::sizeHint() const {
    return QWidget::sizeHint().boundedTo(window_room());
}

// The largest size the window may have without its frame. An available area of 1920 by 1040 and a
// frame adding 2 by 32 leave 1918 by 1008.
QSize frmSBC::window_room() const {
    const QScreen* on = screen();
    // Without a screen there is nothing to fit to, so Qt's largest widget size stands for no
    // limit.
    if (!on) return {QWIDGETSIZE_MAX, QWIDGETSIZE_MAX};
    // The window manager's frame: this window's once it has one, else as it decorates Main.
    const auto frame = [](const QWidget& w) { return w.frameGeometry().size() - w.size(); };
    // Before the window manager has framed the window, the frame geometry equals the plain
    // geometry and this is 0 by 0, which isNull detects below.
    const QSize own = frame(*this);
    return on->availableGeometry().size() - (isVisible() && !own.isNull() ? own : frame(main_));
}

// What window_room leaves for the scroll area after the layout's margins, the status bar and the
// one gap between the two. It must only be called once the layout and the status bar exist.
QSize frmSBC::contents_room() const {
    const QMargins margins = layout()->contentsMargins();
    return window_room() - QSize(margins.left() + margins.right(),
                                 margins.top() + margins.bottom() + layout()->spacing() +
                                     StatusBar1->sizeHint().height());
}

// Moves the window by the smallest shift that brings its frame inside the available area. If the
// frame is larger than the area, the left and top edges win, which keeps the title bar reachable.
void frmSBC::keep_on_screen() {
    if (!screen()) return;
    const QRect room = screen()->availableGeometry();
    const QRect frame = frameGeometry();
    // Zero or negative: it pulls the window left or up only when its far edge is outside. With the
    // area ending at 1919 and the frame at 2099, the shift is -180.
    QPoint shift(std::min(0, room.right() - frame.right()),
                 std::min(0, room.bottom() - frame.bottom()));
    // Limits that pull, or pushes right when the frame starts left of the area. A frame from 100
    // to 2299 in an area from 0 to 1919 would need -380, but -100 already puts its left edge at 0,
    // so -100 is used.
    shift.rx() = std::max(shift.x(), room.left() - frame.left());
    shift.ry() = std::max(shift.y(), room.top() - frame.top());
    // pos() includes the frame, so a shift worked out from frameGeometry can be added to it
    // directly.
    if (!shift.isNull()) move(pos() + shift);
}

// Arms fit_to_room afresh on each show. The fit is tried once from the event loop and again on
// each move until a frame is found.
void frmSBC::showEvent(QShowEvent* event) {
    SideWindow::showEvent(event);
    // Laid out before its frame was known; the platform places a new window after this event,
    // and a window manager frames it later still.
    fit_when_framed_ = true;
    // Queued, so it runs after the current event has finished; Qt drops the call if this window is
    // destroyed first.
    QMetaObject::invokeMethod(this, &frmSBC::fit_to_room, Qt::QueuedConnection);
}

void frmSBC::moveEvent(QMoveEvent* event) {
    SideWindow::moveEvent(event);
    // Catches the case where the frame arrives after the queued call. Once the fit is done the
    // flag is clear, so the user's later moves are left alone.
    if (fit_when_framed_) fit_to_room();
}

void frmSBC::fit_to_room() {
    // Equal sizes mean there is no frame yet. The flag stays set, so a later move can try again.
    if (!fit_when_framed_ || !isVisible() || frameGeometry().size() == size()) return;
    // Cleared before the resize and move below, because move leads back here through moveEvent and
    // would otherwise run the fit again.
    fit_when_framed_ = false;
    // The minimum and size are those of the room the frame leaves.
    if (auto* area = findChild<ContentsArea*>()) area->updateGeometry();
    // The layout must take the new minimum before the resize; the old one, based on Main's frame,
    // could be larger and would keep the window from shrinking far enough.
    layout()->activate();
    const QSize room = window_room();
    // Only ever shrinks: a window that fits within the room keeps its size.
    if (size() != size().boundedTo(room)) resize(size().boundedTo(room));
    keep_on_screen();
}

frmSBC::~frmSBC() = default;

// Lays out one row per channel, DAC on the left and ADC on the right, with the settings for the
// whole tab in a column beside them.
QWidget* frmSBC::build_channels_tab() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    for (int c = 0; c < 8; ++c) {
        lblReadDacLabel[c] = new QLabel(numbered("DAC ", c), page);
        txtSendDac[c] = number_box(QStringLiteral("2.5"), page);
        lblVolt[c] = new QLabel(QStringLiteral("v"), page);
        cmdSendDac[c] = button(QStringLiteral("Send"), page);
        lblReadAdcLabel[c] = new QLabel(numbered("ADC ", c), page);
        lblReadAdc[c] = value_label(QStringLiteral("2.5"), page);
        // lblVolt holds both halves: 0 to 7 belong to the DACs and 8 to 15 to the ADCs.
        lblVolt[8 + c] = new QLabel(QStringLiteral("v"), page);
        cmdReadAdc[c] = button(QStringLiteral("Read"), page);
        int col = 0;
        // The order of this list is the column order. It puts Send in column 3 and Read in column
        // 7, where the two "All" buttons are placed below.
        for (QWidget* w : std::initializer_list<QWidget*>{
                 lblReadDacLabel[c], txtSendDac[c], lblVolt[c], cmdSendDac[c], lblReadAdcLabel[c],
                 lblReadAdc[c], lblVolt[8 + c], cmdReadAdc[c]})
            grid->addWidget(w, c, col++);
    }
    cmdSendAllDacs = button(QStringLiteral("Send All"), page);
    cmdReadAdcAll = button(QStringLiteral("Read All"), page);
    grid->addWidget(cmdSendAllDacs, 8, 3);
    grid->addWidget(cmdReadAdcAll, 8, 7);

    auto* side = new QVBoxLayout;
    auto* set_all = new QHBoxLayout;
    txtSetAllDac = number_box(QStringLiteral("2.5"), page);
    cmdSetAllDac = button(QStringLiteral("Set All"), page);
    set_all->addWidget(txtSetAllDac);
    set_all->addWidget(cmdSetAllDac);
    side->addLayout(set_all);
    Frame2 = new QGroupBox(QStringLiteral("Units"), page);
    auto* units = new QVBoxLayout(Frame2);
    optDacUnits[0] = new vb::OptionButton(QStringLiteral("HEX"), Frame2);
    optDacUnits[1] = new vb::OptionButton(QStringLiteral("Volts"), Frame2);
    // Matches the range text below, which is in volts; both have to change together if the design
    // default does.
    optDacUnits[1]->setValue(true);
    units->addWidget(optDacUnits[0]);
    units->addWidget(optDacUnits[1]);
    side->addWidget(Frame2);
    lblDacRange = new QLabel(QStringLiteral("Range: 0 to 2.5 volts"), page);
    side->addWidget(lblDacRange);
    fraBertan[0] = new QGroupBox(QStringLiteral("Bertan"), page);
    auto* bertan = new QVBoxLayout(fraBertan[0]);
    chkBertanDac = new vb::CheckBox(QStringLiteral("Use Bertan command set"), fraBertan[0]);
    bertan->addWidget(chkBertanDac);
    side->addWidget(fraBertan[0]);
    side->addStretch();
    // Spans the eight channel rows and the row of "All" buttons.
    grid->addLayout(side, 0, 8, 9, 1);
    // Column 4 holds the ADC labels; the extra width sets them apart from the DAC half.
    grid->setColumnMinimumWidth(4, 60);
    return page;
}

// Stacks the port rows, the unit choice and the pin converter in columns 0 to 8, and puts the
// separate pin panel in column 9 beside them.
QWidget* frmSBC::build_digital_tab() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    const char* const headers[4] = {"Write Direction", "Read Data", "Write Data", "Read Direction"};
    // Columns: write direction, read direction, write data, read data.
    const int header_col[4] = {1, 7, 5, 3};
    // Each header spans two columns, the box and its button. "Read Data", at index 1, goes to
    // column 7, over the read value and its Read button in column 8.
    for (int i = 0; i < 4; ++i) {
        lblIoHeader[i] = new QLabel(QLatin1String(headers[i]), page);
        grid->addWidget(lblIoHeader[i], 0, header_col[i], 1, 2);
    }
    // By the legend below, a 1 bit is an input. The starting texts therefore describe ports 0 and
    // 1 as all outputs and ports 2 and 3, at 255, as all inputs.
    const char* const directions[4] = {"0", "0", "255", "255"};
    for (int p = 0; p < 4; ++p) {
        lblPortIo[p] = new QLabel(numbered("Port ", p), page);
        txtDirIo[p] = number_box(QLatin1String(directions[p]), page, 48);
        cmdWriteDirIo[p] = button(QStringLiteral("Write"), page);
        txtDirIoRead[p] = value_label(QStringLiteral("00"), page);
        cmdReadDirIo[p] = button(QStringLiteral("Read"), page);
        txtWriteIo[p] = number_box(QStringLiteral("255"), page, 48);
        cmdWriteIo[p] = button(QStringLiteral("Write"), page);
        lblReadIo[p] = value_label(QStringLiteral("00"), page);
        cmdReadIo[p] = button(QStringLiteral("Read"), page);
        int col = 0;
        for (QWidget* w : std::initializer_list<QWidget*>{
                 lblPortIo[p], txtDirIo[p], cmdWriteDirIo[p], txtDirIoRead[p], cmdReadDirIo[p],
                 txtWriteIo[p], cmdWriteIo[p], lblReadIo[p], cmdReadIo[p]})
            grid->addWidget(w, 1 + p, col++);
    }
    Label4 = new QLabel(QStringLiteral("1=Input 0=Output"), page);
    grid->addWidget(Label4, 5, 1, 1, 3);
    cmdReadAllIo = button(QStringLiteral("Read All"), page);
    grid->addWidget(cmdReadAllIo, 5, 8);

    Frame3 = new QGroupBox(QStringLiteral("Units"), page);
    auto* units = new QHBoxLayout(Frame3);
    optIoUnits[0] = new vb::OptionButton(QStringLiteral("HEX"), Frame3);
    optIoUnits[1] = new vb::OptionButton(QStringLiteral("Binary"), Frame3);
    optIoUnits[1]->setValue(true);
    units->addWidget(optIoUnits[0]);
    units->addWidget(optIoUnits[1]);
    grid->addWidget(Frame3, 6, 0, 1, 3);
    lblIoRange = new QLabel(QStringLiteral("Range: 0 to 255"), page);
    grid->addWidget(lblIoRange, 6, 3, 1, 3);
    fraBertan[1] = new QGroupBox(QStringLiteral("Bertan"), page);
    auto* bertan = new QVBoxLayout(fraBertan[1]);
    chkBertan = new vb::CheckBox(QStringLiteral("Use Bertan command set"), fraBertan[1]);
    bertan->addWidget(chkBertan);
    grid->addWidget(fraBertan[1], 6, 6, 1, 3);

    // The caption's words stand each over its box ("Port Pin" before the boxes): spaces in one
    // label line up with nothing in a proportional font. The label keeps the caption's text.
    lblBinConvert = new QLabel(
        QStringLiteral("Port Pin   1   2    3   4      5   6   7    8         Binary       Hex"),
        page);
    lblBinConvert->hide();
    // Gives twelve words: 0 and 1 are "Port Pin", 2 to 9 the pin numbers, 10 "Binary" and 11
    // "Hex". The fixed indexes below depend on that count, so a caption with fewer words would be
    // read past its end.
    const QStringList words = lblBinConvert->text().split(u' ', Qt::SkipEmptyParts);
    auto* pins = new QGridLayout;
    pins->addWidget(new QLabel(words[0] + u' ' + words[1], page), 1, 0);
    // The captions count from 1 but the array from 0: the box under "1" is txtBin[0], in grid
    // column 1.
    for (int b = 0; b < 8; ++b) {
        txtBin[b] = number_box(QStringLiteral("0"), page, 24);
        pins->addWidget(new QLabel(words[2 + b], page), 0, 1 + b, Qt::AlignHCenter);
        pins->addWidget(txtBin[b], 1, 1 + b);
    }
    lblBinVal = value_label(QStringLiteral("0"), page);
    lblHexVal = value_label(QStringLiteral("00"), page);
    pins->addWidget(new QLabel(words[10], page), 0, 9, Qt::AlignHCenter);
    pins->addWidget(new QLabel(words[11], page), 0, 10, Qt::AlignHCenter);
    pins->addWidget(lblBinVal, 1, 9);
    pins->addWidget(lblHexVal, 1, 10);
    // An empty column takes the spare width, so the pin boxes stay close together under their
    // numbers.
    pins->setColumnStretch(11, 1);
    grid->addLayout(pins, 7, 0, 2, 9);
    Label3 = new QLabel(QStringLiteral("0=Low 1=High"), page);
    grid->addWidget(Label3, 9, 0, 1, 3);

    fraPortPins = new QGroupBox(QStringLiteral("Bertran Interface: Port 0 Pins 0-7"), page);
    auto* frame = new QGridLayout(fraPortPins);
    Label5 = new QLabel(QStringLiteral("Set Output Hi / Lo"), fraPortPins);
    Label6 = new QLabel(QStringLiteral("Set Output Hi / Lo"), fraPortPins);
    frame->addWidget(Label5, 0, 1, 1, 2);
    frame->addWidget(Label6, 0, 3, 1, 2);
    for (int b = 0; b < 8; ++b) {
        lblPortPins[b] = new QLabel(numbered("Output ", b), fraPortPins);
        cmdH[b] = button(numbered("H", b), fraPortPins);
        cmdL[b] = button(numbered("L", b), fraPortPins);
        txtPortPinWrite[b] = number_box(QStringLiteral("0"), fraPortPins, 32);
        cmdPortPinWrite[b] = button(QStringLiteral("Write"), fraPortPins);
        lblPortPinRead[b] = value_label(QStringLiteral("0"), fraPortPins);
        cmdPortPinRead[b] = button(QStringLiteral("Read"), fraPortPins);
        int col = 0;
        // Follows the column order again: H and L land in columns 1 and 2 under Label5, the write
        // box and button in 3 and 4 under Label6.
        for (QWidget* w : std::initializer_list<QWidget*>{lblPortPins[b], cmdH[b], cmdL[b],
                                                          txtPortPinWrite[b], cmdPortPinWrite[b],
                                                          lblPortPinRead[b], cmdPortPinRead[b]})
            frame->addWidget(w, 1 + b, col++);
    }
    lblBertan[3] =
        new QLabel(QStringLiteral("1 = Hi = Disable        0 = Lo = Enable"), fraPortPins);
    frame->addWidget(lblBertan[3], 9, 0, 1, 7);
    // A hidden widget takes no room in a layout, so the tab is first sized without this panel. If
    // it is shown later, the body's layout request makes the scroll area ask for more.
    fraPortPins->hide();
    grid->addWidget(fraPortPins, 0, 9, 10, 1);
    grid->setRowStretch(10, 1);
    return page;
}

// Puts the calibration table across the top and the calibrate, digital test and scan groups
// beneath it, with the print button in the fourth column. The table gets its size later, from
// SetUpGrid in the constructor.
QWidget* frmSBC::build_calibration_tab() {
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    MSFlexGrid1 = new vb::FlexGrid(page);
    grid->addWidget(MSFlexGrid1, 0, 0, 1, 4);

    Frame4 = new QGroupBox(QStringLiteral("Calibrate Channels  (IEEE Only)"), page);
    auto* cal = new QGridLayout(Frame4);
    cmdDec = button(QStringLiteral("< CH"), Frame4);
    txtChannel = number_box(QStringLiteral("0"), Frame4, 40);
    txtChannel->setAlignment(Qt::AlignCenter);
    cmdInc = button(QStringLiteral("CH >"), Frame4);
    cal->addWidget(cmdDec, 0, 0);
    cal->addWidget(txtChannel, 0, 1);
    cal->addWidget(cmdInc, 0, 2);
    cmdCal = button(QStringLiteral("Calibrate Channel"), Frame4);
    cmdCancelCal = button(QStringLiteral("Cancel Calibration"), Frame4);
    // Shares a grid cell with cmdCal, so only one of the two should be visible at a time.
    cmdCancelCal->hide();
    // Cancel takes Calibrate's place as it is: the frame does not widen for its caption.
    cmdCancelCal->setSizePolicy(QSizePolicy::Ignored, cmdCancelCal->sizePolicy().verticalPolicy());
    cal->addWidget(cmdCal, 1, 0, 1, 3);
    cal->addWidget(cmdCancelCal, 1, 0, 1, 3);
    cmdWriteCal = button(QStringLiteral("Save to EEPROM"), Frame4);
    cal->addWidget(cmdWriteCal, 2, 0, 1, 3);
    grid->addWidget(Frame4, 1, 0);

    Frame5 = new QGroupBox(QStringLiteral("Digital Test"), page);
    auto* dig = new QGridLayout(Frame5);
    cmdDigTestFull = button(QStringLiteral("Full Test"), Frame5);
    cmdDigTestWrite = button(QStringLiteral("Write Test"), Frame5);
    cmdDigTestRead = button(QStringLiteral("Readback Test"), Frame5);
    cmdDigTestAbort = button(QStringLiteral("Cancel Test"), Frame5);
    dig->addWidget(cmdDigTestFull, 0, 0);
    dig->addWidget(cmdDigTestWrite, 0, 1);
    dig->addWidget(cmdDigTestRead, 1, 0);
    dig->addWidget(cmdDigTestAbort, 1, 1);
    grid->addWidget(Frame5, 1, 1);
    auto* progress = new QGridLayout;
    Label1 = new QLabel(QStringLiteral("Channel        Test Pin         Data"), page);
    lblChannel = value_label(QStringLiteral("0"), page);
    lblPData = value_label(QStringLiteral("0"), page);
    lblPortValue = value_label(QStringLiteral("0"), page);
    // One label spans the three values, so its spaces stand in for column positions, as in the
    // constants header.
    progress->addWidget(Label1, 0, 0, 1, 3);
    progress->addWidget(lblChannel, 1, 0);
    progress->addWidget(lblPData, 1, 1);
    progress->addWidget(lblPortValue, 1, 2);
    dig->addLayout(progress, 2, 0, 1, 2);

    Frame6 = new QGroupBox(QStringLiteral("Scan DACs and ADCs"), page);
    auto* scan = new QVBoxLayout(Frame6);
    cmdScan = button(QStringLiteral("Scan All"), Frame6);
    cmdScanCals = button(QStringLiteral("Scan Calibrations Only"), Frame6);
    cmdCancelScan = button(QStringLiteral("Cancel Scan"), Frame6);
    for (QWidget* w : {cmdScan, cmdScanCals, cmdCancelScan}) scan->addWidget(w);
    grid->addWidget(Frame6, 1, 2);
    cmdPrintCals = button(QStringLiteral("Print Grid"), page);
    grid->addWidget(cmdPrintCals, 1, 3, Qt::AlignBottom);
    grid->setRowStretch(2, 1);
    return page;
}

// Builds the right-hand column: the choice of link, the measuring instrument's address and the
// serial number controls.
QWidget* frmSBC::build_link_column() {
    auto* column = new QWidget(this);
    auto* box = new QVBoxLayout(column);
    box->setContentsMargins(0, 0, 0, 0);
    fraCommMeth = new QGroupBox(QStringLiteral("Communications Method"), column);
    auto* link = new QGridLayout(fraCommMeth);
    const char* const captions[3] = {"RS-232", "IEEE", "TCP/IP"};
    // The index is also what OptSbcCommMeth_Click receives, so the captions must stay in the order
    // of the link constants.
    for (int i = 0; i < 3; ++i) {
        OptSbcCommMeth[i] = new vb::OptionButton(QLatin1String(captions[i]), fraCommMeth);
        link->addWidget(OptSbcCommMeth[i], i, 0);
    }
    OptSbcCommMeth[kLinkIeee]->setValue(true);
    cmdGetTcpip = button(QStringLiteral("TCPIP ?"), fraCommMeth);
    // The placeholder has the full length of a dotted address, so the label starts out with about
    // the width a real one needs.
    lblTcpip = value_label(QStringLiteral("000.000.000.000"), fraCommMeth);
    link->addWidget(cmdGetTcpip, 3, 0);
    link->addWidget(lblTcpip, 3, 1);
    box->addWidget(fraCommMeth);

    Frame1 = new QGroupBox(QStringLiteral("Measurement Instrument Address"), column);
    auto* meter = new QHBoxLayout(Frame1);
    Label2 = new QLabel(QStringLiteral("GPIB"), Frame1);
    cboMeasInstAdrGpib = channel_list(31, Frame1);
    meter->addWidget(Label2);
    meter->addWidget(cboMeasInstAdrGpib);
    meter->addStretch();
    box->addWidget(Frame1);

    auto* identity = new QGridLayout;
    // Created directly, not through number_box, so it has no fixed width and can fill both
    // columns.
    txtSnPassword = new vb::TextBox(column);
    txtSN = number_box(QStringLiteral("00/0000"), column, 80);
    Label7 = new QLabel(QStringLiteral("nn/yyww"), column);
    cmdSetSN = button(QStringLiteral("Set Serial Number"), column);
    identity->addWidget(txtSnPassword, 0, 0, 1, 2);
    identity->addWidget(txtSN, 1, 0);
    identity->addWidget(Label7, 1, 1);
    identity->addWidget(cmdSetSN, 2, 0, 1, 2);
    box->addLayout(identity);
    box->addStretch();
    return column;
}

// Builds two identical blocks side by side, index 0 for the DACs and 1 for the ADCs. In each, the
// upper row shows constants in labels and the lower row takes them in edit boxes.
QWidget* frmSBC::build_constant_sets() {
    auto* sets = new QWidget(this);
    auto* grid = new QGridLayout(sets);
    grid->setContentsMargins(0, 0, 0, 0);
    for (int i = 0; i < 2; ++i) {
        // A block is five columns wide: channel, value, gain, offset and button. The DAC block
        // starts at column 0 and the ADC block at 5.
        const int col = 5 * i;
        lblReadLabel[i] = new QLabel(kConstantsHeader, sets);
        cboChannel[i] = channel_list(7, sets);
        lblValue[i] = value_label(QStringLiteral("0.00"), sets);
        lblGain[i] = value_label(QStringLiteral("0.00"), sets);
        lblOffset[i] = value_label(QStringLiteral("0.00"), sets);
        cmdReadCal[i] =
            button(i == 0 ? QStringLiteral("Read DAC") : QStringLiteral("Read ADC"), sets);
        lblSetLabel[i] = new QLabel(kConstantsHeader, sets);
        cboChannelSet[i] = channel_list(7, sets);
        txtValue[i] = constant_box(QStringLiteral("2.5"), sets);
        txtGain[i] = constant_box(QStringLiteral("1.0"), sets);
        txtOffset[i] = constant_box(QStringLiteral("0.0"), sets);
        cmdSetCal[i] = button(i == 0 ? QStringLiteral("Set DAC") : QStringLiteral("Set ADC"), sets);
        cmdDefaultSet[i] = button(QStringLiteral("Default Settings"), sets);
        cmdCopy[i] = button(QStringLiteral("V"), sets);
        grid->addWidget(lblReadLabel[i], 0, col, 1, 4);
        grid->addWidget(cboChannel[i], 1, col);
        grid->addWidget(lblValue[i], 1, col + 1);
        grid->addWidget(lblGain[i], 1, col + 2);
        grid->addWidget(lblOffset[i], 1, col + 3);
        grid->addWidget(cmdReadCal[i], 1, col + 4);
        // Sits in the row between the constants shown above and the boxes below, in the button
        // column, which the four-column header leaves free.
        grid->addWidget(cmdCopy[i], 2, col + 4, Qt::AlignLeft);
        grid->addWidget(lblSetLabel[i], 2, col, 1, 4);
        grid->addWidget(cboChannelSet[i], 3, col);
        grid->addWidget(txtValue[i], 3, col + 1);
        grid->addWidget(txtGain[i], 3, col + 2);
        grid->addWidget(txtOffset[i], 3, col + 3);
        grid->addWidget(cmdSetCal[i], 3, col + 4);
        grid->addWidget(cmdDefaultSet[i], 4, col + 4);
    }
    grid->setColumnMinimumWidth(5, 0);
    return sets;
}

// Connects the controls to their click handlers, each wrapped in either board_operation or
// local_operation. A new control needs the right wrapper of the two, as no handler is connected
// bare here.
void frmSBC::wire_handlers() {
    auto board = [this](QPushButton* b, std::function<void()> handler) {
        // The handler is captured by value, since the parameter is gone by the time a click
        // arrives; the loop indexes below are copied for the same reason.
        connect(b, &QPushButton::clicked, this, [this, handler] { board_operation(handler); });
    };
    auto local = [this](QPushButton* b, std::function<void()> handler) {
        connect(b, &QPushButton::clicked, this, [this, handler] { local_operation(handler); });
    };
    for (int c = 0; c < 8; ++c) {
        board(cmdSendDac[c], [this, c] { cmdSendDac_Click(c); });
        board(cmdReadAdc[c], [this, c] { cmdReadAdc_Click(c); });
    }
    board(cmdSendAllDacs, [this] { cmdSendAllDacs_Click(); });
    board(cmdReadAdcAll, [this] { cmdReadAdcAll_Click(); });
    local(cmdSetAllDac, [this] { cmdSetAllDac_Click(); });
    for (int i = 0; i < 2; ++i) {
        // Option buttons and check boxes report through their own Click signal instead of clicked,
        // so they cannot use the `local` helper and spell out the same wrapping.
        connect(optDacUnits[i], &vb::OptionButton::Click, this,
                [this, i] { local_operation([this, i] { optDacUnits_Click(i); }); });
        board(cmdReadCal[i], [this, i] { cmdReadCal_Click(i); });
        board(cmdSetCal[i], [this, i] { cmdSetCal_Click(i); });
        local(cmdDefaultSet[i], [this, i] { cmdDefaultSet_Click(i); });
        local(cmdCopy[i], [this, i] { cmdCopy_Click(i); });
    }
    connect(chkBertanDac, &vb::CheckBox::Click, this,
            [this] { local_operation([this] { chkBertanDac_Click(); }); });
    for (int i = 0; i < 3; ++i)
        connect(OptSbcCommMeth[i], &vb::OptionButton::Click, this,
                [this, i] { local_operation([this, i] { OptSbcCommMeth_Click(i); }); });
    board(cmdCal, [this] { cmdCal_Click(); });
    // Calibrate goes through board_operation but its cancel button through local_operation; keep
    // the two apart when changing either wrapper.
    local(cmdCancelCal, [this] { cmdCancelCal_Click(); });
    board(cmdWriteCal, [this] { cmdWriteCal_Click(); });
    wire_ports_and_scans();
    // Main announces replies of more than one connection, so the index picks out the TCP/IP one.
    // With this window as the context object, Qt ends the connection when the window is destroyed.
    connect(&main_, &Main::replyShown, this, [this](int index, const QString& text) {
        if (index == kTcpIp1) on_tcp_reply(text);
    });
}

}  // namespace morvane
