// frmSBC: the board-maintenance window. It owns no connection: every command goes out
// through one of Main's ports (the link) and every reply comes from Main's reply boxes or
// its GPIB control.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QWidget>
#include <array>
#include <cstdint>
#include <functional>

#include "access_code.h"
#include "controls/form_widgets.h"
#include "controls/widgets.h"
#include "side_window.h"

namespace morvane {

class Main;
class frmSBCPrint;

// One channel's reading as the board reports it.
struct ChannelCal {
    float Value = 0;
    float Gain = 0;
    float Offset = 0;
    QString Raw;  // the whole reply, trimmed; alternative command set only
};

// A command the bus refused (no listener, time-out): shown on the status bar, not in a box.
inline constexpr long kErrWriteRefused = -2147221504 + 513;

// SbcCommMeth: the link to the board.
enum SbcLink : int16_t { kLinkRs232 = 0, kLinkIeee = 1, kLinkTcpIp = 2 };

class frmSBC : public SideWindow {
    Q_OBJECT
public:
    explicit frmSBC(Main& main);
    ~frmSBC() override;

    // Public operations, in the order other windows know them.
    static int32_t MS_TIMER();
    static void PauseMS(const int32_t& ms);
    void CallOptSbcCommMeth(const int16_t& Index);
    void OutputToSbc(QString& command);
    void InputFromSbc(QString& reply);

    void Form_Load();

    // Channels.
    void ReadAdcChannel(int16_t& channel, ChannelCal& rec);
    void ReadDacChannel(int16_t& channel, ChannelCal& rec);
    void cmdReadAdc_Click(int Index);
    void cmdReadAdcAll_Click();
    void cmdSendDac_Click(int Index);
    void cmdSendAllDacs_Click();
    void cmdSetAllDac_Click();
    void optDacUnits_Click(int Index);
    void chkBertanDac_Click();

    // Calibration and its constants.
    void cmdCal_Click();
    void cmdCancelCal_Click() { CancelCal = true; }
    void cmdReadCal_Click(int Index);
    void cmdSetCal_Click(int Index);
    void cmdDefaultSet_Click(int Index);
    void cmdCopy_Click(int Index);
    void cmdWriteCal_Click();

    // Digital ports.
    void cmdWriteDirIo_Click(int Index);
    void cmdReadDirIo_Click(int Index);
    void cmdWriteIo_Click(int Index);
    void cmdReadIo_Click(int Index);
    void optIoUnits_Click(int Index);
    void txtBin_KeyUp(int Index);
    void chkBertan_Click();
    void cmdH_Click(int Index);
    void cmdL_Click(int Index);
    void cmdPortPinWrite_Click(int Index);
    void cmdPortPinRead_Click(int Index);
    void cmdReadAllIo_Click();

    // Digital port tests.
    static int16_t test_data(const int16_t& pdata);
    void loopback(const int16_t& portout, const int16_t& portin, bool& Result);
    void cmdDigTestFull_Click();
    void cmdDigTestWrite_Click();
    void cmdDigTestRead_Click();
    void cmdDigTestAbort_Click() { AbortDigTest = true; }

    // Calibration scans and the channel selector.
    void cmdScan_Click();
    void cmdScanCals_Click();
    void cmdCancelScan_Click() { CancelScan = true; }
    void cmdInc_Click();
    void cmdDec_Click();
    void MSFlexGrid1_Click();

    // Board identity. The access code is checked off the window thread; the serial number's
    // box and button open once it is found.
    void txtSnPassword_KeyDown(int KeyCode, int Shift);
    bool CheckingAccessCode() const { return access_gate_.Checking(); }
    void cmdSetSN_Click();
    void cmdGetTcpip_Click();

    // The calibration report.
    void cmdPrintCals_Click();
    frmSBCPrint* PrintWindow() const;  // null while none is open

    // True while an operation that talks to the board runs (a second one is refused).
    bool Busy() const { return busy_; }
    bool Closing() const { return unloaded(); }

