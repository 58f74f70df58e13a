#include "gpib_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <unistd.h>

namespace gpib::test {
namespace {

template <class T>
void BindInto(const Library& library, T& target, const char* name) {
    target = library.bind<T>(name);
    if (!target) throw std::runtime_error(std::string("libgpib32.so lacks ") + name);
}

Api Load(Library& library) {
    if (!library.open(resolve_library_path())) throw std::runtime_error(library.error());
    Api api{};
#define BIND(name) BindInto(library, api.name, #name)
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
    BindInto(library, api.ibsta, "user_ibsta");
    BindInto(library, api.iberr, "user_iberr");
    BindInto(library, api.ibcnt, "user_ibcnt");
    BindInto(library, api.shortIbsta, "ibsta");
    BindInto(library, api.shortIberr, "iberr");
    BindInto(library, api.shortIbcnt, "ibcnt");
    BindInto(library, api.ibcntl, "ibcntl");
    return api;
}

}  // namespace

std::string Api::Log(int board) const {
    const long length = GpibSimReadLog(board, nullptr, 0);
    if (length < 0) return "(no board)";
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    GpibSimReadLog(board, text.data(), length + 1);
    text.resize(static_cast<std::size_t>(length));
    return text;
}

const Api& Gpib() {
    static Library library;
    static const Api api = Load(library);
    return api;
}

void BusTest::LoadBus(const std::string& text) {
    TempFile file(text);
    ASSERT_EQ(gpib.GpibSimLoadConfig(file.Path().c_str()), 0) << gpib.GpibSimConfigError();
}

TempFile::TempFile(const std::string& text) {
    const char* folder = std::getenv("TMPDIR");
    std::string pattern = std::string(folder && *folder ? folder : "/tmp") + "/gpib-XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    path_ = pattern;
    FILE* file = fdopen(fd, "w");
    std::fputs(text.c_str(), file);
    std::fclose(file);
}

TempFile::~TempFile() {
    std::remove(path_.c_str());
}

}  // namespace gpib::test
