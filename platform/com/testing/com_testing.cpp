/*
 * Helpers for tests: they run programs and capture their output, give a test its own registry
 * folder, and make an object lose a reference in the middle of its own event. TemporaryHive
 * publishes its folder through the environment, which run_program passes to each child, so comreg
 * calls belong inside the hive's lifetime. call_releasing_in_event works in-process through a
 * ReleasingSink, to which it hands the caller's reference.
 */
#include "com_testing.h"

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

extern char** environ;

namespace comscript {

ProgramResult run_program(const std::vector<std::string>& args) {
    ProgramResult result;
    int pipe_fds[2];
    // Close-on-exec keeps the pipe's own descriptors out of the child; the copies made by dup2 as
    // 1 and 2 lack the flag and stay open. An early return leaves the result at its defaults.
    if (args.empty() || ::pipe2(pipe_fds, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn. argv[0] must be a path, since
    // posix_spawn does not search PATH.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    if (rc == 0) {
        char buffer[4096];
        ssize_t n;
        // The read ends only when no write end is open, so the parent closed its own first.
        // Draining before waitpid matters too: a child that fills the pipe would block and never
        // exit.
        while ((n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0)
            result.output.append(buffer, size_t(n));
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child ended by a signal has no exit code and leaves status at its default.
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    }
    ::close(pipe_fds[0]);
    return result;
}

TemporaryHive::TemporaryHive() {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-com-XXXXXX";
    // mkdtemp replaces the X's in place, so pattern then holds the real folder name.
    if (mkdtemp(pattern.data())) folder_ = pattern;
    // The environment belongs to the whole process, so two hives alive at once would overwrite
    // each other's setting.
    setenv("VORN_REGISTRY", folder_.c_str(), 1);
}

TemporaryHive::~TemporaryHive() {
    unsetenv("VORN_REGISTRY");
    std::error_code ignored;
    // The error_code form does not report a failed removal by throwing, which would be fatal in a
    // destructor.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ignored);
}

ProgramResult comreg(const std::string& comreg_path, const std::string& module, bool unregister) {
    if (unregister) return run_program({comreg_path, "-u", module});
    return run_program({comreg_path, module});
}

namespace {

// Holds the object until its first `event`.
class ReleasingSink final : public IDispatch {
public:
    ReleasingSink(com::ComPtr<IDispatch> object, REFIID source, DISPID event)
        : object_(std::move(object)), source_(source), event_(event) {}
    HRESULT QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Also answers to the event interface's own id, since the source may ask the sink for it
        // when connecting; the events still arrive through Invoke.
        if (!(iid == IID_IUnknown || iid == IID_IDispatch || iid == source_)) return E_NOINTERFACE;
        *out = static_cast<IDispatch*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++count_; }
    ULONG Release() override {
        const ULONG left = --count_;
        if (left == 0) delete this;
        return left;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                   UINT*) override {
        // Only the first matching event acts, as object_ is empty afterwards. The reset may drop
        // the last reference while the object is still firing, which is the situation under test.
        if (id == event_ && object_) {
            object_.reset();
            released = true;
        }
        return S_OK;
    }
    std::atomic<bool> released{false};

private:
    com::ComPtr<IDispatch> object_;
    // A copy, as REFIID is a reference that may not outlive the constructor call.
    const IID source_;
    const DISPID event_;
    std::atomic<ULONG> count_{0};
};

}  // namespace

bool call_releasing_in_event(IUnknown* events, com::ComPtr<IDispatch> object, REFIID source,
                             DISPID event, const std::function<void(IDispatch*)>& call) {
    // Taken before the move empties object. The pointer holds no reference, so call must expect
    // the object to vanish during the event.
    IDispatch* raw = object.get();
    // This reference keeps the sink alive after the object drops its connection, so that released
    // can still be read at the end.
    com::ComPtr<ReleasingSink> sink(new ReleasingSink(std::move(object), source, event));
    DWORD cookie = 0;
    // Without a connection no event could arrive, so call is not run at all.
    if (FAILED(com::advise(events, source, sink.get(), &cookie))) return false;
    call(raw);
    // Not released: the call fired no such event; the link to the sink goes with the object.
    if (!sink->released) com::unadvise(events, source, cookie);
    return sink->released;
}

}  // namespace comscript
