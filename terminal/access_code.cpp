#include "access_code.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStringList>
#include <cctype>
#include <cstdio>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "registry.h"

namespace morvane::access_code {

namespace {

const char* const kKey = "SOFTWARE\\Quenvardt\\Morvane\\Maintenance";
const char* const kValue = "AccessCode";
const QString kScheme = QStringLiteral("pbkdf2-sha256");
constexpr int kSaltBytes = 16, kKeyBytes = 32;
// 16 bits: a run of the typed text that is not the code passes one time in 65536, so a check
// of any length costs about one derivation. The price: whoever can read the hive rules out most
// guesses at the cost of one plain hash each, which is why a site keeps the machine hive private.
constexpr int kTagBytes = 2;

QByteArray derive(const QString& text, const Record& record) {
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, text.toUtf8(),
                                              record.salt, record.iterations, kKeyBytes);
}

QByteArray tag_of(const QString& text, const Record& record) {
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(record.salt);
    hash.addData(QByteArrayView("tag", 4));
    hash.addData(text.toUtf8());
    return hash.result().left(kTagBytes);
}

bool blank(const QString& code) {
    return code.trimmed().isEmpty();
}

// Equal without an early way out, so the time taken says nothing of where they differ.
bool same(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

std::optional<int> whole(const QString& text, int low, int high) {
    bool ok = false;
    const int n = text.toInt(&ok);
    if (!ok || n < low || n > high || text != QString::number(n)) return std::nullopt;
    return n;
}

std::optional<QByteArray> hex_bytes(const QString& text, int size) {
    const QByteArray raw = text.toLatin1();
    if (raw.size() != 2 * size) return std::nullopt;
    for (char c : raw)
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    return QByteArray::fromHex(raw);
}

// One line of standard input, without its line end; echo is off while a terminal is read.
std::optional<std::string> read_line() {
    const bool terminal = isatty(STDIN_FILENO) == 1;
    termios saved{};
    if (terminal) {
        // Echo goes off before the prompt asks, so nothing typed after it shows or is lost.
        if (tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
        termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSANOW, &quiet) != 0) return std::nullopt;
        std::fputs("Access code: ", stderr);
        std::fflush(stderr);
    }
    std::string line;
    bool ended = false;
    char c = 0;
    while (read(STDIN_FILENO, &c, 1) == 1) {
        if (c == '\n') {
            ended = true;
            break;
        }
        line += c;
    }
    if (terminal) {
        tcsetattr(STDIN_FILENO, TCSANOW, &saved);
        std::fputs("\n", stderr);
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!ended && line.empty()) return std::nullopt;
    return line;
}

}  // namespace

QString Format(const Record& r) {
    QStringList parts{kScheme, QString::number(r.iterations), QString::number(r.length),
                      QString::fromLatin1(r.salt.toHex()), QString::fromLatin1(r.key.toHex())};
    if (!r.tag.isEmpty()) parts << QString::fromLatin1(r.tag.toHex());
    return parts.join(u':');
}

std::optional<Record> Parse(const QString& text) {
    const QStringList parts = text.split(u':');
    if ((parts.size() != 5 && parts.size() != 6) || parts[0] != kScheme) return std::nullopt;
    const auto iterations = whole(parts[1], kMinIterations, kDefaultIterations);
    const auto length = whole(parts[2], 1, kMaxLength);
    const auto salt = hex_bytes(parts[3], kSaltBytes);
    const auto key = hex_bytes(parts[4], kKeyBytes);
    const auto tag = parts.size() == 6 ? hex_bytes(parts[5], kTagBytes)
                                       : std::optional<QByteArray>(QByteArray());
    if (!iterations || !length || !salt || !key || !tag) return std::nullopt;
    return Record{*iterations, *length, *salt, *key, *tag};
}

Record Make(const QString& code, int iterations) {
    Record record;
    record.iterations = iterations;
    record.length = static_cast<int>(code.size());
    quint32 words[kSaltBytes / sizeof(quint32)];
    QRandomGenerator::system()->fillRange(words);
    record.salt = QByteArray(reinterpret_cast<const char*>(words), kSaltBytes);
    record.key = derive(code, record);
    record.tag = tag_of(code, record);
    return record;
}

std::optional<QString> Store(const QString& code, int iterations) {
    if (code.isEmpty()) return QStringLiteral("The access code is empty.");
    if (blank(code)) return QStringLiteral("The access code is blank.");
    if (code.size() > kMaxLength)
        return QStringLiteral("The access code is longer than %1 characters.").arg(kMaxLength);
    if (iterations < kMinIterations || iterations > kDefaultIterations)
        return QStringLiteral("The iteration count %1 is out of range.").arg(iterations);
    const QByteArray text = Format(Make(code, iterations)).toLatin1();
    HKEY key = nullptr;
    LONG status =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExA(key, kValue, 0, REG_SZ,
                                reinterpret_cast<const uint8_t*>(text.constData()),
                                static_cast<DWORD>(text.size() + 1));
        RegCloseKey(key);
    }
    if (status != ERROR_SUCCESS)
        return QStringLiteral("The machine hive cannot be written (error %1).").arg(status);
    return std::nullopt;
}

std::optional<Record> Load() {
    const auto text = registry::read_string(HKEY_LOCAL_MACHINE, kKey, kValue);
    if (!text) return std::nullopt;
    return Parse(QString::fromStdString(*text));
}

bool Opens(const std::optional<Record>& record, const QString& typed) {
    if (!record) return false;
    for (qsizetype start = 0; start + record->length <= typed.size(); ++start) {
        const QString run = typed.mid(start, record->length);
        if (!record->tag.isEmpty() && !same(tag_of(run, *record), record->tag)) continue;
        if (same(derive(run, *record), record->key)) return true;
    }
    return false;
}

int SetFromStandardInput() {
    const auto line = read_line();
    if (!line) {
        std::fputs("Morvane: no access code read.\n", stderr);
        return 1;
    }
    if (const auto error = Store(QString::fromUtf8(line->data(), line->size()))) {
        std::fprintf(stderr, "Morvane: %s\n", error->toLocal8Bit().constData());
        return 1;
    }
    std::fputs("Morvane: access code stored.\n", stderr);
    return 0;
}

}  // namespace morvane::access_code
