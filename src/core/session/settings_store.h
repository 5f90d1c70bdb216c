#pragma once

#include <string>
#include <string_view>

#include "core/session/settings_rules.h"

namespace corvid {

// Where the window's values are kept between runs: the registry on Windows, a settings file
// elsewhere. What the values mean is decided by the rules in settings_rules.h and by the
// window presenter; a store only reads and writes them.
class SettingsStore {
  public:
    virtual ~SettingsStore() = default;
    // One value: missing (also when the key or file is missing), its text, or stored as
    // another type. Reading never creates anything.
    virtual StoredSetting read(std::string_view name) = 0;
    // Writes a text value, creating the key or file if needed. Empty on success, otherwise
    // the error report's whole text, naming where the settings live and the system's reason.
    virtual std::string write(std::string_view name, std::string_view text) = 0;
};

}  // namespace corvid
