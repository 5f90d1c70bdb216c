#pragma once

#include <QSettings>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "core/session/settings_rules.h"
#include "core/session/settings_store.h"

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

// The settings store over QSettings, opened afresh for each value so every read sees what is
// stored now.
class QtSettingsStore final : public SettingsStore {
  public:
    explicit QtSettingsStore(std::function<std::unique_ptr<QSettings>()> open)
        : open(std::move(open)) {}
    StoredSetting read(std::string_view name) override;
    std::string write(std::string_view name, std::string_view text) override;

  private:
    std::function<std::unique_ptr<QSettings>()> open;
};

}  // namespace corvid
