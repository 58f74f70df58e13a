// Main: the terminal's window and the owner of every connection: one tab per port, the
// command-list frame, the menus and the shared transfer state.
#pragma once

#include <QDateTime>
#include <QGroupBox>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QSet>
#include <array>
#include <functional>
#include <vector>

#include "controls/clock.h"
#include "controls/kdx_control.h"
#include "controls/mscomm.h"
#include "controls/widgets.h"
#include "controls/winsock.h"
#include "local_address.h"
#include "ports/gpib_port.h"
#include "ports/serial_port.h"
#include "ports/tcp_port.h"
#include "terminal_state.h"
#include "version_info.h"

namespace morvane {

// PortIndex: the index of every per-port control array and of the tabs.
enum PortIndex : int { kRs485 = 0, kRs232 = 1, kIeee488 = 2, kTcpIp1 = 3, kTcpIp2 = 4 };
inline constexpr int kPorts = 5;

inline constexpr uint32_t kLightOff = 0xC000;  // dark green
inline constexpr uint32_t kLightOn = 0xFF00;   // bright green

// How long a TCP/IP-2 split send waits for the reply to one part.
inline constexpr int kTcp2PartReplyTimeoutMs = kSplitPartReplyTimeoutMs;
// A TCP/IP-1 reply without a line end shows once the peer has been quiet this long.
inline constexpr int kTcp1QuietMs = kTcpJoinQuietMs;
// A list step takes a reply without its line end as complete once no piece came for this long.
inline constexpr int kListReplyQuietMs = kReplyQuietMs;
// The most a reply box holds: a longer reply shows in parts of this many characters.
inline constexpr qsizetype kReplyBoxLimit = 64 * 1024;

inline const QString kAppTitle = QStringLiteral("Morvane");

// The toolkit's general date form: the locale's short date, a blank and its long time
// without the zone.
QString GeneralDate(const QDateTime& when, const QLocale& locale);

class frmGPIB;
class frmAbout;
class frmPortConfig;
class frmList;

template <class T>
using PerPort = std::array<T*, kPorts>;

class Main : public QMainWindow {
    Q_OBJECT
public:
    // `sockets` answers the local-address lookup (the system's when null).
    explicit Main(modWinsockAPI::SocketApi* sockets = nullptr);
    ~Main() override;

    void Form_Load();
    void Form_Unload();

    // Windows opened from this one; unloading Main closes them (their close path runs) and
    // unloads them.
    void registerSideWindow(QWidget* window);
    bool Unloading() const { return unloading_; }
    // True while another window uses KDXControl1 (a meter read, a board operation over
    // GPIB): the IEEE 488 ticks skip, keeping a pending read for their next tick.
    bool GpibBorrowed() const { return gpib_borrowed_ > 0; }

    // The board-maintenance window.
    void mnuSBC_Click();

    // Port connections.
    void InitConnectionDefaults();
    void cmdConnect_Click(int index);
    void cmdDisconnect_Click(int index);
    void txtPort_Change(int index);
    void txtPort_KeyDown(int index, int key_code);
    void cboAddress485_Click();
    void cboIEEEPort_Click();
    void cboIEEEAddress_Click();
    void cboIEEEPort_Change();
    void cboIEEEAddress_Change();
    void txtTimeout488_Click();
    void txtTimeout488_KeyDown(int key_code);
    void txtTimeout488_LostFocus();

    // Sending commands.
    void cmdSend_Click(int index);
    void cmdIDN_Click(int index);
    void cmdSystErr_Click(int index);
    void cboOut_KeyDown(int index, int key_code);
    void cboMs_Click(int index);
    void chkLoop_Click(int index);

    // Replies and port status.
    void MSComm1_OnComm(int index);
    void tcpClient1_DataArrival(long bytes_total);
    void tcpClient2_DataArrival(long bytes_total);
    void tcpClient1_Error(long number, const QString& description);
    void tcpClient2_Error(long number, const QString& description);
    void Timer1_Timer(int index);
    void TimerLED_Timer();

    // Command-list grid and list files.
    void InitGrid();
    void cmdClear_Click();
    void cmdClearCol_Click();
    void mnuCmdList_Click();
    void cmdLoad_Click();
    void OpenFile();

