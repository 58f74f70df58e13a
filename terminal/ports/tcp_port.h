// A TCP/IP port over Winsock. Two options: joining a reply up to its line end (a reply shows
// in place of the last one) and splitting a command at ";" (each part waits for its reply).
#pragma once

#include <functional>

#include "controls/clock.h"
#include "controls/winsock.h"
#include "port.h"

namespace morvane {

// A joined reply without a line end shows once the peer has been quiet this long.
inline constexpr int kTcpJoinQuietMs = 100;
// How long a split send waits for the reply to one part.
inline constexpr int kSplitPartReplyTimeoutMs = 10000;

class TcpPort final : public Port {
    Q_OBJECT
public:
    struct Options {
        bool join_lines = false;
        bool split = false;
        qsizetype hold_limit = 64 * 1024;  // a joined reply shows once this much is held
    };
    // `cancelled` ends a split send's wait (the window unloads).
    TcpPort(vb::Winsock& socket, Options options, std::function<bool()> cancelled, QObject* parent);
    void connect_to(const QString& address, const QString& port) override;
    void disconnect() override;
    bool connected() const override { return socket_.State() == vb::sckConnected; }
    bool take_port_field(const QString& port) override;
    void end_reply() override;
    void send(const QString& command) override;
    QString status() const override;
    bool disconnect_ends_loop() const override { return true; }
    // The data-arrival event.
    void on_data();
    bool split_waiting() const { return split_waiting_; }

private:
    void on_joined_data(QString data);
    void show_joined(const QString& text, bool ended);
    void quiet_tick();
    void send_split(QString command);

    vb::Winsock& socket_;
    Options options_;
    std::function<bool()> cancelled_;
    vb::Timer quiet_;
    vb::Timer part_quiet_;  // ends a split part's reply that has no line end
    QString held_;          // the joined reply so far, before its line end came
    SplitLineEnd line_end_;
    bool reply_open_ = false;     // the box shows a joined reply whose line end has not come
    bool split_waiting_ = false;  // a part's reply is awaited, up to its line end or quiet
    bool part_began_ = false;     // a piece of that reply came
    int unsent_parts_ = 0;        // parts the last split send dropped for want of a reply
};

}  // namespace morvane
