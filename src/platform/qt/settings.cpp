/*
 * Reads and writes the user's settings through QSettings, with names used as keys; values are
 * stored as text, and a failed write comes back as a message naming the store.
 */
#include "platform/qt/settings.h"

namespace corvid {

namespace {
// Each byte of the name becomes one character of the key.
QString keyOf(std::string_view name) {
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}
}  // namespace

std::unique_ptr<QSettings> openUserSettings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                       QStringLiteral("Tarnwell"), QStringLiteral("Corvid_Server"));
}

StoredSetting storedSetting(const QSettings& settings, std::string_view name) {
    const QVariant value = settings.value(keyOf(name));
    if (!value.isValid()) {
        // An absent key gives a default-constructed StoredSetting.
        return {};
    }
    // The registry's REG_SZ and REG_EXPAND_SZ arrive as strings (the latter unexpanded);
    // REG_DWORD arrives as a number and REG_MULTI_SZ as a list, and so does a comma list in
    // a settings file.
    if (value.typeId() != QMetaType::QString) {
        return {StoredSetting::Kind::OtherType, {}};
    }
    return {StoredSetting::Kind::Text, value.toString().toStdString()};
}

std::optional<QString> writeSettings(QSettings& settings, const std::vector<SettingWrite>& writes) {
    for (const SettingWrite& write : writes) {
        settings.setValue(keyOf(write.name), QString::fromStdString(write.text));
    }
    // Writes reach the store only here, and status() is read after the sync, so failures in
    // writing show up there.
    settings.sync();
    switch (settings.status()) {
        case QSettings::NoError:
            return std::nullopt;
        case QSettings::AccessError:
            return QStringLiteral("Cannot save the settings in \"%1\". Access is denied")
                .arg(settings.fileName());
        case QSettings::FormatError:
            return QStringLiteral(
                       "Cannot save the settings in \"%1\". The stored settings are not in a "
                       "readable format")
                .arg(settings.fileName());
    }
    // Reached only with a status value that none of the cases name.
    return std::nullopt;
}

StoredSetting QtSettingsStore::read(std::string_view name) {
    return storedSetting(*open(), name);
}

// Opens the store afresh for this one value; an empty string means the write succeeded, anything
// else is the error text.
std::string QtSettingsStore::write(std::string_view name, std::string_view text) {
    const std::unique_ptr<QSettings> settings = open();
    const std::optional<QString> failure =
        writeSettings(*settings, {SettingWrite{name, std::string(text)}});
    return failure ? failure->toStdString() : std::string();
}

}  // namespace corvid
