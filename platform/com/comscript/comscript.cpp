/*
 * Runs object scripts in two passes: the whole text is first parsed into statements, and only if
 * every line is well formed are they executed in order. Objects sit in a map by name and are
 * looked up when a statement runs, so a missing object is a printed failure and not a parse error.
 * Subscriptions are listed under the same names so they can be ended before their object is let
 * go. Results, failures and events all leave through one locked print, since events may arrive on
 * other threads. A statement that reports a failure does not stop the ones after it.
 */
#include "comscript.h"

#include <strings.h>

#include <chrono>
#include <thread>

#include "com/literal.h"
#include "registry.h"

namespace comscript {

namespace {

// The casts matter because isalpha and isalnum are undefined for negative char values, which UTF-8
// bytes can be. Numbers and quoted texts fail on their first character, which is how parse tells
// them from object names.
bool is_name(std::string_view word) {
    if (word.empty() || !(isalpha(static_cast<unsigned char>(word[0])) || word[0] == '_'))
        return false;
    for (char c : word)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
    return true;
}

// Splits a line into words; a quoted text or a parenthesised list is one word.
bool split(std::string_view line, std::vector<std::string>* words, std::string* error) {
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            ++i;
            continue;
        }
        const size_t start = i;
        // Blanks end a word only at depth 0 and outside quotes, so (1, "a) b") stays whole: the
        // parenthesis inside the quotes is not counted.
        int depth = 0;
        bool quoted = false;
        for (; i < line.size(); ++i) {
            const char c = line[i];
            if (quoted) {
                // Skips the escaped character, so \" does not close the text. A backslash at the
                // very end moves i past the line with quoted still set, which ends in the
                // missing-quote error.
                if (c == '\\') ++i;
                else if (c == '"') quoted = false;
            } else if (c == '"') {
                quoted = true;
            } else if (c == '(') {
                ++depth;
            } else if (c == ')') {
                --depth;
            } else if ((c == ' ' || c == '\t') && depth == 0) {
                break;
            }
        }
        if (quoted || depth != 0) {
            *error = quoted ? "a text has no closing quote" : "unbalanced parentheses";
            return false;
        }
        // The word keeps its quotes and parentheses, which tell a text or a list from a name later
        // on.
        words->emplace_back(line.substr(start, i - start));
    }
    return true;
}

// Picks the code and text to report. With DISP_E_EXCEPTION the real error is the scode inside
// excep, and the text is copied, so the caller can clear excep afterwards. Otherwise hr stands and
// the text comes from the thread's error object.
std::string description_of(HRESULT hr, const EXCEPINFO& excep, HRESULT* code) {
    if (hr == DISP_E_EXCEPTION) {
        *code = excep.scode;
        return com::Bstr(excep.bstrDescription).utf8();
    }
    *code = hr;
    com::ComPtr<IErrorInfo> info;
    com::Bstr text;
    // GetErrorInfo answers S_FALSE, a success code, when there is no error object, so only S_OK
    // means info may be used. Reading it also clears it from the thread, so it is not reported a
    // second time.
    if (GetErrorInfo(0, info.put()) == S_OK) info->GetDescription(text.out());
    return text.utf8();
}

std::string failure(const std::string& what, HRESULT hr, const std::string& description) {
    std::string line = what + " failed " + com::hresult_text(hr);
    if (!description.empty()) line += ": " + description;
    return line;
}

}  // namespace

struct Script::Statement {
    int line;
    std::string verb;
    std::vector<std::string> words;  // after the verb
    // Parallel to object_args: "call a M 5 b" gives literals {5, an unset variant} and object_args
    // {"", "b"}.
    std::vector<com::Variant> literals;
    std::vector<std::string> object_args;  // per literal: an object's name, else empty
};

// A sink for one source interface: every call is one printed line.
struct Script::Sink final : com::EventSink {
    Sink(Script* script, std::string label, IID iid)
        : EventSink(iid), script_(script), label_(std::move(label)) {}

