// The part of the NI-488.2 C interface that the instrument-control control binds, loaded at
// run time by an absolute path, so the same code runs over any compatible library.
#pragma once

#include <QString>
#include <memory>

namespace vb {

// Status bits and error codes of the interface.
inline constexpr int kIbERR = 0x8000;
inline constexpr int kIbTIMO = 0x4000;
inline constexpr int kIbEND = 0x2000;
inline constexpr int kEDVR = 0;
inline constexpr int kENOL = 2;
inline constexpr int kEARG = 4;
inline constexpr int kEABO = 6;
inline constexpr int kENEB = 7;

struct GpibApi {
    int (*ibdev)(int board, int pad, int sad, int tmo, int eot, int eos);
    int (*ibwrt)(int ud, const void* buf, long count);
    int (*ibrd)(int ud, void* buf, long count);
    int (*ibonl)(int ud, int online);
    int (*ibtmo)(int ud, int tmo);
    int* ibsta;
    int* iberr;
    int* ibcnt;
    long* ibcntl;  // may be null: ibcnt is used then
};

// The library named by VORN_GPIB_LIBRARY (absolute), else <program dir>/../lib/libgpib32.so.
// Null with `error` set when it or one of the entries is missing. Loaded once per process.
std::shared_ptr<const GpibApi> LoadGpibLibrary(QString* error = nullptr);

// The interface's time-out code for a time in milliseconds: the shortest of its steps
// (10 us .. 1000 s) that is not shorter than the time; 0 ms means no time-out.
int GpibTimeoutCode(long ms);

}  // namespace vb
