/*
 * Plays a GPIB library for tests. Each FakeGpibBus makes itself the current bus and fills a
 * GpibApi table whose functions look that bus up under a lock. ibdev opens a numbered session, a
 * write passes its data to the device's function, and the reply waits in the session for reads.
 * Calls, timeouts and writes are recorded for the test to look at.
 */
#include "fake_gpib.h"

#include <QFile>
#include <cstdlib>

#include <cstring>

namespace vb::testing {

namespace {
// A bus call runs on a thread of its own and may outlive the window's wait, and the test.
std::mutex bus_lock;
// Guarded by bus_lock; the bus made last is the current one.
FakeGpibBus* bus = nullptr;

// `gone` is what the call returns when no bus is left: no session, or an error status.
template <typename Call>
int on_bus(Call call, int gone = ERR) {
    // Held for the whole call, so the destructor waits for a running call to end. A device's
    // function runs under it too and must not call back into the table, as the mutex is not
    // recursive.
    const std::lock_guard<std::mutex> hold(bus_lock);
    if (!bus) {
        FakeGpibBus::ibsta = ERR;
        FakeGpibBus::iberr = ENEB;
        return gone;
    }
    return call(*bus);
}

int status(FakeGpibBus& b, int sta, int err = 0) {
    b.ibsta = sta;
    // iberr keeps its old value unless the status reports an error.
    if (sta & ERR) b.iberr = err;
    return sta;
}
}  // namespace

FakeGpibBus::FakeGpibBus() : api_(std::make_shared<GpibApi>()) {
    {
        const std::lock_guard<std::mutex> hold(bus_lock);
        bus = this;
    }
    // These functions capture no pointer to the bus, so a table that outlives it meets a null
    // `bus` instead of a dead object. ibdev answers -1 then, because it returns a session and not
    // a status.
    api_->ibdev = [](int b, int p, int s, int t, int, int) {
        return on_bus([&](FakeGpibBus& f) { return f.dev(b, p, s, t); }, -1);
    };
    api_->ibwrt = [](int ud, const void* buf, long n) {
        return on_bus([&](FakeGpibBus& f) { return f.wrt(ud, buf, n); });
    };
    api_->ibrd = [](int ud, void* buf, long n) {
        return on_bus([&](FakeGpibBus& f) { return f.rd(ud, buf, n); });
    };
    api_->ibonl = [](int ud, int v) {
        return on_bus([&](FakeGpibBus& f) { return f.onl(ud, v); });
    };
    api_->ibtmo = [](int ud, int v) {
        return on_bus([&](FakeGpibBus& f) { return f.tmo(ud, v); });
    };
    api_->ibsta = &ibsta;
    api_->iberr = &iberr;
    api_->ibcnt = &ibcnt;
    api_->ibcntl = &ibcntl;
}

FakeGpibBus::~FakeGpibBus() {
    const std::lock_guard<std::mutex> hold(bus_lock);
    // A newer bus may have taken the place, and it must stay.
    if (bus == this) bus = nullptr;
}

std::shared_ptr<const GpibApi> FakeGpibBus::api() const {
    return api_;
}

bool FakeGpibBus::has_board(int board) const {
    return std::find(boards_.begin(), boards_.end(), board) != boards_.end();
}

int FakeGpibBus::dev(int board, int pad, int, int tmo) {
    // Only the board is checked here; an address without a device opens normally and fails at the
    // first write with ENOL.
    if (!has_board(board)) {
        status(*this, ERR, ENEB);
        return -1;
    }
    timeouts_set.push_back(tmo);
    ++opened;
    const int ud = next_ud_++;
    sessions_[ud] = {board, pad, {}};
    status(*this, 0);
    return ud;
}

int FakeGpibBus::wrt(int ud, const void* buf, long count) {
    auto s = sessions_.find(ud);
    if (s == sessions_.end()) return status(*this, ERR, EDVR);
    QByteArray data(static_cast<const char*>(buf), count);
    // Recorded before the device is looked up, so a write that nobody hears is listed too.
    writes.push_back({s->second.board, s->second.pad, data});
    auto device = devices_.find({s->second.board, s->second.pad});
    if (device == devices_.end()) return status(*this, ERR, ENOL);
    // Replaces what was left unread of an earlier reply.
    s->second.pending = device->second(data);
    ibcnt = static_cast<int>(count);
    ibcntl = count;
    return status(*this, END);
}

int FakeGpibBus::rd(int ud, void* buf, long count) {
    ++reads;
    auto s = sessions_.find(ud);
    if (s == sessions_.end()) return status(*this, ERR, EDVR);
    QByteArray& pending = s->second.pending;
    // With no reply waiting, the read times out at once instead of really waiting.
    if (pending.isEmpty()) {
        ibcnt = 0;
        ibcntl = 0;
        return status(*this, ERR | TIMO, EABO);
    }
    const long n = std::min<long>(count, pending.size());
    std::memcpy(buf, pending.constData(), n);
    pending.remove(0, n);
    ibcnt = static_cast<int>(n);
    ibcntl = n;
    // END comes with the last piece: a reply of 5 bytes read 3 at a time gives 3 with status 0,
    // then 2 with END.
    return status(*this, pending.isEmpty() ? END : 0);
}

int FakeGpibBus::onl(int ud, int) {
    // Closes the session whatever the second argument is; an unknown one counts as success.
    sessions_.erase(ud);
    return status(*this, 0);
}

int FakeGpibBus::tmo(int ud, int code) {
    if (!sessions_.count(ud)) return status(*this, ERR, EDVR);
    timeouts_set.push_back(code);
    return status(*this, 0);
}

bool UseGpibLibrary(const QString& folder, const QByteArray& config, const char* library) {
    const QString path = folder + QStringLiteral("/gpib.conf");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(config) != config.size()) return false;
    // Closed before the variables are set, so the file is complete for whoever reads the path. If
    // writing fails, the environment stays unchanged.
    file.close();
    setenv("VORN_GPIB_CONFIG", path.toLocal8Bit().constData(), 1);
    setenv("VORN_GPIB_LIBRARY", library, 1);
    return true;
}

}  // namespace vb::testing
