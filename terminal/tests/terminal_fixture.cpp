/*
 * Gives each test a fresh main window on fakes and works it as an operator would. SetUp puts the
 * virtual clock, the recording boxes and the GPIB board in place before load() builds the window,
 * so that its start-up already meets them; TearDown removes the window first, while they still
 * stand. Clicking, typing and choosing from a box go through reach(), which may change tab or show
 * the command list, before Qt mouse and key events are sent.
 */
#include "terminal_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QTabBar>
#include <QTest>
#include <cstring>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace morvane::testing {

// A version other than 0x0101 still returns startup_result, 0 by default, but leaves started_
// false, so it shows up later, when gethostname fails with 10093.
int FakeSockets::WSAStartup(uint16_t version) {
    ++startups;
    started_ = startup_result == 0 && version == 0x0101;
    return startup_result;
}

int FakeSockets::gethostname(char* name, int length) {
    if (!started_ || hostname_fails) {
        last_error_ = started_ ? 10050 : 10093;
        return -1;
    }
    std::strncpy(name, host_name.constData(), static_cast<size_t>(length));
    return 0;
}

// The name is noted before the outcome is decided, so a failed lookup can be checked too. The
// result points into the fake's own entry, so it holds only as long as the test leaves that entry
// alone.
const modWinsockAPI::HostEntry* FakeSockets::gethostbyname(const char* name) {
    looked_up = name;
    if (!entry) {
        last_error_ = lookup_error;
        return nullptr;
    }
    return &*entry;
}

TcpPeer::TcpPeer() {
    if (!server_.listen(QHostAddress::LocalHost, 0)) throw std::runtime_error("listen");
    QObject::connect(&server_, &QTcpServer::newConnection, [this] {
        client_ = server_.nextPendingConnection();
        QObject::connect(client_, &QTcpSocket::readyRead, [this] {
            const QByteArray data = client_->readAll();
            received += data;
            // TCP keeps no message borders: one read may hold two commands or half of one. "A\rB"
            // yields the command "A\r" and leaves B in line_ until its CR arrives.
            for (char c : data) {
                line_ += c;
                if (c != '\r') continue;
                commands.push_back(line_);
                const QByteArray answer = responder(line_);
                line_.clear();
                if (!answer.isEmpty()) client_->write(answer);
            }
        });
    });
}

void TerminalTest::SetUp() {
    vb::NestedWaits::reset_for_tests();
    vb::set_clock(&clock_);
    vb::set_ui(&ui_);
    bus_.add_board(0);
    load();
}

void TerminalTest::TearDown() {
    w_.reset();
    vb::set_ui(nullptr);
    vb::set_clock(nullptr);
    vb::NestedWaits::reset_for_tests();
}

void TerminalTest::load() {
    // Destroys the old window first; the assignment alone would build the new one while the old
    // still lived.
    w_.reset();
    w_ = std::make_unique<Main>(&sockets_);
    w_->KDXControl1->setGpibApi(bus_.api());
    w_->Form_Load();
}

TerminalTest::TerminalTest() {
    // In a child of lives_in_child, the pipe to the waiting test must not pass to the programs
    // this test starts (instsim): the test would wait for them, not for the child.
    if (GTEST_FLAG_GET(internal_run_death_test).empty()) return;
    for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files)) {
        const int fd = name.toInt();
        if (fd > 2) fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
    }
}

