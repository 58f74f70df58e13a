// "QVIO.GPIB.1" (and "NI488.GPIB.1" on the same device) over the gpib driver and a bridge
// device to a TCP peer of the test's own that answers "BIG?" with a 100 MiB definite-length
// block (byte i is i mod 256): a reply that cannot be held is E_OUTOFMEMORY with its text,
// the process goes on, and the next query on the same object answers; one that can is held
// about once on its way to the VARIANT.
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "com_testing.h"
#include "address_space_limit.h"
#include "comscript.h"
#include "server_fixture.h"

COM_MODULE()

#if defined(__SANITIZE_ADDRESS__)
// The address-space limit cannot be used beside the shadow memory: the allocation failure is
// injected instead, for every block above 160 MiB (the 200 MiB BSTR of the reply).
extern "C" const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=160";
}
#endif

namespace {

using qvio::testing::Lines;

constexpr size_t kMiB = size_t(1) << 20;
constexpr size_t kReplyData = 100 * kMiB;
const std::string kHeader = "#9" + std::to_string(kReplyData);

// Serves one connection at a time until stopped; a line "BIG?" gets the block, "FLOOD?" bytes
// without a line end until the next message comes (then the line end), any other line "PEER".
class Peer {
public:
    Peer() {
        listening_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listening_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listening_, 4) != 0 ||
            ::getsockname(listening_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            ADD_FAILURE() << "no listening socket";
        port_ = ntohs(address.sin_port);
        if (::pipe(stop_) != 0) ADD_FAILURE() << "no pipe";
        thread_ = std::thread([this] { serve(); });
    }
    ~Peer() {
        ::close(stop_[1]);
        thread_.join();
        ::close(stop_[0]);
        ::close(listening_);
    }
    int port() const { return port_; }

private:
    // Waits for `fd` or the stop; false on the stop.
    bool await(int fd) {
        pollfd watch[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        return ::poll(watch, 2, -1) > 0 && !(watch[1].revents & (POLLIN | POLLHUP));
    }
    void serve() {
        while (await(listening_)) {
            const int connection = ::accept(listening_, nullptr, nullptr);
            if (connection < 0) continue;
            std::string line;
            char c;
            while (await(connection) && ::recv(connection, &c, 1, 0) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                const bool sent = line == "BIG?"     ? send_block(connection)
                                  : line == "FLOOD?" ? flood(connection)
                                                     : send_all(connection, "PEER\n");
                if (!sent) break;
                line.clear();
            }
            ::close(connection);
        }
    }
    static bool send_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0) return false;
            bytes.remove_prefix(size_t(sent));
        }
        return true;
    }
    bool flood(int fd) {
        const std::string piece(64 * 1024, 'z');
        for (;;) {
            pollfd watch[2] = {{fd, POLLIN | POLLOUT, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(watch, 2, -1) <= 0 || (watch[1].revents & (POLLIN | POLLHUP))) return false;
            if (watch[0].revents & POLLIN) return send_all(fd, "\n");  // a new message
            const ssize_t n = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN) return false;
            if (n > 0) flooded_ += size_t(n);
        }
    }
    static bool send_block(int fd) {
        std::string piece(kMiB, '\0');
        for (size_t i = 0; i < piece.size(); ++i) piece[i] = char(i);
        if (!send_all(fd, kHeader)) return false;
        for (size_t sent = 0; sent < kReplyData; sent += piece.size())
            if (!send_all(fd, piece)) return false;
        return send_all(fd, "\n");
    }

public:
    std::atomic<size_t> flooded_{0};

private:
    int listening_ = -1;
    int port_ = 0;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

using ioservers::testing::AddressSpaceLimit;
using ioservers::testing::kSanitized;

// The process's peak resident memory.
size_t peak_bytes() {
    return ioservers::testing::status_kib("VmHWM:") * 1024;
}