    // Window state.
    int16_t SbcCommMeth = kLinkIeee;
    int16_t DacUnits = 1;
    int16_t IoUnits = 1;
    bool CancelCal = false;
    bool CancelScan = false;
    bool AbortDigTest = false;
    std::array<QString, 13> RowLabels;

    // Tab 0 "DAC/ADC".
    vb::SSTab* SSTab1 = nullptr;
    std::array<QLabel*, 8> lblReadDacLabel{}, lblReadAdcLabel{}, lblReadAdc{};
    std::array<vb::TextBox*, 8> txtSendDac{};
    std::array<QPushButton*, 8> cmdSendDac{}, cmdReadAdc{};
    std::array<QLabel*, 16> lblVolt{};
    QPushButton *cmdSendAllDacs = nullptr, *cmdReadAdcAll = nullptr, *cmdSetAllDac = nullptr;
    vb::TextBox* txtSetAllDac = nullptr;
    QGroupBox* Frame2 = nullptr;
    std::array<vb::OptionButton*, 2> optDacUnits{};
    QLabel* lblDacRange = nullptr;
    std::array<QGroupBox*, 2> fraBertan{};
    vb::CheckBox* chkBertanDac = nullptr;

    // Tab 1 "Digital I/O".
    std::array<QLabel*, 4> lblPortIo{}, lblIoHeader{}, txtDirIoRead{}, lblReadIo{};
    std::array<vb::TextBox*, 4> txtDirIo{}, txtWriteIo{};
    std::array<QPushButton*, 4> cmdWriteDirIo{}, cmdReadDirIo{}, cmdWriteIo{}, cmdReadIo{};
    QLabel *Label4 = nullptr, *lblIoRange = nullptr, *lblBinConvert = nullptr, *Label3 = nullptr;
    QGroupBox* Frame3 = nullptr;
    std::array<vb::OptionButton*, 2> optIoUnits{};
    std::array<vb::TextBox*, 8> txtBin{};
    QLabel *lblBinVal = nullptr, *lblHexVal = nullptr;
    vb::CheckBox* chkBertan = nullptr;
    QGroupBox* fraPortPins = nullptr;
    std::array<QLabel*, 8> lblPortPins{}, lblPortPinRead{};
    std::array<QPushButton*, 8> cmdH{}, cmdL{}, cmdPortPinWrite{}, cmdPortPinRead{};
    QLabel *Label5 = nullptr, *Label6 = nullptr;
    std::array<vb::TextBox*, 8> txtPortPinWrite{};
    std::array<QLabel*, 4> lblBertan{};  // element 3 only
    QPushButton* cmdReadAllIo = nullptr;

    // Tab 2 "Calibration".
    vb::FlexGrid* MSFlexGrid1 = nullptr;
    QGroupBox *Frame4 = nullptr, *Frame5 = nullptr, *Frame6 = nullptr;
    vb::TextBox* txtChannel = nullptr;
    QPushButton *cmdDec = nullptr, *cmdInc = nullptr, *cmdCal = nullptr, *cmdCancelCal = nullptr,
                *cmdWriteCal = nullptr, *cmdPrintCals = nullptr;
    QPushButton *cmdDigTestFull = nullptr, *cmdDigTestWrite = nullptr, *cmdDigTestRead = nullptr,
                *cmdDigTestAbort = nullptr;
    QLabel *Label1 = nullptr, *lblChannel = nullptr, *lblPData = nullptr, *lblPortValue = nullptr;
    QPushButton *cmdScan = nullptr, *cmdScanCals = nullptr, *cmdCancelScan = nullptr;

    // On the form.
    QGroupBox* fraCommMeth = nullptr;
    std::array<vb::OptionButton*, 3> OptSbcCommMeth{};
    QPushButton* cmdGetTcpip = nullptr;
    QLabel* lblTcpip = nullptr;
    QGroupBox* Frame1 = nullptr;
    QLabel* Label2 = nullptr;
    vb::ComboBox* cboMeasInstAdrGpib = nullptr;
    vb::TextBox *txtSnPassword = nullptr, *txtSN = nullptr;
    QLabel* Label7 = nullptr;
    QPushButton* cmdSetSN = nullptr;
    std::array<QLabel*, 2> lblReadLabel{}, lblValue{}, lblGain{}, lblOffset{}, lblSetLabel{};
    std::array<vb::ComboBox*, 2> cboChannel{}, cboChannelSet{};
    std::array<QPushButton*, 2> cmdReadCal{}, cmdSetCal{}, cmdDefaultSet{}, cmdCopy{};
    std::array<vb::TextBox*, 2> txtValue{}, txtGain{}, txtOffset{};
    vb::StatusBar* StatusBar1 = nullptr;

