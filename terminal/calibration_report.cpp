#include "calibration_report.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "controls/flex_grid.h"
#include "controls/vb_runtime.h"
#include "file_size_guard.h"

namespace morvane::report {

namespace {

WriteCall& write_call() {
    static WriteCall call;
    return call;
}

bool write_all(int fd, const QByteArray& bytes) {
    const char* data = bytes.constData();
    size_t left = static_cast<size_t>(bytes.size());
    const eventlog::FileSizeGuard past_the_limit_fails;
    while (left > 0) {
        const ssize_t n = write_call() ? write_call()(fd, data, left) : ::write(fd, data, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

QString description(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

// The mode a newly written report gets: the replaced file's, else what creating it would give.
mode_t new_file_mode(const QByteArray& path) {
    struct stat old {};
    if (stat(path.constData(), &old) == 0) return old.st_mode & 07777;
    const mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// A report's temporary file carries its writer's process id: ".calreport-<pid>-XXXXXX".
const QString kTempPrefix = QStringLiteral(".calreport-");

QString temp_pattern(const QString& folder) {
    return folder + u'/' + kTempPrefix + QString::number(getpid()) + QStringLiteral("-XXXXXX");
}

// A writer that is gone: a save of this process (saves run one at a time, so a temporary of
// ours is one a killed namesake left), or a process that no longer exists.
bool writer_gone(const QString& name) {
    static const QRegularExpression form(
        QStringLiteral("^\\.calreport-(\\d{1,9})-[A-Za-z0-9]{6}$"));
    const auto m = form.match(name);
    if (!m.hasMatch()) return false;
    const pid_t pid = m.captured(1).toInt();
    if (pid <= 0) return false;
    return pid == getpid() || (kill(pid, 0) != 0 && errno == ESRCH);
}

// Removes the temporaries that saves killed part-way left in `folder`.
void remove_stale_temporaries(const QString& folder) {
    const QDir dir(folder);
    const QStringList names =
        dir.entryList({kTempPrefix + u'*'}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names)
        if (writer_gone(name)) unlink(QFile::encodeName(dir.filePath(name)).constData());
}

}  // namespace

QString Cell(const QString& text) {
    QString cell = vb::IsNumeric(text) ? vb::Format5(vb::Val(text)) : text;
    if (!cell.contains(u'-')) cell.prepend(u' ');
    return cell + u' ';
}

QStringList GridLines(const vb::FlexGrid& grid) {
    QString header = QStringLiteral("SETTING    \t");
    for (int c = 0; c < 8; ++c) header += QStringLiteral("Chan%1    ").arg(c);
    QStringList lines{header};
    for (int r = 1; r <= 7; ++r) {
        QString line = grid.TextMatrix(r, 0) + u'\t';
        for (int c = 1; c <= 8; ++c) line += Cell(grid.TextMatrix(r, c));
        lines << line;
    }
    return lines;
}

// A character shown beside its number only when it draws on its own: a mark, blank, control,
// format character (such as a direction override, which would reorder the rest of the
// message), surrogate, private or unassigned one is named by its number alone.
QString character_name(char32_t c) {
    const QString number =
        QStringLiteral("U+") +
        QString::number(static_cast<uint>(c), 16).toUpper().rightJustified(4, u'0');
    const QChar::Category kind = QChar::category(c);
    const bool drawn = (kind >= QChar::Number_DecimalDigit && kind <= QChar::Number_Other) ||
                       kind >= QChar::Letter_Uppercase;
    return drawn ? QStringLiteral("%1 (%2)").arg(QString::fromUcs4(&c, 1), number) : number;
}

std::optional<QString> Unwritable(const QStringList& lines) {
    QStringList named;
    for (const QString& line : lines)
        for (qsizetype i = 0; i < line.size(); ++i) {
            // By hand, so that a lone surrogate is named as itself, not as U+FFFD.
            char32_t c = line[i].unicode();
            if (QChar::isHighSurrogate(c) && i + 1 < line.size() && line[i + 1].isLowSurrogate()) {
                c = QChar::surrogateToUcs4(line[i].unicode(), line[i + 1].unicode());
                ++i;
            }
            if (c <= 0xFF) continue;
            const QString name = character_name(c);
            if (!named.contains(name)) named << name;
        }
    if (named.isEmpty()) return std::nullopt;
    return QStringLiteral("The report cannot hold these characters: ") + named.join(", ") +
           QStringLiteral(". Nothing was saved.");
}

std::optional<QString> WriteReplacing(const QString& path, const QStringList& lines) {
    if (auto refusal = Unwritable(lines)) return refusal;
    const QByteArray target = QFile::encodeName(path);
    const QFileInfo info(path);
    remove_stale_temporaries(info.absolutePath());
    QByteArray temp = QFile::encodeName(temp_pattern(info.absolutePath()));
    const mode_t mode = new_file_mode(target);
    const int fd = mkstemp(temp.data());
    if (fd < 0) return description(errno);
    int failure = fchmod(fd, mode) == 0 ? 0 : errno;
    for (qsizetype i = 0; !failure && i < lines.size(); ++i)
        if (!write_all(fd, vb::ToLatin1(lines[i] + vb::vbCrLf))) failure = errno;
    if (!failure && fsync(fd) != 0) failure = errno;
    if (close(fd) != 0 && !failure) failure = errno;
    if (!failure && rename(temp.constData(), target.constData()) != 0) failure = errno;
    if (!failure) return std::nullopt;
    unlink(temp.constData());
    return description(failure);
}

void SetWriteCall(WriteCall call) {
    write_call() = std::move(call);
}

}  // namespace morvane::report
