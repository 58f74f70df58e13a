// Loads libgpib32.so by absolute path and binds its names, as the system's users do.
#pragma once

#include "gpib32.h"
#include "gpib_client.h"
#include "gpib_sim.h"

#include <gtest/gtest.h>

#include <string>

namespace gpib::test {

// The bound library; loaded once per test program.
struct Api {
    decltype(&::ibask) ibask;
    decltype(&::ibcac) ibcac;
    decltype(&::ibclr) ibclr;
    decltype(&::ibcmd) ibcmd;
    decltype(&::ibcmda) ibcmda;
    decltype(&::ibconfig) ibconfig;
    decltype(&::ibdev) ibdev;
    decltype(&::ibeos) ibeos;
    decltype(&::ibeot) ibeot;
    decltype(&::ibfindA) ibfindA;
    decltype(&::ibfind) ibfind;
    decltype(&::ibgts) ibgts;
    decltype(&::iblines) iblines;
    decltype(&::ibln) ibln;
    decltype(&::ibloc) ibloc;
    decltype(&::ibonl) ibonl;
    decltype(&::ibpad) ibpad;
    decltype(&::ibpct) ibpct;
    decltype(&::ibppc) ibppc;
    decltype(&::ibrd) ibrd;
    decltype(&::ibrda) ibrda;
    decltype(&::ibrpp) ibrpp;
    decltype(&::ibrsp) ibrsp;
    decltype(&::ibsad) ibsad;
    decltype(&::ibsic) ibsic;
    decltype(&::ibsre) ibsre;
    decltype(&::ibspb) ibspb;
    decltype(&::ibstop) ibstop;
    decltype(&::ibtmo) ibtmo;
    decltype(&::ibtrg) ibtrg;
    decltype(&::ibwait) ibwait;
    decltype(&::ibwrt) ibwrt;
    decltype(&::ibwrta) ibwrta;
    decltype(&::ibvers) ibvers;
    decltype(&::FindLstn) FindLstn;
    decltype(&::PassControl) PassControl;
    decltype(&::Receive) Receive;
    decltype(&::SendIFC) SendIFC;
    decltype(&::Trigger) Trigger;
    decltype(&::TriggerList) TriggerList;
    decltype(&::ThreadIbsta) ThreadIbsta;
    decltype(&::ThreadIberr) ThreadIberr;
    decltype(&::ThreadIbcnt) ThreadIbcnt;
    decltype(&::ThreadIbcntl) ThreadIbcntl;
    int* ibsta;
    int* iberr;
    int* ibcnt;
    // The short names that other users bind.
    int* short_ibsta;
    int* short_iberr;
    int* short_ibcnt;
    long* ibcntl;
    decltype(&::GpibSimLoadConfig) GpibSimLoadConfig;
    decltype(&::GpibSimConfigError) GpibSimConfigError;
    decltype(&::GpibSimSetStatusByte) GpibSimSetStatusByte;
    decltype(&::GpibSimRequestService) GpibSimRequestService;
    decltype(&::GpibSimGetDeviceState) GpibSimGetDeviceState;
    decltype(&::GpibSimReadLog) GpibSimReadLog;
    decltype(&::GpibSimClearLog) GpibSimClearLog;
    decltype(&::GpibSimFailNextCall) GpibSimFailNextCall;
    decltype(&::GpibSimControl) GpibSimControl;

    int status() const { return read_status(ibsta); }
    int error() const { return read_status(iberr); }
    int count() const { return read_status(ibcnt); }
    std::string log(int board = 0) const;
};

const Api& gpib_api();

// A test with a bus of its own, described by configuration text.
class BusTest : public ::testing::Test {
protected:
    void load_bus(const std::string& text);
    const Api& gpib = gpib_api();
};

// A TCP socket listening on 127.0.0.1 at a port of the system's choice, which goes into `port`;
// throws where it cannot listen.
int listen_on_loopback(int* port);

// A temporary file that goes when the test ends.
class TempFile {
public:
    explicit TempFile(const std::string& text);
    ~TempFile();
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace gpib::test
