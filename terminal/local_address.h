// The text form of the local machine's network address, found the way the terminal always
// did: start the socket layer, take the host name, look it up, take the last address.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>
#include <vector>

namespace modWinsockAPI {

// One host entry: bytes per address and the addresses in the order of the lookup.
struct HostEntry {
    int16_t h_length = 4;
    std::vector<QByteArray> addresses;
};

// The socket calls the module makes; the system's, or a fake in tests.
class SocketApi {
public:
    virtual ~SocketApi() = default;
    virtual int WSAStartup(uint16_t version) = 0;                  // 0 or an error code
    virtual int gethostname(char* name, int length) = 0;           // 0, or -1 with a last error
    virtual const HostEntry* gethostbyname(const char* name) = 0;  // null with a last error
    virtual int WSACleanup() = 0;
    virtual int WSAGetLastError() = 0;
};

// This machine's resolver (IPv4 addresses, as the lookup always gave).
class SystemSockets final : public SocketApi {
public:
    int WSAStartup(uint16_t version) override;
    int gethostname(char* name, int length) override;
    const HostEntry* gethostbyname(const char* name) override;
    int WSACleanup() override { return 0; }
    int WSAGetLastError() override { return last_error_; }

private:
    HostEntry entry_;
    int last_error_ = 0;
};

inline const QString kDefaultAddress = QStringLiteral("255.255.255.0");

QString LocalIPAddress(SocketApi& api);
void StartSockets(SocketApi& api);
void ReportSocketError(const int32_t& code);

}  // namespace modWinsockAPI
