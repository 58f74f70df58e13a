/*
 * Builds the bench on which the maintenance window talks to a simulated board and meter. SetUp
 * writes a GPIB configuration from the ports instsim reports, loads the bus library with it, and
 * only then creates the main window and connects its links. From there on virtual time waits for
 * settle() before it moves, which keeps the real peers in step with the window's timers. The
 * remaining helpers drive the window with mouse and keys, schedule actions in virtual time, and
 * ask board or meter directly, past the window.
 */
#include "sbc_bench.h"

#include <charconv>

#include <QCoreApplication>
#include <QDir>
#include <QTest>
#include <dlfcn.h>

#include "serial_map.h"
#include "window_grab.h"

namespace morvane::testing {

namespace {

// The board is offered over TCP and a pseudo-terminal, and the meter probes that same board. The
// tcp lines give port 0, so the code asks bench_.port() for the real numbers.
const char* const kBench =
    "instrument board sbc\n"
    "instrument dvm meter board=board probe=0\n"
    "tcp 0 board\n"
    "pty board board\n"
    "tcp 0 dvm\n";

// Undoes the escapes in a control answer: `a\x41\n` becomes a, A and a line feed. A lone backslash
// at the end is kept, and an unknown escape yields its own character. std::stoi throws if no hex
// digit follows the x.
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 == s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        if (c == 'r') out += '\r';
        else if (c == 'n') out += '\n';
        else if (c == 'x' && i + 2 < s.size()) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else out += c;
    }
    return out;
}

}  // namespace

SbcBench::SbcBench() : bench_(kBench) {}

void SbcBench::SetUp() {
    ASSERT_TRUE(files_.isValid());
    const QString config =
        write_file(QStringLiteral("gpib.conf"),
                   QStringLiteral("board 0 pad=0 sc=yes\n"
                                  "device SBC board=0 pad=5 kind=bridge endpoint=127.0.0.1:%1\n"
                                  "device METER board=0 pad=16 kind=bridge endpoint=127.0.0.1:%2\n")
                       .arg(bench_.port("board"))
                       .arg(bench_.port("dvm"))
                       .toLatin1());
    // Both variables are set before the main window exists, so they are in place by the time its
    // control loads the library.
    setenv("VORN_GPIB_CONFIG", config.toLocal8Bit().constData(), 1);
    setenv("VORN_GPIB_LIBRARY", GPIB_LIBRARY, 1);
    // The library the control loads; the bus is reloaded in case an earlier test loaded it.
    void* library = dlopen(GPIB_LIBRARY, RTLD_NOW);
    // The handle is never closed, so the function pointers taken from it stay valid for the whole
    // test.
    ASSERT_NE(library, nullptr) << dlerror();
    gpib_.load_config = reinterpret_cast<int (*)(const char*)>(dlsym(library, "GpibSimLoadConfig"));
    gpib_.fail_next_call = reinterpret_cast<void (*)(int)>(dlsym(library, "GpibSimFailNextCall"));
    ASSERT_TRUE(gpib_.load_config && gpib_.fail_next_call);
    ASSERT_EQ(gpib_.load_config(config.toLocal8Bit().constData()), 0);

    TerminalTest::SetUp();
    w_->KDXControl1->setGpibApi(nullptr);  // the library, not the fake bus
    // The mapping has to exist before the connect click, which opens COM2; TearDown takes it away
    // again.
    vb::testing::MapComPort(2, QString::fromStdString(bench_.link("board")));
    w_->txtPort[kRs232]->setText(QStringLiteral("2"));
    w_->cmdConnect_Click(kRs232);
    ASSERT_TRUE(w_->MSComm1[kRs232]->PortOpen());
    w_->txtAddress[kTcpIp1]->setText(QStringLiteral("127.0.0.1"));
    w_->txtPort[kTcpIp1]->setText(QString::number(bench_.port("board")));
    w_->cmdConnect_Click(kTcpIp1);
    ASSERT_TRUE(wait_for([&] { return w_->tcpClient1->State() == vb::sckConnected; }));
    w_->cboIEEEAddress->setListIndex(5);
    ASSERT_EQ(w_->KDXControl1->IOAddress(), "GPIB0::5");
    // Fast enough for whole calibrations; the replies are waited for at each step.
    clock_.set_step_per_pump(10);
    // Installed last, so the connection steps above run without it.
    clock_.set_settle([this] { settle(); });
}