bool TerminalTest::lives_in_child(const std::function<void()>& body) {
    // A forked copy of a process with Qt's threads can wait for ever on a lock one of them
    // held: the child starts afresh and runs the test up to here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child runs the test from its start, so code ahead of this call runs in both processes,
    // but body in the child alone. A failed assertion there reaches the parent as exit code 1, and
    // death by a signal fails the check as well. _exit does not flush stdio, hence the fflush
    // before it.
    EXPECT_EXIT(
        {
            signal(SIGXFSZ, SIG_DFL);
            // The test's stderr is a file here: Qt's warnings must not meet the lowered limit.
            const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
            dup2(null, STDERR_FILENO);
            body();
            std::fflush(nullptr);
            _exit(::testing::Test::HasFailure() ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    return !::testing::Test::HasFailure();
}

// Runs the event loop in real time and does not move the virtual clock. Returns at once when the
// condition already holds, and false on time-out.
bool TerminalTest::wait_for(const std::function<bool()>& condition, int timeout_ms) {
    return QTest::qWaitFor(condition, timeout_ms);
}

void TerminalTest::connect_tcp(int index, TcpPeer& peer) {
    type(w_->txtAddress[index], QStringLiteral("127.0.0.1"));
    type(w_->txtPort[index], QString::number(peer.port()));
    click(w_->cmdConnect[index]);
    vb::Winsock& s = index == kTcpIp1 ? *w_->tcpClient1 : *w_->tcpClient2;
    // Both ends must be ready: the window can be connected before the peer has accepted, and
    // client() is null until then. A failure leaves only this helper; the calling test goes on.
    ASSERT_TRUE(wait_for([&] { return s.State() == vb::sckConnected && peer.client(); }));
}

QString TerminalTest::write_file(const QString& name, const QByteArray& bytes) {
    const QString path = files_.filePath(name);
    // Closed, and so flushed, on return, before the caller can use the path. A failed write is
    // reported, yet the path is still returned.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        ADD_FAILURE() << "cannot write " << path.toStdString();
    return path;
}

void TerminalTest::grab(QWidget& window, const QString& name) {
    window.show();
    QCoreApplication::processEvents();
    const QImage picture = window.grab().toImage();
    EXPECT_FALSE(picture.isNull()) << name.toStdString();
    if (const QString dir = qEnvironmentVariable("VORN_GRAB_DIR");
        !dir.isEmpty() && QDir().mkpath(dir)) {
        EXPECT_TRUE(picture.save(QDir(dir).filePath(name + QStringLiteral(".png"))));
    }
    for (QWidget* w : window.findChildren<QWidget*>()) {
        if (!w->isVisibleTo(&window)) continue;
        const auto* label = qobject_cast<QLabel*>(w);
        if (!label && !qobject_cast<QAbstractButton*>(w)) continue;
        const QString text = label ? label->text() : static_cast<QAbstractButton*>(w)->text();
        // A wrapped label may be narrower than its text on one line, so its height at the present
        // width counts; for the others it is the width.
        const bool fits = label && label->wordWrap() ? w->height() >= w->heightForWidth(w->width())
                                                     : w->width() >= w->sizeHint().width();
        EXPECT_TRUE(fits) << name.toStdString() << ": \"" << text.toStdString() << "\" is clipped";
    }
}

void TerminalTest::open_list(const QString& path) {
    ui_.file_answers.insert(ui_.file_answers.begin(), path);  // before any the test queued
    click(w_->cmdLoad);
}

void TerminalTest::show_window() {
    if (w_->isVisible()) return;
    w_->show();
    w_->activateWindow();
    EXPECT_TRUE(wait_for([&] { return QApplication::activeWindow() == w_.get(); }));
}

void TerminalTest::show_tab(int index) {
    show_window();
    QTabBar& tabs = *w_->SSTab1->tabBar();
    QTest::mouseClick(&tabs, Qt::LeftButton, {}, tabs.tabRect(index).center());
    EXPECT_EQ(w_->SSTab1->Tab(), index);
}

void TerminalTest::reach(QWidget* control) {
    show_window();
    // A control outside the tabs, or on the one in front, changes no tab. Neither show_tab nor the
    // menu form of choose calls reach(), so this cannot recurse.
    for (int t = 0; t < kPorts; ++t)
        if (w_->SSTab1->Tab() != t && w_->SSTab1->widget(t)->isAncestorOf(control)) show_tab(t);
    if (w_->fraSettingsList->isHidden() && w_->fraSettingsList->isAncestorOf(control))
        choose(w_->mnuCmdList);
    EXPECT_TRUE(control->isVisible() && control->isEnabled())
        << "no operator can reach this " << control->metaObject()->className();
}

void TerminalTest::give_focus(QWidget* control) {
    // Focus counts only in the active window, and the control may sit in a window other than the
    // main one.
    if (QWidget* window = control->window(); QApplication::activeWindow() != window) {
        window->activateWindow();
        EXPECT_TRUE(wait_for([&] { return QApplication::activeWindow() == window; }));
    }
    control->setFocus(Qt::MouseFocusReason);
    EXPECT_EQ(QApplication::focusWidget(), control) << control->metaObject()->className();
}

void TerminalTest::click(QAbstractButton* button) {
    reach(button);
    // Check boxes take a click on their mark or caption, not beyond it.
    const bool box = qobject_cast<QCheckBox*>(button) != nullptr;
    QTest::mouseClick(button, Qt::LeftButton, {},
                      box ? QPoint(8, button->height() / 2) : button->rect().center());
}

void TerminalTest::type(QWidget* box, const QString& text) {
    reach(box);
    give_focus(box);
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, text);
}

void TerminalTest::choose(vb::ComboBox* box, const QString& item) {
    reach(box);
    give_focus(box);
    const int target = box->findText(item);
    ASSERT_GE(target, 0) << item.toStdString();
    // With one item per key, count presses suffice even from -1 (no choice) to the last item. From
    // item 2 to item 0 it takes two Ups. The bound ends the loop when keys have no effect, and the
    // check below then fails.
    for (int k = 0; k <= box->count() && box->currentIndex() != target; ++k)
        QTest::keyClick(box, box->currentIndex() < target ? Qt::Key_Down : Qt::Key_Up);
    EXPECT_EQ(box->Text(), item);
}

void TerminalTest::choose(QAction* item) {
    show_window();
    QMenuBar& bar = *w_->menuBar();
    QMenu* menu = nullptr;
    // Looks only into menus directly on the bar; an item of a submenu would not be found.
    for (QAction* title : bar.actions())
        if (QMenu* m = title->menu(); m && m->actions().contains(item)) menu = m;
    ASSERT_NE(menu, nullptr) << item->text().toStdString();
    QTest::mouseClick(&bar, Qt::LeftButton, {}, bar.actionGeometry(menu->menuAction()).center());
    ASSERT_TRUE(menu->isVisible()) << menu->title().toStdString();
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(item).center());
    EXPECT_FALSE(menu->isVisible());
}

void TerminalTest::send_list(int index) {
    show_tab(index);
    click(w_->cmdSendList);
}

void TerminalTest::get_list(int index) {
    show_tab(index);
    click(w_->cmdGetList);
}

}  // namespace morvane::testing