    HRESULT on_event(DISPID id, const DISPPARAMS& params) override {
        std::string line = label_ + " event " + std::to_string(id) + "(";
        // Arguments arrive last parameter first, so counting down restores the written order: with
        // two, rgvarg[1] is printed, then a comma, then rgvarg[0].
        for (UINT i = params.cArgs; i > 0; --i) {
            line += com::format_literal(params.rgvarg[i - 1]);
            if (i > 1) line += ", ";
        }
        script_->print(line + ")");
        return S_OK;
    }

private:
    // A plain pointer that does not keep the script alive, so the sinks have to be unadvised
    // before the script goes.
    Script* script_;
    std::string label_;
};

Script::Script(std::function<void(const std::string&)> print) : print_(std::move(print)) {}

// Unadvises while the objects and the print callback still exist, since members are destroyed only
// after this body. A subscription whose name is no longer in the map is skipped.
Script::~Script() {
    for (const Advice& a : advices_)
        if (auto it = objects_.find(a.object); it != objects_.end())
            com::unadvise(it->second.get(), a.iid, a.cookie);
}

void Script::bind(const std::string& name, IDispatch* object) {
    objects_[name] = com::ComPtr<IDispatch>(object);
}

// The pointer is borrowed from the map with no reference added; it is null for an unknown name.
IDispatch* Script::object(const std::string& name) const {
    auto it = objects_.find(name);
    return it == objects_.end() ? nullptr : it->second.get();
}

// The callback runs with the lock held, so it must not lead back into print: the mutex is not
// recursive.
void Script::print(const std::string& line) {
    std::lock_guard lock(print_lock_);
    print_(line);
}

bool Script::parse(std::string_view text, std::vector<Statement>* statements, std::string* error) {
    struct Shape {
        const char* verb;
        size_t min, max;  // words after the verb
        // Index of the first word read as an argument. The 9 lies beyond the two words such verbs
        // may have, so their words are never parsed as literals.
        size_t literals_from;
    };
    static const Shape kShapes[] = {{"create", 2, 2, 9}, {"release", 1, 1, 9}, {"call", 2, 64, 2},
                                    {"get", 2, 64, 2},   {"put", 3, 64, 2},    {"advise", 2, 2, 9},
                                    {"wait", 1, 1, 9},   {"save", 2, 2, 9},    {"load", 2, 2, 9}};
    int number = 0;
    while (!text.empty()) {
        // Counts blank and comment lines too, so the number in an error matches the line in the
        // script.
        ++number;
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        std::vector<std::string> words;
        std::string why;
        if (!split(line, &words, &why)) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        // words[0][0] is valid because split never produces an empty word.
        if (words.empty() || words[0][0] == '#') continue;
        const Shape* shape = nullptr;
        for (const Shape& s : kShapes)
            if (words[0] == s.verb) shape = &s;
        Statement s{number, words[0], {words.begin() + 1, words.end()}, {}, {}};
        // The first problem found wins, and the order guards the later tests: the shape is known
        // before its limits are read, and the word count is checked before words[0] is used.
        if (!shape) why = "unknown statement \"" + words[0] + "\"";
        else if (s.words.size() < shape->min || s.words.size() > shape->max)
            why = "wrong number of words for " + s.verb;
        else if (s.verb != "wait" && !is_name(s.words[0]))
            why = "\"" + s.words[0] + "\" is no name";
        else if (s.verb == "wait" &&
                 s.words[0].find_first_not_of("0123456789") != std::string::npos)
            why = "wait takes milliseconds";
        // Without a shape, why is already set, so the body does not run.
        for (size_t i = shape ? shape->literals_from : 0; why.empty() && i < s.words.size(); ++i) {
            com::Variant v;
            // The four reserved words look like names but are literals. The match is
            // case-sensitive, so "true" is taken as an object's name.
            const bool object = is_name(s.words[i]) && s.words[i] != "True" &&
                                s.words[i] != "False" && s.words[i] != "missing" &&
                                s.words[i] != "empty";
            if (!object && !com::parse_literal(s.words[i], &v, &why)) break;
            s.literals.push_back(std::move(v));
            s.object_args.push_back(object ? s.words[i] : std::string());
        }
        if (!why.empty()) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        }
        statements->push_back(std::move(s));
    }
    return true;
}