void SbcBench::settle() {
    // instsim answers its control clients before it reads its links in the same round: the
    // second answer comes after the round that read and answered what the window had sent.
    control("list");
    control("list");
}

void SbcBench::TearDown() {
    // The hook captures this fixture and the scheduled actions may refer to the window, so both go
    // before the base class tears the window down.
    clock_.set_settle(nullptr);
    timers_.clear();
    TerminalTest::TearDown();
    vb::testing::UnmapComPort(2);
}

frmSBC& SbcBench::open_from_tab(int tab) {
    w_->SSTab1->setTab(tab);
    w_->mnuSBC->trigger();
    sbc_ = w_->findChild<frmSBC*>();
    // A window closed earlier may still be a child of Main while it waits for deletion, so one
    // that is not closing is preferred.
    for (frmSBC* window : w_->findChildren<frmSBC*>())
        if (!window->Closing()) sbc_ = window;
    if (!sbc_) throw std::runtime_error("no maintenance window");
    return *sbc_;
}

// A mouse click needs a visible button, so the page that contains it is brought to the front
// first.
void SbcBench::click(QAbstractButton* button) {
    for (int t = 0; t < sbc_->SSTab1->count(); ++t)
        if (sbc_->SSTab1->widget(t)->isAncestorOf(button)) sbc_->SSTab1->setTab(t);
    // Option and check boxes take a click on their mark or caption, not beyond it.
    const bool box = button->inherits("QRadioButton") || button->inherits("QCheckBox");
    QTest::mouseClick(button, Qt::LeftButton, {},
                      box ? QPoint(8, button->height() / 2) : button->rect().center());
}

void SbcBench::type(vb::TextBox* box, const QString& text) {
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, text);
}

void SbcBench::at(int ms, std::function<void()> action) {
    auto timer = std::make_unique<vb::Timer>();
    vb::Timer* t = timer.get();
    QObject::connect(t, &vb::Timer::tick, [t, action] {
        // The timer is switched off before the action runs, because an action that waits would let
        // it tick again. Its owner is timers_, so the raw pointer stays good until TearDown.
        t->setEnabled(false);
        action();
    });
    t->setInterval(ms);
    timers_.push_back(std::move(timer));
}

// Tests also call this just to discard what came before the action they are about to check.
std::string SbcBench::board_received() {
    const std::string text = unescape(control("board received?"));
    control("board clear-received");
    return text;
}

double SbcBench::meter_now() {
    instsim::testing::Fd meter = instsim::testing::connect_tcp(bench_.port("dvm"));
    instsim::testing::send_all(meter.get(), "data?\r\n");
    // Read with "." whatever the test's locale, as the window reads it.
    const std::string reply = instsim::testing::read_reply(meter.get());
    // std::from_chars accepts a minus but no leading plus, so "+1.25" is read from its second
    // character. A reply without a number leaves 0.
    const char* first = reply.data() + (reply.starts_with('+') ? 1 : 0);
    double value = 0;
    std::from_chars(first, reply.data() + reply.size(), value);
    return value;
}

void SbcBench::grab(const QString& name) {
    const QString path =
        QDir(QCoreApplication::applicationDirPath()).filePath(name + QStringLiteral(".png"));
    EXPECT_TRUE(vb::testing::GrabWindow(sbc_, name).save(path)) << path.toStdString();
}

}  // namespace morvane::testing
