// Reply logging: the two TCP/IP ports' replies sampled by TimerLog into the log file and on
// top of the comments box.
#include <QCoreApplication>
#include <QFile>
#include <QLocale>

#include "controls/vb_runtime.h"
#include "main_window.h"
#include "file_size_guard.h"

namespace morvane {

namespace {

// The view is reset past this many characters (line breaks counted as CR LF, as it held them).
constexpr qsizetype kViewLimit = 30000;
const QString kViewReset =
    QStringLiteral("Text Box > 32000 Characters: Buffer Over Run: Text Box Reset");
const QString kSeparator = QStringLiteral(" , ");

// A time format without its zone ("t" outside quotes) and the blanks left around it.
QString without_zone(const QString& format) {
    QString out;
    bool quoted = false;
    for (QChar c : format) {
        if (c == u'\'') quoted = !quoted;
        if (!quoted && c == u't') continue;
        out += c;
    }
    return out.trimmed();
}

QString quoted(const QString& text) {
    return QStringLiteral("\"") + text + QStringLiteral("\"");
}

}  // namespace

QString GeneralDate(const QDateTime& when, const QLocale& locale) {
    return locale.toString(when.date(), QLocale::ShortFormat) + u' ' +
           locale.toString(when.time(), without_zone(locale.timeFormat(QLocale::LongFormat)));
}

QString Main::default_log_file() {
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Log.txt");
}

void Main::chkLog_Click(int index) {
    if (chkLog[index]->Value() == 1) {
        if (state_.transfer_running()) return;
        TimerLog->setEnabled(true);
        TimerLog->setInterval(Timer1[index]->Interval());
        Shape1[index]->show();
        return;
    }
    if (chkLog[kTcpIp1]->Value() != 1 && chkLog[kTcpIp2]->Value() != 1) TimerLog->setEnabled(false);
    Shape1[index]->hide();
}

void Main::TimerLog_Timer() {
    const bool log3 = chkLog[kTcpIp1]->Value() == 1;
    const bool log4 = chkLog[kTcpIp2]->Value() == 1;
    const bool up3 = port(kTcpIp1).connected();
    const bool up4 = port(kTcpIp2).connected();
    int16_t code = 0;
    if (log3 && !log4 && up3) code = 3;
    else if (!log3 && log4 && up4) code = 4;
    else if (log3 && log4 && up3 && up4) code = 34;
    if (code == 0) return;
    TimerLED->setEnabled(true);
    PrintLog(code);
}

void Main::PrintLog(int16_t port_code) {
    const QString t3 = txtIn[kTcpIp1]->Text();
    const QString t4 = txtIn[kTcpIp2]->Text();
    const QString now = GeneralDate(Now(), QLocale::system());

    QFile file(LogFile);
    if (!file.open(QIODevice::Append | QIODevice::Unbuffered)) return;
    QString line, shown;
    if (port_code == 3 && !t3.isEmpty()) {
        QString stripped = t3;
        for (QChar c : {u'\r', u'\n', u'\t'}) stripped.remove(c);
        line = stripped;
        shown = stripped + kSeparator + now;
    } else if (port_code == 4 && !t4.isEmpty()) {
        shown = t4 + kSeparator + now;
        line = quoted(shown);
    } else if (port_code == 34 && !t3.isEmpty() && !t4.isEmpty()) {
        shown = t3 + kSeparator + t4 + kSeparator + now;
        line = quoted(shown);
    }
    if (!shown.isEmpty()) {
        const QByteArray bytes = vb::ToLatin1(line + vb::vbCrLf);
        const qint64 before = file.size();
        const eventlog::FileSizeGuard past_the_limit_fails;
        if (file.write(bytes) != bytes.size()) {
            // A full disk took part of the line: cut it back, or the next line is glued to it.
            file.resize(before);
            return;
        }
        txtQDL->setPlainText(shown + u'\n' + txtQDL->toPlainText());
    }
    file.close();
    const QString view = txtQDL->toPlainText();
    if (view.size() + view.count(u'\n') > kViewLimit) {
        txtQDL->clear();
        txtQDL->setPlainText(kViewReset);
    }
}

}  // namespace morvane
