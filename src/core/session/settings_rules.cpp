/*
 * Turns the settings store's raw values into what start-up uses, and lists what shutdown writes
 * back. A read is refused (accepted false) only for a value stored as another type, so the caller
 * can stop with invalidDataTypeMessage. Missing or unusable text falls back to the default
 * instead.
 */
#include "core/session/settings_rules.h"

#include <charconv>

#include "core/protocol/baud_rates.h"

namespace corvid {

SettingRead<std::string> readTextSetting(const StoredSetting& stored, std::string_view fallback) {
    switch (stored.kind) {
        case StoredSetting::Kind::Missing:
            return {true, std::string(fallback)};
        case StoredSetting::Kind::Text:
            return {true, stored.text};
        case StoredSetting::Kind::OtherType:
            break;
    }
    // Other-type values reach here and return a default read: not accepted, empty value.
    return {};
}

SettingRead<std::int32_t> readIntegerSetting(const StoredSetting& stored, std::int32_t fallback) {
    switch (stored.kind) {
        case StoredSetting::Kind::Missing:
            return {true, fallback};
        case StoredSetting::Kind::Text: {
            const std::string& text = stored.text;
            std::int32_t value = 0;
            const char* first = text.data();
            const char* last = text.data() + text.size();
            // from_chars takes no leading plus or space, so "+5", " 5", "12x" (end stops short)
            // and "3000000000" (out of range) all give the fallback; "-5" gives -5.
            const auto [end, error] = std::from_chars(first, last, value);
            if (text.empty() || error != std::errc{} || end != last) {
                return {true, fallback};
            }
            return {true, value};
        }
        case StoredSetting::Kind::OtherType:
            break;
    }
    return {};
}

int baudSelectionForIndex(std::int32_t index) {
    // An index that names no entry of baudChoices gives -1, which settingsToWrite then leaves
    // unwritten.
    if (index < 0 || index >= static_cast<std::int32_t>(baudChoices.size())) {
        return -1;
    }
    return index;
}

std::string invalidDataTypeMessage(std::string_view name) {
    std::string message = "Invalid data type for '";
    message.append(name);
    message.append("'");
    return message;
}

std::vector<SettingWrite> settingsToWrite(std::string_view comName, int baudSelection,
                                          std::int32_t formTop, std::int32_t formLeft) {
    std::vector<SettingWrite> writes;
    if (!comName.empty()) {
        writes.push_back({kComNameSetting, std::string(comName)});
    }
    if (baudSelection >= 0) {
        writes.push_back({kBaudIndexSetting, std::to_string(baudSelection)});
    }
    // The position is always written, after the optional port and baud entries.
    writes.push_back({kFormTopSetting, std::to_string(formTop)});
    writes.push_back({kFormLeftSetting, std::to_string(formLeft)});
    return writes;
}

}  // namespace corvid
