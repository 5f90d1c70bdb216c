/*
 * Tests ActivityModel, which turns each UpdateIndicators request (drive, head status, track,
 * length) into a drive panel's track text, gauge and caption and the lamp colours. Changes reach a
 * RecordingDisplay as strings, and the tests compare those strings in order. The fixture mounts a
 * 1024-byte scratch image in DriveSlots so that requests find loaded drives. The tests check the
 * order of the calls, that nothing repaints when nothing changes, and the switch to block display
 * for short lengths. They also check the maximum track's rules and what mounting and unmounting
 * reset.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/display/activity_model.h"
#include "core/images/drive_slots.h"
#include "recorders.h"
#include "temp_image.h"

namespace corvid {
namespace {

using testing::RecordingDisplay;
using Calls = std::vector<std::string>;

class ActivityModelTest : public ::testing::Test {
  protected:
    // Mounts the scratch image in the drive and gives the model its maximum track. The default of
    // 76 is the model's starting maximum. The recorded calls are then cleared, so each test sees
    // only what its own requests paint.
    void load(int drive, std::int32_t maxTrack = 76) {
        ASSERT_TRUE(slots.mount(MountRequest::byName(drive, image)).mounted);
        model.imageMounted(drive, maxTrack);  // no controls past drive 3: ignored
        display.calls.clear();
    }

    testing::TempDir dir;
    std::filesystem::path image = dir.makeImage("a.dsk", 1024);
    DriveSlots slots;
    RecordingDisplay display;
    ActivityModel model{slots, display};
};

TEST_F(ActivityModelTest, KeepsTheNumberAndWritesItWithABlankBeforeOneDigit) {
    load(0);
    const struct {
        std::int32_t track;
        const char* text;
    } rows[] = {{7, " 7"}, {0, " 0"}, {9, " 9"}, {10, "10"}, {4095, "4095"}, {65535, "65535"}};
    for (const auto& row : rows) {
        // Head status 0 and length 4384 keep the whole-track display at maximum 76. The text pads
        // one digit with a blank, and larger numbers are written as they are, up to 65535.
        model.UpdateIndicators(0, 0, row.track, 4384);
        EXPECT_EQ(model.panel(0).trackText(), row.text) << row.track;
        EXPECT_EQ(model.panel(0).track, row.track) << "kept as a number: " << row.track;
    }
}

TEST_F(ActivityModelTest, LampsAreSetInTheirOrderAndOnlyWhenTheyChange) {
    load(1);
    // Gauge 3/76 is 3.9, shown as 3%. A head status of 255 lights both of drive 1's lamps, Enable
    // before Head.
    model.UpdateIndicators(1, 255, 3, 4384);
    EXPECT_EQ(display.calls,
              (Calls{"text 1 ' 3'", "gauge 1 3/76 3%", "lamp Enable1 red", "lamp Head1 red"}));

    display.calls.clear();
    model.UpdateIndicators(1, 255, 3, 4384);
    EXPECT_TRUE(display.calls.empty()) << "the same request repaints nothing";

    display.calls.clear();
    // Head status 0 greys only the Head lamp, and Enable1 stays red, so it is not repainted. The
    // gauge goes to 4/76, which is 5.26, shown as 5%.
    model.UpdateIndicators(1, 0, 4, 4384);
    EXPECT_EQ(display.calls, (Calls{"text 1 ' 4'", "gauge 1 4/76 5%", "lamp Head1 grey"}));
}

TEST_F(ActivityModelTest, EveryCallDecidesAllEightDriveLamps) {
    load(0);
    load(2);
    model.UpdateIndicators(0, 255, 1, 4384);
    display.calls.clear();
    model.UpdateIndicators(2, 255, 1, 4384);
    // Drive 0's lamps, lit by the previous request, go grey in the same call that lights drive
    // 2's. All Enable lamps come before all Head lamps.
    EXPECT_EQ(display.calls, (Calls{"text 2 ' 1'", "gauge 2 1/76 1%", "lamp Enable0 grey",
                                    "lamp Enable2 red", "lamp Head0 grey", "lamp Head2 red"}))
        << "lit lamps follow Enable0-3 then Head0-3";
}

TEST_F(ActivityModelTest, RequestsThatLeaveTheNumbersAloneGreyEveryLamp) {
    load(1);
    load(9);
    const struct {
        const char* what;
        std::int32_t drive;
    } rows[] = {{"the idle call", 16},
                {"an empty slot", 2},
                {"a loaded slot without controls", 9},
                {"a drive number above 15", 200}};
    for (const auto& row : rows) {
        // Each row first lights drive 1 at track 30, then sends a request that changes no numbers.
        // The request names the idle drive 16, the empty drive 2, drive 9 (loaded but with no
        // controls) or drive 200. Only drive 1's two lamps go grey, its text keeps "30", and drive
        // 2 stays blank at maximum 76.
        model.UpdateIndicators(1, 255, 30, 4384);
        display.calls.clear();
        model.UpdateIndicators(row.drive, 255, 5, 256);
        EXPECT_EQ(display.calls, (Calls{"lamp Enable1 grey", "lamp Head1 grey"})) << row.what;
        EXPECT_EQ(model.panel(1).trackText(), "30") << row.what;
        EXPECT_EQ(model.panel(2).trackText(), "") << row.what;
        EXPECT_EQ(model.maxTrack(2), 76) << row.what;
    }
}

TEST_F(ActivityModelTest, ShortBlocksSwitchToBlockDisplay) {
    load(0);
    // Length 256 is a short block, so the maximum is raised to 399 and the caption becomes Block.
    // The gauge shows 12/399, which is 3.0, shown as 3%.
    model.UpdateIndicators(0, 255, 12, 256);
    EXPECT_EQ(display.calls, (Calls{"caption 0 Block", "text 0 '12'", "gauge 0 12/399 3%",
                                    "lamp Enable0 red", "lamp Head0 red"}));
    EXPECT_EQ(model.maxTrack(0), 399);

    // Track 500 is past 399, so it becomes the maximum, and 500/500 fills the gauge to 100%.
    model.UpdateIndicators(0, 255, 500, 256);
    EXPECT_EQ(model.maxTrack(0), 500);
    EXPECT_EQ(model.panel(0).gauge.percent(), 100);
}

TEST_F(ActivityModelTest, GaugeRulesAtTheirBounds) {
    struct Row {
        const char* what;
        std::int32_t maxBefore;
        std::int32_t track;
        std::int32_t length;
        std::int32_t maxAfter;
        const char* caption;
        int percent;
    };
    // Percentages are truncated. For example, 5/76 is 6.6, shown as 6%, and 5/2047 is 0.24, shown
    // as 0%. A whole-track request past the maximum fills the bar without raising the maximum. A
    // short block past the maximum raises the maximum to that track.
    const Row rows[] = {
        {"whole track beyond the maximum: full bar, maximum kept", 76, 80, 4096, 76, "Track", 100},
        {"length 1024 is a short block", 76, 5, 1024, 399, "Block", 1},
        {"length 1025 is a whole track", 76, 5, 1025, 76, "Track", 6},
        {"a maximum of 398 is raised", 398, 5, 256, 399, "Block", 1},
        {"a maximum of 399 is kept, caption too", 399, 5, 256, 399, "Track", 1},
        {"a large image keeps its maximum", 2047, 5, 256, 2047, "Track", 0},
        {"a block beyond a large maximum raises it", 2047, 3000, 256, 3000, "Track", 100},
        {"length 0 is a short block", 34, 0, 0, 399, "Block", 0},
    };
    for (const Row& row : rows) {
        // Each row uses new slots, a new display and a new model, so it starts from its own
        // maximum with no lamps lit. Drive 3 is the highest drive that has controls.
        DriveSlots freshSlots;
        ASSERT_TRUE(freshSlots.mount(MountRequest::byName(3, image)).mounted);
        RecordingDisplay freshDisplay;
        ActivityModel fresh(freshSlots, freshDisplay);
        fresh.imageMounted(3, row.maxBefore);
        fresh.UpdateIndicators(3, 0, row.track, row.length);
        EXPECT_EQ(fresh.maxTrack(3), row.maxAfter) << row.what;
        EXPECT_EQ(fresh.panel(3).caption(), row.caption) << row.what;
        EXPECT_EQ(fresh.panel(3).gauge.percent(), row.percent) << row.what;
        // With head status 0, only the Enable lamp of the requested drive goes red.
        EXPECT_EQ(fresh.lamp(enableLamp(3)), LampColour::Red) << row.what;
        EXPECT_EQ(fresh.lamp(headLamp(3)), LampColour::Grey) << row.what;
    }
}

TEST_F(ActivityModelTest, GaugeRepaintsOnlyWhenTheWholePercentChanges) {
    load(0, 2047);
    model.UpdateIndicators(0, 255, 20, 4384);  // 0 %
    EXPECT_EQ(display.calls, (Calls{"text 0 '20'", "lamp Enable0 red", "lamp Head0 red"}));
    display.calls.clear();
    model.UpdateIndicators(0, 255, 21, 4384);  // 1 %: 2047 / 100 = 20.47
    EXPECT_EQ(display.calls, (Calls{"text 0 '21'", "gauge 0 21/2047 1%"}));
}

TEST_F(ActivityModelTest, MountingAndUnmountingReset) {
    load(0, 2047);
    model.UpdateIndicators(0, 255, 12, 256);
    // Track 3000 with a short block raises the maximum from 2047 to 3000, which the unmount below
    // must keep.
    model.UpdateIndicators(0, 255, 3000, 256);
    ASSERT_EQ(model.maxTrack(0), 3000);

    display.calls.clear();
    model.imageUnmounted(0);
    // Unmounting blanks the text, empties the gauge against the kept maximum, and greys both of
    // the drive's lamps.
    EXPECT_EQ(display.calls,
              (Calls{"text 0 ''", "gauge 0 0/3000 0%", "lamp Enable0 grey", "lamp Head0 grey"}));
    EXPECT_EQ(model.maxTrack(0), 3000) << "unmounting keeps the maximum";
    EXPECT_EQ(model.panel(0).track, 0) << "a blank panel's number";

    model.imageMounted(0, 34);
    EXPECT_EQ(model.maxTrack(0), 34) << "mounting sets the maximum anew, even lower";
}

TEST_F(ActivityModelTest, StartsGreyEmptyAndAtSeventySix) {
    for (int i = 0; i < kLampCount; ++i) {
        EXPECT_EQ(model.lamp(static_cast<Lamp>(i)), LampColour::Grey);
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(model.maxTrack(k), 76);
        EXPECT_EQ(model.panel(k).caption(), "Track");
        EXPECT_EQ(model.panel(k).trackText(), "");
    }
    // The second identical call repaints nothing, so only one lamp call is recorded.
    model.setSerialRcv(true);
    model.setSerialRcv(true);
    EXPECT_EQ(display.calls, (Calls{"lamp SerialRcv lime"}));
}

}  // namespace
}  // namespace corvid
