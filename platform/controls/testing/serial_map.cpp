/*
 * Keeps a process-wide table of COM port numbers and writes it out as a registry file after each
 * change. The first write also creates the temporary folder and points VORN_REGISTRY at it.
 */
#include "serial_map.h"

#include <QSaveFile>
#include <QTemporaryDir>
#include <cstdlib>
#include <map>
#include <stdexcept>

namespace vb::testing {

namespace {

std::map<int, QString>& ports() {
    static std::map<int, QString> map;
    return map;
}

const QString& folder() {
    static QTemporaryDir dir;
    if (!dir.isValid()) throw std::runtime_error("no temporary folder for the registry");
    // A static initializer, so the variable is set once per process, replacing a value it already
    // had. The folder lasts until the statics are destroyed at exit.
    static const bool set = setenv("VORN_REGISTRY", dir.path().toLocal8Bit().constData(), 1) == 0;
    (void)set;
    static const QString path = dir.path();
    return path;
}

// Written whole and renamed into place, as the registry's own writers do.
void write_hive() {
    QString text = QStringLiteral(
        "Windows Registry Editor Version 5.00\r\n\r\n"
        "[HKEY_LOCAL_MACHINE\\HARDWARE\\DEVICEMAP\\SERIALCOMM]\r\n");
    // The device is the value's name and the port its data: /dev/pts/3 mapped to 5 gives
    // "/dev/pts/3"="COM5".
    for (const auto& [n, device] : ports())
        text += QStringLiteral("\"%1\"=\"COM%2\"\r\n").arg(device).arg(n);
    QSaveFile file(folder() + QStringLiteral("/HKEY_LOCAL_MACHINE.reg"));
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0 || !file.commit())
        throw std::runtime_error("cannot write the test registry");
}

}  // namespace

void MapComPort(int n, const QString& device) {
    ports()[n] = device;
    write_hive();
}

void UnmapComPort(int n) {
    // Erasing a number that is not mapped changes nothing; the file is still rewritten.
    ports().erase(n);
    write_hive();
}

}  // namespace vb::testing