    // List transfer and test checking.
    void cmdLoadToChmber_Click(int index);
    void cmdLoadFrmChmber_Click(int index);
    void cmdStop_Click(int index);
    void cmdSendList_Click() { cmdLoadToChmber_Click(SSTab1->Tab()); }
    void cmdGetList_Click() { cmdLoadFrmChmber_Click(SSTab1->Tab()); }
    void cmdStopSend_Click() { cmdStop_Click(SSTab1->Tab()); }
    void ResetTransferData(int index);
    void TimerTransfer_Timer(int index);

    // Side windows.
    void cmdSearchGPIB_Click();
    void cmdPortConfig_Click(int index);
    void cmdEditList_Click();
    void cmdSaveList_Click();
    void mnuAboutMV_Click();
    void SearchGPIBLoop();

    // Reply logging.
    void chkLog_Click(int index);
    void TimerLog_Timer();
    void PrintLog(int16_t port_code);

    // The millisecond clock and the event-pumping wait, as the side windows call them here.
    static int32_t MS_TIMER() { return vb::MS_TIMER(); }
    static void PauseMS(const int32_t& ms) { vb::PauseMS(ms); }

    TerminalState& shared() { return state_; }
    bool GpibReadPending() const { return gpib_port_->read_pending(); }
    QString GpibReply() const { return gpib_port_->reply(); }
    bool Tcp2ReplyWait() const { return tcp_port_[1]->split_waiting(); }
    // The port of each tab.
    Port& port(int index) const { return *ports_[index]; }

    // The log file ("Log.txt" in the program's folder) and the clock its lines are stamped by.
    QString LogFile = default_log_file();
    std::function<QDateTime()> Now = [] { return QDateTime::currentDateTime(); };
    // The program's version information, as the about box shows it.
    VersionInfo AppVersion = kVersionInfo;

    // The side windows while they are loaded.
    QPointer<frmGPIB> gpib_search;
    QPointer<frmPortConfig> port_config;
    QPointer<frmList> list_editor;
    QPointer<frmAbout> about_box;

    // Port objects.
    std::array<vb::MSComm*, 2> MSComm1{};
    vb::KDXControl* KDXControl1 = nullptr;
    vb::Winsock* tcpClient1 = nullptr;
    vb::Winsock* tcpClient2 = nullptr;

    // Per-port controls.
    vb::SSTab* SSTab1 = nullptr;
    PerPort<vb::ComboBox> cboOut{};
    PerPort<QPushButton> cmdSend{}, cmdIDN{}, cmdSystErr{}, cmdConnect{}, cmdDisconnect{};
    PerPort<vb::TextBox> txtIn{}, txtPort{}, txtAddress{};
    PerPort<vb::CheckBox> chkLoop{};
    PerPort<vb::ComboBox> cboMs{};
    PerPort<QLabel> lblMS{}, lblPort{}, lblAddress{}, Label3{}, Label1{}, lblStat{}, lblStatus{};
    PerPort<vb::Shape> shpComm{}, Shape1{};
    PerPort<vb::Timer> Timer1{}, TimerTransfer{};
    PerPort<QGroupBox> frameTrans{};
    PerPort<QPushButton> cmdLoadFrmChmber{}, cmdLoadToChmber{}, cmdStop{};
    PerPort<QLabel> lblSend{}, lblGet{};
    PerPort<vb::CheckBox> chkLog{};  // ports 3 and 4 only

    // Single controls.
    vb::ComboBox* cboAddress485 = nullptr;
    QLabel* lblPrefix = nullptr;
    std::array<QLabel*, 2> lblPortSet{};
    std::array<QPushButton*, 2> cmdPortConfig{};
    vb::ComboBox* cboIEEEPort = nullptr;
    vb::ComboBox* cboIEEEAddress = nullptr;
    QLabel* lblConnectStringLbl = nullptr;
    QLabel* lblConnectString = nullptr;
    QLabel* lbl488Timeout = nullptr;
    vb::TextBox* txtTimeout488 = nullptr;
    QPushButton* cmdSearchGPIB = nullptr;
    QPushButton* cmdLogger = nullptr;
    vb::Timer* tmrSearchGPIB = nullptr;
    vb::Timer* TimerLED = nullptr;
    vb::Timer* TimerLog = nullptr;
    std::unique_ptr<vb::CommonDialog> CommonDialog1;

    // The command-list frame.
    QGroupBox* fraSettingsList = nullptr;
    vb::FlexGrid* flexgridQDL = nullptr;
    QPlainTextEdit* txtQDL = nullptr;
    QLabel* lblFileName = nullptr;
    QLabel* lblListFileMemo = nullptr;
    QPushButton *cmdLoad = nullptr, *cmdEditList = nullptr, *cmdSaveList = nullptr,
                *cmdClear = nullptr, *cmdClearCol = nullptr, *cmdSendList = nullptr,
                *cmdStopSend = nullptr, *cmdGetList = nullptr;
    vb::CheckBox* chkStripOpr = nullptr;

