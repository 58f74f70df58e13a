// instsim's configuration: which instruments to start and where to serve them.
//
//   # a comment
//   instrument NAME KIND [key=value ...]    value may be "quoted text"
//   tcp [ADDRESS:]PORT NAME [NAME ...]      ADDRESS a loopback address (127.0.0.1 when
//                                           left out), PORT 0 for an ephemeral port
//   pty LINK NAME [NAME ...]                a pseudo-terminal, LINK the symlink's name
//   control SOCKET                          the control socket's name (default instsim.ctl)
//
// A meter's option "board=NAME" puts its probe on that instrument's outputs. Several
// names on one transport share its line (RS-485 units each answering their own address).
#pragma once

#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace instsim {

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct InstrumentSpec {
    std::string name;
    std::string kind;
    std::map<std::string, std::string, std::less<>> options;
    std::string probe_board;  // a meter's board=NAME
};

struct TransportSpec {
    enum class Kind { tcp, pty } kind = Kind::tcp;
    std::string address = "127.0.0.1";  // tcp: always a loopback address
    int port = 0;                       // tcp
    std::string link;                   // pty: the symlink's file name in the run folder
    std::vector<std::string> instruments;
};

struct Config {
    std::vector<InstrumentSpec> instruments;
    std::vector<TransportSpec> transports;
    std::string control = "instsim.ctl";
};

// Throws ConfigError naming the line for anything it does not understand.
Config parse_config(std::string_view text);

// True for a plain file name: no "/", not "." or "..", not empty, no control characters.
bool is_plain_file_name(std::string_view name);

}  // namespace instsim
