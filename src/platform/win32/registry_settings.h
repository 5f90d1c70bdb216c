#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/session/settings_rules.h"

namespace corvid {

// The user's settings: HKEY_CURRENT_USER\Software\Tarnwell\Corvid_Server.
inline constexpr std::wstring_view kSettingsKey = L"Software\\Tarnwell\\Corvid_Server";

// The settings as REG_SZ values under one registry key. What the values mean (defaults, the
// refusal of other types, what shutdown writes) is decided by the rules in
// core/session/settings_rules.h; this only reads and writes them.
class RegistrySettings {
  public:
    // Tests pass a scratch key; the program uses the default.
    explicit RegistrySettings(HKEY root = HKEY_CURRENT_USER,
                              std::wstring keyPath = std::wstring(kSettingsKey));

    // One value as stored: missing (the key or the value is not there), text (REG_SZ, or
    // REG_EXPAND_SZ unexpanded), or another type (a REG_DWORD, say) for the rules to refuse.
    StoredSetting read(std::string_view name) const;

    // Writes each value as REG_SZ, creating the key when needed. Every write is tried; the
    // first failure comes back as the report's text with the system's reason:
    // Cannot save the settings in "HKEY_CURRENT_USER\Software\...". Access is denied
    std::optional<std::string> write(const std::vector<SettingWrite>& writes) const;

    // Where the values live, as people write it ("HKEY_CURRENT_USER\Software\...").
    std::string location() const;

  private:
    HKEY root = HKEY_CURRENT_USER;
    std::wstring keyPath;
};

}  // namespace corvid
