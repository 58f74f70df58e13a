// instsim: starts the simulated instruments a configuration file names, serves them on
// TCP and pseudo-terminals, and stops cleanly on SIGTERM, SIGINT or SIGHUP.
//
//   instsim --config FILE [--run-dir DIR]
//
// The run folder (else $INSTSIM_RUN_DIR) receives the pseudo-terminal symlinks and the
// control socket. What is served is printed, one line each, then "ready".
#include <signal.h>
#include <stdlib.h>
#include <sys/signalfd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "config.h"
#include "fd.h"
#include "server.h"

namespace {

int usage() {
    std::cerr << "usage: instsim --config FILE [--run-dir DIR]\n"
                 "  the run folder may also come from INSTSIM_RUN_DIR\n";
    return 2;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The run folder is made if missing (for this user only); an existing one must be a folder.
void prepare_run_dir(const std::string& dir) {
    if (::mkdir(dir.c_str(), 0700) == 0) return;
    struct stat st {};
    if (errno != EEXIST || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        throw std::runtime_error("cannot use run folder " + dir);
}

}  // namespace

int main(int argc, char** argv) {
    std::string config_path, run_dir;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--config" || arg == "--run-dir") && i + 1 < argc) {
            (arg == "--config" ? config_path : run_dir) = argv[++i];
        } else {
            return usage();
        }
    }
    if (run_dir.empty())
        if (const char* env = secure_getenv("INSTSIM_RUN_DIR")) run_dir = env;
    if (config_path.empty() || run_dir.empty()) return usage();

    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stop_signals, sig);
    sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    const instsim::Fd stop(signalfd(-1, &stop_signals, SFD_CLOEXEC));
    if (!stop) {
        std::perror("instsim: signalfd");
        return 1;
    }

    try {
        const auto config = instsim::parse_config(read_file(config_path));
        prepare_run_dir(run_dir);
        instsim::Server server(config, run_dir);
        for (const auto& line : server.announcements()) std::cout << line << '\n';
        std::cout << "ready" << std::endl;
        server.run(stop.get());
    } catch (const std::exception& e) {
        std::cerr << "instsim: " << e.what() << '\n';
        return 1;
    }
    return 0;
}
