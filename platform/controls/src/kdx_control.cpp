#include "controls/kdx_control.h"

#include <QRegularExpression>
#include <optional>

#include "controls/clock.h"
#include "controls/ui_seams.h"
#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "gpib_client.h"

namespace vb {

namespace {

constexpr int kEot = 1;  // END with the last byte of a write
constexpr long kChunk = 4096;
constexpr qsizetype kMaxReply = 1 << 20;

struct Address {
    int board, pad, sad;
};

// "GPIB[board]::pad[::sad]"; a secondary address is 0 (none), 1..30 or 96..126.
std::optional<Address> parse(const QString& text) {
    static const QRegularExpression form(
        QStringLiteral("^GPIB(\\d{0,3})::(\\d{1,3})(?:::(\\d{1,3}))?$"),
        QRegularExpression::CaseInsensitiveOption);
    const auto m = form.match(Trim(text));
    if (!m.hasMatch()) return std::nullopt;
    Address a{m.captured(1).isEmpty() ? 0 : m.captured(1).toInt(), m.captured(2).toInt(), 0};
    if (a.pad > 30) return std::nullopt;
    if (m.hasCaptured(3)) {
        const int s = m.captured(3).toInt();
        if (s >= 1 && s <= 30) a.sad = 0x60 + s;
        else if (s >= 96 && s <= 126) a.sad = s;
        else if (s != 0) return std::nullopt;
    }
    return a;
}

bool board_missing(const GpibApi& api) {
    return (*api.ibsta & ERR) && (*api.iberr == EDVR || *api.iberr == ENEB);
}

long last_count(const GpibApi& api) {
    return api.ibcntl ? *api.ibcntl : *api.ibcnt;
}

}  // namespace

KDXControl::KDXControl(QObject* parent) : QObject(parent) {}

KDXControl::~KDXControl() {
    close_session();
}

void KDXControl::fail(const QString& why) const {
    throw VbError(kKdxErrNoDevice, why);
}

const GpibApi& KDXControl::api() {
    if (!api_) {
        std::string error;
        const gpib::Api* loaded = gpib::LoadApi(&error);
        if (!loaded) fail(QString::fromStdString(error));
        api_ = std::shared_ptr<const gpib::Api>(loaded, [](const gpib::Api*) {});  // kept for good
    }
    return *api_;
}

void KDXControl::setIOAddress(const QString& address) {
    io_address_ = address;
}

void KDXControl::setTimeout(long ms) {
    if (ms < 0) RaiseError(kErrInvalidProperty);
    timeout_ms_ = ms;
    if (ud_ >= 0) api_->ibtmo(ud_, gpib::TimeoutCode(ms));
}

int KDXControl::session() {
    if (ud_ >= 0 && session_address_ == io_address_) return ud_;
    close_session();
    const auto a = parse(io_address_);
    if (!a) fail(QStringLiteral("Invalid instrument address: ") + io_address_);
    const GpibApi& gpib = api();
    const int ud = gpib.ibdev(a->board, a->pad, a->sad, gpib::TimeoutCode(timeout_ms_), kEot, 0);
    if (ud < 0 || (*gpib.ibsta & ERR))
        fail(QStringLiteral("Unable to open GPIB board %1").arg(a->board));
    ud_ = ud;
    session_address_ = io_address_;
    return ud_;
}

void KDXControl::close_session() {
    if (ud_ >= 0 && api_) api_->ibonl(ud_, 0);
    ud_ = -1;
    session_address_.clear();
}

void KDXControl::OpenSession() {
    close_session();
    session();
}

void KDXControl::WriteString(const QString& text) {
    const int ud = session();
    const QByteArray bytes = ToLatin1(text);
    api_->ibwrt(ud, bytes.constData(), static_cast<long>(bytes.size()));
    // No listener or a time-out is an absent instrument: its read will come back empty.
    if (board_missing(*api_)) fail(QStringLiteral("GPIB board not available"));
}

void KDXControl::ReadString(QString& reply) {
    const int ud = session();
    QByteArray data;
    char buf[kChunk];
    for (;;) {
        const int status = api_->ibrd(ud, buf, kChunk);
        if (board_missing(*api_)) fail(QStringLiteral("GPIB board not available"));
        if (status & ERR) break;  // time-out or no instrument: what came so far
        data.append(buf, std::clamp<long>(last_count(*api_), 0, kChunk));
        if ((status & END) || last_count(*api_) < kChunk || data.size() >= kMaxReply) break;
    }
    if (data.endsWith("\r\n")) data.chop(2);
    else if (data.endsWith('\n')) data.chop(1);
    reply = FromLatin1(data);
}

void KDXControl::ShowPanel() {
    NestedWaits::Scope scope;
    if (panel_) panel_(*this);
    else run_default_panel();
}

void KDXControl::AboutBox() {
    MsgBox(QStringLiteral("KDXControl\r\nGPIB instrument control"), vbInformation);
}

}  // namespace vb
