/*
 * Gives a test an empty registry folder and access to the raw bytes of its user hive, and builds
 * file contents in the encoding of a Windows export.
 */
#include "temp_registry.h"

#include <QFile>
#include <cstdlib>
#include <stdexcept>

namespace vb::testing {

TempRegistry::TempRegistry() {
    if (!dir_.isValid()) throw std::runtime_error("no temporary folder for the registry");
    // The variable belongs to the whole process and is unset at the end, so the lives of two such
    // objects should not overlap.
    setenv("VORN_REGISTRY", dir_.path().toLocal8Bit().constData(), 1);
}

TempRegistry::~TempRegistry() {
    unsetenv("VORN_REGISTRY");
}

QByteArray TempRegistry::read_user_hive() const {
    QFile file(user_hive());
    // A hive that does not exist reads the same as an empty one.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void TempRegistry::write_user_hive(const QByteArray& bytes) const {
    QFile file(user_hive());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the user hive");
}

QByteArray WindowsExport(const QString& text) {
    QString crlf = text;
    // Existing CR LF pairs become LF first; otherwise the next step would turn them into CR CR LF.
    crlf.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    crlf.replace(u'\n', QStringLiteral("\r\n"));
    QByteArray out("\xFF\xFE", 2);
    for (QChar c : crlf) {
        // Low byte first: U+20AC becomes AC 20. A character beyond 16 bits is two units in the
        // string and is written as both.
        out.append(static_cast<char>(c.unicode() & 0xFF));
        out.append(static_cast<char>(c.unicode() >> 8));
    }
    return out;
}

}  // namespace vb::testing
