/*
 * Keeps the settings as string values under one registry key. `read` opens the key for querying
 * only and asks first for the value's type and size. It then reads the value into a buffer of that
 * size, trying again if the value grew in between. `write` creates the key when needed and sets
 * each value as REG_SZ. `OpenKey` closes the handle on every return path.
 */
#include "platform/win32/registry_settings.h"

#include "platform/win32/win32_text.h"

namespace corvid {

namespace {

// Closes a registry key when it goes.
class OpenKey {
  public:
    OpenKey() = default;
    ~OpenKey() {
        if (key != nullptr) {
            RegCloseKey(key);
        }
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;
    HKEY* out() { return &key; }
    HKEY get() const { return key; }

  private:
    HKEY key = nullptr;
};

std::string rootName(HKEY root) {
    if (root == HKEY_CURRENT_USER) {
        return "HKEY_CURRENT_USER";
    }
    if (root == HKEY_LOCAL_MACHINE) {
        return "HKEY_LOCAL_MACHINE";
    }
    return "HKEY";
}

std::string saveFailure(const std::string& location, LSTATUS status) {
    return "Cannot save the settings in \"" + location + "\". " +
           systemErrorText(static_cast<DWORD>(status));
}

}  // namespace

RegistrySettings::RegistrySettings(HKEY root, std::wstring keyPath)
    : root(root), keyPath(std::move(keyPath)) {}

std::string RegistrySettings::location() const {
    return rootName(root) + "\\" + toUtf8(keyPath);
}

StoredSetting RegistrySettings::read(std::string_view name) const {
    OpenKey key;
    if (RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_QUERY_VALUE, key.out()) != ERROR_SUCCESS) {
        // A key that cannot be opened reads as a missing value, the same as a value that is not
        // there.
        return {};
    }
    const std::wstring valueName = toUtf16(name);
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type, nullptr, &bytes) !=
        ERROR_SUCCESS) {
        return {};
    }
    if (type != REG_SZ && type != REG_EXPAND_SZ) {
        return {StoredSetting::Kind::OtherType, {}};
    }
    // The value may change between the two calls; a few tries settle it.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // One wchar_t more than the reported size leaves room for a terminator; for example, 10
        // bytes give 6 characters and got = 12.
        std::wstring text(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
        const LSTATUS status = RegQueryValueExW(key.get(), valueName.c_str(), nullptr, &type,
                                                reinterpret_cast<BYTE*>(text.data()), &got);
        if (status == ERROR_MORE_DATA) {
            // ERROR_MORE_DATA leaves the size now needed in got, so the next try allocates that
            // much.
            bytes = got;
            continue;
        }
        if (status != ERROR_SUCCESS) {
            return {};
        }
        if (type != REG_SZ && type != REG_EXPAND_SZ) {
            return {StoredSetting::Kind::OtherType, {}};
        }
        // Stored strings may or may not end in a terminator.
        text.resize(got / sizeof(wchar_t));
        // Trailing terminators go after trimming to the bytes read: got = 10 keeps 5 characters,
        // and a final L'\0' among them leaves 4.
        while (!text.empty() && text.back() == L'\0') {
            text.pop_back();
        }
        return {StoredSetting::Kind::Text, toUtf8(text)};
    }
    // If all three tries found the value larger again, it reads as missing.
    return {};
}

std::optional<std::string> RegistrySettings::write(const std::vector<SettingWrite>& writes) const {
    OpenKey key;
    const LSTATUS created = RegCreateKeyExW(root, keyPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                            nullptr, key.out(), nullptr);
    if (created != ERROR_SUCCESS) {
        return saveFailure(location(), created);
    }
    std::optional<std::string> report;
    for (const SettingWrite& each : writes) {
        const std::wstring name = toUtf16(each.name);
        const std::wstring text = toUtf16(each.text);
        // The size counts the terminator, so "COM3" is written as 10 bytes.
        const LSTATUS status = RegSetValueExW(
            key.get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        // Later writes still go ahead after a failure; only the first failure's text is kept.
        if (status != ERROR_SUCCESS && !report) {
            report = saveFailure(location(), status);
        }
    }
    return report;
}

}  // namespace corvid
