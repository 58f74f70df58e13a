// Error texts, the error calls and the predefined handlers.
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recording_driver.h"

namespace vorn {
namespace {

// The texts are compared character by character, spelling included, because clients may see them
// as they stand.
TEST(ErrorText, TableHoldsTheTextsAndGapsAreNull) {
    const struct {
        int number;
        const char* text;
    } texts[] = {
        {0, "No error"},
        {1, "Syntax error"},
        {2, "Invalid symbolic name"},
        {3, "Bad address"},
        {4, "Invalid INST"},
        {5, "Invalid parameter"},
        {6, "No connection"},
        {7, "Permision denied"},
        {8, "Operation not supported"},
        {9, "Out of resources"},
        {10, "Interface not active"},
        {11, "Locked by another user"},
        {12, "Interface not locked"},
        {13, "Invalid format"},
        {14, "Data integrity violation"},
        {15, "Timeout occurred"},
        {16, "Arithmetic overflow"},
        {17, "Generic I/O error"},
        {18, "Generic O.S. error"},
        {19, "Invalid map request"},
        {20, "Device is not active or available"},
        {21, "Invalid address"},
        {22, "Operation not implemented"},
        {23, "Externally aborted"},
        {24, "Invalid configuration"},
        {25, "Commander session is not active or available"},
        {26, "Version Incompatibility"},
        {27, "Nested I/O prohibited"},
        {28, "Interface already in use by non-VORN process"},
        {30, "Bus Error detected"},
        {31, "Bus Error with retry"},
        {128, "Internal error occurred"},
        {129, "Process interrupt occurred"},
        {130, "Unknown error value"},
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t.number);
        ASSERT_NE(igeterrstr(t.number), nullptr);
        EXPECT_STREQ(igeterrstr(t.number), t.text);
    }
    // The whole number is looked up: 0x104 has 4 in its low 8 bits, which has a text, yet the
    // result must be null. The predefined handlers differ and use only those low bits.
    for (int gap : {-1, 29, 32, 127, 131, 255, 256, 0x104})
        EXPECT_EQ(igeterrstr(gap), nullptr) << gap;
}

// One call of the handler, with the arguments it was given.
struct call {
    INST id;
    int error;
};
// Shared by the handler and the tests, since a plain function pointer cannot carry state; SetUp
// empties it.
std::vector<call> calls;
void recording_handler(INST id, int error) {
    calls.push_back({id, error});
}

// Runs each test with the recording handler installed, so a test can check both the returned code
// and what was reported.
class ErrorCalls : public ::testing::Test {
protected:
    void SetUp() override {
        calls.clear();
        ionerror(&recording_handler);
    }
    // Without this the handler would stay installed and go on recording in later tests.
    void TearDown() override { ionerror(nullptr); }
};

TEST_F(ErrorCalls, GetOnErrorGivesTheHandlerAndRefusesNull) {
    error_handler handler = nullptr;
    EXPECT_EQ(igetonerror(&handler), 0);
    EXPECT_EQ(handler, &recording_handler);
    // A refused call both returns its error and reports it to the handler, with id 0 as there is
    // no session. The size of 1 below also shows that the successful call before it reported
    // nothing.
    EXPECT_EQ(igetonerror(nullptr), I_ERR_PARAMETER);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, 0);
    EXPECT_EQ(calls[0].error, I_ERR_PARAMETER);
}

TEST_F(ErrorCalls, CauseErrSetsTheWholeNumberAndCallsTheHandlerOnlyWithFlagOne) {
    // The arguments are the session, the error and the flag. No session 7 is opened here, so the
    // id is passed through unchecked.
    icauseerr(7, 15, 0);
    EXPECT_EQ(igeterrno(), 15);
    EXPECT_TRUE(calls.empty());
    icauseerr(7, 15, 1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].id, 7);
    EXPECT_EQ(calls[0].error, 15);
    // 300 does not fit 8 bits, where it would become 44, so this shows that the number is kept
    // whole.
    icauseerr(3, 300, 0);
    EXPECT_EQ(igeterrno(), 300);
    // Zero is stored like any other number, which clears the last error.
    icauseerr(0, 0, 0);
    EXPECT_EQ(igeterrno(), 0);
}

TEST_F(ErrorCalls, TraceIsUnavailable) {
    // A mask of 0 or more gets the operating-system error, but a negative one is refused as a
    // parameter. All three calls reach the handler, and the last error is that of the last call.
    EXPECT_EQ(itrace(5), I_ERR_OS);
    EXPECT_EQ(itrace(0), I_ERR_OS);
    EXPECT_EQ(itrace(-1), I_ERR_PARAMETER);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].id, 0);
    EXPECT_EQ(igeterrno(), I_ERR_PARAMETER);
}

TEST_F(ErrorCalls, ClientErrorBaseStartsAt32500) {
    std::int16_t base = 0;
    // The start value has to be read before the first set, which replaces it. Negative values are
    // accepted, as the -12 shows.
    EXPECT_EQ(igetvberrbase(&base), 0);
    EXPECT_EQ(base, 32500);
    EXPECT_EQ(isetvberrbase(-12), 0);
    EXPECT_EQ(igetvberrbase(&base), 0);
    EXPECT_EQ(base, -12);
    EXPECT_EQ(igetvberrbase(nullptr), I_ERR_PARAMETER);
    EXPECT_EQ(_vorncleanup(), 0);
}

// ---- log lines (the event log writes to VORN_EVENTLOG_FILE) ----

