/*
 * Checks event lines from their text to where they land: format_line and escape_controls by exact
 * strings, then eventlog_report into a file and send_to_syslog into Unix sockets bound by the
 * test. VORN_EVENTLOG_FILE is read at the time of a report, so a test chooses the target by
 * setting it first. The Report fixture gives a temporary folder for logs and sockets and unsets
 * the variable afterwards. Full disks and size limits are tested in a forked child, so its mounts
 * and limits end with it; results come back through a pipe.
 */
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventlog.h"
#include "eventlog_line.h"

namespace {

class Report : public ::testing::Test {
protected:
    void SetUp() override {
        const char* tmp = getenv("TMPDIR");
        // mkdtemp writes the chosen name over the six X's in place, so folder_ is taken from
        // pattern after the call.
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vorn-eventlog-XXXXXX";
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        log_ = folder_ + "/events.log";
    }
    void TearDown() override {
        unsetenv("VORN_EVENTLOG_FILE");
        std::filesystem::remove_all(folder_);
    }
    // getline drops the newline, so this does not show whether the last line was ended; a missing
    // file gives no lines.
    std::vector<std::string> lines() const {
        std::ifstream in(log_);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    std::string folder_, log_;
};

}  // namespace

// The number in front is 8 times facility 1 plus the severity: type 4 gives 8 + 6 = 14, type 2
// gives 12 and type 1 gives 11. A one-digit day is padded with a space, and an empty text still
// leaves the space after the id.
TEST(EventLine, ExactForm) {
    // TZ is UTC for this test program.
    EXPECT_EQ(eventlog::format_line("VORN Log", 4, 0x40000002, "ERROR: Invalid INST\n", 0),
              "<14>Jan  1 00:00:00 VORN Log: [0x40000002] ERROR: Invalid INST\\n");
    EXPECT_EQ(eventlog::format_line("src", 2, 7, "w", 1700000000),
              "<12>Nov 14 22:13:20 src: [0x00000007] w");
    EXPECT_EQ(eventlog::format_line("src", 1, 0xC0000001, "", 1700000000),
              "<11>Nov 14 22:13:20 src: [0xC0000001] ");
}

TEST(EventLine, ControlCharactersAreEscaped) {
    // The inputs are std::string so that the row with a NUL can give its length, 5; a plain
    // literal would end at the NUL. Backslashes and bytes from 0x80 up pass unchanged, which keeps
    // UTF-8 whole.
    const struct {
        std::string in, out;
    } table[] = {
        {"plain text, \\ and \"quotes\"", "plain text, \\ and \"quotes\""},
        {"a\r\nb", "a\\r\\nb"},
        {"tab\there", "tab\\there"},
        {std::string("nul\0x", 5), "nul\\x00x"},
        {"\x1b[31m\x7f\x1f", "\\x1b[31m\\x7f\\x1f"},
        {"\xc3\xa4 stays", "\xc3\xa4 stays"},
        {"forged\n<11>Jan  1 00:00:00 root: x", "forged\\n<11>Jan  1 00:00:00 root: x"},
    };
    for (const auto& row : table) EXPECT_EQ(eventlog::escape_controls(row.in), row.out);
}

TEST_F(Report, RedirectedToAFileOneLinePerEvent) {
    ASSERT_EQ(setenv("VORN_EVENTLOG_FILE", log_.c_str(), 1), 0);
    const std::time_t before = std::time(nullptr);
    EXPECT_EQ(eventlog_report("VORN Log", 4, 0x40000002, "ERROR: Bad address\n"), 1);
    EXPECT_EQ(eventlog_report("VORN Log", 1, 0x40000002, "two\nlines"), 1);
    EXPECT_EQ(eventlog_report("VORN Log", 4, 0x40000002, nullptr), 1);
    EXPECT_EQ(eventlog_report(nullptr, 4, 0x40000002, "no source"), 0);
    const std::time_t after = std::time(nullptr);
    const auto got = lines();
    ASSERT_EQ(got.size(), 3u);
    // Each line is the exact form for some second of the run.
    auto written_between = [&](const std::string& line, int type, const char* text) {
        // The clock may tick between the calls, so any second from before to after is accepted.
        for (std::time_t t = before; t <= after; ++t)
            if (line == eventlog::format_line("VORN Log", type, 0x40000002, text, t)) return true;
        return false;
    };
    EXPECT_TRUE(written_between(got[0], 4, "ERROR: Bad address\n")) << got[0];
    EXPECT_TRUE(written_between(got[1], 1, "two\nlines")) << got[1];
    EXPECT_TRUE(written_between(got[2], 4, "")) << got[2];
    EXPECT_NE(got[0].find(" VORN Log: [0x40000002] ERROR: Bad address\\n"), std::string::npos);
}

TEST_F(Report, UnwritableFileReportsFailure) {
    const std::string inside_missing_folder = folder_ + "/missing/events.log";
    ASSERT_EQ(setenv("VORN_EVENTLOG_FILE", inside_missing_folder.c_str(), 1), 0);
    EXPECT_EQ(eventlog_report("VORN Log", 4, 1, "x"), 0);
}

TEST_F(Report, ConcurrentWritersLeaveWholeLines) {
    // Set before the threads start, as changing the environment while other threads read it is a
    // data race.
    ASSERT_EQ(setenv("VORN_EVENTLOG_FILE", log_.c_str(), 1), 0);
    constexpr int kThreads = 8, kEach = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            const std::string text =
                "writer " + std::to_string(t) + " " + std::string(3000, char('a' + t));
            for (int i = 0; i < kEach; ++i)
                eventlog_report("VORN Log", 4, 0x40000002, text.c_str());
        });
    }
    for (auto& th : threads) th.join();
    const auto got = lines();
    ASSERT_EQ(got.size(), size_t(kThreads * kEach));
    std::vector<int> per_writer(kThreads, 0);
    for (const auto& line : got) {
        const size_t at = line.find("] writer ");
        ASSERT_NE(at, std::string::npos);
        // "] writer " is 9 characters long, so the digit is at + 9, a space follows and the
        // letters begin at + 11. This holds for one-digit numbers, so kThreads must stay at 10 or
        // below.
        const int t = line[at + 9] - '0';
        ASSERT_TRUE(t >= 0 && t < kThreads);
        EXPECT_EQ(line.substr(at + 11), std::string(3000, char('a' + t)));
        ++per_writer[t];
    }
    for (int n : per_writer) EXPECT_EQ(n, kEach);
}

