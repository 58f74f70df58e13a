/*
 * Builds the terminal's main window and ties it to its handlers: a tab for each port, the
 * command-list frame with its grid, the menus, the timers and the port objects. The constructor
 * makes the widgets and menus first and the connections last, because connecting needs every
 * sender to exist. Signals reach the handlers through wire and guard, so all of them run under
 * vb::RunHandler. Form_Load then puts in the starting values, and Form_Unload closes ports, side
 * windows and open waits before it announces that the window is done.
 */
#include "main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QMenuBar>
#include <QScrollBar>
#include <QVBoxLayout>
#include <algorithm>
#include <type_traits>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "list_file.h"

namespace morvane {

namespace {

const QString kCaption = QStringLiteral("Vantu Engineering Morvane");
// Indexed by port number, like the other per-port arrays, so the order must follow the port
// constants.
const char* const kTabCaptions[kPorts] = {"RS-485", "RS-232", "IEEE 488", "TCP/IP-1", "TCP/IP-2"};
const char* const kLoopTimes[] = {"100",  "250",  "500",   "750",   "1000",
                                  "2000", "5000", "10000", "30000", "60000"};

constexpr int kStretchColumn = 6;  // of a tab's grid: after the connect buttons
constexpr int kFieldFrame = 4;     // a box's frame and inner margin, each side
constexpr int kCommentLines = 4;   // shown by the comments box
constexpr int kGridRows = 7;       // data rows the grid shows at least

// Changes a copy of the widget's own font, so family and style stay as they were.
void set_point_size(QWidget* w, int points) {
    QFont f = w->font();
    f.setPointSize(points);
    w->setFont(f);
}

}  // namespace

// A socket interface passed in is borrowed: the caller keeps it alive as long as the window uses
// it. With null the window makes the system one and owns it.
Main::Main(modWinsockAPI::SocketApi* sockets) : sockets_(sockets) {
    if (!sockets_) {
        system_sockets_ = std::make_unique<modWinsockAPI::SystemSockets>();
        sockets_ = system_sockets_.get();
    }
    vb::SetAppTitle(kAppTitle);
    build_window();
    build_menus();
    wire_handlers();
}

Main::~Main() = default;

void Main::build_window() {
    setWindowTitle(kCaption);
    // The communication controls come first because build_ports, at the end, hands out references
    // to them.
    for (int i = 0; i < 2; ++i) MSComm1[i] = new vb::MSComm(this);
    KDXControl1 = new vb::KDXControl(this);
    tcpClient1 = new vb::Winsock(this);
    tcpClient2 = new vb::Winsock(this);
    CommonDialog1 = std::make_unique<vb::CommonDialog>(this);

    auto* central = new QWidget(this);
    auto* layout = new QVBoxLayout(central);
    SSTab1 = new vb::SSTab(central);
    // Tabs are added in port order, which makes the tab index equal to the port number; setTab
    // below relies on that.
    for (int i = 0; i < kPorts; ++i)
        SSTab1->addTab(build_port_tab(i), QString::fromLatin1(kTabCaptions[i]));
    SSTab1->setTab(kTcpIp1);
    equalize_fields();
    // The tabs keep their height; the command-list frame takes what the window adds.
    SSTab1->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    layout->addWidget(SSTab1);
    layout->addWidget(build_list_frame(), 1);
    layout->addStretch();  // the room the hidden frame leaves
    setCentralWidget(central);
    resize(sizeHint());  // the default size, with the frame shown

    TimerLED = new vb::Timer(this);
    TimerLED->setInterval(300);
    TimerLog = new vb::Timer(this);
    tmrSearchGPIB = new vb::Timer(this);
    tmrSearchGPIB->setEnabled(false);
    list_quiet_ = new vb::Timer(this);
    list_quiet_->setEnabled(false);
    list_quiet_->setInterval(kListReplyQuietMs);
    // Has to follow the tabs, since the RS-485 port reads its address from a box made on one of
    // them.
    build_ports();
}

// Wraps each communication control in a port object. `ports_` lists them in port-number order, and
// wire_handlers passes the index on to reply_arrived, so a changed order would show replies on the
// wrong tab.
void Main::build_ports() {
    // Passed as a function so that the port gets the address chosen at the moment it asks, not the
    // one at construction.
    const auto address = [this] { return cboAddress485->Text(); };
    for (int i = 0; i < 2; ++i)
        serial_port_[i] = new SerialPort(*MSComm1[i], address, /*addressed=*/i == kRs485, this);
    gpib_port_ = new GpibPort(
        *KDXControl1, [this] { return GpibBorrowed(); }, this);
    // Reads the flag through `this` at each call, so the TCP ports see an unload that Form_Unload
    // begins later.
    const auto cancelled = [this] { return unloading_; };
    tcp_port_[0] = new TcpPort(*tcpClient1, {.join_lines = true, .hold_limit = kReplyBoxLimit},
                               cancelled, this);
    tcp_port_[1] = new TcpPort(*tcpClient2, {.split = true}, cancelled, this);
    ports_ = {serial_port_[0], serial_port_[1], gpib_port_, tcp_port_[0], tcp_port_[1]};
}

// Every tab has the same columns: labels, a short field, a short label, a longer field, the
// connect buttons, room to stretch and the command buttons. Fields of one kind share one width
// on every tab (the widths are fixed once all tabs exist, in equalize_fields).
QWidget* Main::build_port_tab(int i) {
    // The page has no parent yet; build_window takes it over by adding it as a tab.
    auto* page = new QWidget;
    auto* grid = new QGridLayout(page);
    grid->setColumnStretch(kStretchColumn, 1);

    Label3[i] = new QLabel(QStringLiteral("Command"), page);
    cboOut[i] = new vb::ComboBox(page, /*sorted=*/true);
    cboOut[i]->setText(QStringLiteral("*IDN?"));
    set_point_size(cboOut[i], 12);
    cmdSend[i] = new QPushButton(QStringLiteral("Send"), page);
    cmdIDN[i] = new QPushButton(QStringLiteral("*IDN?"), page);
    cmdSystErr[i] = new QPushButton(QStringLiteral("Syst:Err?"), page);
    grid->addWidget(Label3[i], 0, 0);
    // Spans columns 1 to 6, the stretching one included, so the command box grows with the window
    // while the three buttons stay at the right in columns 7 to 9.
    grid->addWidget(cboOut[i], 0, 1, 1, kStretchColumn);
    grid->addWidget(cmdSend[i], 0, kStretchColumn + 1);
    grid->addWidget(cmdIDN[i], 0, kStretchColumn + 2);
    grid->addWidget(cmdSystErr[i], 0, kStretchColumn + 3);

    Label1[i] = new QLabel(QStringLiteral("Response"), page);
    txtIn[i] = new vb::TextBox(page);
    set_point_size(txtIn[i], 12);
    grid->addWidget(Label1[i], 1, 0);
    grid->addWidget(txtIn[i], 1, 1, 1, kStretchColumn + 3);

    chkLoop[i] = new vb::CheckBox(QStringLiteral("Loop"), page);
    cboMs[i] = new vb::ComboBox(page);
    for (const char* ms : kLoopTimes) cboMs[i]->AddItem(QString::fromLatin1(ms));
    cboMs[i]->setText(QStringLiteral("1000"));
    lblMS[i] = new QLabel(QStringLiteral("ms."), page);
    shpComm[i] = new vb::Shape(kLightOff, page);
    Shape1[i] = new vb::Shape(kLightOff, page);
    // The second light starts hidden; Form_Load hides it again when it resets the window.
    Shape1[i]->hide();
    auto* lights = new QHBoxLayout;
    lights->addWidget(shpComm[i]);
    lights->addWidget(Shape1[i]);
    lights->addStretch();
    grid->addWidget(chkLoop[i], 2, 0);
    grid->addWidget(cboMs[i], 2, 1);
    grid->addWidget(lblMS[i], 2, 2);
    grid->addLayout(lights, 2, 3);

    lblPort[i] = new QLabel(QStringLiteral("Port"), page);
    txtPort[i] = new vb::TextBox(page);
    lblAddress[i] = new QLabel(QStringLiteral("Address"), page);
    txtAddress[i] = new vb::TextBox(page);
    cmdConnect[i] = new QPushButton(
        i == kIeee488 ? QStringLiteral("Properties") : QStringLiteral("Connect"), page);
    cmdDisconnect[i] = new QPushButton(QStringLiteral("Disconnect"), page);
    grid->addWidget(lblPort[i], 3, 0);
    grid->addWidget(txtPort[i], 3, 1);
    grid->addWidget(lblAddress[i], 3, 2);
    grid->addWidget(txtAddress[i], 3, 3);
    grid->addWidget(cmdConnect[i], 3, 4);
    grid->addWidget(cmdDisconnect[i], 3, 5);
    // Boxes a port does not use are hidden, not left out: equalize_fields, wire_handlers and
    // Form_Load go through all ports and use these pointers without a null test.
    if (i == kIeee488) {
        cmdDisconnect[i]->hide();
        txtPort[i]->hide();
    }
    if (i == kRs485 || i == kIeee488) txtAddress[i]->hide();
    // RS-232 still shows its address box, but greyed out, whereas the two tabs above hide theirs
    // and put a combo box in its place.
    if (i == kRs232) {
        txtAddress[i]->setEnabled(false);
        txtAddress[i]->setBackgroundRole(QPalette::Button);
        lblAddress[i]->setEnabled(false);
    }

    lblStat[i] = new QLabel(QStringLiteral("Status:"), page);
    lblStatus[i] = new QLabel(page);
    grid->addWidget(lblStat[i], 4, 0);
    grid->addWidget(lblStatus[i], 4, 1, 1, kStretchColumn + 3);
    if (i == kIeee488) {
        lblStat[i]->hide();
        lblStatus[i]->hide();
    }

    auto* extra = new QHBoxLayout;
    grid->addLayout(extra, 5, 0, 1, kStretchColumn + 4);
    if (i == kRs485) {
        // Stays empty until Form_Load fills in the addresses.
        cboAddress485 = new vb::ComboBox(page);
        grid->addWidget(cboAddress485, 3, 3);  // in place of the hidden address box
        lblPrefix = new QLabel(QStringLiteral(">01"), page);
        set_point_size(lblPrefix, 12);
        extra->addWidget(lblPrefix);
    }
    // Only these two entries of lblPortSet and cmdPortConfig are made, so code that runs over all
    // ports must not touch the others. wire_handlers names the two ports for this reason.
    if (i == kRs485 || i == kRs232) {
        lblPortSet[i] = new QLabel(QStringLiteral("Port Settings"), page);
        cmdPortConfig[i] = new QPushButton(QStringLiteral("Configure..."), page);
        extra->addWidget(lblPortSet[i]);
        extra->addWidget(cmdPortConfig[i]);
    }
    if (i == kIeee488) {
        // The board and address boxes stand under "Port" and "Address", in place of the
        // hidden port and address boxes.
        cboIEEEPort = new vb::ComboBox(page);
        for (const char* b : {"GPIB", "GPIB0", "GPIB1", "GPIB2", "GPIB3"})
            cboIEEEPort->AddItem(QString::fromLatin1(b));
        cboIEEEPort->setText(QStringLiteral("GPIB0"));
        cboIEEEAddress = new vb::ComboBox(page);
        // The primary addresses a GPIB device can have, 0 to 30.
        for (int a = 0; a <= 30; ++a) cboIEEEAddress->AddItem(QString::number(a));
        cboIEEEAddress->setText(QStringLiteral("0"));
        grid->addWidget(cboIEEEPort, 3, 1);
        grid->addWidget(cboIEEEAddress, 3, 3);
        lblConnectStringLbl = new QLabel(QStringLiteral("GPIB I/O:"), page);
        lblConnectString = new QLabel(page);
        lbl488Timeout = new QLabel(QStringLiteral("Timeout, ms"), page);
        txtTimeout488 = new vb::TextBox(page);
        // Form_Load reads this text and gives it to the GPIB control as its time-out, so it must
        // stay a number.
        txtTimeout488->setText(QStringLiteral("250"));
        cmdSearchGPIB = new QPushButton(QStringLiteral("Search"), page);
        cmdLogger = new QPushButton(QStringLiteral("Calibration"), page);
        cmdLogger->hide();
        // The element type is spelled out because the list mixes labels, a text box and buttons,
        // from which the compiler could not deduce one common pointer type.
        for (QWidget* w :
             std::initializer_list<QWidget*>{lblConnectStringLbl, lblConnectString, lbl488Timeout,
                                             txtTimeout488, cmdSearchGPIB, cmdLogger})
            extra->addWidget(w);
    }
    // As with the port settings, chkLog is made for the two TCP/IP tabs alone, and only those are
    // connected.
    if (i == kTcpIp1 || i == kTcpIp2) {
        chkLog[i] = new vb::CheckBox(QStringLiteral("Log"), page);
        extra->addWidget(chkLog[i]);
    }
    extra->addStretch();

    frameTrans[i] = new QGroupBox(QStringLiteral("Command List"), page);
    auto* trans = new QHBoxLayout(frameTrans[i]);
    lblGet[i] = new QLabel(QStringLiteral("Get list settings:"), frameTrans[i]);
    cmdLoadFrmChmber[i] = new QPushButton(QStringLiteral("Get"), frameTrans[i]);
    cmdLoadFrmChmber[i]->setToolTip(
        QStringLiteral("Download the current chamber settings to the Morvane program."));
    lblSend[i] = new QLabel(QStringLiteral("Send list settings:"), frameTrans[i]);
    cmdLoadToChmber[i] = new QPushButton(QStringLiteral("Send"), frameTrans[i]);
    cmdStop[i] = new QPushButton(QStringLiteral("Stop"), frameTrans[i]);
    for (QWidget* w : std::initializer_list<QWidget*>{lblGet[i], cmdLoadFrmChmber[i], lblSend[i],
                                                      cmdLoadToChmber[i], cmdStop[i]})
        trans->addWidget(w);
    // Hidden at first; the grid row below it takes no room until the frame is shown.
    frameTrans[i]->hide();
    grid->addWidget(frameTrans[i], 6, 0, 1, kStretchColumn + 4);

    grid->setRowStretch(7, 1);  // a shorter page keeps its rows at the top
    // The port row holds combo boxes on some tabs: it is as high on every tab.
    grid->setRowMinimumHeight(3, cboMs[i]->sizeHint().height());

    // Both timers are children of the window, not of the page, and get their intervals in
    // Form_Load.
    Timer1[i] = new vb::Timer(this);
    TimerTransfer[i] = new vb::Timer(this);
    return page;
}

// One width per kind of field, the widest any tab needs: port numbers, loop times, GPIB boards
// and the time-out are short fields; host addresses, RS-485 and GPIB addresses long ones.
void Main::equalize_fields() {
    // The sample is the longest dotted address plus one blank to spare. Frame and margin are added
    // for both sides, 2 * 4 = 8 pixels.
    const int address_text =
        txtAddress[kTcpIp1]->fontMetrics().horizontalAdvance(QStringLiteral("255.255.255.255 "));
    int short_width = 0, long_width = address_text + 2 * kFieldFrame;
    // Hidden boxes are measured as well, since a size hint does not depend on visibility. Each
    // combo box therefore gets the same width as the box it stands in for.
    std::vector<QWidget*> short_fields{cboIEEEPort, txtTimeout488},
        long_fields{cboAddress485, cboIEEEAddress};
    for (int i = 0; i < kPorts; ++i) {
        short_fields.push_back(txtPort[i]);
        short_fields.push_back(cboMs[i]);
        long_fields.push_back(txtAddress[i]);
    }
    // All fields are measured before any is fixed, so the widest sets the width for the rest:
    // hints of 70, 95 and 80 make every field 95 wide.
    for (QWidget* w : short_fields) short_width = std::max(short_width, w->sizeHint().width());
    for (QWidget* w : long_fields) long_width = std::max(long_width, w->sizeHint().width());
    for (QWidget* w : short_fields) w->setFixedWidth(short_width);
    for (QWidget* w : long_fields) w->setFixedWidth(long_width);
}

// The grid takes the frame's extra height; the comments box keeps a few lines. Buttons that
// come and go keep their place, so showing them never widens the window.
QWidget* Main::build_list_frame() {
    // Made without a parent; adding it to the central layout in build_window gives it one.
    fraSettingsList = new QGroupBox(QStringLiteral("Command List"));
    auto* layout = new QGridLayout(fraSettingsList);
    flexgridQDL = new vb::FlexGrid(fraSettingsList);
    layout->addWidget(flexgridQDL, 0, 0, 1, 8);
    layout->setRowStretch(0, 1);
    // Puts a button in row 1 at the given column. The eight buttons fill columns 0 to 7, the same
    // eight columns the grid above them spans.
    auto button = [&](const char* caption, int column) {
        auto* b = new QPushButton(QString::fromLatin1(caption), fraSettingsList);
        layout->addWidget(b, 1, column);
        return b;
    };
    cmdLoad = button("Load List", 0);
    cmdEditList = button("Edit List", 1);
    cmdSaveList = button("Save List", 2);
    cmdClear = button("Clear Grid", 3);
    cmdClearCol = button("Clear Col", 4);
    cmdSendList = button("Send List", 5);
    cmdStopSend = button("Stop Send", 6);
    cmdGetList = button("Get List", 7);
    cmdGetList->hide();
    chkStripOpr = new vb::CheckBox(QStringLiteral("Strip Operator"), fraSettingsList);
    chkStripOpr->hide();
    // Which of the two is visible depends on the list type: apply_layout shows Get List for
    // chamber settings, and OpenFile shows Strip Operator for test lists. The kept size stops the
    // row from shifting when that changes.
    for (QWidget* w : {static_cast<QWidget*>(cmdGetList), static_cast<QWidget*>(chkStripOpr)}) {
        QSizePolicy policy = w->sizePolicy();
        policy.setRetainSizeWhenHidden(true);
        w->setSizePolicy(policy);
    }
    layout->addWidget(chkStripOpr, 2, 0, 1, 2);
    lblFileName = new QLabel(fraSettingsList);
    layout->addWidget(lblFileName, 2, 2, 1, 6);
    lblListFileMemo = new QLabel(QStringLiteral("Command List Comments"), fraSettingsList);
    layout->addWidget(lblListFileMemo, 3, 0, 1, 8);
    txtQDL = new QPlainTextEdit(fraSettingsList);
    // Room for kCommentLines lines of the box's own font, plus frame and margin above and below.
    txtQDL->setFixedHeight(txtQDL->fontMetrics().lineSpacing() * kCommentLines +
                           2 * (txtQDL->frameWidth() + kFieldFrame));
    layout->addWidget(txtQDL, 4, 0, 1, 8);
    // Needs the grid made above, whose font and headers it measures.
    size_grid();
    return fraSettingsList;
}

// The grid is never narrower than its widest layout, nor lower than its header and
// kGridRows data rows.
void Main::size_grid() {
    vb::FlexGrid& g = *flexgridQDL;
    int widest = 0;
    // The results of LayoutOf are used without a null test because these three types are the ones
    // it knows. In twips the neutral layout is the widest here, 405 + 705 + 810 + 6000 + 1155 =
    // 9075, against 9020 for chamber settings.
    for (const GridLayout* layout : {&kNeutralLayout, LayoutOf(kChamberSettingsFile),
                                     LayoutOf(kProfileFile), LayoutOf(kTestListFile)}) {
        int pixels = 0;
        for (int c = 0; c < layout->cols; ++c)
            pixels += vb::TwipsToPixels(layout->widths[c], g.font());
        widest = std::max(widest, pixels);
    }
    const int frame = 2 * g.frameWidth();
    // Keeps room for the scroll bar from the start, so its appearance in a long list does not
    // cover the last column.
    g.setMinimumWidth(widest + g.verticalScrollBar()->sizeHint().width() + frame);
    g.setMinimumHeight(g.horizontalHeader()->sizeHint().height() +
                       kGridRows * g.verticalHeader()->defaultSectionSize() + frame);
}

// The window takes the height of what it shows: a hidden command-list frame leaves no room.
void Main::fit_height() {
    // The height of a maximized or full-screen window is not the program's to choose.
    if (isMaximized() || isFullScreen()) return;
    // Showing or hiding the frame only marks the layouts as out of date. They are recomputed here,
    // the inner one first, because sizeHint below could otherwise still count the frame's old
    // state. The width is kept.
    centralWidget()->layout()->activate();
    layout()->activate();
    resize(width(), sizeHint().height());
}

void Main::build_menus() {
    QMenu* file = menuBar()->addMenu(QStringLiteral("&File"));
    mnuPrefs = file->addAction(QStringLiteral("&Preferences"));
    mnuPrefs->setEnabled(false);
    mnuExit = file->addAction(QStringLiteral("&Exit"));
    QMenu* view = menuBar()->addMenu(QStringLiteral("&View"));
    mnuCmdList = view->addAction(QStringLiteral("&Command List"));
    // Checkable actions switch their own mark on a click; wire_handlers undoes that before the
    // handlers run.
    mnuCmdList->setCheckable(true);
    mnuSBC = view->addAction(QStringLiteral("&XBC310E"));
    mnuSBC->setCheckable(true);
    QMenu* about = menuBar()->addMenu(QStringLiteral("&About"));
    mnuHelp = about->addAction(QStringLiteral("&Help"));
    mnuHelp->setEnabled(false);
    mnuAboutMV = about->addAction(QStringLiteral("&About Morvane"));
}

namespace {

// Handlers take the signal's arguments only where they use them (clicked(bool) does not).
template <class Handler, class... Args>
void call_handler(const Handler& handler, Args&&... args) {
    // Decided at compile time, so the call that does not fit the handler is never compiled. A
    // lambda without parameters can thus serve clicked(bool), while one taking a key code receives
    // it.
    if constexpr (std::is_invocable_v<const Handler&, Args...>)
        handler(std::forward<Args>(args)...);
    else handler();
}

}  // namespace

// The handler is copied into the connection. handler_context_ is the receiver, so destroying it
// cuts all connections made here, and no lambda holding `this` is called after that.
template <class Sender, class Signal, class Handler>
void Main::wire(Sender* sender, Signal signal, Handler handler) {
    connect(sender, signal, &handler_context_,
            [this, handler](auto&&... args) { guard([&] { call_handler(handler, args...); }); });
}

// Signals come here through wire; Form_Unload and closeEvent call it directly, because their work
// does not start from a wired signal.
void Main::guard(const std::function<void()>& body) {
    vb::RunHandler(this, body);
}

// Called once, from the constructor. A second call would connect everything again and run each
// handler twice per signal. The lambdas take `i` by value, since the loop variable is gone by the
// time a signal arrives.
void Main::wire_handlers() {
    for (int i = 0; i < kPorts; ++i) {
        wire(cmdSend[i], &QPushButton::clicked, [this, i] { cmdSend_Click(i); });
        wire(cmdIDN[i], &QPushButton::clicked, [this, i] { cmdIDN_Click(i); });
        wire(cmdSystErr[i], &QPushButton::clicked, [this, i] { cmdSystErr_Click(i); });
        wire(cboOut[i], &vb::ComboBox::KeyDown, [this, i](int key) { cboOut_KeyDown(i, key); });
        wire(cboMs[i], &vb::ComboBox::Click, [this, i] { cboMs_Click(i); });
        wire(chkLoop[i], &vb::CheckBox::Click, [this, i] { chkLoop_Click(i); });
        wire(cmdConnect[i], &QPushButton::clicked, [this, i] { cmdConnect_Click(i); });
        wire(cmdDisconnect[i], &QPushButton::clicked, [this, i] { cmdDisconnect_Click(i); });
        wire(txtPort[i], &vb::TextBox::Change, [this, i] { txtPort_Change(i); });
        wire(txtPort[i], &vb::TextBox::KeyDown, [this, i](int key) { txtPort_KeyDown(i, key); });
        wire(Timer1[i], &vb::Timer::tick, [this, i] { Timer1_Timer(i); });
        wire(cmdStop[i], &QPushButton::clicked, [this, i] { cmdStop_Click(i); });
        wire(cmdLoadToChmber[i], &QPushButton::clicked, [this, i] { cmdLoadToChmber_Click(i); });
        wire(cmdLoadFrmChmber[i], &QPushButton::clicked, [this, i] { cmdLoadFrmChmber_Click(i); });
        wire(TimerTransfer[i], &vb::Timer::tick, [this, i] { TimerTransfer_Timer(i); });
    }
    wire(cmdLoad, &QPushButton::clicked, [this] { cmdLoad_Click(); });
    wire(cmdClear, &QPushButton::clicked, [this] { cmdClear_Click(); });
    wire(cmdClearCol, &QPushButton::clicked, [this] { cmdClearCol_Click(); });
    wire(cmdSendList, &QPushButton::clicked, [this] { cmdSendList_Click(); });
    wire(cmdGetList, &QPushButton::clicked, [this] { cmdGetList_Click(); });
    wire(cmdStopSend, &QPushButton::clicked, [this] { cmdStopSend_Click(); });
    for (int i = 0; i < 2; ++i)
        wire(MSComm1[i], &vb::MSComm::OnComm, [this, i] { MSComm1_OnComm(i); });
    wire(tcpClient1, &vb::Winsock::DataArrival, [this](long n) { tcpClient1_DataArrival(n); });
    wire(tcpClient2, &vb::Winsock::DataArrival, [this](long n) { tcpClient2_DataArrival(n); });
    wire(tcpClient1, &vb::Winsock::Error,
         [this](long n, const QString& d) { tcpClient1_Error(n, d); });
    wire(tcpClient2, &vb::Winsock::Error,
         [this](long n, const QString& d) { tcpClient2_Error(n, d); });
    wire(cboAddress485, &vb::ComboBox::Click, [this] { cboAddress485_Click(); });
    wire(cboIEEEPort, &vb::ComboBox::Click, [this] { cboIEEEPort_Click(); });
    wire(cboIEEEAddress, &vb::ComboBox::Click, [this] { cboIEEEAddress_Click(); });
    wire(cboIEEEPort, &vb::ComboBox::Change, [this] { cboIEEEPort_Change(); });
    wire(cboIEEEAddress, &vb::ComboBox::Change, [this] { cboIEEEAddress_Change(); });
    wire(txtTimeout488, &vb::TextBox::Click, [this] { txtTimeout488_Click(); });
    wire(txtTimeout488, &vb::TextBox::KeyDown, [this](int key) { txtTimeout488_KeyDown(key); });
    wire(txtTimeout488, &vb::TextBox::LostFocus, [this] { txtTimeout488_LostFocus(); });
    wire(TimerLED, &vb::Timer::tick, [this] { TimerLED_Timer(); });
    wire(cmdSearchGPIB, &QPushButton::clicked, [this] { cmdSearchGPIB_Click(); });
    for (int i : {kRs485, kRs232})
        wire(cmdPortConfig[i], &QPushButton::clicked, [this, i] { cmdPortConfig_Click(i); });
    wire(cmdEditList, &QPushButton::clicked, [this] { cmdEditList_Click(); });
    wire(cmdSaveList, &QPushButton::clicked, [this] { cmdSaveList_Click(); });
    wire(mnuAboutMV, &QAction::triggered, [this] { mnuAboutMV_Click(); });
    for (int i : {kTcpIp1, kTcpIp2})
        wire(chkLog[i], &vb::CheckBox::Click, [this, i] { chkLog_Click(i); });
    wire(TimerLog, &vb::Timer::tick, [this] { TimerLog_Timer(); });
    wire(list_quiet_, &vb::Timer::tick, [this] { list_quiet_tick(); });
    // Data from any port ends up in reply_arrived with its port number. The end of a GPIB read
    // comes as a separate signal, connected below.
    for (int i = 0; i < kPorts; ++i)
        wire(ports_[i], &Port::piece_arrived,
             [this, i](const ReplyPiece& piece) { reply_arrived(i, piece); });
    wire(gpib_port_, &GpibPort::read_done, [this] { HandleGpibResponse(kIeee488); });
    // Goes through closeEvent, so the menu and the window's close button share the same unload
    // path.
    wire(mnuExit, &QAction::triggered, [this] { close(); });
    wire(mnuSBC, &QAction::triggered, [this] {
        mnuSBC->setChecked(!mnuSBC->isChecked());  // the handler decides the mark
        mnuSBC_Click();
    });
    // Qt has already switched the mark when `triggered` arrives, and mnuCmdList_Click works from
    // the mark before the click. With the frame shown, the click clears the mark, the lambda sets
    // it back, and the handler then reads it as set, clears it and hides the frame. setChecked
    // does not emit `triggered`, so nothing repeats.
    wire(mnuCmdList, &QAction::triggered, [this] {
        mnuCmdList->setChecked(
            !mnuCmdList->isChecked());  // the handler decides the mark, not the toolkit
        mnuCmdList_Click();
    });
}

// Sets the starting values once the constructor has built everything; it relies on the texts put
// into the boxes there.
void Main::Form_Load() {
    mnuSBC->setChecked(false);
    // The handler flips the mark it finds, so setting it first and then calling the handler leaves
    // the mark off and the command-list frame hidden at the start.
    mnuCmdList->setChecked(true);
    mnuCmdList_Click();
    state_.gbReady = state_.gbGetList = state_.gbSendList = false;
    state_.gRow = 0;
    lblFileName->setText(QString());
    // ListTypeFromPath keeps this value for a file with an unknown ending, and ParseListLine then
    // gives the command lines of that file no row.
    state_.gListType = kNoList;
    MSComm1[kRs485]->setSettings(QStringLiteral("9600,N,8,1"));
    MSComm1[kRs232]->setSettings(QStringLiteral("19200,N,8,1"));
    InitGrid();
    cboAddress485->Clear();
    // Two digits throughout, from "01" to "30".
    for (int a = 1; a <= 30; ++a)
        cboAddress485->AddItem(a < 10 ? QStringLiteral("0%1").arg(a) : QString::number(a));
    state_.gbGpibTick = false;
    TimerLog->setEnabled(false);
    TimerLog->setInterval(1000);
    for (int i = 0; i < kPorts; ++i) {
        // Takes the loop time from the box, which build_port_tab set to "1000", so the timer and
        // the text shown agree.
        Timer1[i]->setInterval(vb::CLng(vb::Val(cboMs[i]->Text())));
        Shape1[i]->hide();
        TimerTransfer[i]->setEnabled(false);
        TimerTransfer[i]->setInterval(500);
    }
    state_.gFileTitle.clear();
    InitConnectionDefaults();
    // Time-out and address are read from the boxes after InitConnectionDefaults has run, so
    // whatever it puts there is used.
    KDXControl1->setTimeout(vb::CLng(vb::Val(txtTimeout488->Text())));
    // Board and address joined by two colons: "GPIB0" and "0" give "GPIB0::0". The label below
    // shows the text as the control returns it.
    KDXControl1->setIOAddress(vb::Trim(cboIEEEPort->Text()) + QStringLiteral("::") +
                              vb::Trim(cboIEEEAddress->Text()));
    lblConnectString->setText(KDXControl1->IOAddress());
}

// The order matters: the flag, then ports and side windows, then timers and waits, and the signal
// last.
void Main::Form_Unload() {
    // A second close finds the flag set and returns, so the teardown runs only once.
    if (unloading_) return;
    // Set before the ports are disconnected, because the TCP ports ask for this flag to learn that
    // they should give up.
    unloading_ = true;
    // Each port has a guard of its own, so an error handled there does not keep the remaining
    // ports from being disconnected.
    for (int i = 0; i < kPorts; ++i) guard([&] { cmdDisconnect_Click(i); });
    for (auto& window : side_windows_) {
        if (window) window->close();  // the window's own unload work runs first
        vb::Unload(window);
    }
    side_windows_.clear();
    // Comes after the disconnects and side windows, so a timer one of them started is stopped too.
    // The search goes down through all children of the window.
    for (vb::Timer* t : findChildren<vb::Timer*>()) t->setEnabled(false);
    vb::NestedWaits::cancel_all();  // waits of this and the side windows return now
    for (QWidget* top : QApplication::topLevelWidgets()) {
        if (auto* dialog = qobject_cast<QDialog*>(top); dialog && dialog->isVisible())
            dialog->reject();  // open boxes too
    }
    hide();
    // Handlers still inside a wait have this window on their call stack, so `unloaded` is held
    // back until they have returned; whoever deletes the window should wait for that signal. The
    // QPointer turns null if the window is gone by then, and nothing is emitted.
    vb::NestedWaits::when_unwound([self = QPointer<Main>(this)] {
        if (self) emit self->unloaded();
    });
}

// Form_Unload closes and unloads the windows registered here; one that is not registered would
// stay open.
void Main::registerSideWindow(QWidget* window) {
    side_windows_.emplace_back(window);
}

void Main::closeEvent(QCloseEvent* event) {
    guard([this] { Form_Unload(); });
    // The close is accepted whatever the unload did; hiding and the final signal are left to
    // Form_Unload.
    event->accept();
}

}  // namespace morvane
