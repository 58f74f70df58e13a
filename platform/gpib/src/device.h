// What the bus asks of a device it hosts, and what a device may tell the bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace gpib {

// A configuration the bus cannot use; the text names what is wrong.
struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A device's line of the configuration file.
struct DeviceSettings {
    std::string name;
    std::string kind;
    int board = 0;
    int pad = 0;
    int sad = -1;                                // -1: none
    std::map<std::string, std::string> options;  // the kind's own keys
};

// How a piece of a reply that a device sends as it comes relates to its message.
enum class ReplyMark {
    More,        // the message goes on
    End,         // the piece's last byte ends the message (END)
    BlockEnd,    // ends the message with a definite-length block; a terminator may follow
    Terminator,  // the terminator after a BlockEnd: still read with that message, or dropped
};

// Calls a device makes from its own threads; never from inside a call the bus made.
class DeviceHost {
public:
    // The next bytes of the device's reply stream; starts: they begin a message (else they
    // go on with the one queued last, and go too when that was dropped). exchange: how many
    // messages and clears the device had taken (its receive and clear calls) when the last
    // of them had gone out before these bytes came; bytes that came before the latest one
    // answer what nobody will read, and go. The result is the bytes queued unread.
    virtual std::size_t reply_part(std::string_view bytes, ReplyMark mark, bool starts,
                                   std::uint64_t exchange) = 0;
    // The device stopped: a read that reaches the end of what came fails at once as with a
    // device that never answers, and so does every read until the next message or clear,
    // unless exchange (numbered as in reply_part) is no longer the latest.
    virtual void reply_stopped(std::uint64_t exchange) = 0;
    // The stream of replies starts again (a new connection): the late replies owed for
    // messages a read gave up on will never come.
    virtual void replies_void() = 0;
    // A system resource the device needs is missing (errno): the next read reports it.
    virtual void failed(int error) = 0;
    virtual std::size_t unread_bytes() = 0;
    virtual void service_request_changed() = 0;

protected:
    ~DeviceHost() = default;
};

// Whether a device can take a message now, asked before each write to it.
struct Presence {
    bool listening = true;  // false: as a device that is not on the cable
    int error = 0;          // errno of a system resource it lacked; the next read reports it
};

// The bus calls these one at a time, under its lock: a device needs no lock of its own
// for state that only these calls touch.
class Device {
public:
    virtual ~Device() = default;
    virtual Presence presence() { return {}; }
    // One complete message (ended by END or a line feed); the result is the reply to queue,
    // empty when there is none (or when it will come later through DeviceHost::reply_part).
    virtual std::string receive(std::string_view message) = 0;
    // How long the reply receive just gave takes to become readable (a slow instrument).
    virtual std::chrono::milliseconds reply_delay() { return {}; }
    // The status byte; bit 0x40 while requesting service. Polling ends the request.
    virtual std::uint8_t serial_poll() = 0;
    // May change with time alone (a model's timer): a waiting call asks again every 10 ms.
    virtual bool requests_service() = 0;
    virtual void clear() {}  // SDC or DCL
    // A read took queued reply bytes (a device holding back its peer's bytes may go on).
    virtual void replies_read() {}
    virtual void trigger() {}  // GET
    virtual void set_remote(bool /*remote*/, bool /*lockout*/) {}
    // Test control; false when the kind keeps its status byte to itself.
    virtual bool set_status_byte(std::uint8_t /*status*/) { return false; }
    // Test control of a hosted model (its scripting line, such as "srq 0" or "probe 3");
    // nothing when the kind has none.
    virtual std::optional<std::string> control(std::string_view /*command*/) {
        return std::nullopt;
    }
};

// Makes a device of one kind; throws ConfigError for settings the kind cannot take.
using DeviceFactory = std::unique_ptr<Device> (*)(const DeviceSettings&, DeviceHost&);

// The factory of a kind name, or null.
DeviceFactory find_device_kind(std::string_view kind);

// Throws ConfigError naming the first option the kind does not know.
void require_only_options(const DeviceSettings& settings,
                          std::initializer_list<std::string_view> known);

}  // namespace gpib