// True means the script was well formed and was carried through; failures of single statements are
// only printed.
bool Script::run(std::string_view text, std::string* error) {
    std::vector<Statement> statements;
    std::string why;
    if (!parse(text, &statements, &why)) {
        if (error) *error = why;
        return false;
    }
    for (const Statement& s : statements) execute(s);
    return true;
}

// Shared by call, get and put, which differ only in flags. For "put a Item 3 9" the index 3 goes
// by reference and the value 9 by value.
void Script::call(const Statement& s, WORD flags) {
    const std::string what = s.words[0] + "." + s.words[1];
    IDispatch* target = object(s.words[0]);
    if (!target) return print(what + " failed: no object " + s.words[0]);
    // Each argument is a VARIANT the member may change: passed by reference.
    std::vector<com::Variant> values(s.literals.size());
    // Resolves object names now, not in parse, so an argument may be an object that an earlier
    // statement created.
    for (size_t i = 0; i < values.size(); ++i) {
        if (s.object_args[i].empty()) {
            values[i] = s.literals[i];
        } else if (IDispatch* o = object(s.object_args[i])) {
            o->AddRef();
            values[i] = com::Variant::dispatch(o);
        } else {
            return print(what + " failed: no object " + s.object_args[i]);
        }
    }
    // Kept to find out afterwards which arguments the member changed.
    std::vector<com::Variant> before = values;
    std::vector<VARIANT> refs(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        VariantInit(&refs[i]);
        refs[i].vt = VT_BYREF | VT_VARIANT;
        // refs points into values, so values must not be resized before the invoke and the
        // comparison are done.
        refs[i].pvarVal = &values[i];
    }
    // A put's value goes by value: objects keep no reference to a caller's slot.
    if ((flags & DISPATCH_PROPERTYPUT) && !refs.empty()) refs.back() = values.back();
    com::Variant result;
    EXCEPINFO excep{};
    const std::u16string member = com::u16_from_utf8(s.words[1]);
    const HRESULT hr = com::invoke_by_name(target, member, flags, refs, &result, &excep);
    if (FAILED(hr)) {
        HRESULT code;
        // The description has to be taken before clear_excepinfo releases the strings it is read
        // from.
        const std::string description = description_of(hr, excep, &code);
        com::clear_excepinfo(&excep);
        return print(failure(what, code, description));
    }
    // A successful put prints nothing.
    if (flags & DISPATCH_PROPERTYPUT) return;
    std::string line = what + " = " + com::format_literal(result);
    for (size_t i = 0; i < values.size(); ++i) {
        const std::string now = com::format_literal(values[i]);
        // Compares the printed forms, so a change that formats alike is not shown. If the first
        // argument goes from 5 to 7, " 1=7" is appended.
        if (now != com::format_literal(before[i])) line += " " + std::to_string(i + 1) + "=" + now;
    }
    print(line);
}