TEST_F(Report, SyslogGetsOneDatagram) {
    const std::string socket_path = folder_ + "/log";
    const int server = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string line = eventlog::format_line("VORN Log", 4, 0x40000002, "hello", 0);
    EXPECT_TRUE(eventlog::send_to_syslog(socket_path.c_str(), line));
    char buf[512];
    // The datagram already waits in the bound socket, and one recv returns one datagram, so the
    // line must be whole, with no newline or NUL added.
    const ssize_t n = recv(server, buf, sizeof buf, 0);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), line);
    close(server);

    EXPECT_FALSE(eventlog::send_to_syslog((folder_ + "/nobody").c_str(), line));
}

// The first try, with a datagram socket, cannot connect to a stream socket and fails with
// EPROTOTYPE; send_to_syslog then tries a stream and ends the message with a NUL.
TEST_F(Report, SyslogOverAStreamSocket) {
    const std::string socket_path = folder_ + "/log";
    const int server = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(server, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path.c_str());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(server, 1), 0);
    // The connection waits in the backlog, so the send completes before accept.
    EXPECT_TRUE(eventlog::send_to_syslog(socket_path.c_str(), "line"));
    const int conn = accept(server, nullptr, nullptr);
    ASSERT_GE(conn, 0);
    char buf[16];
    // MSG_WAITALL reads on until 16 bytes or the end of the stream. The sender has closed its
    // socket by now, so the call returns with the 5 bytes sent.
    const ssize_t n = recv(conn, buf, sizeof buf, MSG_WAITALL);
    EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), std::string("line\0", 5));
    close(conn);
    close(server);
}

TEST(EventLog, WithoutSyslogNothingIsWritten) {
    unsetenv("VORN_EVENTLOG_FILE");
    if (access("/dev/log", F_OK) == 0) GTEST_SKIP() << "this machine has /dev/log";
    EXPECT_EQ(eventlog_report("VORN Log", 4, 0x40000002, "x"), 0);
}

