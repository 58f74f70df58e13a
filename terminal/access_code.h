// The maintenance window's access code: kept only as a salted PBKDF2-HMAC-SHA256 hash in the
// machine hive, under SOFTWARE\Quenvardt\Morvane\Maintenance, value "AccessCode". The code
// itself is never stored, logged or shown.
#pragma once

#include <QByteArray>
#include <QFutureWatcher>
#include <QObject>
#include <QString>
#include <deque>
#include <optional>
#include <utility>

namespace morvane::access_code {

// The iteration counts the program writes; a stored count outside them is no code at all, so
// that a tampered hive cannot make the gate hash for minutes.
inline constexpr int kMinIterations = 1000;
inline constexpr int kDefaultIterations = 60000;
inline constexpr int kMaxLength = 32;  // the longest code; the typed text has no limit

struct Record {
    int iterations = 0;
    int length = 0;  // of the code, in characters
    QByteArray salt;
    QByteArray key;
    // A short salted digest of the code: only runs of the typed text that match it are
    // derived, so the gate costs one derivation whatever the length typed. Empty in a value
    // written before it was kept: then the last run, the first and those between are derived
    // until one derivation's worth at the program's count is spent.
    QByteArray tag;
};

// The value's text: "pbkdf2-sha256:<iterations>:<length>:<salt hex>:<key hex>:<tag hex>",
// or the same without ":<tag hex>".
QString Format(const Record& record);
std::optional<Record> Parse(const QString& text);

// A record for `code`, with a fresh random 16-byte salt.
Record Make(const QString& code, int iterations = kDefaultIterations);

// Writes the hash of `code` to the machine hive; the error's text, with nothing written, when
// it cannot (an empty or too long code, one with no visible character, an iteration count the gate
// would refuse, a hive that cannot be written).
std::optional<QString> Store(const QString& code, int iterations = kDefaultIterations);

// The stored record; nothing when none is configured or the value cannot be read.
std::optional<Record> Load();

// The gate: true when some run of the code's length in `typed` is the code (letter case
// counts). Runs whose tag matches are derived and compared in constant time, each distinct run
// once and at most one derivation's worth at the program's count, the last run and the first
// before those between; no record never opens.
bool Opens(const std::optional<Record>& record, const QString& typed);

// After `run` opened `record`: a value without a tag is written again with it, so it opens
// anywhere in the typed text from then on. Should the hive refuse, it still opened.
void KeepTagged(Record record, const QString& run);

// The gate of one window. A check derives on a worker thread, so that no text and no number of
// Enters holds the window; of the Enters while one runs, the last one's text is checked after
// it. A text refused against the stored value is not derived again until the value changes,
// and the last few texts refused are kept, so that texts entered in turn cost one check each.
// A value replaced during a check makes its verdict void: the text is checked against the new one.
class Gate : public QObject {
    Q_OBJECT
public:
    explicit Gate(QObject* parent = nullptr);
    ~Gate() override;
    // Starts checking `typed` against the stored value and returns at once.
    void Check(const QString& typed);
    bool Checking() const { return checking_now_; }

signals:
    void Opened();

private:
    void checked();

    static constexpr std::size_t kRemembered = 4;
    std::deque<std::pair<QString, QString>> refused_;  // the typed texts and the stored value
    std::pair<QString, QString> checking_;
    std::optional<QString> next_;
    bool checking_now_ = false;  // from the start of a check until its verdict is taken
    Record record_;
    QFutureWatcher<std::optional<QString>> watcher_;  // the run that is the code, if any
};

// The iterations this process has derived, every check and every code made together: what
// the gate has cost, on any machine.
qint64 IterationsDerived();

// `Morvane --set-access-code`: reads one line from standard input (without echo on a
// terminal) and stores it; a line that is not valid UTF-8 is refused. The process's exit status.
int SetFromStandardInput();

}  // namespace morvane::access_code
