// GetSetting and SaveSetting over the user hive of the registry layer, at the key Windows
// uses, so a store exported there loads here as it is. The layer locks and replaces the hive
// file atomically on every write.
#include <registry.h>

#include "controls/vb_error.h"
#include "controls/vb_runtime.h"

namespace vb {

namespace {

std::string settings_key(const QString& app, const QString& section) {
    return (QStringLiteral("Software\\VB and VBA Program Settings\\") + app + u'\\' + section)
        .toStdString();
}

}  // namespace

QString GetSetting(const QString& app, const QString& section, const QString& key,
                   const QString& default_value) {
    if (app.isEmpty() || section.isEmpty() || key.isEmpty()) RaiseError(kErrInvalidCall);
    const auto value =
        registry::read_string(HKEY_CURRENT_USER, settings_key(app, section), key.toStdString());
    return value ? QString::fromStdString(*value) : default_value;
}

void SaveSetting(const QString& app, const QString& section, const QString& key,
                 const QString& setting) {
    if (app.isEmpty() || section.isEmpty() || key.isEmpty()) RaiseError(kErrInvalidCall);
    HKEY handle = nullptr;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, settings_key(app, section).c_str(), 0, nullptr, 0,
                        KEY_WRITE, nullptr, &handle, nullptr) != ERROR_SUCCESS)
        RaiseError(kErrPathFileAccess);
    const std::string text = setting.toStdString();
    const LONG result = RegSetValueExA(handle, key.toStdString().c_str(), 0, REG_SZ,
                                       reinterpret_cast<const uint8_t*>(text.c_str()),
                                       static_cast<DWORD>(text.size() + 1));
    RegCloseKey(handle);
    if (result != ERROR_SUCCESS) RaiseError(kErrPathFileAccess);
}

}  // namespace vb
