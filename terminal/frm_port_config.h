// frmPortConfig: the line settings of one serial port (the tab's when it loaded) in four
// boxes, presets for the controllers the terminal talks to, and OK, Cancel and Apply.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <array>

#include "controls/widgets.h"
#include "side_window.h"

namespace morvane {

class frmPortConfig : public SideWindow {
    Q_OBJECT
public:
    explicit frmPortConfig(Main& main);

    int port() const { return port_; }

    std::array<vb::ComboBox*, 4> cboCfg{};  // baud, parity, data bits, stop bits
    std::array<QLabel*, 4> lblLabel{};
    std::array<QPushButton*, 3> cmdPortConfig{};  // OK, Cancel, Apply
    std::array<QGroupBox*, 2> fraPresets{};
    std::array<QPushButton*, 1> cmdPreset485{};
    std::array<QPushButton*, 4> cmdPreset232{};

private:
    void build();
    void Form_Load();
    void cmdPortConfig_Click(int index);
    void cboCfg_Change() { cmdPortConfig[kApply]->setEnabled(true); }
    void fill(const char* baud, const char* parity, const char* data, const char* stop);
    // Runs a handler; a run-time error shows "Error: " with its number and description.
    void trap(const std::function<void()>& body);

    static constexpr int kOk = 0, kCancel = 1, kApply = 2;
    int16_t port_ = 0;
};

}  // namespace morvane
