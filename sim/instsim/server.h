// Serves the configured instruments on TCP and pseudo-terminals and answers the control
// socket, all from one thread around poll().
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config.h"

namespace instsim {

class Server {
public:
    // Creates the instruments, opens every listener and pseudo-terminal, publishes the
    // symlinks and the control socket in run_dir. Throws on any failure.
    Server(const Config& config, const std::string& run_dir);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // One line per place served: "tcp ADDRESS:PORT NAME...", "pty LINK DEVICE NAME...",
    // "control PATH".
    const std::vector<std::string>& announcements() const;

    // Serves until stop_fd becomes readable.
    void run(int stop_fd);

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace instsim
