// A registry of the test's own in a fresh folder, named to the registry layer through
// VORN_REGISTRY for the life of the object.
#pragma once

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace vb::testing {

class TempRegistry {
public:
    TempRegistry();
    ~TempRegistry();
    TempRegistry(const TempRegistry&) = delete;
    TempRegistry& operator=(const TempRegistry&) = delete;

    QString folder() const { return dir_.path(); }
    QString user_hive() const { return dir_.filePath(QStringLiteral("HKEY_CURRENT_USER.reg")); }
    QByteArray read_user_hive() const;
    void write_user_hive(const QByteArray& bytes) const;

private:
    QTemporaryDir dir_;
};

// A Windows export as the registry editor writes it: UTF-16LE with its byte-order mark and
// CR LF line ends.
QByteArray WindowsExport(const QString& text);

}  // namespace vb::testing
