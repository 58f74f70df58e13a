/*
 * Runs the main window: it restores the window position and the control's address from the
 * settings, routes menu items to guarded handlers, and writes the same values back on closing. The
 * constructor creates the widgets and the control, which Form_Load then fills, so loading comes
 * second. Positions are twips in the settings and pixels on screen. Closing does not quit by
 * itself: closeEvent saves, hides the window and emits unloaded once nested waits have ended.
 */
#include "frm_scpi_command.h"

#include <QCloseEvent>
#include <QMenuBar>
#include <QPointer>
#include <QVBoxLayout>
#include <cmath>

#include "app_info.h"
#include "controls/clock.h"
#include "controls/ui_seams.h"
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "controls/widgets.h"
#include "frm_about.h"
#include "mod_basic.h"

namespace kdxcont {

namespace {

constexpr int kTwipsPerPixel = 15;
constexpr int kMaxCoordinatePixels = 32767;  // what a window coordinate holds

const QString kLabel1 = QStringLiteral(
    "This simple application allows you to  call the KDX control to send and receive strings "
    "to an instrument. To learn more about the KDX Custom Control see the Custom Control help "
    "file in 'Help' menu.");

// A stored position in twips as pixels. A text that is not a number, or one no window
// coordinate holds, stands for the default rather than ending the program.
int stored_position(const QString& key) {
    // The default is set first because a throwing CSng skips the assignment and leaves it in
    // place.
    float twips = kDefaultPositionTwips;
    try {
        twips = vb::CSng(
            vb::GetSetting(App::Title, kSection, key, QString::number(kDefaultPositionTwips)));
    } catch (const vb::VbError&) {
    }
    // The fraction is dropped toward zero: 1010 twips / 15 = 67.33 gives 67 pixels.
    const double pixels = std::trunc(double(twips) / kTwipsPerPixel);
    // Negating the comparison also rejects NaN, which fails every comparison. The check must
    // precede the cast, since converting an out-of-range double to int is undefined.
    if (!(std::fabs(pixels) <= kMaxCoordinatePixels))
        return vb::TwipsToPixels(kDefaultPositionTwips);
    return static_cast<int>(pixels);
}

// Inverse of stored_position: 67 pixels are stored as 1005 twips and read back as 67.
QString position_text(int pixels) {
    return vb::CStrSingle(static_cast<float>(pixels) * kTwipsPerPixel);
}

}  // namespace

frmScpiCommand::frmScpiCommand() {
    vb::SetAppTitle(App::Title);
    build_window();
    build_menus();
}

void frmScpiCommand::build_window() {
    KDXControl1 = new vb::KDXControl(this);
    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    Frame1 = new QGroupBox(central);
    Label1 = new QLabel(Frame1);
    Label1->setWordWrap(true);
    auto* frame_layout = new QVBoxLayout(Frame1);
    frame_layout->addWidget(Label1);
    layout->addWidget(Frame1);
    setCentralWidget(central);
    resize(420, 150);
}

void frmScpiCommand::build_menus() {
    QMenuBar* bar = menuBar();
    mnuExit = bar->addAction(QStringLiteral("E&xit"));
    mnuStartControl = bar->addAction(QStringLiteral("&Custom Control"));
    mnuHelp = bar->addMenu(QStringLiteral("&Help"));
    mnuCustomControl = mnuHelp->addAction(QStringLiteral("Help on &Custom Control"));
    mnuHelpLine = mnuHelp->addSeparator();
    mnuAbout = mnuHelp->addAction(QStringLiteral("&About"));
    on(mnuExit, &frmScpiCommand::mnuExit_Click);
    on(mnuStartControl, &frmScpiCommand::mnuStartControl_Click);
    on(mnuCustomControl, &frmScpiCommand::mnuCustomControl_Click);
    on(mnuAbout, &frmScpiCommand::mnuAbout_Click);
}

// Every handler runs under the run-time error guard: a failure shows its box and the
// program runs on.
void frmScpiCommand::on(QAction* item, void (frmScpiCommand::*handler)()) {
    connect(item, &QAction::triggered, this,
            [this, handler] { vb::RunHandler(this, [this, handler] { (this->*handler)(); }); });
}

void frmScpiCommand::Form_Load() {
    setWindowTitle(App::Title);
    getRegistry();
    Label1->setText(kLabel1);
}

void frmScpiCommand::getRegistry() {
    // For a top-level window, move, x() and y() all include the frame, so a saved position can be
    // restored without drifting by the title bar's height.
    move(stored_position(QStringLiteral("Left")), stored_position(QStringLiteral("Top")));
    // Kept as it stands: the control parses it only when it is used.
    KDXControl1->setIOAddress(
        vb::GetSetting(App::Title, kSection, QStringLiteral("IO Address"), kDefaultAddress));
}

void frmScpiCommand::SaveRegistry() {
    vb::SaveSetting(App::Title, kSection, QStringLiteral("Left"), position_text(x()));
    vb::SaveSetting(App::Title, kSection, QStringLiteral("Top"), position_text(y()));
    vb::SaveSetting(App::Title, kSection, QStringLiteral("IO Address"), KDXControl1->IOAddress());
}

void frmScpiCommand::Form_Unload() {
    SaveRegistry();
}

void frmScpiCommand::closeEvent(QCloseEvent* event) {
    event->accept();
    if (unloaded_) return;
    // Set before the handler runs, so a second close arriving during the save or a pending wait
    // neither saves nor signals again.
    unloaded_ = true;
    vb::RunHandler(this, [this] { Form_Unload(); });
    hide();
    // An about box opened from this window may still be on the call stack, so the signal waits for
    // it to return. The QPointer turns null if the window is destroyed first, and then nothing is
    // emitted.
    vb::NestedWaits::when_unwound([self = QPointer<frmScpiCommand>(this)] {
        if (self) emit self->unloaded();
    });
}

void frmScpiCommand::mnuExit_Click() {
    // Goes through closeEvent, so the menu and the title bar's close button save and unload alike.
    close();
}

void frmScpiCommand::mnuStartControl_Click() {
    KDXControl1->ShowPanel();
}

void frmScpiCommand::mnuCustomControl_Click() {
    ModBasic::WinHelpA(this, App::HelpFile, ModBasic::HELP_FINDER, 0);
}

void frmScpiCommand::mnuAbout_Click() {
    // Lives on the stack although it has a parent: its destructor removes it from the window's
    // children, so it is not deleted twice.
    frmAbout about(this);
    about.Form_Load();
    about.ShowModal();
}

}  // namespace kdxcont
