/*
 * Checks the Win32 window's layout table against the Qt form file at CORVID_QT_FORM_PATH, and
 * checks the layout's pixel helpers. readQtForm pulls each widget's geometry, its optional text
 * and the tab-stop list out of the form's XML with regular expressions. The tests then hold
 * windowLayout(), creationOrder() and findControl() to that form, check the port footer and each
 * track number's position, and check scaleToDpi, scaleRect and gaugeFill against worked rows.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "frontend/win32/window_layout.h"

namespace corvid::win32 {
namespace {

// The Qt window's form is the other reading of the same layout; the two must not drift.
struct QtForm {
    // Keyed by widget name. It includes the window's own widget, which is why the expected count
    // is one more than kControlCount.
    std::map<std::string, PixelRect> places;
    std::map<std::string, std::string> texts;
    std::vector<std::string> tabOrder;
};

QtForm readQtForm() {
    std::ifstream in(CORVID_QT_FORM_PATH);
    std::stringstream all;
    all << in.rdbuf();
    const std::string text = all.str();
    QtForm form;
    // A widget is captured only when geometry is the first property after its tag, and its text
    // only when that is the next property. Group 1 is the name, groups 2 to 5 are x, y, width and
    // height, and group 7 is the text.
    const std::regex widget(
        R"re(<widget class="[^"]+" name="(\w+)">\s*<property name="geometry"><rect><x>(-?\d+)</x><y>(-?\d+)</y><width>(\d+)</width><height>(\d+)</height></rect></property>(\s*<property name="text"><string>([^<]*)</string>)?)re");
    for (std::sregex_iterator it(text.begin(), text.end(), widget), end; it != end; ++it) {
        const std::smatch& m = *it;
        // A repeated widget name overwrites the earlier entry.
        form.places[m[1]] = {std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])};
        if (m[7].matched) {
            form.texts[m[1]] = m[7];
        }
    }
    // Tab stops are kept in the order they appear in the file, which is the form's tab order.
    const std::regex tabstop(R"(<tabstop>(\w+)</tabstop>)");
    for (std::sregex_iterator it(text.begin(), text.end(), tabstop), end; it != end; ++it) {
        form.tabOrder.push_back((*it)[1]);
    }
    return form;
}

TEST(WindowLayout, EveryControlStandsWhereTheQtFormPutsItWithTheSameText) {
    const QtForm form = readQtForm();
    ASSERT_EQ(form.places.size(), static_cast<std::size_t>(kControlCount) + 1)
        << "the Qt form's controls and the window itself";
    for (const ControlPlace& place : windowLayout()) {
        const std::string name(place.name);
        ASSERT_TRUE(form.places.contains(name)) << name << " is missing from the Qt form";
        EXPECT_EQ(place.rect, form.places.at(name)) << name;
        // Captions are compared only for widgets to which the form gives text.
        if (form.texts.contains(name)) {
            EXPECT_EQ(place.caption, form.texts.at(name)) << name;
        }
    }
}

TEST(WindowLayout, CreationOrderWalksTheTabOrderThenTheRest) {
    const QtForm form = readQtForm();
    const auto layout = windowLayout();
    const auto order = creationOrder();
    // The first tabOrder.size() creation positions must follow the Qt tab order exactly, and each
    // of those controls must carry its position as its tabOrder.
    for (std::size_t i = 0; i < form.tabOrder.size(); ++i) {
        const ControlPlace& place = layout[static_cast<std::size_t>(order[i])];
        EXPECT_EQ(place.name, form.tabOrder[i]) << "creation position " << i;
        EXPECT_EQ(place.tabOrder, static_cast<int>(i)) << place.name;
    }
    // Only the two lists and the eight buttons take the focus; the fields are passed over.
    int stops = 0;
    // Every tab stop must be among the first ten controls created, and there must be exactly ten.
    // Controls past the Qt tab list must carry kNoTabOrder.
    for (std::size_t i = 0; i < order.size(); ++i) {
        const ControlPlace& place = layout[static_cast<std::size_t>(order[i])];
        if (place.tabStop) {
            EXPECT_LT(i, 10u) << place.name << " stops the Tab key out of order";
            ++stops;
        }
        if (i >= form.tabOrder.size()) {
            EXPECT_EQ(place.tabOrder, kNoTabOrder) << place.name;
        }
    }
    EXPECT_EQ(stops, 10);
}

TEST(WindowLayout, StartsWithLoadEnabledUnloadDisabledAndEveryControlInsideTheClientArea) {
    for (int k = 0; k < 4; ++k) {
        const ControlPlace& load =
            windowLayout()[static_cast<std::size_t>(findControl(ControlRole::Load, k))];
        const ControlPlace& unload =
            windowLayout()[static_cast<std::size_t>(findControl(ControlRole::Unload, k))];
        EXPECT_TRUE(load.enabled) << "drive " << k;
        EXPECT_FALSE(unload.enabled) << "drive " << k;
        EXPECT_GE(findControl(ControlRole::TrackGauge, k), 0) << "drive " << k;
    }
    EXPECT_EQ(findControl(ControlRole::Load, 4), -1);
    for (const ControlPlace& place : windowLayout()) {
        // 490 by 526 pixels is the client-area bound these tests use for every control.
        EXPECT_LE(place.rect.left + place.rect.width, 490) << place.name;
        EXPECT_LE(place.rect.top + place.rect.height, 526) << place.name;
    }
}

TEST(WindowLayout, ThePortFooterSitsInTheBottomMarginBesideTheCaptionsWithoutTouchingAny) {
    const PixelRect footer = kPortStatusRect;
    EXPECT_LE(footer.left + footer.width, 490);
    EXPECT_LE(footer.top + footer.height, 526);
    for (const ControlPlace& place : windowLayout()) {
        const PixelRect& r = place.rect;
        // Two rectangles are apart when one ends at or before the other begins on either axis, so
        // shared edges count as apart.
        const bool apart = r.left + r.width <= footer.left ||
                           footer.left + footer.width <= r.left || r.top + r.height <= footer.top ||
                           footer.top + footer.height <= r.top;
        EXPECT_TRUE(apart) << place.name << " overlaps the footer";
    }
    // Below the last drive panel, on the line of the two captions.
    const ControlPlace& lastPanel =
        windowLayout()[static_cast<std::size_t>(findControl(ControlRole::PanelFrame, 3))];
    EXPECT_GE(footer.top, lastPanel.rect.top + lastPanel.rect.height);
}

TEST(WindowLayout, EachTrackNumberLineStartsOnItsCaptionsTopLineAboveThePathField) {
    for (int k = 0; k < 4; ++k) {
        const auto rectOf = [k](ControlRole role) {
            return windowLayout()[static_cast<std::size_t>(findControl(role, k))].rect;
        };
        const PixelRect caption = rectOf(ControlRole::TrackCaption);
        const PixelRect number = rectOf(ControlRole::TrackNumber);
        // The number's text sits kNumberTextDrop_px below its rectangle's top, which must land
        // exactly on the caption's top.
        EXPECT_EQ(number.top + kNumberTextDrop_px, caption.top) << "drive " << k;
        EXPECT_EQ(kNumberLine_px, caption.height) << "one line, as high as the caption";
        EXPECT_LE(number.top + kNumberTextDrop_px + kNumberLine_px,
                  rectOf(ControlRole::ImagePath).top)
            << "drive " << k << ": the number's line clears the path field's frame";
    }
}

TEST(WindowLayout, ScalingRoundsToTheNearestPixelWithHalvesAwayFromZero) {
    struct Row {
        int length96;
        int dpi;
        int expected;
        const char* why;
    };
    // Expected values are length96 times dpi over 96, rounded with halves away from zero: 17 at
    // 144 is 25.5, giving 26; -1 at 144 is -1.5, giving -2.
    const Row rows[] = {
        {17, 96, 17, "96 dots per inch is the layout itself"},
        {17, 120, 21, "21.25 rounds down"},
        {21, 120, 26, "26.25 rounds down"},
        {17, 144, 26, "25.5 rounds away from zero"},
        {13, 168, 23, "22.75 rounds up"},
        {575, 192, 1150, "twice the density, twice the size"},
        {-20, 144, -30, "negative lengths scale alike"},
        {-1, 144, -2, "-1.5 rounds away from zero"},
        {0, 288, 0, "nothing stays nothing"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(scaleToDpi(row.length96, row.dpi), row.expected) << row.why;
    }
}

TEST(WindowLayout, ScaledRectanglesKeepTheirEdgesSoNeighboursStillMeet) {
    // At 150 % a 21-pixel lamp at 452 would be 31.5 wide on its own; its edges decide.
    EXPECT_EQ(scaleRect({452, 14, 21, 17}, 144), (PixelRect{678, 21, 32, 26}));
    EXPECT_EQ(scaleRect({453, 14, 21, 17}, 144), (PixelRect{680, 21, 31, 26}));
    // Drive 0's number field ends where its gauge's row begins at every density.
    for (int dpi : {96, 120, 144, 168, 192}) {
        // Both rectangles scale the shared edge at 137 the same way, so the left one's end and the
        // right one's start stay equal.
        const PixelRect left = scaleRect({100, 0, 37, 10}, dpi);
        const PixelRect right = scaleRect({137, 0, 20, 10}, dpi);
        EXPECT_EQ(left.left + left.width, right.left) << dpi << " dots per inch";
    }
}

TEST(WindowLayout, GaugeFillIsTheWholePercentOfTheBar) {
    struct Row {
        int percent;
        int length;
        int expected;
        const char* why;
    };
    // Fill is percent times length over 100, truncated and held between 0 and the length: 3 % of
    // 261 is 7.83, giving 7, and 99 % is 258.39, giving 258.
    const Row rows[] = {
        {0, 261, 0, "empty"},
        {3, 261, 7, "7.83 pixels show as 7"},
        {99, 261, 258, "just short of full"},
        {100, 261, 261, "full"},
        {150, 261, 261, "never beyond the bar"},
        {-5, 261, 0, "never below empty"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(gaugeFill(row.percent, row.length), row.expected) << row.why;
    }
}

}  // namespace
}  // namespace corvid::win32
