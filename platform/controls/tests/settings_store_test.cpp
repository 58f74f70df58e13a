// GetSetting and SaveSetting over a registry of the test's own.
#include <gtest/gtest.h>

#include <QFile>
#include <cstdlib>
#include <functional>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"
#include "modal.h"
#include "temp_registry.h"

namespace vb {
namespace {

// The application and section names become the last two parts of the registry key, so the key text
// checked in the tests below must match them.
const QString kApp = QStringLiteral("KDX Control Container");
const QString kSection = QStringLiteral("Properties");

TEST(SettingsStore, SavesUnderTheWindowsKeyAndReadsBack) {
    // Has to live as long as the test uses the store, since it keeps the saved values apart from
    // the user's own registry.
    testing::TempRegistry registry;
    EXPECT_EQ(GetSetting(kApp, kSection, QStringLiteral("Left"), QStringLiteral("50")), "50")
        << "an empty store gives the default";
    SaveSetting(kApp, kSection, QStringLiteral("Left"), QStringLiteral("1234.5"));
    // Quotes and backslashes have a meaning of their own in the hive's text format, so this value
    // comes back unchanged only if saving escapes them and reading undoes it.
    SaveSetting(kApp, kSection, QStringLiteral("IO Address"), QStringLiteral("GPIB0::9 \"x\"\\"));
    // Saves the same name a second time; the new value replaces 1234.5 instead of standing beside
    // it.
    SaveSetting(kApp, kSection, QStringLiteral("Left"), QStringLiteral("45"));
    EXPECT_EQ(GetSetting(kApp, kSection, QStringLiteral("left")), "45") << "names ignore case";
    EXPECT_EQ(GetSetting(kApp, kSection, QStringLiteral("IO Address")), "GPIB0::9 \"x\"\\");
    EXPECT_EQ(GetSetting(kApp, QStringLiteral("Other"), QStringLiteral("Left"), "d"), "d");

    // Looks at the file itself, since a save and a read that shared the same mistake would still
    // agree with each other.
    const QByteArray hive = registry.read_user_hive();
    EXPECT_TRUE(
        hive.contains("[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\KDX "
                      "Control Container\\Properties]"))
        << hive.toStdString();
    EXPECT_TRUE(hive.contains("\"Left\"=\"45\"")) << hive.toStdString();
    // A finished save leaves no temporary file beside the hive.
    EXPECT_FALSE(QFile::exists(registry.user_hive() + QStringLiteral(".tmp")));
}

TEST(SettingsStore, AWindowsExportLoadsAsItIs) {
    testing::TempRegistry registry;
    registry.write_user_hive(testing::WindowsExport(
        QStringLiteral("Windows Registry Editor Version 5.00\n\n"
                       "[HKEY_CURRENT_USER\\Software\\VB and VBA Program Settings\\KDX Control "
                       "Container\\Properties]\n"
                       "\"Left\"=\"1500\"\n\"IO Address\"=\"GPIB0::7\"\n")));
    EXPECT_EQ(GetSetting(kApp, kSection, QStringLiteral("Left")), "1500");
    EXPECT_EQ(GetSetting(kApp, kSection, QStringLiteral("IO Address")), "GPIB0::7");
    // Adds a value to a hive that the store did not write itself; the values already in it must
    // survive the save.
    SaveSetting(kApp, kSection, QStringLiteral("Top"), QStringLiteral("750"));
    EXPECT_EQ(GetSetting(kApp, kSection, QStringLiteral("Left")), "1500") << "nothing lost";
}

TEST(SettingsStore, AStoreThatCannotBeWrittenAndEmptyNamesRaise) {
    testing::TempRegistry registry;
    // The hives' folder lies under a plain file: no lock, no file can be made there.
    QFile plain(registry.folder() + QStringLiteral("/plain"));
    ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
    plain.close();
    // Moves the store from the folder set up by the TempRegistry to the path below the plain file.
    setenv("VORN_REGISTRY", (registry.folder() + QStringLiteral("/plain/sub")).toLocal8Bit(), 1);
    EXPECT_EQ(
        testing::RaisedError([] { SaveSetting(kApp, kSection, QStringLiteral("Left"), "1"); }),
        kErrPathFileAccess);
    // Reading does not raise where saving does: a store that cannot be reached simply gives the
    // default.
    EXPECT_EQ(GetSetting(kApp, kSection, QStringLiteral("Left"), "50"), "50");
    // The store is still unwritable here, yet the error is the one for an invalid call, so names
    // are checked before any file is touched.
    EXPECT_EQ(testing::RaisedError([] { SaveSetting(kApp, kSection, QString(), "1"); }),
              kErrInvalidCall);
    EXPECT_EQ(testing::RaisedError([] { GetSetting(QString(), kSection, QStringLiteral("Left")); }),
              kErrInvalidCall);
}

}  // namespace
}  // namespace vb
