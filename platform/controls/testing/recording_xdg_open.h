// A stand-in desktop viewer: an executable "xdg-open" put first on PATH for the life of the
// object, which records the arguments it was started with.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace vb::testing {

class RecordingXdgOpen {
public:
    explicit RecordingXdgOpen(const QString& folder);  // the script and its record go here
    ~RecordingXdgOpen();
    RecordingXdgOpen(const RecordingXdgOpen&) = delete;
    RecordingXdgOpen& operator=(const RecordingXdgOpen&) = delete;

    // The arguments of its first run, one each, once it ran (within 10 s); empty otherwise.
    QStringList arguments() const;

private:
    QString record_;
    QByteArray path_;
};

}  // namespace vb::testing