namespace {

// Runs the lines through eventlog_report in a child whose disk fills up: a tmpfs of two
// pages mounted over `folder` in a mount namespace of its own, or, where no tmpfs can be
// mounted, a file size limit at the same point. `room` bytes are left after the first
// line. Gives each call's result as '0' or '1', then the log file's bytes.
std::string report_on_a_full_disk(const std::string& folder, const std::vector<std::string>& texts,
                                  size_t& room) {
    int out[2];
    if (pipe(out) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        signal(SIGXFSZ, SIG_DFL);  // as a program has it: the limit must not end the process
        // The mount needs privileges. Making "/" private first keeps the tmpfs from spreading to
        // the parent's namespace; a failure at any step falls back to the size limit.
        const bool tmpfs = unshare(CLONE_NEWNS) == 0 &&
                           mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                           mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=8k") == 0;
        const std::string log = folder + "/events.log";
        setenv("VORN_EVENTLOG_FILE", log.c_str(), 1);
        std::string results(1, eventlog_report("VORN Log", 4, 1, texts[0].c_str()) ? '1' : '0');
        const auto size = static_cast<size_t>(std::filesystem::file_size(log));
        // What is left of the log's last page. The first line has 43 characters before its text,
        // 100 of text and a newline, 144 in all, so room is 4096 - 144 = 3952.
        room = 4096 - size % 4096;
        if (tmpfs) {
            std::ofstream filler(folder + "/filler");
            // Asks for two pages, takes the one still free and fails on the rest, so the log can
            // grow only within the page it already has.
            filler << std::string(8192, 'f');
        } else {
            const rlimit limit{static_cast<rlim_t>(size + room), RLIM_INFINITY};
            setrlimit(RLIMIT_FSIZE, &limit);
        }
        for (size_t i = 1; i < texts.size(); ++i)
            results += eventlog_report("VORN Log", 4, 1, texts[i].c_str()) ? '1' : '0';
        std::ifstream in(log, std::ios::binary);
        const std::string bytes = results + std::string(std::istreambuf_iterator<char>(in), {});
        (void)!write(out[1], &room, sizeof room);
        (void)!write(out[1], bytes.data(), bytes.size());
        // _exit skips the test program's exit handlers and the stdio buffers copied by fork; the
        // status tells which kind of limit was used.
        _exit(tmpfs ? 0 : 1);
    }
    // While the parent holds a write end, the read loop below would never see the end of the data.
    close(out[1]);
    std::string got;
    char buf[4096];
    if (read(out[0], &room, sizeof room) != sizeof room) room = 0;
    // Read to the end before waitpid, since a child blocked on a full pipe could not exit.
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    std::printf("full disk: %s\n", WEXITSTATUS(status) == 0 ? "tmpfs" : "file size limit");
    return got;
}

}  // namespace

// A line that does not fit is not written at all; the next one that fits starts its own
// line.
TEST_F(Report, AFullDiskLeavesNoPartOfALine) {
    const std::string first(100, 'a');
    size_t room = 0;
    // Longer than any room left: 4096 at most.
    const std::string too_long(5000, 'b'), fits("short"), too_long_again(5000, 'c');
    const std::string got =
        report_on_a_full_disk(folder_, {first, too_long, fits, too_long_again}, room);
    ASSERT_GE(got.size(), 4u);
    EXPECT_GT(room, 100u) << "a short write is what the case is about";
    // With 3952 bytes of room, the line of b's needs 5044 and is cut back, "short" needs 49 and
    // fits, and the line of c's fails as the b's did.
    EXPECT_EQ(got.substr(0, 4), "1010");
    std::vector<std::string> written;
    std::istringstream in(got.substr(4));
    for (std::string line; std::getline(in, line);) written.push_back(line);
    ASSERT_EQ(written.size(), 2u) << got.substr(4);
    EXPECT_NE(written[0].find("] " + first), std::string::npos);
    EXPECT_NE(written[1].find("] short"), std::string::npos) << written[1];
    EXPECT_EQ(got.back(), '\n');
}

