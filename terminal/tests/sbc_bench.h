// The maintenance window on one instsim board reached three ways: the RS-232 tab on its
// pseudo-terminal (COM2), TCP/IP-1 on its TCP port and the IEEE 488 tab through the GPIB
// library, whose test bus bridges the board to address 5 and the meter (probe on that
// board) to 16. Virtual time runs while the window waits, a step at a time once instsim has
// answered what it was sent: the peers answer in real time, however slow the machine.
#pragma once

#include <QAbstractButton>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "frm_sbc.h"
#include "instsim_process.h"
#include "terminal_fixture.h"

namespace morvane::testing {

// The simulated bus's test controls, bound from the library the control loads.
struct GpibSimControls {
    int (*load_config)(const char* path) = nullptr;
    void (*fail_next_call)(int error) = nullptr;
};

class SbcBench : public TerminalTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Chooses `tab` on Main and opens the window from the View menu.
    frmSBC& open_from_tab(int tab);
    // The window's button as the operator clicks it: its tab brought up, a mouse click.
    void click(QAbstractButton* button);
    void type(vb::TextBox* box, const QString& text);
    // Runs `action` once `ms` of virtual time from now have passed (inside a wait).
    void at(int ms, std::function<void()> action);
    // The board's bytes received since the last call, unescaped.
    std::string board_received();
    std::string control(const std::string& line) { return bench_.control(line); }
    // One reading of the meter, asked directly on its TCP port.
    double meter_now();
    // The error boxes' prompts, joined for a failure message.
    std::string boxes() const { return ui_.prompts().join(u'|').toStdString(); }
    // Saves a picture of the window in the build tree (build/tests/<name>.png).
    void grab(const QString& name);
    // Before virtual time moves on: instsim has answered all it was sent by then.
    void settle();

    instsim::testing::Instsim bench_;
    GpibSimControls gpib_;
    QPointer<frmSBC> sbc_;
    std::vector<std::unique_ptr<vb::Timer>> timers_;

public:
    SbcBench();
};

}  // namespace morvane::testing
