// For tests of servers: a temporary registry for the run and `comreg` run as a program.
#pragma once

#include <string>
#include <vector>

namespace comscript {

struct ProgramResult {
    int status = -1;  // exit status, -1 when it did not exit normally
    std::string output;
};

// Runs a program without a shell, its standard output and error gathered.
ProgramResult run_program(const std::vector<std::string>& args);

// A fresh folder of hives, named to the registry layer through VORN_REGISTRY while it lives.
class TemporaryHive {
public:
    TemporaryHive();
    ~TemporaryHive();
    TemporaryHive(const TemporaryHive&) = delete;
    TemporaryHive& operator=(const TemporaryHive&) = delete;
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
};

// `comreg [-u] module` with the comreg built beside the tests (COMREG_PATH).
ProgramResult comreg(const std::string& comreg_path, const std::string& module,
                     bool unregister = false);

}  // namespace comscript
