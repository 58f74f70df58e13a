/*
 * Puts a small shell script named xdg-open ahead of the real one on PATH and later reads back the
 * arguments it wrote down. The script runs in another process, so the record file is the link
 * between the two, and reading waits for that file to appear.
 */
#include "recording_xdg_open.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>
#include <stdexcept>

namespace vb::testing {

RecordingXdgOpen::RecordingXdgOpen(const QString& folder)
    : record_(folder + QStringLiteral("/arguments")), path_(qgetenv("PATH")) {
    const QString bin = folder + QStringLiteral("/bin");
    QFile script(bin + QStringLiteral("/xdg-open"));
    if (!QDir().mkpath(bin) || !script.open(QIODevice::WriteOnly))
        throw std::runtime_error("cannot write the recording xdg-open");
    const QByteArray record = record_.toLocal8Bit();
    // Written whole, then renamed: a reader never sees half a record.
    script.write("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record +
                 ".part'\nmv '" + record + ".part' '" + record + "'\n");
    // Closing flushes the script and lets it run: Linux refuses to execute a file that is still
    // open for writing.
    script.close();
    script.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    // The earlier PATH stays behind the new folder, since the script itself has to find mv.
    qputenv("PATH", bin.toLocal8Bit() + ':' + path_);
}

RecordingXdgOpen::~RecordingXdgOpen() {
    qputenv("PATH", path_);
}

QStringList RecordingXdgOpen::arguments() const {
    QElapsedTimer waited;
    waited.start();
    while (!QFile::exists(record_) && waited.elapsed() < 10000) QThread::msleep(10);
    QFile file(record_);
    // No record after the wait means that the script has not run, which gives an empty list.
    if (!file.open(QIODevice::ReadOnly)) return {};
    QStringList lines = QString::fromLocal8Bit(file.readAll()).split(u'\n');
    // "a\nb\n" splits into "a", "b" and "". A run without arguments leaves an empty record, which
    // splits into a single "" and so gives an empty list.
    lines.removeLast();  // after the last line end
    return lines;
}

}  // namespace vb::testing
