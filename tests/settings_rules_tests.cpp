/*
 * Checks the rules that turn stored settings into start-up values and back: integer and text reads
 * with their defaults, which saved indexes pick a baud rate, and which values shutdown writes as
 * text. The table-driven tests tag each expectation with their row's description, so a failure
 * names the case.
 */
#include <gtest/gtest.h>

#include "core/session/settings_rules.h"

namespace corvid {
namespace {

using Kind = StoredSetting::Kind;

// Any text that is not a bare 32-bit whole number falls back to the default 200 but still counts
// as accepted. This covers empty text, trailing letters, a leading blank and "2147483648", one
// past the largest value. Only another stored type is refused.
TEST(SettingsRulesTest, IntegerValuesAreReadByTheStartUpRules) {
    struct Row {
        const char* what;
        StoredSetting stored;
        bool accepted;
        std::int32_t value;
    };
    const Row rows[] = {
        {"missing gives the default", {Kind::Missing, ""}, true, 200},
        {"plain number", {Kind::Text, "7"}, true, 7},
        {"negative stays", {Kind::Text, "-20"}, true, -20},
        {"empty text gives the default", {Kind::Text, ""}, true, 200},
        {"not a number", {Kind::Text, "abc"}, true, 200},
        {"number then letters", {Kind::Text, "12ab"}, true, 200},
        {"blank around the number", {Kind::Text, " 12"}, true, 200},
        {"beyond 32 bits", {Kind::Text, "2147483648"}, true, 200},
        {"the largest 32-bit number", {Kind::Text, "2147483647"}, true, 2147483647},
        {"the smallest", {Kind::Text, "-2147483648"}, true, -2147483647 - 1},
        {"another type is refused", {Kind::OtherType, ""}, false, 0},
    };
    for (const Row& row : rows) {
        const SettingRead<std::int32_t> read = readIntegerSetting(row.stored, 200);
        EXPECT_EQ(read.accepted, row.accepted) << row.what;
        // A refused read's value is not part of the rule, so it is compared only for accepted
        // rows.
        if (row.accepted) {
            EXPECT_EQ(read.value, row.value) << row.what;
        }
    }
}

// Text is kept exactly as stored, with no change of case. A saved empty name stays empty; only a
// missing setting gives the default.
TEST(SettingsRulesTest, ThePortNameIsTakenAsStored) {
    EXPECT_EQ(readTextSetting({Kind::Missing, ""}, "COM1").value, "COM1");
    const SettingRead<std::string> empty = readTextSetting({Kind::Text, ""}, "COM1");
    EXPECT_TRUE(empty.accepted);
    EXPECT_EQ(empty.value, "") << "an empty saved name stays empty";
    EXPECT_EQ(readTextSetting({Kind::Text, "com3"}, "COM1").value, "com3");
    EXPECT_FALSE(readTextSetting({Kind::OtherType, ""}, "COM1").accepted);
    EXPECT_EQ(invalidDataTypeMessage("BaudIndex"), "Invalid data type for 'BaudIndex'");
}

// The ends 0 and 7 select themselves, while 8, 9 and -1 give -1, meaning no selection.
TEST(SettingsRulesTest, OnlyIndexesOfTheListSelectABaudRate) {
    EXPECT_EQ(baudSelectionForIndex(0), 0);
    EXPECT_EQ(baudSelectionForIndex(7), 7);
    EXPECT_EQ(baudSelectionForIndex(8), -1);
    EXPECT_EQ(baudSelectionForIndex(9), -1);
    EXPECT_EQ(baudSelectionForIndex(-1), -1);
}

// Writes come in the fixed order ComName, BaudIndex, FormTop, FormLeft. An empty port name drops
// the ComName write and a baud selection of -1 drops BaudIndex, leaving the stored values alone.
// Positions are written even when zero or negative.
TEST(SettingsRulesTest, ShutdownWritesWhatIsKnownAsText) {
    using Writes = std::vector<SettingWrite>;
    struct Row {
        const char* what;
        Writes expected;
        Writes actual;
    };
    const Row rows[] = {
        {"everything",
         {{"ComName", "COM3"}, {"BaudIndex", "1"}, {"FormTop", "186"}, {"FormLeft", "490"}},
         settingsToWrite("COM3", 1, 186, 490)},
        {"an empty port name keeps the stored one",
         {{"BaudIndex", "0"}, {"FormTop", "200"}, {"FormLeft", "200"}},
         settingsToWrite("", 0, 200, 200)},
        {"no baud selection keeps the stored index",
         {{"ComName", "ttyUSB0"}, {"FormTop", "0"}, {"FormLeft", "-20"}},
         settingsToWrite("ttyUSB0", -1, 0, -20)},
    };
    // Comparing whole vectors checks both which writes appear and their order.
    for (const Row& row : rows) {
        EXPECT_EQ(row.actual, row.expected) << row.what;
    }
}

}  // namespace
}  // namespace corvid
