#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

#include "core/display/drive_display.h"

namespace corvid {

class DriveSlots;

// A bar gauge's numbers: progress held within 0 and the maximum; a lower maximum lowers a
// progress above it.
struct Gauge {
    std::int32_t maximum = 76;
    std::int32_t progress = 0;

    void setMaximum(std::int32_t value);
    void setProgress(std::int32_t value);
    // Whole percent, rounded down, that the bar shows.
    int percent() const;
};

// What one drive's panel shows.
struct DrivePanel {
    // The last track or block number shown; 0 while the panel is blank.
    std::int32_t track = 0;
    // `track` as the panel writes it (blank for an empty drive), made whenever it changes.
    std::array<char, 12> text{};
    std::uint8_t textLength = 0;
    Gauge gauge{};
    bool blockCaption = false;

    std::string_view trackText() const { return {text.data(), textLength}; }
    std::string_view caption() const { return blockCaption ? "Block" : "Track"; }
};

// The per-drive activity display. It remembers what every control shows and passes only
// changes on to the window, so a served request repaints nothing that stays the same.
class ActivityModel {
  public:
    ActivityModel(const DriveSlots& driveFiles, DriveDisplay& display);

    // Shows a served request: drive number (above 15 means none), head status (non-zero is
    // loaded), track or block number, and the length moved (1024 or less is a short block).
    void UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus, std::int32_t trackNum,
                          std::int32_t trackLen);

    // An image was mounted in drive k: the gauge range comes from its size class.
    void imageMounted(int drive, std::int32_t maxTrackValue);
    // Drive k was emptied: number cleared, bar emptied, both lamps grey. Maximum and caption
    // stay.
    void imageUnmounted(int drive);
    void setSerialRcv(bool lit);

    // Sends everything to the display, for a window that has just been built.
    void showAll();
    // Called after each call to the display that a remote view shows too: a drive's track
    // number, its caption or a drive lamp (not the gauge, which follows the track, nor the
    // line's receive lamp). It must return at once. One at a time; an empty one stops it.
    void setShownHandler(std::function<void()> handler) { shownChanged = std::move(handler); }

    const DrivePanel& panel(int drive) const { return panels[drive]; }
    std::int32_t maxTrack(int drive) const { return panels[drive].gauge.maximum; }
    LampColour lamp(Lamp which) const { return lamps[static_cast<int>(which)]; }

  private:
    // Shows `number` in the drive's panel, or a blank panel (number 0) when `shown` is false.
    void setTrack(int drive, std::int32_t number, bool shown);
    void setGauge(int drive, Gauge next);
    void setLamp(Lamp which, LampColour colour);
    // The display's calls that the shown handler hears of.
    void showTrackText(int drive, std::string_view text);
    void showCaption(int drive);
    void showLamp(Lamp which, LampColour colour);

    const DriveSlots& driveFiles;
    DriveDisplay& display;
    // maxTrack lives in each panel's gauge maximum: the two are always the same.
    std::array<DrivePanel, 4> panels{};
    std::array<LampColour, kLampCount> lamps{};
    std::function<void()> shownChanged;
};

}  // namespace corvid
