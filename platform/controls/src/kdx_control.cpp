/*
 * Talks to one GPIB instrument while the window stays alive. Calls on an open control go through
 * on_bus, which runs them on a worker thread under bus_lock_ and pumps events until the answer
 * comes. WriteString and ReadString first ask session() for a descriptor; it opens the device on
 * demand and reopens it when the address has changed. A missing board or a bad address throws,
 * while an absent instrument shows only as last_write_error_ and an empty reply.
 */
#include "controls/kdx_control.h"

#include <QCursor>
#include <QGuiApplication>
#include <QRegularExpression>
#include <chrono>
#include <future>
#include <optional>
#include <thread>

#include "controls/clock.h"
#include "controls/ui_seams.h"
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "gpib_client.h"

namespace vb {

namespace {

constexpr int kEot = 1;  // END with the last byte of a write
constexpr long kChunk = 4096;
// Checked after each chunk, so a reply that never ends stops after 256 full chunks of 4096 bytes.
constexpr qsizetype kMaxReply = 1 << 20;

struct Address {
    int board, pad, sad;
};

// "GPIB[board]::pad[::sad]"; a secondary address is 0 (none), 1..30 or 96..126.
std::optional<Address> parse(const QString& text) {
    // At most three digits a field, so toInt cannot overflow; the ranges are checked below.
    static const QRegularExpression form(
        QStringLiteral("^GPIB(\\d{0,3})::(\\d{1,3})(?:::(\\d{1,3}))?$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = form.match(Trim(text));
    if (!m.hasMatch()) return std::nullopt;
    Address a{m.captured(1).isEmpty() ? 0 : m.captured(1).toInt(), m.captured(2).toInt(), 0};
    if (a.pad > 30) return std::nullopt;
    if (m.hasCaptured(3)) {
        const int s = m.captured(3).toInt();
        // Both spellings of a secondary address end as the same value: "GPIB0::5::2" gives 0x60 +
        // 2 = 98, as does "GPIB0::5::98".
        if (s >= 1 && s <= 30) a.sad = 0x60 + s;
        else if (s >= 96 && s <= 126) a.sad = s;
        else if (s != 0) return std::nullopt;
    }
    return a;
}

constexpr auto kFirstLook = std::chrono::milliseconds(2);  // a quick call pumps nothing
constexpr int kPumpMs = 5;
constexpr long kReadSlackMs = 100;   // the bus's time-out codes round the time-out up
constexpr long kAfterStopMs = 1000;  // for a stopped read to end before it is left behind

// The calling thread's status after a call that returned `sta`: the library's per-thread
// values where it has them, else the process-wide ones (no other thread calls then).
KDXControl::BusOutcome outcome(const GpibApi& api, int sta) {
    // Call this on the thread that made the bus call, straight after it and with the bus lock
    // still held; otherwise the values may belong to another call.
    KDXControl::BusOutcome out;
    out.sta = api.ThreadIbsta ? api.ThreadIbsta() : sta;
    out.err = api.ThreadIberr ? api.ThreadIberr() : gpib::read_status(api.iberr);
    if (api.ThreadIbcnt) out.count = api.ThreadIbcnt();
    else out.count = api.ibcntl ? *api.ibcntl : gpib::read_status(api.ibcnt);
    return out;
}

bool board_missing(const KDXControl::BusOutcome& r) {
    // The error variable is looked at only when ERR is set, since it may hold an old code
    // otherwise.
    return (r.sta & ERR) && (r.err == EDVR || r.err == ENEB);
}

// The busy cursor while a bus call keeps the window thread waiting.
class BusyCursor {
public:
    // Override cursors need a QGuiApplication and form a stack, so on_ remembers whether there is
    // one to take off again.
    BusyCursor() : on_(qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr) {
        if (on_) QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    }
    ~BusyCursor() {
        if (on_) QGuiApplication::restoreOverrideCursor();
    }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;

private:
    bool on_;
};

}  // namespace

KDXControl::KDXControl(QObject* parent) : QObject(parent) {}

KDXControl::~KDXControl() {
    // No events are pumped here: the call is made on this thread, after any under way.
    if (ud_ < 0 || !api_) return;
    const std::lock_guard<std::mutex> hold(*bus_lock_);
    api_->ibonl(ud_, 0);
}

void KDXControl::fail(const QString& why) const {
    throw VbError(kKdxErrNoDevice, why);
}

const GpibApi& KDXControl::api() {
    if (!api_) {
        std::string error;
        const gpib::Api* loaded = gpib::load_api(&error);
        if (!loaded) fail(QString::fromStdString(error));
        // The table is not ours to free, hence the empty deleter. The shared pointer lets workers
        // hold it in the same way as the lock.
        api_ = std::shared_ptr<const gpib::Api>(loaded, [](const gpib::Api*) {});  // kept for good
    }
    return *api_;
}

void KDXControl::setIOAddress(const QString& address) {
    // An open session is left alone here; the next session() call sees that session_address_
    // differs and reopens.
    io_address_ = address;
}

void KDXControl::setTimeout(long ms) {
    if (ms < 0) RaiseError(kErrInvalidProperty);
    timeout_ms_ = ms;
    // Without a session the value is only stored, and session() passes it to ibdev later.
    if (ud_ < 0) return;
    const int code = gpib::timeout_code(ms);
    on_bus([ud = ud_, code](const GpibApi& gpib) { return outcome(gpib, gpib.ibtmo(ud, code)); });
}

// Returns the call's outcome, or nothing when the wait was cancelled or ran past limit_ms. A limit
// of 0 or less sets no time limit, and without a descriptor in ud the call cannot be stopped, only
// left behind. The call must capture by value, because its thread may still run after this method,
// or the control itself, is gone.
std::optional<KDXControl::BusOutcome> KDXControl::on_bus(BusCall call, int ud, long limit_ms) {
    std::packaged_task<BusOutcome()> task([api = api_, lock = bus_lock_, call = std::move(call)] {
        const std::lock_guard<std::mutex> hold(*lock);
        return call(*api);
    });
    std::future<BusOutcome> result = task.get_future();
    std::thread(std::move(task)).detach();  // owns all it uses: it may outlive the wait
    if (result.wait_for(kFirstLook) == std::future_status::ready) return result.get();

    NestedWaits::Scope scope;  // a window closed meanwhile goes once this returns
    BusyCursor busy;
    const auto start = std::chrono::steady_clock::now();
    const auto elapsed_ms = [start] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - start)
            .count();
    };
    // -1 until ibstop has been called, so it is called once. With a limit of 1100 ms the stop
    // comes after 1100 ms, and the worker then has another 1000 ms to end.
    long stopped_at = -1;
    while (result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        const bool give_up = NestedWaits::cancelled() || (limit_ms > 0 && elapsed_ms() > limit_ms);
        if (give_up && stopped_at < 0) {
            if (ud < 0 || !api_->ibstop) return std::nullopt;
            // Made without bus_lock_: the call to be stopped holds it, so waiting for the lock
            // would mean waiting for that very call.
            api_->ibstop(ud);
            stopped_at = elapsed_ms();
        }
        if (stopped_at >= 0 && elapsed_ms() - stopped_at > kAfterStopMs) return std::nullopt;
        clock().pump_events(kPumpMs);
    }
    // A result that arrives after the stop is dropped, so callers see a stopped call as no answer.
    if (stopped_at >= 0) return std::nullopt;
    return result.get();
}

int KDXControl::session() {
    if (ud_ >= 0 && session_address_ == io_address_) return ud_;
    // The old session goes before the new address is parsed, so a bad address leaves the control
    // with no session at all. api() must come before on_bus, which copies api_ into its task.
    close_session();
    const auto a = parse(io_address_);
    if (!a) fail(QStringLiteral("Invalid instrument address: ") + io_address_);
    api();
    const int code = gpib::timeout_code(timeout_ms_);
    const auto opened = on_bus([a = *a, code](const GpibApi& gpib) {
        const int ud = gpib.ibdev(a.board, a.pad, a.sad, code, kEot, 0);
        // ibdev returns a descriptor and not a status, so a negative one is turned into ERR. The
        // descriptor itself travels back in count.
        BusOutcome out = outcome(gpib, ud < 0 ? ERR : 0);
        out.count = ud;
        return out;
    });
    if (!opened || opened->count < 0 || (opened->sta & ERR))
        fail(QStringLiteral("Unable to open GPIB board %1").arg(a->board));
    ud_ = static_cast<int>(opened->count);
    session_address_ = io_address_;
    return ud_;
}

void KDXControl::close_session() {
    if (ud_ >= 0 && api_)
        on_bus([ud = ud_](const GpibApi& gpib) { return outcome(gpib, gpib.ibonl(ud, 0)); });
    // Forgotten whatever ibonl answered, so the next session() opens afresh.
    ud_ = -1;
    session_address_.clear();
}

void KDXControl::OpenSession() {
    // Closing first forces a real reopen; session() alone would keep a descriptor whose address is
    // unchanged.
    close_session();
    session();
}

void KDXControl::WriteString(const QString& text) {
    const int ud = session();
    last_write_error_.clear();
    // The bytes are moved into the call, so the buffer lives as long as the worker that writes it.
    const auto written = on_bus([ud, bytes = ToLatin1(text)](const GpibApi& gpib) {
        return outcome(gpib, gpib.ibwrt(ud, bytes.constData(), static_cast<long>(bytes.size())));
    });
    if (!written) return;  // the program is closing
    if (board_missing(*written)) fail(QStringLiteral("GPIB board not available"));
    if (!(written->sta & ERR)) return;
    // No listener or a time-out is an absent instrument: its read will come back empty.
    switch (written->err) {
    case ENOL: last_write_error_ = QStringLiteral("No listener at ") + io_address_; break;
    case EABO: last_write_error_ = QStringLiteral("Write timed out at ") + io_address_; break;
    default:
        last_write_error_ =
            QStringLiteral("GPIB error %1 writing to ").arg(written->err) + io_address_;
    }
}

void KDXControl::ReadString(QString& reply) {
    const int ud = session();
    // Passing ud lets on_bus stop a read that hangs: a time-out of 1000 ms gives a limit of 1100
    // ms. A time-out of 0 waits until the answer comes or the wait is cancelled.
    const auto read = on_bus(
        [ud](const GpibApi& gpib) {
            BusOutcome out;
            char buf[kChunk];
            // A 5000-byte reply takes two rounds: 4096 bytes without END, then 904, where the
            // short count ends the loop even if END is not set. A full chunk without END asks for
            // more.
            for (;;) {
                const BusOutcome step = outcome(gpib, gpib.ibrd(ud, buf, kChunk));
                out.sta = step.sta;
                out.err = step.err;
                if (step.sta & ERR) break;  // time-out or no instrument: what came so far
                out.data.append(buf, std::clamp<long>(step.count, 0, kChunk));
                if ((step.sta & END) || step.count < kChunk || out.data.size() >= kMaxReply) break;
            }
            return out;
        },
        ud, timeout_ms_ > 0 ? timeout_ms_ + kReadSlackMs : 0);
    if (read && board_missing(*read)) fail(QStringLiteral("GPIB board not available"));
    // Cleared only after the checks that throw: a missing board leaves the caller's text as it
    // was, a time-out empties it.
    reply.clear();
    if (!read) return;  // given up after the time-out: no reply
    QByteArray data = read->data;
    // Takes off one line ending only: "1.5\r\n" becomes "1.5", while "1.5\n\n" keeps its first
    // newline.
    if (data.endsWith("\r\n")) data.chop(2);
    else if (data.endsWith('\n')) data.chop(1);
    reply = FromLatin1(data);
}

void KDXControl::ShowPanel() {
    NestedWaits::Scope scope;
    // A panel_ handler replaces the built-in panel and works on the control itself, so restoring
    // settings on a cancel is up to the handler.
    if (panel_) panel_(*this);
    else run_default_panel();
}

void KDXControl::AboutBox() {
    MsgBox(QStringLiteral("KDXControl\r\nGPIB instrument control"), vbInformation);
}

}  // namespace vb
