/*
 * Tests the baud-rate helpers: an index picks a rate from a fixed table, text is turned back into
 * an index, and port names are sorted so that digit runs compare by value.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/protocol/baud_rates.h"

namespace corvid {
namespace {

// Indices 0 to 7 pick their own rate; -1, 8 and 9 lie outside the table and all fall back to the
// index-0 rate, 403200.
TEST(BaudRatesTest, IndexPicksTheRateAndEverythingElseFallsBack) {
    const struct {
        int index;
        std::int32_t rate;
    } rows[] = {{0, 403200},  {1, 460800}, {3, 76800}, {7, 9600},
                {-1, 403200}, {8, 403200}, {9, 403200}};
    for (const auto& row : rows) {
        EXPECT_EQ(baudRateForIndex(row.index), row.rate) << row.index;
    }
}

TEST(BaudRatesTest, ParsesNumbersAndListTexts) {
    EXPECT_EQ(baudIndexFor("403200"), 0);
    EXPECT_EQ(baudIndexFor("403.2K"), 0);
    EXPECT_EQ(baudIndexFor("76800"), 3);
    EXPECT_EQ(baudIndexFor("9.6K"), 7);
    // Each of these must give no index: a rate missing from the table, empty text, trailing
    // characters, a lower-case "k", a sign, or an extra digit.
    for (const char* bad : {"115200", "", "403200x", "403.2k", "-9600", "4032000"}) {
        EXPECT_EQ(baudIndexFor(bad), std::nullopt) << bad;
    }
}

TEST(NaturalOrderTest, CountsNumbersByValue) {
    std::vector<std::string> names{"COM10", "ttyUSB10", "COM2",  "ttyACM0",
                                   "COM1",  "ttyUSB2",  "ttyS0", "COM02"};
    // COM02 and COM2 have the same value, and the expected order puts COM02 first; ttyS0 lands
    // between ttyACM0 and ttyUSB2 because the letters are compared before any number.
    std::sort(names.begin(), names.end(), naturalLess);
    EXPECT_EQ(names, (std::vector<std::string>{"COM1", "COM02", "COM2", "COM10", "ttyACM0", "ttyS0",
                                               "ttyUSB2", "ttyUSB10"}));
}

}  // namespace
}  // namespace corvid
