// A port of the terminal: the one interface every kind of port gives the window.
#pragma once

#include <QObject>
#include <QString>

namespace morvane {

// A reply without a line end is complete once no piece has come for this long.
inline constexpr int kReplyQuietMs = 500;

// A piece of a reply as a port hands it over.
struct ReplyPiece {
    QString text;           // without its line ends
    bool extends = true;    // goes on after what the reply box shows; false: in its place
    bool ended = false;     // a line end came with it: the reply is complete
    qsizetype retract = 0;  // characters of what was shown to take back first
    bool stale = false;     // came before the command now going out: shown, not a reply
};

// A CR LF split between two arrivals: the LF that starts the later one ends the line the CR
// ended, and is no line end of its own.
class SplitLineEnd {
public:
    // Takes such an LF off the front of `data`.
    void drop_its_lf(QString& data) const {
        if (after_cr_ && data.startsWith(u'\n')) data.remove(0, 1);
    }
    // What was last taken as an arrival's end: an LF may follow it when it ends with a CR.
    void ends_with(const QString& last) { after_cr_ = last.endsWith(u'\r'); }

private:
    bool after_cr_ = false;
};

class Port : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Opens the port at the tab's address and port fields; throws vb::VbError.
    virtual void connect_to(const QString& address, const QString& port) = 0;
    virtual void disconnect() = 0;
    virtual bool connected() const = 0;
    // A new port number was typed: false when the port cannot take it now.
    virtual bool take_port_field(const QString& port) = 0;
    // Ends what the last reply left held; what came before a command is no reply to it.
    virtual void end_reply() {}
    // Sends `command` with its line end.
    virtual void send(const QString& command) = 0;
    // The status panel's text; null leaves the panel as it is.
    virtual QString status() const { return {}; }
    // The tab's tick: false when the port did its own work in it (the loop waits).
    virtual bool tick() { return true; }
    // Disconnecting also ends the tab's loop.
    virtual bool disconnect_ends_loop() const { return false; }

signals:
    void piece_arrived(const morvane::ReplyPiece& piece);
};

}  // namespace morvane