    // Menus.
    QAction *mnuPrefs = nullptr, *mnuExit = nullptr, *mnuCmdList = nullptr, *mnuSBC = nullptr,
            *mnuHelp = nullptr, *mnuAboutMV = nullptr;

signals:
    // Unloading is done and no handler is suspended in a nested wait: the program may end.
    void unloaded();
    // A tab's reply box took `piece`, in place of what it showed or after it (each arrival
    // that shows one, also an empty or repeated piece).
    void replyShown(int index, const QString& piece);

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    static QString default_log_file();
    void build_window();
    QWidget* build_port_tab(int index);
    void equalize_fields();
    QWidget* build_list_frame();
    void size_grid();
    void fit_height();
    void build_menus();
    void wire_handlers();
    template <class Sender, class Signal, class Handler>
    void wire(Sender* sender, Signal signal, Handler handler);
    // Runs a handler; a run-time error it does not trap itself is shown, never thrown on.
    void guard(const std::function<void()>& body);

    // The loaded side window in `slot`, loading one when there is none.
    template <class W>
    W& side_window(QPointer<W>& slot);
    void place_dialog(QWidget& dialog);
    void pump_search_events();
    void end_search(bool found, const QString& reply);
    void end_search_without_device();

    void ApplyGpibTimeout();
    void AddToHistory(int index);
    void build_ports();
    void show_gpib_address();
    void HandleGpibResponse(int index);
    void BlinkCommLed(int index);
    void CommLedOff(int index);
    void WriteReplyToGrid(int index);
    // Grid cells: reads outside the grid give "", writes and moves outside it are dropped.
    QString cell(int row, int col) const;
    void set_cell(int row, int col, const QString& text);
    void show_cell(int row, int col);
    void apply_layout(int32_t list_type);
    void read_list(const QStringList& lines);
    void start_transfer(int index, bool get_list);
    bool check_row(int index);
    void transfer_syntax_error(int index);
    // What every arrival does: into the reply box, bounded, then to a list transfer.
    void reply_arrived(int index, const ReplyPiece& piece);
    void show_reply_piece(int index, const ReplyPiece& piece);
    void feed_transfer(int index, const ReplyPiece& piece);
    void reply_complete(int index);
    void list_quiet_tick();
    void tcp_error(int index, const QString& description);

    modWinsockAPI::SocketApi* sockets_;
    std::unique_ptr<modWinsockAPI::SystemSockets> system_sockets_;
    TerminalState state_;
    std::array<SerialPort*, 2> serial_port_{};
    GpibPort* gpib_port_ = nullptr;
    std::array<TcpPort*, 2> tcp_port_{};
    std::array<Port*, kPorts> ports_{};   // the table from tab to port
    int reply_row_ = 0;                   // the row whose reply is coming; 0 = none
    QSet<int> judged_rows_;               // rows holding a verdict: no reply writes over them
    vb::Timer* list_quiet_ = nullptr;     // ends a list step's reply that has no line end
    std::array<bool, kPorts> sending_{};  // a tab's send is under way (a split one waits)
    bool led_toggle_ = false;
    bool port_change_reentry_ = false;
    bool address_change_reentry_ = false;
    bool unloading_ = false;
    std::vector<QPointer<QWidget>> side_windows_;
    int search_generation_ = 0;  // each search's number; a newer one supersedes a running one
    QPointer<QWidget> sbc_window_;
    int gpib_borrowed_ = 0;
    // The receiving context of every wired handler. Declared last, so it goes first: the
    // handlers are cut off before the window's own parts are torn down, when closing the
    // widget still moves focus and emits its controls' signals.
    QObject handler_context_;
    friend class GpibBorrow;
};

// Keeps Main's GPIB ticks off KDXControl1 while it lives.
class GpibBorrow {
public:
    explicit GpibBorrow(Main& main) : main_(main) { ++main_.gpib_borrowed_; }
    ~GpibBorrow() { --main_.gpib_borrowed_; }
    GpibBorrow(const GpibBorrow&) = delete;
    GpibBorrow& operator=(const GpibBorrow&) = delete;

private:
    Main& main_;
};

}  // namespace morvane
