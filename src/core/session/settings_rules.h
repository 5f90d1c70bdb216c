#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvid {

// The four saved values, by their stored names.
inline constexpr std::string_view kComNameSetting = "ComName";
inline constexpr std::string_view kBaudIndexSetting = "BaudIndex";
inline constexpr std::string_view kFormTopSetting = "FormTop";
inline constexpr std::string_view kFormLeftSetting = "FormLeft";
inline constexpr std::int32_t kDefaultFormPosition = 200;

// One value as the settings store holds it.
struct StoredSetting {
    enum class Kind : std::uint8_t {
        Missing,
        Text,
        OtherType,  // stored as something other than text, e.g. a registry number
    };
    Kind kind = Kind::Missing;
    std::string text;
};

// A value read by the start-up rules. A value of another type is refused: start-up reports
// "Invalid data type for '%s'" and goes no further.
template <typename T>
struct SettingRead {
    bool accepted = false;
    T value{};
};

// "ComName": the stored text whatever it is, an empty text included; the default only when
// the value is missing.
SettingRead<std::string> readTextSetting(const StoredSetting& stored, std::string_view fallback);

// "BaudIndex", "FormTop", "FormLeft": signed decimal text. Missing, empty or not an integer
// (including one beyond 32 bits) gives the default; negative numbers stay.
SettingRead<std::int32_t> readIntegerSetting(const StoredSetting& stored, std::int32_t fallback);

// The baud-rate list entry a stored index selects: -1 (none) outside 0 to 7.
int baudSelectionForIndex(std::int32_t index);

std::string invalidDataTypeMessage(std::string_view name);

struct SettingWrite {
    std::string_view name;
    std::string text;
    bool operator==(const SettingWrite&) const = default;
};

// What shutdown writes, in order, all as text. An empty port name and a missing baud-rate
// selection (-1) are not written, so the stored values stay; the position always is.
std::vector<SettingWrite> settingsToWrite(std::string_view comName, int baudSelection,
                                          std::int32_t formTop, std::int32_t formLeft);

}  // namespace corvid
