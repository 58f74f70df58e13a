// "QVIO.RS232.1" reading replies through comscript over a pseudo-terminal whose other end is
// a peer of the test's own: a reply too long to hold, a line that hangs up mid-reply, a peer
// that never stops sending, and Timeout 0.
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "address_space_limit.h"
#include "comscript.h"
#include "server_fixture.h"

COM_MODULE()

#if defined(__SANITIZE_ADDRESS__)
// No address-space limit beside the shadow memory: an allocation above 8 MiB fails instead.
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=8";
}
#endif

namespace {

using qvio::testing::Lines;
using Clock = std::chrono::steady_clock;

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kBigReply = 12 * kMiB;
constexpr char kPartial[] = "PARTIAL-REPLY-17b";  // 17 bytes, then the hang-up

// The master side of a pseudo-terminal, answering whole lines: "*IDN?" with "PEER\r\n",
// "BIG?" with kBigReply bytes (byte i is i mod 256) and no line end, "HANG?" with kPartial
// and a hang-up, "HANG0?" with a hang-up alone, "FLOOD?" with bytes until the test ends, "LATE?"
// with "LATE\r\n" after 800 ms (longer than the object's wait for more between blocks).
class PtyPeer {
public:
    PtyPeer() {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0)
            ADD_FAILURE() << "no pseudo-terminal";
        slave_ = ::ptsname(master_);
        if (::pipe(stop_) != 0) ADD_FAILURE() << "no pipe";
        thread_ = std::thread([this] { serve(); });
    }
    ~PtyPeer() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        if (master_ >= 0) ::close(master_);
    }
    const std::string& slave() const { return slave_; }
    size_t sent() const { return sent_; }

private:
    // Waits until `fd` is ready for `events` or the test ends; false at the end.
    bool await(short events) {
        pollfd watch[2] = {{master_, events, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(watch, 2, -1) < 0) {
        }
        return !(watch[1].revents & (POLLIN | POLLHUP));
    }
    bool send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(master_, bytes.data(), bytes.size());
            if (n > 0) {
                bytes.remove_prefix(size_t(n));
                sent_ += size_t(n);
            } else if ((n < 0 && errno != EAGAIN) || !await(POLLOUT)) {
                return false;
            }
        }
        return true;
    }
    bool answer(const std::string& line) {
        std::string block(64 * 1024, '\0');
        for (size_t i = 0; i < block.size(); ++i) block[i] = char(i);
        if (line == "*IDN?") return send("PEER\r\n");
        if (line == "LATE?") {
            std::this_thread::sleep_for(std::chrono::milliseconds(800));  // a slow instrument
            return send("LATE\r\n");
        }
        if (line == "HANG?" || line == "HANG0?") {
            if (line == "HANG?") send(kPartial);
            ::close(std::exchange(master_, -1));
            return false;
        }
        if (line == "BIG?") {
            for (size_t at = 0; at < kBigReply; at += block.size())
                if (!send(block)) return false;
            return true;
        }
        if (line == "FLOOD?")
            while (send(block)) {
            }
        return line != "FLOOD?";
    }
    void serve() {
        std::string line;
        while (await(POLLIN)) {
            char c;
            const ssize_t n = ::read(master_, &c, 1);
            if (n < 0 && errno == EAGAIN) continue;
            if (n != 1) {
                // No one on the other end yet (or any more): wait for the test.
                pollfd stop{stop_[0], POLLIN, 0};
                ::poll(&stop, 1, 20);
                if (stop.revents) return;
                continue;
            }
            if (c == '\r') continue;
            if (c != '\n') {
                line += c;
                continue;
            }
            if (!answer(line)) return;
            line.clear();
        }
    }

    int master_ = -1;
    std::string slave_;
    int stop_[2] = {-1, -1};
    std::atomic<size_t> sent_{0};
    std::thread thread_;
};

using ioservers::testing::AddressSpaceLimit;
using ioservers::testing::kSanitized;
using ioservers::testing::status_kib;

// A keyed reply's text without the line end.
std::string line_of(const com::Variant& result) {
    std::string text = com::latin1_from_bstr(result.bstrVal);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    return text;
}

