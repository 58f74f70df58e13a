#include "access_code.h"

#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QStringList>
#include <QtConcurrent/QtConcurrentRun>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <string>
#include <vector>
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
// A value without a tag has every run derived: one check derives at most this many iterations
// of them (one run at the program's count), so no typed length freezes the window.
constexpr qint64 kUntaggedBudget = kDefaultIterations;
// Runs whose tag matches by chance, or repeated in a paste built to match, are derived at most
// this much per check, as for an untagged value: a text built to share the code's tag may hide
// the code from its own check, never freeze the window.
constexpr qint64 kTaggedBudget = kDefaultIterations;

std::atomic<qint64> iterations_derived{0};

QByteArray derive(QStringView text, const Record& record) {
    iterations_derived += record.iterations;
    return QPasswordDigestor::deriveKeyPbkdf2(QCryptographicHash::Sha256, text.toUtf8(),
                                              record.salt, record.iterations, kKeyBytes);
}

// One hash object and encoder serve every run of a check: a long paste costs one small hash
// per run, with no copy of the run.
class Tagger {
public:
    explicit Tagger(const Record& record) : record_(record) {}
    QByteArray operator()(QStringView text) {
        char utf8[4 * kMaxLength];
        const qsizetype size =
            text.size() <= kMaxLength ? encoder_.appendToBuffer(utf8, text) - utf8 : -1;
        hash_.reset();
        hash_.addData(record_.salt);
        hash_.addData(QByteArrayView("tag", 4));
        if (size >= 0) hash_.addData(QByteArrayView(utf8, size));
        else hash_.addData(text.toUtf8());
        return hash_.resultView().first(kTagBytes).toByteArray();
    }

private:
    const Record& record_;
    QCryptographicHash hash_{QCryptographicHash::Sha256};
    QStringEncoder encoder_{QStringConverter::Utf8, QStringConverter::Flag::Stateless};
};

QByteArray tag_of(const QString& text, const Record& record) {
    return Tagger(record)(text);
}

