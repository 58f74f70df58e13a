// The report window, its entries and the report it writes.
#include "frm_sbc_print.h"

#include <QCloseEvent>
#include <QDate>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QLocale>

#include "calibration_report.h"
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "frm_sbc.h"
#include "mod_sbc.h"
#include "version_info.h"

namespace morvane {

namespace {

// Shown by PrintCals when plain_file_name turns the name down.
const QString kInvalidFileName = QStringLiteral(
    "Invalid file name.\r\n\r\nTo get the file name, connect to the XBC310, press the Auto Fill "
    "button then press the Generate Filename button. \r\nThe file name will be automatically "
    "generated from a combination of the part number and serial number.");
constexpr int kBoxWidth = 180;

// What the file name box may hold: a name in the dialog's folder, nothing that leads
// elsewhere.
bool plain_file_name(const QString& name) {
    // Only the whole names "." and ".." are refused here; a name such as "a..b" passes, since
    // without a "/" it stays one name.
    if (name == QLatin1String(".") || name == QLatin1String("..")) return false;
    // PrintCals appends the name to the dialog's folder, so "sub/a" would name a file in another
    // folder. Control characters and DEL are refused as well.
    for (QChar c : name)
        if (c == u'/' || c.unicode() < 0x20 || c.unicode() == 0x7F) return false;
    return true;
}

// The board's identification chooses the name: only letters, digits, ".", "_", "-" and
// blanks stay, and it may not begin with "." (so "/", "\" and ".." lead nowhere).
QString safe_file_name(const QString& name) {
    // Works on a copy and swaps characters one for one, so the length never changes: "12/3"
    // becomes "12_3" and ".cal" becomes "_cal".
    QString safe = name;
    for (QChar& c : safe) {
        const char16_t u = c.unicode();
        // The ranges are spelled out to keep ASCII only; a general letter test would let accented
        // and other alphabets' letters through.
        const bool kept = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') ||
                          (u >= u'0' && u <= u'9') || u == u'.' || u == u'_' || u == u'-' ||
                          u == u' ';
        if (!kept) c = u'_';
    }
    // Runs after the loop, but the order doesn't matter: the loop keeps "." and never produces
    // one. An empty name has no first character to replace and stays empty.
    if (safe.startsWith(u'.')) safe[0] = u'_';
    return safe;
}

// Removes the parts one after another, each from what the previous ones left, so a longer part
// must stand before a shorter one that it contains.
QString remove_all(QString text, std::initializer_list<const char*> parts) {
    for (const char* part : parts) text = vb::Replace(text, QLatin1String(part), QString());
    return text;
}

}  // namespace

// The window is a child of the maintenance window, which owns it and deletes it; this is why a
// plain reference to sbc can be kept. The constructor only builds and wires the controls, and the
// entries are filled by Form_Load.
frmSBCPrint::frmSBCPrint(frmSBC& sbc) : QWidget(&sbc, Qt::Dialog), sbc_(sbc) {
    setWindowTitle(QStringLiteral("XBC310 Calibration File Info"));
    auto* form = new QGridLayout(this);
    form->addWidget(build_group(QStringLiteral("PRODUCT INFORMATION"),
                                {{"Part Number", &txtPartNum},
                                 {"Serial Number", &txtSerialNum},
                                 {"PIC Firmware", &txtPicFirmWare},
                                 {"Rabbit Firmware", &txtRabbitVersion}}),
                    0, 0);
    form->addWidget(
        build_group(QStringLiteral("TEST INFORMATION"), {{"Test Date", &txtDate},
                                                         {"Test Utility Ver.", &txtAppVer},
                                                         {"Technician", &txtYourName}}),
        1, 0);
    form->addWidget(build_group(QStringLiteral("TEST METER"), {{"Meter Name", &txtMeterName},
                                                               {"Meter Model", &txtMeterModel},
                                                               {"Meter Cal Due", &txtMeterCalDue},
                                                               {"ADI Number", &txtMeterADINum}}),
                    0, 1);
    auto* file = new QGridLayout;
    file->addWidget(new QLabel(QStringLiteral("File Name"), this), 0, 0);
    txtFileName = new vb::TextBox(this);
    file->addWidget(txtFileName, 0, 1);
    cmdAutoFill = new QPushButton(QStringLiteral("Auto Fill"), this);
    cmdGenFilename = new QPushButton(QStringLiteral("Generate Filename"), this);
    cmdAccept = new QPushButton(QStringLiteral("Accept"), this);
    cmdCAncel = new QPushButton(QStringLiteral("Cancel"), this);
    file->addWidget(cmdAutoFill, 1, 0);
    file->addWidget(cmdGenFilename, 1, 1);
    file->addWidget(cmdAccept, 2, 0);
    file->addWidget(cmdCAncel, 2, 1);
    form->addLayout(file, 1, 1);
    StatusBar1 = new vb::StatusBar({QString()}, this);
    form->addWidget(StatusBar1, 2, 0, 1, 2);

    // Auto Fill talks to the board, so it runs as one of the maintenance window's board operations
    // and does nothing while another is running. Generate Filename and Accept use local_operation,
    // which needs no free link.
    connect(cmdAutoFill, &QPushButton::clicked, this,
            [this] { sbc_.board_operation([this] { cmdAutoFill_Click(); }); });
    connect(cmdGenFilename, &QPushButton::clicked, this,
            [this] { sbc_.local_operation([this] { cmdGenFilename_Click(); }); });
    connect(cmdAccept, &QPushButton::clicked, this,
            [this] { sbc_.local_operation([this] { cmdAccept_Click(); }); });
    // Cancel is connected directly, outside both wrappers, because all it does is close the
    // window.
    connect(cmdCAncel, &QPushButton::clicked, this, [this] { cmdCAncel_Click(); });
    resize(sizeHint());
}

// Builds one titled box of label and entry rows. Each row carries the address of a member pointer,
// and the new text box is stored through it, so a member is null until its group is built. Labels
// are read as Latin-1.
QWidget* frmSBCPrint::build_group(
    const QString& title, std::initializer_list<std::pair<const char*, vb::TextBox**>> rows) {
    auto* group = new QGroupBox(title, this);
    auto* grid = new QGridLayout(group);
    int r = 0;
    for (const auto& [label, box] : rows) {
        grid->addWidget(new QLabel(QLatin1String(label), group), r, 0);
        *box = new vb::TextBox(group);
        (*box)->setMinimumWidth(kBoxWidth);
        // The row number advances only here, after the label and its box have both been placed on
        // it.
        grid->addWidget(*box, r++, 1);
    }
    return group;
}

// The order matters. The remembered product data goes in first, so it remains if the board gives
// no usable reply; Auto Fill then overwrites it, and the file name comes last because it is made
// from the part and serial numbers.
void frmSBCPrint::Form_Load() {
    // Panels are counted from 1, and this bar has just one. The width relies on the resize at the
    // end of the constructor.
    StatusBar1->Panels(1).setWidth(vb::PixelsToTwips(width()) - 200);
    txtPartNum->setText(modSBC::RptPartNum);
    txtSerialNum->setText(modSBC::RptSerialNum);
    txtPicFirmWare->setText(modSBC::RptPicFirmware);
    txtRabbitVersion->setText(modSBC::RptRabbitVersion);
    cmdAutoFill_Click();
    // The date and the utility version are made anew on each load, unlike the technician and meter
    // entries, which come back as last accepted.
    modSBC::RptDate = QLocale::system().toString(QDate::currentDate(), QLocale::ShortFormat);
    txtDate->setText(modSBC::RptDate);
    modSBC::RptAppVer = QStringLiteral("%1.%2.%3")
                            .arg(kVersionInfo.major)
                            .arg(kVersionInfo.minor)
                            .arg(kVersionInfo.build);
    txtAppVer->setText(modSBC::RptAppVer);
    txtYourName->setText(modSBC::RptTechnician);
    txtMeterName->setText(modSBC::RptMeterName);
    txtMeterModel->setText(modSBC::RptMeterModel);
    txtMeterCalDue->setText(modSBC::RptMeterCalDue);
    txtMeterADINum->setText(modSBC::RptMeterADINum);
    cmdGenFilename_Click();
}

// Sends "*IDN?", waits 25 ms and reads the reply over the maintenance window's current link. The
// panel shows the command, then the reply. Form_Load also calls this directly, so it handles its
// own errors.
void frmSBCPrint::cmdAutoFill_Click() {
    vb::StatusPanel& panel = StatusBar1->Panels(1);
    try {
        QString command = QStringLiteral("*IDN?") + vb::vbCr;
        panel.setText(command);
        sbc_.OutputToSbc(command);
        sbc_.PauseMS(25);
        QString reply;
        sbc_.InputFromSbc(reply);
        panel.setText(reply);
        const QStringList fields = vb::Split(reply, QStringLiteral(","));
        // Fields up to index 4 are used below, so fewer than five is an error; extra ones are
        // ignored. On an error the reply stays readable after the prefix, and neither the boxes
        // nor the remembered values change.
        if (!reply.contains(u',') || fields.size() < 5) {
            panel.setText(QStringLiteral("SYNTAX ERROR: ") + panel.Text());
            return;
        }
        // With the reply "X,P/N_123,2.0,1.5,7/21" the part number becomes "123", the Rabbit
        // firmware "2.0", the PIC firmware "1.5" and the serial number "7/21". "P/N_" is listed
        // before "P/N", or the underscore would be left behind.
        txtPartNum->setText(vb::Trim(remove_all(fields[1], {"P/N_", "P/N", "p/n_", "p/n"})));
        // The serial number is the fifth field, where the reply's line ending lands if nothing
        // follows it.
        txtSerialNum->setText(vb::Trim(remove_all(fields[4], {"\r", "\n"})));
        txtPicFirmWare->setText(vb::Trim(fields[3]));
        txtRabbitVersion->setText(vb::Trim(fields[2]));
        // Remembered at once, without waiting for Accept, so the next report window starts with
        // this board's data even if this one is cancelled.
        modSBC::RptPartNum = txtPartNum->Text();
        modSBC::RptSerialNum = txtSerialNum->Text();
        modSBC::RptPicFirmware = txtPicFirmWare->Text();
        modSBC::RptRabbitVersion = txtRabbitVersion->Text();
    } catch (const SbcClosing&) {
        // The maintenance window is closing, and this one with it.
    } catch (const vb::VbError& e) {
        vb::MsgBox(QString::number(e.number()) + vb::vbCrLf + e.description(), vb::vbOKOnly, this);
    }
}

// Makes the name from the part number and the two halves of the serial number, swapped: part "123"
// with serial "7/21" gives "123_21-7". A serial number without "/" empties the box.
void frmSBCPrint::cmdGenFilename_Click() {
    const QString serial = txtSerialNum->Text();
    if (!serial.contains(u'/')) {
        txtFileName->setText(QString());
        return;
    }
    // The "/" found above guarantees two parts, so both indexes exist. Anything after a second "/"
    // is dropped.
    const QStringList parts = vb::Split(serial, QStringLiteral("/"));
    modSBC::RptFileName = safe_file_name(txtPartNum->Text() + u'_' + parts[1] + u'-' + parts[0]);
    txtFileName->setText(modSBC::RptFileName);
}

// Copies every entry to the shared values before PrintCals runs, so they are kept for the next
// window even when the operator cancels the save.
void frmSBCPrint::cmdAccept_Click() {
    modSBC::RptPartNum = txtPartNum->Text();
    modSBC::RptSerialNum = txtSerialNum->Text();
    modSBC::RptPicFirmware = txtPicFirmWare->Text();
    modSBC::RptRabbitVersion = txtRabbitVersion->Text();
    modSBC::RptDate = txtDate->Text();
    modSBC::RptAppVer = txtAppVer->Text();
    modSBC::RptTechnician = txtYourName->Text();
    modSBC::RptMeterName = txtMeterName->Text();
    modSBC::RptMeterModel = txtMeterModel->Text();
    modSBC::RptMeterCalDue = txtMeterCalDue->Text();
    modSBC::RptMeterADINum = txtMeterADINum->Text();
    modSBC::RptFileName = txtFileName->Text();
    PrintCals();
    Unload();
}

// Checks the name and the text first, then asks for the file, then writes. Each box or dialog
// waits for the operator, and the window may be closed meanwhile, so unloaded_ is tested again
// before going on.
void frmSBCPrint::PrintCals() {
    const QString name = vb::Trim(txtFileName->Text());
    if (!plain_file_name(name)) {
        vb::MsgBox(kInvalidFileName, vb::vbOKOnly, this);
        return;
    }
    // Refused before a file is chosen rather than written with stand-ins.
    if (const auto refusal = report::Unwritable(report_lines())) {
        vb::MsgBox(*refusal, vb::vbOKOnly, this);
        return;
    }
    CD.Filter = QStringLiteral("Text(*.txt)|*.txt");
    CD.FileName = CD.InitDir + name;
    CD.ConfirmOverwrite = false;  // asked below, once
    CD.ShowSave();
    const QString path = CD.FileName;
    if (path.isEmpty() || unloaded_) return;  // cancelled, or closed meanwhile
    // Keeps the folder with its closing "/", so the name can be appended directly next time:
    // "/cal/a.txt" leaves "/cal/". A path without "/" leaves an empty folder.
    CD.InitDir = path.left(path.lastIndexOf(u'/') + 1);
    // The question is asked only if the file exists. Any answer but Yes, or the window closing
    // while the question is up, leaves the old file untouched.
    if (QFileInfo::exists(path) &&
        (vb::MsgBox(path + QStringLiteral(" already exists.") + vb::vbCrLf +
                        QStringLiteral("Do you want to replace it?"),
                    vb::vbYesNo, this) != vb::vbYes ||
         unloaded_))
        return;
    // The lines are gathered again from the boxes and the grid as they stand now, not reused from
    // the check above.
    if (const auto failure = report::WriteReplacing(path, report_lines())) {
        vb::MsgBox(*failure, vb::vbOKOnly, this);
        return;
    }
    vb::MsgBox(QStringLiteral("Print Successful"), vb::vbOKOnly, this);
}

// Puts 21 heading and entry lines before the grid's lines. An empty entry still gets its line, so
// the count stays the same.
QStringList frmSBCPrint::report_lines() const {
    auto entry = [](const char* label, const vb::TextBox* box) {
        return QLatin1String(label) + u' ' + vb::Trim(box->Text());
    };
    QStringList lines{modSBC::RptLine1,
                      modSBC::RptLine2,
                      QStringLiteral("  XBC310 Calibration Report"),
                      QStringLiteral("  XBC310E - Single Board Computer"),
                      QString(),
                      QStringLiteral("PRODUCT INFORMATION"),
                      entry("  Serial Number: ", txtSerialNum),
                      entry("  PIC Firmware: ", txtPicFirmWare),
                      entry("  Part Number: ", txtPartNum),
                      entry("  Rabbit Firmware: ", txtRabbitVersion),
                      QStringLiteral("TEST INFORMATION"),
                      entry("  File Name: ", txtFileName),
                      entry("  Test Date: ", txtDate),
                      entry("  Test Utility Version: ", txtAppVer),
                      entry("  Technician: ", txtYourName),
                      QStringLiteral("TEST METER"),
                      entry("  Name: ", txtMeterName),
                      entry("  Model: ", txtMeterModel),
                      entry("  Calibration Due: ", txtMeterCalDue),
                      entry("  ADI Number: ", txtMeterADINum),
                      QString()};
    // Read from the maintenance window's live grid, so the report holds what that grid shows at
    // this moment.
    return lines + report::GridLines(*sbc_.MSFlexGrid1);
}

void frmSBCPrint::closeEvent(QCloseEvent* event) {
    // Set before anything else, so that PrintCals, if it is waiting in a dialog, stops on return
    // and PrintWindow no longer offers this window.
    unloaded_ = true;
    event->accept();
    vb::Unload(this);
}

// Null in two cases: the object is gone, which the QPointer notices, or it still exists but has
// been closed. The cast holds because cmdPrintCals_Click stores a frmSBCPrint.
frmSBCPrint* frmSBC::PrintWindow() const {
    auto* window = static_cast<frmSBCPrint*>(print_window_.data());
    return window && !window->Unloaded() ? window : nullptr;
}

// Keeps to one report window: an open one is brought to the front with its entries untouched, not
// loaded again.
void frmSBC::cmdPrintCals_Click() {
    if (frmSBCPrint* open = PrintWindow()) {
        open->show();
        open->raise();
        return;
    }
    auto* window = new frmSBCPrint(*this);  // a child of this window
    // Stored before Form_Load, so that the check after it can tell whether either window was
    // closed during the exchange with the board; if so, the new window is not shown.
    print_window_ = window;
    window->Form_Load();
    if (PrintWindow() && !Closing()) window->show();
}

}  // namespace morvane
