// frmAbout: the program's identity from its version information, and buttons for the
// system information program and the instrument-control control's own about box.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <functional>

#include "registry.h"
#include "side_window.h"

namespace morvane {

class frmAbout : public SideWindow {
    Q_OBJECT
public:
    explicit frmAbout(Main& main);

    // Starts the system information program; shows the unavailable box when it cannot.
    void StartSysInfo();
    // Reads a text or 32-bit number value; false (and `result` empty) when it cannot.
    static bool GetKeyValue(HKEY root, const QString& key_name, const QString& value_name,
                            QString& result);

    // Starts a program by its path as a process of its own, never through a shell.
    std::function<bool(const QString& program)> StartProgram;

    QLabel *lblTitle = nullptr, *lblVersion = nullptr, *lblProductName = nullptr,
           *lblFileDescription = nullptr, *lblDescription = nullptr, *lblCopyRight = nullptr;
    QLabel* picIcon = nullptr;
    QPushButton *cmdOK = nullptr, *cmdSysInfo = nullptr, *cmdKDXAbout = nullptr;

private:
    void build();
    void Form_Load();
};

}  // namespace morvane
