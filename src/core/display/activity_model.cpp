/*
 * Keeps a copy of what every drive panel and lamp shows and forwards to the DriveDisplay only what
 * differs. Track text, captions and drive lamps also trigger the shown handler. UpdateIndicators
 * handles one served request: it adjusts a copy of the drive's gauge, then passes the track, gauge
 * and lamps through setTrack, setGauge and setLamp, each of which compares with the cached state
 * first. showAll skips those comparisons to paint a freshly built window.
 */
#include "core/display/activity_model.h"

#include <algorithm>
#include <charconv>

#include "core/images/drive_slots.h"

namespace corvid {

namespace {
// A transfer of this length or less counts as a block rather than a track, and the gauge range for
// blocks is at least kBlockGaugeMinimum.
constexpr std::int32_t kShortBlockLen = 1024;
constexpr std::int32_t kBlockGaugeMinimum = 399;
}  // namespace

void Gauge::setMaximum(std::int32_t value) {
    maximum = value;
    progress = std::min(progress, maximum);
}

void Gauge::setProgress(std::int32_t value) {
    // A negative maximum counts as 0, so progress then stays 0.
    progress = std::clamp(value, 0, std::max(0, maximum));
}

int Gauge::percent() const {
    if (maximum <= 0) {
        return 0;
    }
    // The 64-bit product keeps progress times 100 from overflowing; progress 38 of 76 gives 50.
    return static_cast<int>(std::int64_t{progress} * 100 / maximum);
}

ActivityModel::ActivityModel(const DriveSlots& slots, DriveDisplay& out)
    : driveFiles(slots), display(out) {
    lamps.fill(LampColour::Grey);
}

void ActivityModel::UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus,
                                     std::int32_t trackNum, std::int32_t trackLen) {
    // Only the eight enable and head lamps are planned, and each one not lit by this request goes
    // grey. So a request for one drive turns the other drives' lamps off, and an unknown or
    // unloaded drive turns all eight grey. Serial Rcv keeps its colour.
    std::array<LampColour, 8> planned{};
    planned.fill(LampColour::Grey);

    if (driveNum >= 0 && driveNum < kWindowDrives && driveFiles.isLoaded(driveNum)) {
        const int k = driveNum;
        DrivePanel& panel = panels[k];
        Gauge gauge = panel.gauge;
        // With the default maximum of 76, block 500 first raises the maximum to 399 and switches
        // the caption to "Block" once, then raises it to 500, so the bar shows 100%. Longer
        // transfers keep the mounted maximum, and a higher track number is clamped by setProgress.
        if (trackLen <= kShortBlockLen) {
            if (gauge.maximum < kBlockGaugeMinimum) {
                gauge.setMaximum(kBlockGaugeMinimum);
                if (!panel.blockCaption) {
                    panel.blockCaption = true;
                    showCaption(k);
                }
            }
            if (trackNum > gauge.maximum) {
                gauge.setMaximum(trackNum);
            }
        }
        setTrack(k, trackNum, true);
        gauge.setProgress(trackNum);
        setGauge(k, gauge);
        planned[static_cast<int>(enableLamp(k))] = LampColour::Red;
        if (headStatus != 0) {
            planned[static_cast<int>(headLamp(k))] = LampColour::Red;
        }
    }

    for (int i = 0; i < 8; ++i) {
        setLamp(static_cast<Lamp>(i), planned[i]);
    }
}

void ActivityModel::imageMounted(int drive, std::int32_t maxTrackValue) {
    if (drive < 0 || drive >= kWindowDrives) {
        return;
    }
    Gauge gauge = panels[drive].gauge;
    gauge.setMaximum(maxTrackValue);
    setGauge(drive, gauge);
}

void ActivityModel::imageUnmounted(int drive) {
    if (drive < 0 || drive >= kWindowDrives) {
        return;
    }
    setTrack(drive, 0, false);
    Gauge gauge = panels[drive].gauge;
    gauge.setProgress(0);
    setGauge(drive, gauge);
    setLamp(enableLamp(drive), LampColour::Grey);
    setLamp(headLamp(drive), LampColour::Grey);
}

void ActivityModel::setSerialRcv(bool lit) {
    setLamp(Lamp::SerialRcv, lit ? LampColour::Lime : LampColour::Grey);
}

void ActivityModel::showAll() {
    for (int k = 0; k < kWindowDrives; ++k) {
        const DrivePanel& panel = panels[k];
        showTrackText(k, panel.trackText());
        display.setGauge(k, panel.gauge.maximum, panel.gauge.progress, panel.gauge.percent());
        showCaption(k);
    }
    for (int i = 0; i < kLampCount; ++i) {
        showLamp(static_cast<Lamp>(i), lamps[i]);
    }
}

void ActivityModel::setTrack(int drive, std::int32_t number, bool shown) {
    // Twelve characters hold any 32-bit number with its sign.
    std::array<char, 12> digits{};
    char* at = digits.data();
    if (shown) {
        // Numbers below 10 get a blank before them.
        if (number >= 0 && number < 10) {
            *at++ = ' ';
        }
        at = std::to_chars(at, digits.data() + digits.size(), number).ptr;
    }
    const std::string_view text(digits.data(), static_cast<std::size_t>(at - digits.data()));

    // panel.track is always stored, but the display hears only of text that differs from what is
    // shown.
    DrivePanel& panel = panels[drive];
    panel.track = number;
    if (panel.trackText() == text) {
        return;
    }
    std::copy(text.begin(), text.end(), panel.text.begin());
    panel.textLength = static_cast<std::uint8_t>(text.size());
    showTrackText(drive, text);
}

void ActivityModel::setGauge(int drive, Gauge next) {
    Gauge& shown = panels[drive].gauge;
    // Only a change in whole percent repaints; a new maximum that leaves the percent unchanged is
    // stored without a display call.
    const bool repaint = next.percent() != shown.percent();
    shown = next;
    if (repaint) {
        display.setGauge(drive, shown.maximum, shown.progress, shown.percent());
    }
}

void ActivityModel::setLamp(Lamp which, LampColour colour) {
    LampColour& shown = lamps[static_cast<int>(which)];
    if (shown != colour) {
        shown = colour;
        showLamp(which, colour);
    }
}

void ActivityModel::showTrackText(int drive, std::string_view text) {
    display.setTrackText(drive, text);
    if (shownChanged) {
        shownChanged();
    }
}

void ActivityModel::showCaption(int drive) {
    display.setTrackCaption(drive, panels[drive].caption());
    if (shownChanged) {
        shownChanged();
    }
}

void ActivityModel::showLamp(Lamp which, LampColour colour) {
    display.setLamp(which, colour);
    // The receive lamp is the line's, not a drive's: no remote view shows it.
    if (shownChanged && which != Lamp::SerialRcv) {
        shownChanged();
    }
}

}  // namespace corvid
