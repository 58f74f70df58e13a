// For tests of servers: a temporary registry for the run and `comreg` run as a program.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "com/com.h"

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

// Runs `call` on `object` with the caller's only reference handed to a sink of `source` on
// `events` (the object itself or its owner) that releases it in the first `event`, as a client
// that lets go of the object inside an event does; the call goes on with the object's own
// keeping. True when the sink released it.
bool call_releasing_in_event(IUnknown* events, com::ComPtr<IDispatch> object, REFIID source,
                             DISPID event, const std::function<void(IDispatch*)>& call);

}  // namespace comscript