class QvioLongReply : public qvio::testing::ServerTest {
protected:
    // One peer for the process: the simulated bus keeps the configuration it loaded first.
    static void SetUpTestSuite() {
        // One malloc arena: a thread's first arena reserves 64 MiB of address space, which the
        // limit would refuse the bus's own threads before the reply met it.
        mallopt(M_ARENA_MAX, 1);
        peer_ = std::make_unique<Peer>();
    }
    static void TearDownTestSuite() { peer_.reset(); }
    void SetUp() override {
        write_bridged_bus("BIG", peer_->port());
        ASSERT_NO_FATAL_FAILURE(register_servers());
        ASSERT_EQ(comscript::comreg(COMREG_PATH, QVNI488_PATH).status, 0);
        // The same device through the other server's class: one reply routine for both.
        for (const char* line : {"create d QVIO.GPIB.1\n", "create n NI488.GPIB.1\n"}) {
            const std::string o(1, line[7]);
            ASSERT_EQ(run(line + ("call " + o + " Connect \"GPIB0::22\"\nput " + o +
                                  " Timeout 60000\nput " + o + " BufferSize 65536\ncall " + o +
                                  " Query \"*IDN?\"\n")),
                      (Lines{o + ".Connect = empty", o + ".Query = \"PEER\""}));
        }
    }
    // Query as a client calls it through IDispatch.
    HRESULT query(const char16_t* command, com::Variant* result, std::u16string* text,
                  const char* name = "d") {
        VARIANT args[] = {com::Variant::text(command).detach()};
        EXCEPINFO excep{};
        const HRESULT hr =
            com::invoke_by_name(object(name), u"Query", DISPATCH_METHOD, args, result, &excep);
        VariantClear(&args[0]);
        if (hr == DISP_E_EXCEPTION && excep.bstrDescription)
            *text = std::u16string(excep.bstrDescription, SysStringLen(excep.bstrDescription));
        const HRESULT scode = hr == DISP_E_EXCEPTION ? excep.scode : hr;
        com::clear_excepinfo(&excep);
        return scode;
    }
    // Where the room is small the bus's own threads may run out first: then that failure,
    // the library's system error, is the one reported.
    void expect_out_of_memory_then_answers(bool library_may_fail_first = false) {
        for (const char* name : {"d", "n"}) {
            SCOPED_TRACE(name);
            com::Variant result;
            std::u16string text;
            const HRESULT hr = query(u"BIG?", &result, &text, name);
            const std::u16string system_error =
                name[0] == 'd' ? u"Generic O.S. error" : u"System Error";
            if (library_may_fail_first && hr == hresult(0x80040500)) {
                EXPECT_EQ(text, system_error);
            } else {
                EXPECT_EQ(hr, E_OUTOFMEMORY);
                EXPECT_EQ(text, u"Out of resources");
            }
            text.clear();
            EXPECT_EQ(query(u"*IDN?", &result, &text, name), S_OK)
                << std::string(text.begin(), text.end());
            ASSERT_EQ(result.vt, VT_BSTR);
            EXPECT_EQ(std::u16string(result.bstrVal, SysStringLen(result.bstrVal)), u"PEER")
                << "the next query is in step";
        }
    }

    static inline std::unique_ptr<Peer> peer_;
};

