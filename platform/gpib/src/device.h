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
    // go on with the one queued last, and go too when that was dropped). The result is the
    // bytes queued unread.
    virtual std::size_t ReplyPart(std::string_view bytes, ReplyMark mark, bool starts) = 0;
    // The device stopped in the middle of a message: a read that reaches the end of what came
    // fails as with a device that never answers.
    virtual void ReplyStopped() = 0;
    // A system resource the device needs is missing (errno): the next read reports it.
    virtual void Failed(int error) = 0;
    virtual std::size_t UnreadBytes() = 0;
    virtual void ServiceRequestChanged() = 0;

protected:
    ~DeviceHost() = default;
};

// The bus calls these one at a time, under its lock: a device needs no lock of its own
// for state that only these calls touch.
class Device {
public:
    virtual ~Device() = default;
    // One complete message (ended by END or a line feed); the result is the reply to queue,
    // empty when there is none (or when it will come later through DeviceHost::Reply).
    virtual std::string Receive(std::string_view message) = 0;
    // How long the reply Receive just gave takes to become readable (a slow instrument).
    virtual std::chrono::milliseconds ReplyDelay() { return {}; }
    // The status byte; bit 0x40 while requesting service. Polling ends the request.
    virtual std::uint8_t SerialPoll() = 0;
    // May change with time alone (a model's timer): a waiting call asks again every 10 ms.
    virtual bool RequestsService() = 0;
    virtual void Clear() {}  // SDC or DCL
    // A read took queued reply bytes (a device holding back its peer's bytes may go on).
    virtual void RepliesRead() {}
    virtual void Trigger() {}  // GET
    virtual void SetRemote(bool /*remote*/, bool /*lockout*/) {}
    // Test control; false when the kind keeps its status byte to itself.
    virtual bool SetStatusByte(std::uint8_t /*status*/) { return false; }
    // Test control of a hosted model (its scripting line, such as "srq 0" or "probe 3");
    // nothing when the kind has none.
    virtual std::optional<std::string> Control(std::string_view /*command*/) {
        return std::nullopt;
    }
};

// Makes a device of one kind; throws ConfigError for settings the kind cannot take.
using DeviceFactory = std::unique_ptr<Device> (*)(const DeviceSettings&, DeviceHost&);

// The factory of a kind name, or null.
DeviceFactory FindDeviceKind(std::string_view kind);

// Throws ConfigError naming the first option the kind does not know.
void RequireOnlyOptions(const DeviceSettings& settings,
                        std::initializer_list<std::string_view> known);

}  // namespace gpib
