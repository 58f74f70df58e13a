// The real main window on virtual time, with recording boxes, a fake GPIB bus, a fake
// resolver, and small peers that answer like a chamber controller.
#pragma once

#include <QAbstractButton>
#include <QAction>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTcpSocket>
#include <gtest/gtest.h>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "controls/clock.h"
#include "controls/ui_seams.h"
#include "recording_ui.h"
#include "virtual_clock.h"
#include "fake_gpib.h"
#include "local_address.h"
#include "main_window.h"

namespace morvane::testing {

class FakeSockets final : public modWinsockAPI::SocketApi {
public:
    int startup_result = 0;
    bool hostname_fails = false;
    QByteArray host_name = "bench ";
    std::optional<modWinsockAPI::HostEntry> entry =
        modWinsockAPI::HostEntry{4, {QByteArray("\xC0\xA8\x01\x14", 4)}};
    int lookup_error = 11001;
    int startups = 0, cleanups = 0;
    QByteArray looked_up;

    int WSAStartup(uint16_t version) override;
    int gethostname(char* name, int length) override;
    const modWinsockAPI::HostEntry* gethostbyname(const char* name) override;
    int WSACleanup() override { return ++cleanups, 0; }
    int WSAGetLastError() override { return last_error_; }

private:
    int last_error_ = 0;
    bool started_ = false;
};

// A TCP peer on 127.0.0.1 (port 0): collects what arrives and answers each command that
// ends in CR through `responder` (an empty answer means silence).
class TcpPeer {
public:
    TcpPeer();
    quint16 port() const { return server_.serverPort(); }
    std::function<QByteArray(const QByteArray&)> responder = [](const QByteArray&) {
        return QByteArray();
    };
    QByteArray received;               // everything that arrived
    std::vector<QByteArray> commands;  // each command with its CR
    QTcpSocket* client() const { return client_; }

private:
    QTcpServer server_;
    QTcpSocket* client_ = nullptr;
    QByteArray line_;
};

class TerminalTest : public ::testing::Test {
protected:
    TerminalTest();
    void SetUp() override;
    void TearDown() override;
    // Creates the window and runs its start-up (again, after fakes were changed).
    void load();
    static bool wait_for(const std::function<bool()>& condition, int timeout_ms = 5000);
    // Runs body in a child process with SIGXFSZ at its default action, as a program has it;
    // true when the child ended by itself with no failed assertion (and the test had none).
    static bool lives_in_child(const std::function<void()>& body);
    // Connects a TCP port of the window to `peer` and waits for the connection.
    void connect_tcp(int index, TcpPeer& peer);

    // The operator's actions, as Qt delivers them to the window on screen (the first one
    // shows it): a control on a port's tab is reached by clicking that tab, one in the
    // command-list frame by showing the frame from the View menu. A control no operator can
    // reach (hidden or disabled) fails the test.
    void show_tab(int index);
    void click(QAbstractButton* button);
    // Replaces the text of a text or combo box key by key (select all, delete, type).
    void type(QWidget* box, const QString& text);
    // Chooses an item of a box from its list with the arrow keys.
    void choose(vb::ComboBox* box, const QString& item);
    // Opens the item's menu from the menu bar and clicks the item.
    void choose(QAction* item);
    // Send List and Get List on the port of tab `index`.
    void send_list(int index);
    void get_list(int index);
    // Lets the virtual clock run `ms` (timers fire as they come due).
    void advance(uint32_t ms) { clock_.advance(ms); }
    // A file in the test's own folder; reading a list file into the window through Load List.
    QString write_file(const QString& name, const QByteArray& bytes);
    void open_list(const QString& path);
    void load_list(const QString& name, const QByteArray& bytes) {
        open_list(write_file(name, bytes));
    }
    QString cell(int row, int col) const { return w_->flexgridQDL->TextMatrix(row, col); }
    // Shows `window`, lets it lay out, grabs it and saves the picture as <name>.png in the
    // folder VORN_GRAB_DIR names (when set); fails for any text a label or button clips.
    static void grab(QWidget& window, const QString& name);

    vb::testing::VirtualClock clock_{100000};
    vb::testing::RecordingUi ui_;
    vb::testing::FakeGpibBus bus_;
    FakeSockets sockets_;
    std::unique_ptr<Main> w_;
    QTemporaryDir files_;

private:
    void show_window();
    // Brings `control` before the operator: its tab up, the command-list frame shown.
    void reach(QWidget* control);
    void give_focus(QWidget* control);
};

}  // namespace morvane::testing
