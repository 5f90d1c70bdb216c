#pragma once

#include <cstdint>
#include <string_view>

namespace corvid {

// Colour words keep red in the lowest byte.
enum class LampColour : std::uint32_t {
    Grey = 0x00808080,
    Red = 0x000000FF,
    Lime = 0x0000FF00,
};

// The lamps in the order a call of UpdateIndicators sets them, then "Serial Rcv".
enum class Lamp : std::uint8_t {
    Enable0,
    Enable1,
    Enable2,
    Enable3,
    Head0,
    Head1,
    Head2,
    Head3,
    SerialRcv,
};
inline constexpr int kLampCount = 9;

constexpr Lamp enableLamp(int drive) {
    return static_cast<Lamp>(drive);
}
constexpr Lamp headLamp(int drive) {
    return static_cast<Lamp>(4 + drive);
}

// What the activity model asks of a window. The model only calls when what a control shows
// actually changes, so an implementation can repaint on every call.
class DriveDisplay {
  public:
    virtual ~DriveDisplay() = default;
    virtual void setTrackText(int drive, std::string_view text) = 0;
    // Called when the whole percent of progress to maximum changes.
    virtual void setGauge(int drive, std::int32_t maximum, std::int32_t progress, int percent) = 0;
    virtual void setTrackCaption(int drive, std::string_view caption) = 0;
    virtual void setLamp(Lamp lamp, LampColour colour) = 0;
};

// For a server with no window.
class NullDisplay final : public DriveDisplay {
  public:
    void setTrackText(int, std::string_view) override {}
    void setGauge(int, std::int32_t, std::int32_t, int) override {}
    void setTrackCaption(int, std::string_view) override {}
    void setLamp(Lamp, LampColour) override {}
};

}  // namespace corvid
