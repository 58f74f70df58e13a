/*
 * Binds the GPIB driver library at run time and turns millisecond time-outs into the driver's
 * codes. LoadGpibLibrary runs bind once per process under a lock and keeps either the entry table
 * or the failure text, so later calls repeat that first answer. bind hands out a table only when
 * every required entry was found.
 */
#include "controls/gpib_api.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <cstdlib>
#include <dlfcn.h>
#include <mutex>

namespace vb {

namespace {

QString library_path() {
    // secure_getenv ignores the variable in a process that runs with raised privileges, and a
    // relative path is passed over. Otherwise the library is looked for beside the program's
    // directory: /opt/x/bin/app gives /opt/x/lib/libgpib32.so.
    if (const char* path = secure_getenv("VORN_GPIB_LIBRARY"); path && path[0] == '/')
        return QString::fromLocal8Bit(path);
    const QString exe = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    return QDir::cleanPath(QFileInfo(exe).absolutePath() + QStringLiteral("/../lib/libgpib32.so"));
}

std::shared_ptr<const GpibApi> bind(QString* error) {
    // canonicalFilePath is empty for a file that does not exist, which is how a missing library is
    // told from one that fails to load.
    const QString path = QFileInfo(library_path()).canonicalFilePath();  // resolved, absolute
    if (path.isEmpty()) {
        if (error) *error = QStringLiteral("GPIB library not found: ") + library_path();
        return nullptr;
    }
    // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a bus call.
    void* lib = dlopen(path.toLocal8Bit().constData(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        if (error) *error = QString::fromLocal8Bit(dlerror());
        return nullptr;
    }
    auto api = std::make_shared<GpibApi>();
    bool complete = true;
    // Notes a missing entry and goes on; completeness is judged once, after all the lookups.
    auto entry = [&](const char* name, bool required = true) {
        void* p = dlsym(lib, name);
        if (!p && required) complete = false;
        return p;
    };
    api->ibdev = reinterpret_cast<decltype(api->ibdev)>(entry("ibdev"));
    api->ibwrt = reinterpret_cast<decltype(api->ibwrt)>(entry("ibwrt"));
    api->ibrd = reinterpret_cast<decltype(api->ibrd)>(entry("ibrd"));
    api->ibonl = reinterpret_cast<decltype(api->ibonl)>(entry("ibonl"));
    api->ibtmo = reinterpret_cast<decltype(api->ibtmo)>(entry("ibtmo"));
    // The status variables go by the names the 32-bit interface exports them under.
    api->ibsta = static_cast<int*>(entry("user_ibsta"));
    api->iberr = static_cast<int*>(entry("user_iberr"));
    api->ibcnt = static_cast<int*>(entry("user_ibcnt"));
    // Optional: ibcntl may be null in a complete table, so test it before reading.
    api->ibcntl = static_cast<long*>(entry("user_ibcntl", false));
    if (!complete) {
        if (error) *error = QStringLiteral("GPIB library lacks an entry: ") + path;
        dlclose(lib);
        return nullptr;
    }
    return api;  // the library stays loaded for the life of the process
}

}  // namespace

std::shared_ptr<const GpibApi> LoadGpibLibrary(QString* error) {
    static std::mutex lock;
    static std::shared_ptr<const GpibApi> loaded;
    static QString failure;
    static bool tried = false;
    std::lock_guard guard(lock);
    // A failed attempt counts as tried, so a library installed later is not seen until the program
    // restarts.
    if (!tried) {
        loaded = bind(&failure);
        tried = true;
    }
    if (!loaded && error) *error = failure;
    return loaded;
}

// Picks the shortest step that is not below the request: 50 ms is 50000 us, which passes 30000 and
// takes 100000, code 9. Zero or less gives code 0, and anything above 1000000 ms stays at 17.
int GpibTimeoutCode(long ms) {
    if (ms <= 0) return 0;
    // Steps of codes 1..17 in microseconds.
    static const long long kSteps[] = {10,       30,       100,       300,       1000,      3000,
                                       10000,    30000,    100000,    300000,    1000000,   3000000,
                                       10000000, 30000000, 100000000, 300000000, 1000000000};
    const long long us = static_cast<long long>(ms) * 1000;
    for (int i = 0; i < 17; ++i)
        if (kSteps[i] >= us) return i + 1;
    return 17;
}

}  // namespace vb
