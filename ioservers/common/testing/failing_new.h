// Makes the n-th allocation by operator new on this thread fail, for a test that links
// failing_new.cpp (which replaces the global operator new).
#pragma once

namespace ioservers::testing {

class FailingNew {
public:
    enum Kind { kBadAlloc, kOther };  // std::bad_alloc, or an exception of another kind
    FailingNew(int nth, Kind kind);
    FailingNew(const FailingNew&) = delete;
    FailingNew& operator=(const FailingNew&) = delete;
    ~FailingNew();
    // True once the n-th allocation has been made to fail.
    bool reached() const;
};

// Makes the n-th text (BSTR) allocation on this thread come back empty, as the system's
// allocator does when memory runs out; failing_new.cpp stands in for SysAllocStringLen.
class FailingText {
public:
    explicit FailingText(int nth);
    FailingText(const FailingText&) = delete;
    FailingText& operator=(const FailingText&) = delete;
    ~FailingText();
    bool reached() const;
};

}  // namespace ioservers::testing