class Rs232Reply : public qvio::testing::ServerTest {
protected:
    void SetUp() override {
        std::ofstream hive(hive_.folder() + "/HKEY_LOCAL_MACHINE.reg");
        hive << "Windows Registry Editor Version 5.00\n\n"
             << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion]\n\n"
             << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\Params]\n"
             << "\"serial\"=\"LU Name Unused Num1 Num2 Port\"\n\n"
             << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF0]\n"
             << "\"Interface\"=\"serial\"\n\"LU\"=\"1\"\n\"Name\"=\"COM1\"\n\n"
             << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF1]\n"
             << "\"Interface\"=\"serial\"\n\"LU\"=\"2\"\n\"Name\"=\"COM2\"\n\n"
             << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF2]\n"
             << "\"Interface\"=\"serial\"\n\"LU\"=\"3\"\n\"Name\"=\"COM3\"\n\n";
        for (int n = 4; n <= 7; ++n)
            hive << "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Quenvardt\\VORN\\CurrentVersion\\INTF" << n - 1
                 << "]\n\"Interface\"=\"serial\"\n\"LU\"=\"" << n << "\"\n\"Name\"=\"COM" << n
                 << "\"\n\n";
        hive << "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\n"
             << "\"" << one_.slave() << "\"=\"COM1\"\n"
             << "\"" << two_.slave() << "\"=\"COM2\"\n"
             << "\"" << three_.slave() << "\"=\"COM3\"\n";
        for (int n = 4; n <= 7; ++n)
            hive << "\"" << more_[n - 4].slave() << "\"=\"COM" << n << "\"\n";
        hive.close();
        std::ofstream(hive_.folder() + "/gpib.conf") << "board 0 pad=0\n";
        ASSERT_NO_FATAL_FAILURE(register_servers());
        ASSERT_EQ(run("create d QVIO.RS232.1\ncall d Connect \"COM1\"\n"),
                  (Lines{"d.Connect = empty"}));
    }
    // Query as a client calls it through IDispatch: the result and the error's text.
    HRESULT query(const char* name, const char16_t* command, com::Variant* result,
                  std::string* text) {
        VARIANT args[] = {com::Variant::text(command).detach()};
        EXCEPINFO excep{};
        const HRESULT hr =
            com::invoke_by_name(object(name), u"Query", DISPATCH_METHOD, args, result, &excep);
        VariantClear(&args[0]);
        if (hr == DISP_E_EXCEPTION && excep.bstrDescription)
            *text = com::latin1_from_bstr(excep.bstrDescription);
        const HRESULT scode = hr == DISP_E_EXCEPTION ? excep.scode : hr;
        com::clear_excepinfo(&excep);
        return scode;
    }
    // The next query answers the peer's own reply: the line is in step.
    void expect_in_step(const char* name) {
        com::Variant result;
        std::string text;
        EXPECT_EQ(query(name, u"*IDN?", &result, &text), S_OK) << text;
        ASSERT_EQ(result.vt, VT_BSTR);
        EXPECT_EQ(line_of(result), "PEER");
    }

    PtyPeer one_, two_, three_;
    PtyPeer more_[4];  // COM4 to COM7
};

TEST_F(Rs232Reply, AReplyTooLongToHoldIsOutOfMemoryAndTheNextQueryIsInStep) {
    run("put d Timeout 60000\n");
    com::Variant result;
    std::string text;
    {
        // Room for some of the reply, not for all of it.
        std::unique_ptr<AddressSpaceLimit> limit;
        if (!kSanitized) limit = std::make_unique<AddressSpaceLimit>(6 * kMiB);
        EXPECT_EQ(query("d", u"BIG?", &result, &text), E_OUTOFMEMORY);
        EXPECT_EQ(text, "Out of resources");
        EXPECT_EQ(one_.sent(), kBigReply) << "the whole reply was read on";
        text.clear();
        expect_in_step("d");
    }
}