TEST_F(QvioLongReply, AReplyBeyondTheAddressSpaceIsOutOfMemoryAndTheNextQueryAnswers) {
    if (kSanitized) GTEST_SKIP() << "no address-space limit beside a sanitizer's shadow memory";
    // Room for some of the reply's bytes (the bus's threads short of room too at 48 MiB), and
    // for the bytes, not for their text as well.
    for (size_t room : {48 * kMiB, 96 * kMiB, 200 * kMiB}) {
        SCOPED_TRACE(room / kMiB);
        AddressSpaceLimit limit(room);
        expect_out_of_memory_then_answers(room == 48 * kMiB);
    }
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(QvioLongReply, AFailedAllocationOfTheReplyIsOutOfMemoryAndTheNextQueryAnswers) {
    expect_out_of_memory_then_answers();  // the BSTR's 200 MiB is beyond the injected limit
}
#endif

// A BufferSize far beyond the room there is fails no short reply: the block is read into what
// room can be had.
TEST_F(QvioLongReply, AShortReplyAnswersWhateverTheBufferSize) {
    if (kSanitized) GTEST_SKIP() << "no address-space limit beside a sanitizer's shadow memory";
    for (const char* name : {"d", "n"}) {
        SCOPED_TRACE(name);
        const std::string o = name;
        for (const char* size : {"2000000000", "2147483647"}) {
            run("put " + o + " BufferSize " + size + "\n");
            com::Variant result;
            std::u16string text;
            {
                AddressSpaceLimit limit(200 * kMiB);
                EXPECT_EQ(query(u"*IDN?", &result, &text, name), S_OK)
                    << size << ": " << std::string(text.begin(), text.end());
            }
            ASSERT_EQ(result.vt, VT_BSTR);
            EXPECT_EQ(std::u16string(result.bstrVal, SysStringLen(result.bstrVal)), u"PEER");
        }
        run("put " + o + " BufferSize 65536\n");
    }
}

// A peer that never ends its reply: the read ends at the time-out with the library's
// time-out, no value is made of what came (the call ends then, not after copying it all, and
// holds it once), and the next query is in step.
TEST_F(QvioLongReply, AnEndlessReplyEndsAtTheTimeOutWithoutAValueMadeOfIt) {
    // Sanitized code on a busy machine floods some 10 MiB in the second: a smaller block is
    // still outgrown before the time-out.
    const size_t block = kSanitized ? 1 * kMiB : 16 * kMiB;
    for (const char* name : {"d", "n"}) {
        SCOPED_TRACE(name);
        const std::string o = name;
        run("put " + o + " Timeout 1000\nput " + o + " BufferSize " + std::to_string(block) + "\n");
        if (!kSanitized) std::ofstream("/proc/self/clear_refs") << "5";  // the peak from here
        const size_t peak_before = peak_bytes(), flooded_before = peer_->flooded_;
        com::Variant result;
        std::u16string text;
        EXPECT_EQ(query(u"FLOOD?", &result, &text, name), hresult(0x80040501));
        EXPECT_EQ(result.vt, VT_EMPTY) << "no value made of a failed read";
        const size_t flooded = peer_->flooded_ - flooded_before;
        EXPECT_GT(flooded, block) << "the stream was flowing";
        if (!kSanitized) {
            EXPECT_LT(peak_bytes(), peak_before + 2 * flooded + 64 * kMiB) << "flooded " << flooded;
        }
        com::Variant answer;
        EXPECT_EQ(query(u"*IDN?", &answer, &text, name), S_OK);
        ASSERT_EQ(answer.vt, VT_BSTR);
        EXPECT_EQ(std::u16string(answer.bstrVal, SysStringLen(answer.bstrVal)), u"PEER");
        run("put " + o + " Timeout 60000\nput " + o + " BufferSize 65536\n");
    }
}

// Its bytes once and its text once (300 MiB, and the threads' arenas and stacks): room for
// 420 MiB is enough (copied once more on the way, it took some 470).
TEST_F(QvioLongReply, AHundredMebibyteReplyIsHeldAboutOnce) {
    if (kSanitized) GTEST_SKIP() << "no address-space limit beside a sanitizer's shadow memory";
    com::Variant result;
    std::u16string text;
    {
        AddressSpaceLimit limit(420 * kMiB);
        ASSERT_EQ(query(u"BIG?", &result, &text), S_OK) << std::string(text.begin(), text.end());
    }
    ASSERT_EQ(result.vt, VT_BSTR);
    const std::u16string_view got(result.bstrVal, SysStringLen(result.bstrVal));
    ASSERT_EQ(got.size(), kHeader.size() + kReplyData);
    EXPECT_EQ(got.substr(0, kHeader.size()), std::u16string(kHeader.begin(), kHeader.end()));
    size_t wrong = 0;
    for (size_t i = 0; i < kReplyData; ++i) wrong += got[kHeader.size() + i] != char16_t(i % 256);
    EXPECT_EQ(wrong, 0u);
}

}  // namespace
