/*
 * Runs the address search window, while the search itself is the main window's SearchGPIBLoop.
 * Loading shortens the control's timeout and arms a timer whose tick starts the first search; the
 * search button starts later ones. Cancelling and unloading both raise the shared flag
 * gbSearchCancel, and unloading also puts the earlier timeout back.
 */
#include "frm_gpib.h"

#include <QGridLayout>

#include "main_window.h"

namespace morvane {

namespace {
constexpr int kStartDelayMs = 25;
constexpr long kSearchTimeoutMs = 30;  // an absent instrument costs little more per probe
}  // namespace

frmGPIB::frmGPIB(Main& main) : SideWindow(main) {
    setWindowTitle(QStringLiteral("GPIB Address Search"));
    lblSearch = new QLabel(QStringLiteral("Searching..."), this);
    lblSearch->setMinimumWidth(260);
    cmdSearch = new QPushButton(QStringLiteral("Search Again"), this);
    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    cmdClose = new QPushButton(QStringLiteral("Close"), this);
    auto* grid = new QGridLayout(this);
    grid->addWidget(lblSearch, 0, 0, 1, 2);
    grid->addWidget(cmdSearch, 1, 0);
    grid->addWidget(cmdCancel, 1, 1);
    tmrStart = new vb::Timer(this);
    tmrStart->setEnabled(false);
    tmrStart->setInterval(kStartDelayMs);

    connect(tmrStart, &vb::Timer::tick, this, [this] { tmrStart_Timer(); });
    connect(cmdSearch, &QPushButton::clicked, this, [this] { StartSearch(); });
    connect(cmdCancel, &QPushButton::clicked, this, [this] { cmdCancel_Click(); });
    connect(cmdClose, &QPushButton::clicked, this, [this] { Unload(); });
    // Comes last because it uses the layout, the buttons and the timer made above.
    Form_Load();
}

void frmGPIB::Form_Load() {
    main_.shared().gbSearchCancel = false;
    cmdSearch->setEnabled(true);
    // Close takes Cancel's place: one of the two shows at a time.
    static_cast<QGridLayout*>(layout())->addWidget(cmdClose, 1, 1);
    ShowIdle();
    // Read before the short timeout is set; the other way round, Form_Unload would restore 30
    // instead of the earlier value.
    saved_timeout_ = main_.KDXControl1->Timeout();
    main_.KDXControl1->setTimeout(kSearchTimeoutMs);
    tmrStart->setEnabled(true);
}

void frmGPIB::Form_Unload() {
    main_.shared().gbSearchCancel = true;
    main_.KDXControl1->setTimeout(saved_timeout_);
}

void frmGPIB::ShowIdle() {
    cmdClose->show();
    cmdCancel->hide();
    cmdSearch->setEnabled(true);
}

void frmGPIB::tmrStart_Timer() {
    // Stopped first so that the timer starts one search per load and does not tick again.
    tmrStart->setEnabled(false);
    StartSearch();
}

void frmGPIB::StartSearch() {
    setWindowTitle(QStringLiteral("Searching..."));
    cmdSearch->setEnabled(false);
    cmdClose->hide();
    cmdCancel->show();
    main_.SearchGPIBLoop();
}

void frmGPIB::cmdCancel_Click() {
    ShowIdle();
    lblSearch->setText(QStringLiteral("Status: User canceled search."));
    main_.shared().gbSearchCancel = true;
}

}  // namespace morvane