TEST_F(Rs232Reply, AHangUpMidReplyFailsTheCallThatMetIt) {
    run("create e QVIO.RS232.1\ncall e Connect \"COM2\"\n"
        "create f QVIO.RS232.1\ncall f Connect \"COM3\"\n");
    struct Case {
        const char* object;
        int terminator;
        const char* read;  // the member that meets the hang-up
    } const cases[] = {{"d", -1, "Query"}, {"e", 10, "Query"}, {"f", 10, "ReadBytes"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.object);
        const std::string o = c.object;
        run("put " + o + " ReadTerminator " + std::to_string(c.terminator) + "\n");
        if (std::string(c.read) == "Query") {
            com::Variant result;
            std::string text;
            EXPECT_EQ(query(c.object, u"HANG?", &result, &text), hresult(0x80040500));
            EXPECT_EQ(text, "No connection");
        } else {
            std::string array = "bytes(0";
            for (int k = 1; k < 32; ++k) array += ",0";
            EXPECT_EQ(run("call f Output \"HANG?\"\ncall f ReadBytes 32 " + array + ")\n"),
                      (Lines{"f.Output = empty", "f.ReadBytes failed 0x80040500: No connection"}));
        }
    }
}

// Where the line hangs up before or just after the first bytes, no signal comes: the start of
// the read still learns of it, also with Timeout 0 (no limit), and fails at once.
TEST_F(Rs232Reply, AHangUpAtTheStartOfAReplyFailsTheCallWithoutWaitingForTheTimeOut) {
    struct Case {
        const char* port;
        LONG timeout;
        const char* command;
        const char* read;
    } const cases[] = {{"COM4", 0, "HANG0?", "Query"},
                       {"COM5", 0, "HANG?", "Query"},
                       {"COM6", 0, "HANG0?", "ReadBytes"},
                       {"COM7", 600000, "HANG0?", "Query"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        const std::string setup = std::string("create g QVIO.RS232.1\ncall g Connect \"") + c.port +
                                  "\"\nput g Timeout " + std::to_string(c.timeout) + "\n";
        ASSERT_EQ(run(setup), (Lines{"g.Connect = empty"}));
        const auto start = Clock::now();
        if (std::string(c.read) == "Query") {
            com::Variant result;
            std::string text;
            EXPECT_EQ(
                query("g", std::u16string(c.command, c.command + std::strlen(c.command)).c_str(),
                      &result, &text),
                hresult(0x80040500));
            EXPECT_EQ(text, "No connection");
        } else {
            EXPECT_EQ(run(std::string("call g Output \"") + c.command +
                          "\"\ncall g ReadBytes 4 bytes(0,0,0,0)\n"),
                      (Lines{"g.Output = empty", "g.ReadBytes failed 0x80040500: No connection"}));
        }
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(60)) << "not the time-out";
    }
}

TEST_F(Rs232Reply, AnEndlessStreamEndsWithinASecondOfTheTimeOutWithBoundedMemory) {
    if (!kSanitized) std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here
    const size_t peak_before = status_kib("VmHWM:") * 1024;
    run("put d Timeout 2000\n");
    com::Variant result;
    std::string text;
    const auto start = Clock::now();
    const HRESULT hr = query("d", u"FLOOD?", &result, &text);
    const auto took = Clock::now() - start;
    if (kSanitized && hr == E_OUTOFMEMORY) {
        EXPECT_EQ(text, "Out of resources") << "the injected limit was met first";
    } else {
        EXPECT_EQ(hr, hresult(0x80040501));
        EXPECT_EQ(text, "Timeout occurred");
    }
    EXPECT_GE(took, std::chrono::milliseconds(2000));
    EXPECT_LT(took, std::chrono::milliseconds(3000));
    const size_t sent = one_.sent();
    EXPECT_GT(sent, 64 * 1024u) << "the stream was flowing";
    if (!kSanitized) {
        EXPECT_LT(status_kib("VmHWM:") * 1024, peak_before + 4 * sent + 16 * kMiB)
            << "sent " << sent;
    }
}

// The start of a reply is waited for up to Timeout (0: without limit), with a read terminator
// too, not only for the wait between blocks.
TEST_F(Rs232Reply, TimeoutZeroWaitsWithoutLimit) {
    for (const char* timeout : {"0", "60000"}) {
        for (const char* terminator : {"-1", "10"}) {
            SCOPED_TRACE(std::string(timeout) + ", terminator " + terminator);
            run(std::string("put d Timeout ") + timeout + "\nput d ReadTerminator " + terminator +
                "\n");
            com::Variant result;
            std::string text;
            EXPECT_EQ(query("d", u"LATE?", &result, &text), S_OK) << text;
            ASSERT_EQ(result.vt, VT_BSTR);
            EXPECT_EQ(line_of(result), "LATE");
            expect_in_step("d");
        }
    }
}

}  // namespace