// Equal without an early way out, so the time taken says nothing of where they differ.
bool same(const QByteArray& a, const QByteArray& b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    for (qsizetype i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// Letters and symbols that fonts draw as nothing: the Hangul fillers, the blank Braille pattern
// and the musical null notehead.
bool drawn_blank(char32_t c) {
    return c == 0x115F || c == 0x1160 || c == 0x3164 || c == 0xFFA0 || c == 0x2800 || c == 0x1D159;
}

// Letters, digits, punctuation and symbols show; blanks, controls, format characters such as
// the zero-width space, marks standing alone and the letters drawn blank do not.
bool visible(const QString& code) {
    const auto ucs4 = code.toUcs4();
    return std::any_of(ucs4.cbegin(), ucs4.cend(), [](char32_t c) {
        if (drawn_blank(c)) return false;
        const QChar::Category kind = QChar::category(c);
        // Qt orders the categories: numbers, then blanks, controls, format, surrogates, private
        // and unassigned, then letters, punctuation and symbols.
        return (kind >= QChar::Number_DecimalDigit && kind <= QChar::Number_Other) ||
               kind >= QChar::Letter_Uppercase;
    });
}

// The start of the i-th of `runs` runs: the last, the first, then those between, so that a
// bounded search of an untagged value tries first the code typed alone or just before Enter.
qsizetype run_start(qsizetype i, qsizetype runs) {
    if (i == 0) return runs - 1;
    if (i == 1) return 0;
    return i - 1;
}

// The run of `typed` that is the code, if any.
std::optional<QString> opening_run(const Record& record, const QString& typed) {
    const qsizetype runs = typed.size() - record.length + 1;
    const qint64 budget = record.tag.isEmpty() ? kUntaggedBudget : kTaggedBudget;
    qint64 spent = 0;
    std::vector<QStringView> derived;  // a run repeated in the text is derived once
    Tagger tagger(record);
    for (qsizetype i = 0; i < runs; ++i) {
        const QStringView run = QStringView(typed).mid(run_start(i, runs), record.length);
        if (!record.tag.isEmpty() && !same(tagger(run), record.tag)) continue;
        if (std::find(derived.cbegin(), derived.cend(), run) != derived.cend()) continue;
        spent += record.iterations;
        if (spent > budget) break;
        derived.push_back(run);
        if (same(derive(run, record), record.key)) return run.toString();
        if (spent + record.iterations > budget) break;  // no other run could be derived
    }
    return std::nullopt;
}

LONG write_value(const QByteArray& text) {
    HKEY key = nullptr;
    LONG status =
        RegCreateKeyExA(HKEY_LOCAL_MACHINE, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExA(key, kValue, 0, REG_SZ,
                                reinterpret_cast<const uint8_t*>(text.constData()),
                                static_cast<DWORD>(text.size() + 1));
        RegCloseKey(key);
    }
    return status;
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
    if (!visible(code)) return QStringLiteral("The access code has no visible character.");
    if (code.size() > kMaxLength)
        return QStringLiteral("The access code is longer than %1 characters.").arg(kMaxLength);
    if (iterations < kMinIterations || iterations > kDefaultIterations)
        return QStringLiteral("The iteration count %1 is out of range.").arg(iterations);
    const LONG status = write_value(Format(Make(code, iterations)).toLatin1());
    if (status != ERROR_SUCCESS)
        return QStringLiteral("The machine hive cannot be written (error %1).").arg(status);
    return std::nullopt;
}

std::optional<Record> Load() {
    const auto text = registry::read_string(HKEY_LOCAL_MACHINE, kKey, kValue);
    if (!text) return std::nullopt;
    return Parse(QString::fromStdString(*text));
}

Gate::Gate(QObject* parent) : QObject(parent) {
    connect(&watcher_, &QFutureWatcherBase::finished, this, &Gate::checked);
}

// A check still running goes on alone with its own copies; its verdict reaches no one.
Gate::~Gate() = default;

namespace {

QString stored_value() {
    return QString::fromStdString(
        registry::read_string(HKEY_LOCAL_MACHINE, kKey, kValue).value_or(""));
}

}  // namespace

void Gate::Check(const QString& typed) {
    if (Checking()) {
        next_ = typed;  // the last text entered meanwhile is checked after
        return;
    }
    checking_ = {typed, stored_value()};
    if (std::find(refused_.cbegin(), refused_.cend(), checking_) != refused_.cend()) return;
    const auto record = Parse(checking_.second);
    if (!record) return;
    record_ = *record;
    checking_now_ = true;
    watcher_.setFuture(
        QtConcurrent::run([record = record_, typed] { return opening_run(record, typed); }));
}

void Gate::checked() {
    checking_now_ = false;
    // A value replaced meanwhile decides alone: a code withdrawn during its check must not open,
    // nor its older value be written back over the new one.
    if (stored_value() != checking_.second) {
        Check(next_ ? *std::exchange(next_, std::nullopt) : checking_.first);
        return;
    }
    const auto run = watcher_.result();
    if (run) {
        refused_.clear();
        next_.reset();
        KeepTagged(record_, *run);
        emit Opened();
        return;
    }
    if (refused_.size() == kRemembered) refused_.pop_front();
    refused_.push_back(std::move(checking_));
    if (next_) Check(*std::exchange(next_, std::nullopt));
}

qint64 IterationsDerived() {
    return iterations_derived;
}

bool Opens(const std::optional<Record>& record, const QString& typed) {
    return record && opening_run(*record, typed);
}

void KeepTagged(Record record, const QString& run) {
    if (!record.tag.isEmpty()) return;
    record.tag = tag_of(run, record);
    write_value(Format(record).toLatin1());
}

int SetFromStandardInput() {
    const auto line = read_line();
    if (!line) {
        std::fputs("Morvane: no access code read.\n", stderr);
        return 1;
    }
    QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString code = utf8.decode(QByteArrayView(*line));
    if (utf8.hasError()) {
        std::fputs("Morvane: the access code is not valid UTF-8; nothing stored.\n", stderr);
        return 1;
    }
    if (const auto error = Store(code)) {
        std::fprintf(stderr, "Morvane: %s\n", error->toLocal8Bit().constData());
        return 1;
    }
    std::fputs("Morvane: access code stored.\n", stderr);
    return 0;
}

}  // namespace morvane::access_code
