/*
 * Edits the line settings of one serial port as a comma-separated string of baud rate, parity,
 * data bits and stop bits. The constructor builds the controls from the tables below, then
 * Form_Load picks the port from Main's current tab and splits its settings into the four boxes.
 * Presets and typing change only the boxes; the port changes when OK or Apply joins them again and
 * hands the string to the port's control. Loading and the OK, Cancel and Apply clicks run inside
 * trap, which turns an exception into a message box.
 */
#include "frm_port_config.h"

#include <QGridLayout>
#include <QVBoxLayout>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "main_window.h"

namespace morvane {

namespace {

// One row of the form: the caption, the list entries and the text shown until Form_Load replaces
// it.
struct BoxDesign {
    const char* label;
    std::vector<const char*> items;
    const char* text;
};
// The order is that of the fields in the settings string, so index 1 must stay parity:
// parity_letter and Form_Load both rely on it.
const BoxDesign kBoxes[4] = {
    {"Baud Rate",
     {"110", "300", "600", "1200", "2400", "4800", "9600", "14400", "19200", "28800", "38400",
      "56000", "57600", "115200", "128000", "256000"},
     "9600"},
    {"Parity", {"E - Even", "M - Mark", "N - None", "O - Odd", "S - Space"}, "N"},
    {"Data Bits", {"4", "5", "6", "7", "8"}, "8"},
    {"Stop Bits", {"1", "1.5", "2"}, "1"},
};

struct Preset {
    const char* caption;
    const char* baud;
};
// Each table needs as many entries as its button array in the header has places, since the build
// loop uses one index for both.
const Preset kPresets485[] = {{"Default", "9600"}};
const Preset kPresets232[] = {
    {"XBC310E", "19200"}, {"Marvast", "57600"}, {"Feldrix", "19200"}, {"OXM", "19200"}};

// "O - Odd" and the other list items stand for their letter; typed text stays as it is.
QString parity_letter(const QString& text) {
    const QString t = vb::Trim(text);
    // "O - Odd" becomes "O", while a typed "O" matches no entry and comes back trimmed but
    // otherwise unchanged.
    for (const char* item : kBoxes[1].items)
        if (t == QLatin1String(item)) return t.left(1);
    return t;
}

}  // namespace

frmPortConfig::frmPortConfig(Main& main) : SideWindow(main) {
    build();
    // A failure while loading is shown and swallowed here, so the dialog is still constructed.
    trap([this] { Form_Load(); });
}

void frmPortConfig::build() {
    setWindowTitle(QStringLiteral("Port Configuration"));
    auto* layout = new QGridLayout(this);
    for (int i = 0; i < 4; ++i) {
        lblLabel[i] = new QLabel(QString::fromLatin1(kBoxes[i].label), this);
        cboCfg[i] = new vb::ComboBox(this);
        for (const char* item : kBoxes[i].items) cboCfg[i]->AddItem(QString::fromLatin1(item));
        cboCfg[i]->setText(QString::fromLatin1(kBoxes[i].text));
        cboCfg[i]->setMinimumContentsLength(9);
        layout->addWidget(lblLabel[i], i, 0);
        layout->addWidget(cboCfg[i], i, 1);
        // Connected after the design text is set: cboCfg_Change uses the Apply button, which is
        // not created until further down.
        connect(cboCfg[i], &vb::ComboBox::Change, this, [this] { cboCfg_Change(); });
        connect(cboCfg[i], &vb::ComboBox::Click, this, [this] { cboCfg_Change(); });
    }
    const auto presets = [this](int frame, const char* caption, const auto& table, auto& buttons) {
        fraPresets[frame] = new QGroupBox(QString::fromLatin1(caption), this);
        auto* column = new QVBoxLayout(fraPresets[frame]);
        for (size_t k = 0; k < std::size(table); ++k) {
            buttons[k] = new QPushButton(QString::fromLatin1(table[k].caption), fraPresets[frame]);
            column->addWidget(buttons[k]);
            const char* baud = table[k].baud;
            // The table's pointer is captured by value; it refers to a string literal, so it
            // outlives this call.
            connect(buttons[k], &QPushButton::clicked, this,
                    [this, baud] { fill(baud, "N", "8", "1"); });
        }
        column->addStretch();
    };
    presets(0, "RS-485 Presets", kPresets485, cmdPreset485);
    presets(1, "RS-232 Presets", kPresets232, cmdPreset232);
    // Both frames share one grid cell, and Form_Load shows just one of them.
    layout->addWidget(fraPresets[0], 0, 2, 5, 1);
    layout->addWidget(fraPresets[1], 0, 2, 5, 1);
    auto* buttons = new QHBoxLayout;
    const char* captions[3] = {"OK", "Cancel", "Apply"};
    for (int k = 0; k < 3; ++k) {
        cmdPortConfig[k] = new QPushButton(QString::fromLatin1(captions[k]), this);
        buttons->addWidget(cmdPortConfig[k]);
        connect(cmdPortConfig[k], &QPushButton::clicked, this,
                [this, k] { trap([this, k] { cmdPortConfig_Click(k); }); });
    }
    layout->addLayout(buttons, 5, 0, 1, 3);
}

void frmPortConfig::trap(const std::function<void()>& body) {
    try {
        body();
    } catch (const vb::VbError& e) {
        vb::MsgBox(QStringLiteral("Error: %1 ").arg(e.number()) + e.description(), vb::vbOKOnly,
                   this);
    } catch (const std::exception& e) {
        vb::MsgBox(QStringLiteral("Error: ") + QString::fromLocal8Bit(e.what()), vb::vbOKOnly,
                   this);
    }
}

void frmPortConfig::Form_Load() {
    port_ = static_cast<int16_t>(main_.SSTab1->Tab());
    fraPresets[0]->setVisible(port_ == kRs485);
    fraPresets[1]->setVisible(port_ != kRs485);
    // port_ also indexes MSComm1, so a tab that is neither serial port must stop here.
    if (port_ != kRs485 && port_ != kRs232) vb::RaiseError(vb::kErrSubscript);
    const QStringList fields = vb::Split(main_.MSComm1[port_]->Settings(), QStringLiteral(","));
    for (int i = 0; i < 4; ++i) {
        // A settings string with fewer than four fields ends the load here, with the boxes before
        // the gap already filled.
        if (i >= fields.size()) vb::RaiseError(vb::kErrSubscript);
        cboCfg[i]->setText(i == 1 ? fields[i].toUpper() : fields[i]);
    }
    cmdPortConfig[kOk]->setEnabled(true);
    cmdPortConfig[kCancel]->setEnabled(true);
    // Done after the boxes are filled, so that a Change raised by the filling cannot leave Apply
    // enabled.
    cmdPortConfig[kApply]->setEnabled(false);
}

void frmPortConfig::fill(const char* baud, const char* parity, const char* data, const char* stop) {
    const char* values[4] = {baud, parity, data, stop};
    for (int i = 0; i < 4; ++i) cboCfg[i]->setText(QString::fromLatin1(values[i]));
}

void frmPortConfig::cmdPortConfig_Click(int index) {
    // Boxes holding "19200", "N - None", "8" and "1" give "19200,N,8,1".
    const QString settings = vb::Trim(cboCfg[0]->Text()) + u',' + parity_letter(cboCfg[1]->Text()) +
                             u',' + vb::Trim(cboCfg[2]->Text()) + u',' +
                             vb::Trim(cboCfg[3]->Text());
    if (index == kCancel) return Unload();
    if (port_ != kRs485 && port_ != kRs232) vb::RaiseError(vb::kErrSubscript);
    // If the port's control throws on these settings, the lines below are skipped: trap shows the
    // error and the dialog stays open with the entries intact.
    main_.MSComm1[port_]->setSettings(vb::Trim(settings));
    if (index == kOk) Unload();
    else cmdPortConfig[kApply]->setEnabled(false);
}

}  // namespace morvane