    // All of the window's contents, but no more than the screen it is on has room for: the
    // rest scrolls.
    QSize sizeHint() const override;

protected:
    // The close path every way of closing takes (close box, Main's menu, Main unloading):
    // cancels what runs, gives replies half a second, clears Main's mark and puts Main back.
    void Form_Unload() override;
    // Sized before its frame was known: once shown and framed, held within the screen's
    // available area.
    void showEvent(QShowEvent* event) override;
    void moveEvent(QMoveEvent* event) override;

private:
    // Layout.
    QWidget* build_channels_tab();
    QWidget* build_digital_tab();
    QWidget* build_calibration_tab();
    QWidget* build_link_column();
    QWidget* build_constant_sets();
    void wire_handlers();
    void wire_ports_and_scans();  // the digital, test, scan, identity and report controls
    // Runs a handler of a button that talks to the board: nothing while another such
    // operation runs or the window closes; keeps Main's GPIB ticks off the control on the
    // IEEE link; a run-time error it does not trap shows the standard box.
    void board_operation(const std::function<void()>& body);
    // Runs a handler that does not talk to the board (errors show the standard box).
    void local_operation(const std::function<void()>& body);
    // The standard error box (number, CR LF, description); none while closing. A refused
    // write shows on status panel 2 instead.
    void ShowError(long number, const QString& description);
    void Form_QueryUnload();
    void SetUpGrid();  // rows, columns, labels and widths of the calibration grid
    void OptSbcCommMeth_Click(int Index);
    void ReadSbcReplyAgain(QString& reply);
    QString read_link();
    void on_tcp_reply(const QString& text);

    // Calibration steps.
    void TwoPointCalibration();
    float adc_reading(int16_t channel);
    float meter_reading(int16_t address);
    void fill_read_back(QString reply, int rows, bool whole_rest);
    bool cancelled() const { return CancelCal; }

    // Digital ports and their tests.
    void write_register(bool direction, int port, const QString& text);
    void read_register(bool direction, int port);
    void RunDirectionTest();
    void RunLoopbackTest();
    void run_port_test(bool direction, bool loop_back);

    // Scans.
    void scan(bool with_meter);
    QString scan_meter_reply();

    // The link the exchange takes: the window's, or GPIB for the scan's meter query.
    int16_t exchange_link() const { return forced_link_ >= 0 ? forced_link_ : SbcCommMeth; }
    int16_t forced_link_ = -1;
    friend class frmSBCPrint;         // Auto Fill is one of this window's board operations
    QPointer<QWidget> print_window_;  // the report window, a frmSBCPrint

    // Status panels 1 and 2: half the status bar each, less 10 twips, as the bar's width goes.
    void fit_status_panels();
    bool eventFilter(QObject* watched, QEvent* event) override;
    // What the screen's available area leaves for the window inside its frame, and for the
    // scrolled contents in it.
    QSize window_room() const;
    QSize contents_room() const;
    // Moves the window back within its screen's available area where it stands out.
    void keep_on_screen();
    void fit_to_room();
    bool fit_when_framed_ = false;

    int narrow_width_ = 0, widened_width_ = 0;  // the window's width around the pin panel
    bool busy_ = false;
    access_code::Gate access_gate_;
    void access_opened();
    bool dac_units_running_ = false;
    bool bertan_dac_running_ = false;
    // Link 2: every text Main's handler leaves in txtIn(3) after our write, in order.
    bool gathering_ = false;
    QString gathered_;
};

// Raised by the exchange once the window is closing: the operation ends without a box.
struct SbcClosing {};

}  // namespace morvane
