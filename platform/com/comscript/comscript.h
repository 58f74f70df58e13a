// comscript: objects called as scripts call them, one statement per line.
//
//   create NAME PROGID-or-{CLSID}     release NAME
//   call NAME MEMBER [ARG...]         get NAME MEMBER [INDEX...]    put NAME MEMBER [INDEX...]
//   VALUE advise NAME SOURCE                (SOURCE: the interface's registered name or {IID}) wait
//   MS                           save NAME FILE                load NAME FILE
//
// Arguments are literals (com/literal.h) or names of objects. Every call is GetIDsOfNames,
// then Invoke with VARIANTs; arguments go by reference, so a member's outs come back. Each
// result, failure and event is one printed line:
//   NAME.MEMBER = VALUE [k=VALUE ...]          (k: an argument the member changed, from 1)
//   NAME.MEMBER failed 0xHHHHHHHH: DESCRIPTION
//   NAME.SOURCE event DISPID(ARG, ...)
// A script with a malformed line runs nothing: the refusal names the line.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "com/com.h"

namespace comscript {

class Script {
public:
    // Lines go to `print`, events possibly from other threads (one at a time).
    explicit Script(std::function<void(const std::string&)> print);
    ~Script();
    Script(const Script&) = delete;
    Script& operator=(const Script&) = delete;

    // Names an object the host made, for statements and as an argument.
    void bind(const std::string& name, IDispatch* object);
    IDispatch* object(const std::string& name) const;
    // False with "line N: why" when a line is malformed; then nothing has run.
    bool run(std::string_view text, std::string* error = nullptr);

private:
    struct Statement;
    struct Sink;
    bool parse(std::string_view text, std::vector<Statement>* statements, std::string* error);
    void execute(const Statement& s);
    void call(const Statement& s, WORD flags);
    void print(const std::string& line);

    std::function<void(const std::string&)> print_;
    std::mutex print_lock_;
    std::map<std::string, com::ComPtr<IDispatch>> objects_;
    struct Advice {
        std::string object;
        IID iid;
        DWORD cookie;
    };
    std::vector<Advice> advices_;
};

// Collects printed lines from any thread, for tests.
class Recorder {
public:
    std::function<void(const std::string&)> printer();
    std::vector<std::string> take();

private:
    std::mutex lock_;
    std::vector<std::string> lines_;
};

}  // namespace comscript
