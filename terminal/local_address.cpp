/*
 * Finds this machine's IPv4 address as dotted text through a small socket interface and shows a
 * message box when a step fails. LocalIPAddress sets the order: start-up, host name, lookup,
 * clean-up. SystemSockets answers these calls with the POSIX functions and turns their failures
 * into Winsock error numbers, which the two tables here turn into message texts. It holds the last
 * error and the last lookup as members, so a result stays good only until a later call replaces
 * it.
 */
#include "local_address.h"

#include <cerrno>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "controls/ui_seams.h"
#include "controls/vb_runtime.h"

namespace modWinsockAPI {

namespace {

// Keyed by Winsock error numbers; a code not listed gives an empty text.
QString startup_error_text(int code) {
    switch (code) {
    case 10022:
        return QStringLiteral(
            "The Windows Sockets version specified by the application is not supported by this "
            "DLL.");
    case 10091:
        return QStringLiteral(
            "The underlying network subsystem is not ready for network communication.");
    case 10092:
        return QStringLiteral(
            "The version of Windows Sockets API support requested is not provided by this "
            "particular Windows Sockets implementation.");
    default: return {};
    }
}

QString socket_error_text(int code) {
    switch (code) {
    case 10004:
        return QStringLiteral(
            "A blocking Windows Socket 1.1 call was canceled through WSACancelBlockingCall.");
    case 10014:
        return QStringLiteral("The name parameter is not a valid part of the user address space.");
    case 10036:
        return QStringLiteral(
            "A blocking Windows Sockets 1.1 call is in progress, or the service provider is still "
            "processing a callback function.");
    case 10050: return QStringLiteral("The network subsystem has failed.");
    case 10093:
        return QStringLiteral(
            "A successful WSAStartup call must occur before using this function.");
    case 11001: return QStringLiteral("Authoritative answer host not found.");
    case 11002: return QStringLiteral("Nonauthoritative host not found, or server failure.");
    case 11003: return QStringLiteral("A nonrecoverable error occurred.");
    case 11004: return QStringLiteral("Valid name, no data record of requested type.");
    default: return {};
    }
}

QString dotted(const QByteArray& address) {
    QStringList parts;
    // The cast matters where char is signed: a byte of 192 would otherwise print as -64.
    for (char byte : address) parts << QString::number(static_cast<uint8_t>(byte));
    return parts.join(u'.');
}

}  // namespace

// POSIX sockets need no start-up, so the version is ignored and the call succeeds.
int SystemSockets::WSAStartup(uint16_t) {
    return 0;
}

int SystemSockets::gethostname(char* name, int length) {
    if (::gethostname(name, static_cast<size_t>(length)) == 0) return 0;
    // errno is read at once, before another call can change it. A bad buffer keeps its own code;
    // other failures count as a failed network subsystem.
    last_error_ = errno == EFAULT ? 10014 : 10050;
    return -1;
}

// The pointer returned refers to a member: the caller must not free it, and the next successful
// lookup overwrites what it points to.
const HostEntry* SystemSockets::gethostbyname(const char* name) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;  // one entry per address
    addrinfo* found = nullptr;
    const int rc = getaddrinfo(name, nullptr, &hints, &found);
    if (rc != 0) {
        // getaddrinfo reports through its return value, so the code is mapped from `rc` and not
        // from errno.
        switch (rc) {
        case EAI_NONAME: last_error_ = 11001; break;
        case EAI_AGAIN: last_error_ = 11002; break;
        case EAI_NODATA: last_error_ = 11004; break;
        default: last_error_ = 11003; break;
        }
        return nullptr;
    }
    entry_ = HostEntry{};
    for (addrinfo* a = found; a; a = a->ai_next) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        // Copies the four bytes, which lets the resolver's list be freed below. They are in
        // network order, so the first byte is the first part of the dotted text.
        entry_.addresses.emplace_back(reinterpret_cast<const char*>(&in->sin_addr), 4);
    }
    freeaddrinfo(found);
    return &entry_;
}

void StartSockets(SocketApi& api) {
    const int rc = api.WSAStartup(0x0101);
    if (rc != 0) vb::MsgBox(startup_error_text(rc), vb::vbCritical);
}

void ReportSocketError(const int32_t& code) {
    vb::MsgBox(socket_error_text(code), vb::vbExclamation);
}

// The result is empty when the host name cannot be read, and the default address when the lookup
// fails or finds nothing. Each way out calls WSACleanup once.
QString LocalIPAddress(SocketApi& api) {
    StartSockets(api);  // its outcome is not looked at: a failed start-up fails the next call
    QString result = kDefaultAddress;
    char name[256] = {};
    if (api.gethostname(name, sizeof name) == -1) {
        // The error is fetched before the clean-up, which is itself a socket call and could
        // replace it.
        ReportSocketError(api.WSAGetLastError());
        api.WSACleanup();
        return QString();
    }
    // The length is bounded because a name cut to fit the buffer may lack its closing zero.
    const QString host =
        vb::Trim(QString::fromLatin1(name, static_cast<qsizetype>(qstrnlen(name, sizeof name))));
    const HostEntry* entry = api.gethostbyname(host.toLatin1().constData());
    if (!entry) {
        ReportSocketError(api.WSAGetLastError());
        api.WSACleanup();
        return result;
    }
    // Each pass overwrites the result, so the last address wins.
    for (const QByteArray& address : entry->addresses)
        result = dotted(address.left(entry->h_length));
    api.WSACleanup();
    return result;
}

}  // namespace modWinsockAPI