namespace {

// In a child with SIGXFSZ at its default action: the log file holds `before` bytes, the file
// size limit is `limit`, and one line of `text` is reported, then "after". Gives whether the
// child lived, the two results and the file's bytes.
struct LimitOutcome {
    // False as well when the child could not set the limit, since it then exits with 2.
    bool lived = false;
    std::string results;
    std::string file;
};

LimitOutcome report_under_a_size_limit(const std::string& log, size_t before, rlim_t limit,
                                       const std::string& text) {
    {
        std::ofstream out(log, std::ios::binary | std::ios::trunc);
        out << std::string(before, 'x');
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return {};
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // fork hands down the parent's disposition. With the default one, a SIGXFSZ that gets
        // through ends the child before it writes, and results stays empty.
        signal(SIGXFSZ, SIG_DFL);
        setenv("VORN_EVENTLOG_FILE", log.c_str(), 1);
        // The limit concerns regular files, so the results still pass through the pipe, even with
        // a limit of 0.
        const rlimit tight{limit, RLIM_INFINITY};
        if (setrlimit(RLIMIT_FSIZE, &tight) != 0) _exit(2);
        // A braced list is evaluated from left to right, so the long line is reported before
        // "after".
        char results[2] = {eventlog_report("VORN Log", 4, 1, text.c_str()) ? '1' : '0',
                           eventlog_report("VORN Log", 4, 1, "after") ? '1' : '0'};
        (void)!write(pipe_fds[1], results, 2);
        _exit(0);
    }
    close(pipe_fds[1]);
    LimitOutcome outcome;
    char buf[2];
    if (read(pipe_fds[0], buf, 2) == 2) outcome.results.assign(buf, 2);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    outcome.lived = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    std::ifstream in(log, std::ios::binary);
    outcome.file.assign(std::istreambuf_iterator<char>(in), {});
    return outcome;
}

}  // namespace

// A line past the file size limit is not written, returns 0, and the process goes on: with
// the limit below the file, at its end, inside the line, and with room for exactly one line.
TEST_F(Report, PastTheFileSizeLimitTheProcessLivesAndNothingIsWritten) {
    const std::string text(200, 't');
    // The 1 is the newline that eventlog_report appends. The time stamp has a fixed width, so time
    // 0 measures any line: 43 + 200 + 1 = 244 bytes here, and 49 for "after".
    const size_t line_size = eventlog::format_line("VORN Log", 4, 1, text, 0).size() + 1;
    const size_t after_size = eventlog::format_line("VORN Log", 4, 1, "after", 0).size() + 1;
    // results has one digit for the long line and one for "after". With the limit inside the line,
    // at 1122, 122 of the 244 bytes go in and are cut off again, and "after" then ends the file at
    // 1049.
    struct Case {
        const char* name;
        size_t before;
        rlim_t limit;
        const char* results;
        size_t file_size;
    } const cases[] = {
        {"file already past the limit", 4096, 1000, "00", 4096},
        {"file ends at the limit", 1000, 1000, "00", 1000},
        {"limit one byte past the end", 1000, 1001, "00", 1000},
        // The next line, shorter, still fits after the one that did not.
        {"limit inside the line", 1000, 1000 + line_size / 2, "01", 1000 + after_size},
        {"limit one byte short of the line", 1000, 1000 + line_size - 1, "01", 1000 + after_size},
        {"room for the line alone", 1000, 1000 + line_size, "10", 1000 + line_size},
        {"room for both", 1000, 1000 + line_size + after_size, "11", 1000 + line_size + after_size},
        {"empty file, limit 0", 0, 0, "00", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Rewrites the log from scratch, so the cases do not build on each other.
        const LimitOutcome got = report_under_a_size_limit(log_, c.before, c.limit, text);
        EXPECT_TRUE(got.lived);
        EXPECT_EQ(got.results, c.results);
        ASSERT_EQ(got.file.size(), c.file_size);
        EXPECT_EQ(got.file.substr(0, c.before), std::string(c.before, 'x'));
        if (c.results == std::string("01")) {
            EXPECT_NE(got.file.find("] after\n", c.before), std::string::npos);
        } else if (c.file_size > c.before) {
            EXPECT_EQ(got.file.back(), '\n');
        }
    }
}
