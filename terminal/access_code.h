// The maintenance window's access code: kept only as a salted PBKDF2-HMAC-SHA256 hash in the
// machine hive, under SOFTWARE\Quenvardt\Morvane\Maintenance, value "AccessCode". The code
// itself is never stored, logged or shown.
#pragma once

#include <QByteArray>
#include <QString>
#include <optional>

namespace morvane::access_code {

inline constexpr int kDefaultIterations = 60000;
// The longest code, and the longest text the gate looks at: each run of the code's length in
// the typed text costs one derivation.
inline constexpr int kMaxLength = 32;

struct Record {
    int iterations = 0;
    int length = 0;  // of the code, in characters
    QByteArray salt;
    QByteArray key;
};

// The value's text: "pbkdf2-sha256:<iterations>:<length>:<salt hex>:<key hex>".
QString Format(const Record& record);
std::optional<Record> Parse(const QString& text);

// A record for `code`, with a fresh random 16-byte salt.
Record Make(const QString& code, int iterations = kDefaultIterations);

// Writes the hash of `code` to the machine hive; the error's text when it cannot (an empty
// or too long code, a hive that cannot be written).
std::optional<QString> Store(const QString& code, int iterations = kDefaultIterations);

// The stored record; nothing when none is configured or the value cannot be read.
std::optional<Record> Load();

// The gate: true when some run of the code's length in `typed` is the code (letter case
// counts). Every run is hashed and compared in constant time; no record never opens.
bool Opens(const std::optional<Record>& record, const QString& typed);

// `Morvane --set-access-code`: reads one line from standard input (without echo on a
// terminal) and stores it. The process's exit status.
int SetFromStandardInput();

}  // namespace morvane::access_code
