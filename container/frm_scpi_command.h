// frmScpiCommand: the container's one window. It hosts the instrument-control control,
// opens its panel, the help page and the about box, and keeps the window position and the
// control's address in the per-user settings store between runs.
#pragma once

#include <QAction>
#include <QGroupBox>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>

#include "controls/kdx_control.h"

namespace kdxcont {

// The settings' section and the defaults of a first start.
inline const QString kSection = QStringLiteral("Properties");
inline constexpr int kDefaultPositionTwips = 50;
inline const QString kDefaultAddress = QStringLiteral("GPIB0::22");

class frmScpiCommand : public QMainWindow {
    Q_OBJECT
public:
    frmScpiCommand();

    void Form_Load();
    void getRegistry();
    void SaveRegistry();

    vb::KDXControl* KDXControl1 = nullptr;
    QGroupBox* Frame1 = nullptr;
    QLabel* Label1 = nullptr;
    QAction *mnuExit = nullptr, *mnuStartControl = nullptr;
    QMenu* mnuHelp = nullptr;
    QAction *mnuCustomControl = nullptr, *mnuHelpLine = nullptr, *mnuAbout = nullptr;

signals:
    // Unloading is done and no handler is suspended in a nested wait: the program may end.
    void unloaded();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void build_window();
    void build_menus();
    void on(QAction* item, void (frmScpiCommand::*handler)());
    void Form_Unload();
    void mnuExit_Click();
    void mnuStartControl_Click();
    void mnuCustomControl_Click();
    void mnuAbout_Click();

    bool unloaded_ = false;
};

}  // namespace kdxcont
