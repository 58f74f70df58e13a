/*
 * Opens the GPIB library at its resolved path and fills one table with the addresses of its
 * functions and status variables. The first call to gpib_api does this and later calls return the
 * same table, so tests in one process share the library and its state. load_bus passes
 * configuration text to the library through a TempFile. A library that does not open or a name
 * that is not found throws.
 */
#include "gpib_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace gpib::test {
namespace {

// T is deduced from the table's member, so one helper serves both function pointers and pointers
// to variables.
template <class T>
void bind_into(const Library& library, T& target, const char* name) {
    target = library.bind<T>(name);
    if (!target) throw std::runtime_error(std::string("libgpib32.so lacks ") + name);
}

Api load(Library& library) {
    if (!library.open(resolve_library_path())) throw std::runtime_error(library.error());
    Api api{};
// The member's name is also the symbol looked up, so a member renamed in Api no longer finds its
// function. Variables whose member and symbol differ are bound by hand below.
#define BIND(name) bind_into(library, api.name, #name)
    BIND(ibask);
    BIND(ibcac);
    BIND(ibclr);
    BIND(ibcmd);
    BIND(ibcmda);
    BIND(ibconfig);
    BIND(ibdev);
    BIND(ibeos);
    BIND(ibeot);
    BIND(ibfindA);
    BIND(ibfind);
    BIND(ibgts);
    BIND(iblines);
    BIND(ibln);
    BIND(ibloc);
    BIND(ibonl);
    BIND(ibpad);
    BIND(ibpct);
    BIND(ibppc);
    BIND(ibrd);
    BIND(ibrda);
    BIND(ibrpp);
    BIND(ibrsp);
    BIND(ibsad);
    BIND(ibsic);
    BIND(ibsre);
    BIND(ibspb);
    BIND(ibstop);
    BIND(ibtmo);
    BIND(ibtrg);
    BIND(ibwait);
    BIND(ibwrt);
    BIND(ibwrta);
    BIND(ibvers);
    BIND(FindLstn);
    BIND(PassControl);
    BIND(Receive);
    BIND(SendIFC);
    BIND(Trigger);
    BIND(TriggerList);
    BIND(ThreadIbsta);
    BIND(ThreadIberr);
    BIND(ThreadIbcnt);
    BIND(ThreadIbcntl);
    BIND(GpibSimLoadConfig);
    BIND(GpibSimConfigError);
    BIND(GpibSimSetStatusByte);
    BIND(GpibSimRequestService);
    BIND(GpibSimGetDeviceState);
    BIND(GpibSimReadLog);
    BIND(GpibSimClearLog);
    BIND(GpibSimFailNextCall);
    BIND(GpibSimControl);
#undef BIND
    bind_into(library, api.ibsta, "user_ibsta");
    bind_into(library, api.iberr, "user_iberr");
    bind_into(library, api.ibcnt, "user_ibcnt");
    bind_into(library, api.short_ibsta, "ibsta");
    bind_into(library, api.short_iberr, "iberr");
    bind_into(library, api.short_ibcnt, "ibcnt");
    bind_into(library, api.ibcntl, "ibcntl");
    return api;
}

}  // namespace

std::string Api::log(int board) const {
    // A null buffer of size 0 asks only for the length; a negative answer is reported as text.
    const long length = GpibSimReadLog(board, nullptr, 0);
    if (length < 0) return "(no board)";
    // One byte more than the length leaves room for a terminator: for 5 characters the call gets 6
    // bytes, and the resize drops the last.
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    GpibSimReadLog(board, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

const Api& gpib_api() {
    static Library library;
    // If load throws, api stays uninitialised and the next call tries again.
    static const Api api = load(library);
    return api;
}

void BusTest::load_bus(const std::string& text) {
    TempFile file(text);
    ASSERT_EQ(gpib.GpibSimLoadConfig(file.path().c_str()), 0) << gpib.GpibSimConfigError();
}

int listen_on_loopback(int* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // The zeroed address asks for port 0, so the system picks a free one at bind, and getsockname
    // must follow to learn which.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("loopback server");
    }
    *port = ntohs(address.sin_port);
    return fd;
}

TempFile::TempFile(const std::string& text) {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/gpib-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    // mkstemp has replaced the X's in place, so pattern now holds the real name, which the
    // destructor needs.
    path_ = pattern;
    FILE* file = fdopen(fd, "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

TempFile::~TempFile() {
    std::remove(path_.c_str());
}

}  // namespace gpib::test
