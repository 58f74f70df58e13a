// frmGPIB: the GPIB address search dialog. It starts Main's search once it has loaded, shows
// its progress and can cancel it; the probing itself is Main::SearchGPIBLoop.
#pragma once

#include <QLabel>
#include <QPushButton>

#include "controls/clock.h"
#include "side_window.h"

namespace morvane {

class frmGPIB : public SideWindow {
    Q_OBJECT
public:
    explicit frmGPIB(Main& main);

    // The idle state: Close shown in place of Cancel, Search Again usable.
    void ShowIdle();

    vb::Timer* tmrStart = nullptr;
    QPushButton* cmdClose = nullptr;
    QPushButton* cmdSearch = nullptr;
    QPushButton* cmdCancel = nullptr;
    QLabel* lblSearch = nullptr;

protected:
    void Form_Unload() override;

private:
    void Form_Load();
    void StartSearch();
    void tmrStart_Timer();
    void cmdCancel_Click();

    long saved_timeout_ = 0;  // the control's time-out from before the dialog loaded
};

}  // namespace morvane