void Script::execute(const Statement& s) {
    const std::string& name = s.words.empty() ? s.verb : s.words[0];
    if (s.verb == "call") return call(s, DISPATCH_METHOD);
    // Both flags are passed, as script engines do, because the syntax cannot tell a property read
    // with arguments from a method call.
    if (s.verb == "get") return call(s, DISPATCH_PROPERTYGET | DISPATCH_METHOD);
    if (s.verb == "put") return call(s, DISPATCH_PROPERTYPUT);
    if (s.verb == "wait") {
        // Blocks only the running thread and holds no lock, so events from other threads are still
        // printed meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(s.words[0])));
        return;
    }
    if (s.verb == "create") {
        CLSID clsid;
        HRESULT hr = com::clsid_from_name(s.words[1], &clsid);
        com::ComPtr<IDispatch> made;
        if (SUCCEEDED(hr))
            hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                                  made.put_void());
        if (FAILED(hr)) {
            HRESULT code;
            return print(failure("create " + name, hr, description_of(hr, EXCEPINFO{}, &code)));
        }
        objects_[name] = made;
        return;
    }
    IDispatch* target = object(name);
    if (!target) return print(s.verb + " " + name + " failed: no object " + name);
    if (s.verb == "release") {
        // Ends the object's subscriptions while the map still holds it. The iterator advances
        // either by hand or through erase, which returns the next element.
        for (auto it = advices_.begin(); it != advices_.end();) {
            if (it->object != name) {
                ++it;
                continue;
            }
            com::unadvise(target, it->iid, it->cookie);
            it = advices_.erase(it);
        }
        objects_.erase(name);
        return;
    }
    if (s.verb == "advise") {
        IID iid{};
        const std::string& source = s.words[1];
        // A source written as an identifier is used as it is; only other spellings go through the
        // object's connection points.
        bool known = com::parse_guid(source, &iid);
        com::ComPtr<IConnectionPointContainer> container;
        com::ComPtr<IEnumConnectionPoints> points;
        if (!known &&
            SUCCEEDED(
                target->QueryInterface(IID_IConnectionPointContainer, container.put_void())) &&
            SUCCEEDED(container->EnumConnectionPoints(points.put()))) {
            // A source named by its registered interface name, in any case.
            IConnectionPoint* point = nullptr;
            // Next may be given a null count because just one item is asked for. Each point is
            // released as soon as its identifier is read, since only the identifier is needed.
            while (!known && points->Next(1, &point, nullptr) == S_OK) {
                IID candidate{};
                point->GetConnectionInterface(&candidate);
                point->Release();
                const auto registered = registry::read_string(
                    HKEY_CLASSES_ROOT, "Interface\\" + com::guid_text(candidate), "");
                if (registered && strcasecmp(registered->c_str(), source.c_str()) == 0) {
                    iid = candidate;
                    known = true;
                }
            }
        }
        // Also reached when the object offers no connection points at all.
        if (!known) return print("advise " + name + " failed: no source " + source);
        com::ComPtr<IDispatch> sink(new Sink(this, name + "." + source, iid));
        DWORD cookie = 0;
        const HRESULT hr = com::advise(target, iid, sink.get(), &cookie);
        if (FAILED(hr)) return print(failure("advise " + name, hr, ""));
        // Unadvising needs both the interface and the cookie, as a cookie has meaning only within
        // its own connection point.
        advices_.push_back({name, iid, cookie});
        return;
    }
    // Only save and load get this far. Each step runs only if the one before succeeded, so hr ends
    // up holding the first failure.
    com::ComPtr<IPersistPropertyBag> persist;
    HRESULT hr = target->QueryInterface(IID_IPersistPropertyBag, persist.put_void());
    com::ComPtr<IPropertyBag> bag;
    std::string why;
    if (s.verb == "save") {
        if (SUCCEEDED(hr)) hr = com::create_property_bag(bag.put());
        if (SUCCEEDED(hr)) hr = persist->Save(bag.get(), 1, 1);
        // Comes after the object has filled the bag, so a failed Save writes no file.
        if (SUCCEEDED(hr)) hr = com::save_property_bag(bag.get(), s.words[1]);
    } else {
        if (SUCCEEDED(hr)) hr = com::load_property_bag(s.words[1], bag.put(), &why);
        if (SUCCEEDED(hr)) hr = persist->Load(bag.get(), nullptr);
    }
    if (FAILED(hr)) {
        HRESULT code;
        // The loader's own reason is preferred; the thread's error information is asked only when
        // there is none.
        if (why.empty()) why = description_of(hr, EXCEPINFO{}, &code);
        print(failure(s.verb + " " + name, hr, why));
    }
}

// The returned function holds a plain pointer to the recorder, which must outlive every script
// that prints through it.
std::function<void(const std::string&)> Recorder::printer() {
    return [this](const std::string& line) {
        std::lock_guard lock(lock_);
        lines_.push_back(line);
    };
}

std::vector<std::string> Recorder::take() {
    std::lock_guard lock(lock_);
    // Hands over the collected lines and leaves an empty list in one locked step, so a line
    // printed meanwhile lands in this batch or the next and is not lost.
    return std::exchange(lines_, {});
}

}  // namespace comscript
