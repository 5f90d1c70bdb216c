#pragma once

#include <QSettings>
#include <QString>

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/settings/settings_rules.h"

namespace corvid {

// The user's settings store: on Windows the registry key
// HKEY_CURRENT_USER\Software\Tarnwell\Corvid_Server, on Linux
// ~/.config/Tarnwell/Corvid_Server.conf, on macOS
// ~/Library/Preferences/com.tarnwell.Corvid_Server.plist.
std::unique_ptr<QSettings> openUserSettings();

// One value as stored: missing, text, or some other type (a registry number, a list).
StoredSetting storedSetting(const QSettings& settings, std::string_view name);

// Writes every value as text and flushes the store. Returns the error report's text when
// the store could not be written.
std::optional<QString> writeSettings(QSettings& settings, const std::vector<SettingWrite>& writes);

}  // namespace corvid