class LogLines : public ::testing::Test {
protected:
    void SetUp() override {
        // The folder is new for each test, so log returns only the lines that this test caused.
        char pattern[] = "/tmp/vorn-log-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        path = folder + "/events.log";
        setenv("VORN_EVENTLOG_FILE", path.c_str(), 1);
    }
    void TearDown() override {
        std::remove(path.c_str());
        rmdir(folder.c_str());
    }
    // Reads the whole file again on each call, so it shows the lines written up to then. If no
    // file was written, the result is empty.
    std::string log() {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    std::string folder, path;
};

TEST_F(LogLines, PredefinedHandlerNamesTheSessionOrItsAbsence) {
    testing::recording_driver driver;
    const INST id = testing::install_session(driver, "gpib0,7");
    // Three forms are expected: id 0 logs the text alone, an open session puts its address before
    // it, and any other id gives <bad INST>.
    I_ERROR_NO_EXIT(0, I_ERR_TIMEOUT);
    I_ERROR_NO_EXIT(id, I_ERR_IO);
    I_ERROR_NO_EXIT(300, I_ERR_INVALID_INST);
    // 0x100 + 1 keeps 1 in its low 8 bits, so the line says "Syntax error"; id + 1 belongs to no
    // session opened here.
    I_ERROR_NO_EXIT(id + 1, 0x100 + I_ERR_SYNTAX);  // low 8 bits pick the text
    close_session(id);
    const std::string text = log();
    EXPECT_NE(text.find("ERROR: Timeout occurred"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: gpib0,7: Generic I/O error"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: <bad INST>: Invalid INST"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: <bad INST>: Syntax error"), std::string::npos) << text;
}

TEST_F(LogLines, NumberWithoutTextLogsUnknownErrorValue) {
    // 29 is a gap in the table, so the handler falls back to the text of error 130 and does not
    // use the null pointer.
    I_ERROR_NO_EXIT(0, 29);
    EXPECT_NE(log().find("ERROR: Unknown error value"), std::string::npos) << log();
}

TEST_F(LogLines, LineIsCutAt127Characters) {
    testing::recording_driver driver;
    // At 200 characters the address alone overruns the line, and the error text after it is lost.
    const std::string address(200, 'a');
    const INST id = testing::install_session(driver, address.c_str());
    I_ERROR_NO_EXIT(id, I_ERR_IO);
    close_session(id);
    const std::string text = log();
    // "ERROR: " takes 7 of the 127 characters, which leaves 120 for the address. The second search
    // proves that no 121st gets through.
    const std::string expected = "ERROR: " + std::string(120, 'a');
    EXPECT_NE(text.find(expected), std::string::npos) << text;
    EXPECT_EQ(text.find(expected + "a"), std::string::npos) << text;
}

TEST_F(LogLines, InvalidInstThroughTheHandlerIsLogged) {
    // Installs the library's own handler, so the failed igetdata below writes the log line without
    // a direct call to it.
    ionerror(&I_ERROR_NO_EXIT);
    void* data = nullptr;
    EXPECT_EQ(igetdata(300, &data), I_ERR_INVALID_INST);
    ionerror(nullptr);
    EXPECT_NE(log().find("ERROR: <bad INST>: Invalid INST"), std::string::npos) << log();
}

// The caller's line end is the event log's own: no line ends in an escaped "\n". Line ends
// inside the text stay escaped, so one call is still one line.
TEST_F(LogLines, EveryLineEndsWithTheTextNotAnEscapedLineEnd) {
    // All line ends at the end of the text are dropped, whether \n, \r\n or several. One inside
    // the text is written as a backslash and an n, and a backslash and n already in the text are
    // kept. A lone line end still gives a line, with empty text.
    const struct {
        const char* text;
        const char* logged;
    } cases[] = {
        {"ERROR: Driver for configured interface not found\n",
         "ERROR: Driver for configured interface not found"},
        {"crlf\r\n", "crlf"},
        {"two\n\n", "two"},
        {"a\nb\n", "a\\nb"},
        {"bare", "bare"},
        {"a literal \\n", "a literal \\n"},
        {"\n", ""},
    };
    for (const auto& c : cases) vorn_put_log(c.text);
    I_ERROR_NO_EXIT(0, I_ERR_TIMEOUT);
    std::vector<std::string> lines;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), std::size(cases) + 1) << log();
    // The size test comes first because the subtraction is unsigned and would wrap for a line
    // shorter than the tail.
    const auto ends_with = [](const std::string& line, const std::string& tail) {
        return line.size() >= tail.size() &&
               line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
    };
    // The "] " closes what the log puts before the text. Matching it pins the start of the text as
    // well as its end, so extra characters on either side fail.
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_TRUE(ends_with(lines[i], std::string("] ") + cases[i].logged)) << lines[i];
    EXPECT_TRUE(ends_with(lines.back(), "] ERROR: Timeout occurred")) << lines.back();
}

TEST_F(LogLines, ExitHandlerLogsThenExitsWithOne) {
    // The handler ends its process, so it runs in a child. The child inherits VORN_EVENTLOG_FILE
    // and writes to the same file, which is why the line can be read here afterwards.
    EXPECT_EXIT(I_ERROR_EXIT(0, I_ERR_TIMEOUT), ::testing::ExitedWithCode(1), "");
    EXPECT_NE(log().find("ERROR: Timeout occurred"), std::string::npos) << log();
}

}  // namespace
}  // namespace vorn
