// frmSBCPrint: the calibration report's entries (product, test and meter data), filled from
// the board's identification where it can, and the report file written from the maintenance
// window's grid.
#pragma once

#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "controls/form_widgets.h"
#include "controls/widgets.h"

namespace morvane {

class frmSBC;

class frmSBCPrint : public QWidget {
    Q_OBJECT
public:
    explicit frmSBCPrint(frmSBC& sbc);

    void Form_Load();
    void cmdAutoFill_Click();
    void cmdGenFilename_Click();
    void cmdAccept_Click();
    void cmdCAncel_Click() { Unload(); }
    // Asks for the file and writes the calibration report.
    void PrintCals();
    // Closes the window without writing (also while PrintCals waits for the operator).
    void Unload() { close(); }
    bool Unloaded() const { return unloaded_; }

    vb::TextBox *txtPartNum = nullptr, *txtSerialNum = nullptr, *txtPicFirmWare = nullptr,
                *txtRabbitVersion = nullptr, *txtDate = nullptr, *txtAppVer = nullptr,
                *txtYourName = nullptr, *txtMeterName = nullptr, *txtMeterModel = nullptr,
                *txtMeterCalDue = nullptr, *txtMeterADINum = nullptr, *txtFileName = nullptr;
    QPushButton *cmdAutoFill = nullptr, *cmdGenFilename = nullptr, *cmdAccept = nullptr,
                *cmdCAncel = nullptr;
    vb::StatusBar* StatusBar1 = nullptr;
    vb::CommonDialog CD{this};

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    QWidget* build_group(const QString& title,
                         std::initializer_list<std::pair<const char*, vb::TextBox**>> rows);
    QStringList report_lines() const;

    frmSBC& sbc_;
    bool unloaded_ = false;
};

}  // namespace morvane
