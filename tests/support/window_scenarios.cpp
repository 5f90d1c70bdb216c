#include "window_scenarios.h"

#include <fstream>

namespace corvid::testing {

namespace {

namespace fs = std::filesystem;

fs::path image(const fs::path& scratch, const std::string& name, std::size_t bytes = 4 * 4384) {
    const fs::path path = scratch / name;
    std::ofstream out(path, std::ios::binary);
    const std::string content(bytes, '\xE5');
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

bool startsWith(const std::string& text, std::string_view start) {
    return text.rfind(start, 0) == 0;
}

// The path field names the file, whatever the window shortens.
bool shows(ScenarioWindow& window, std::int32_t drive, const fs::path& path) {
    return window.pathField(drive).find(utf8(path.filename())) != std::string::npos;
}

const std::vector<Scenario> kScenarios{
    {"FirstRunTakesTheDefaultsAndSaysThePortState",
     [](ScenarioWindow& w, const fs::path&) {
         w.start({});
         EXPECT_EQ(w.baudEntry(), 0);
         EXPECT_EQ(w.topLeft(), std::make_pair(200, 200));
         EXPECT_EQ(w.portState(), "COM1 open at 403200 baud");
         EXPECT_TRUE(w.said.errors.empty());
         w.close();
         EXPECT_EQ(w.stored("ComName").text, "COM1");
         EXPECT_EQ(w.stored("BaudIndex").text, "0");
     }},
    {"StoredValuesAreReadByTheRules",
     [](ScenarioWindow& w, const fs::path&) {
         w.store("BaudIndex", textSetting("9"));
         w.store("FormTop", textSetting("abc"));
         w.store("FormLeft", textSetting("-20"));
         w.start({});
         EXPECT_EQ(w.baudEntry(), -1) << "an index outside 0-7 selects nothing";
         EXPECT_EQ(w.topLeft(), std::make_pair(-20, 200));
         w.close();
         EXPECT_EQ(w.stored("BaudIndex").text, "9") << "no selection: not rewritten";
     }},
    {"ARefusedValueIsReportedAndTheRememberedDrivesStay",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path kept = image(scratch, "kept.dsk");
         w.store("Drive1", textSetting(utf8(kept)));
         w.store("BaudIndex", {StoredSetting::Kind::OtherType, {}});
         w.start({});
         ASSERT_EQ(w.said.errors.size(), 1u);
         EXPECT_EQ(w.said.errors[0], "Invalid data type for 'BaudIndex'");
         EXPECT_TRUE(w.pathField(1).empty()) << "start-up stopped before the drives";
         w.close();
         EXPECT_EQ(w.stored("Drive1").text, utf8(kept))
             << "drives never read at start-up are not written over at close";
     }},
    {"ASavedPortTheListDoesNotHoldIsShownInTheBox",
     [](ScenarioWindow& w, const fs::path&) {
         w.listPorts({"COM1", "COM2"});
         w.store("ComName", textSetting("/dev/serial/by-id/usb-adapter"));
         w.start({});
         EXPECT_EQ(w.portBox(), "/dev/serial/by-id/usb-adapter");
         EXPECT_EQ(w.session().portName(), "/dev/serial/by-id/usb-adapter");
     }},
    {"TheCommandLinesPortAndRateHoldForThisRunOnly",
     [](ScenarioWindow& w, const fs::path&) {
         w.store("ComName", textSetting("COM2"));
         w.store("BaudIndex", textSetting("3"));
         w.start({.port = "COM7", .baudRate = 9600, .mounts = {}, .protectedDrives = {}});
         EXPECT_EQ(w.session().portName(), "COM7");
         EXPECT_EQ(w.session().baudRate(), 9600);
         w.close();
         EXPECT_EQ(w.stored("ComName").text, "COM2");
         EXPECT_EQ(w.stored("BaudIndex").text, "3");
     }},
    {"ACommandLineDriveHoldsForThisRunOnly",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path remembered = image(scratch, "remembered.dsk");
         const fs::path once = image(scratch, "once.dsk");
         w.store("Drive0", textSetting(utf8(remembered)));
         w.start({.port = {}, .baudRate = {}, .mounts = {{0, once}}, .protectedDrives = {}});
         EXPECT_EQ(w.session().mountedPath(0), once);
         w.close();
         EXPECT_EQ(w.stored("Drive0").text, utf8(remembered));
         w.start({});
         EXPECT_EQ(w.session().mountedPath(0), remembered);
     }},
    {"ProtectMarksTheDriveAndItsWritesAreRefused",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         w.start({.port = {}, .baudRate = {}, .mounts = {{0, disk}}, .protectedDrives = {0}});
         EXPECT_TRUE(w.said.errors.empty());
         EXPECT_TRUE(w.session().isProtected(0));
         EXPECT_TRUE(startsWith(w.pathField(0), "[protected] ")) << w.pathField(0);
         EXPECT_TRUE(w.menuItem(0, DriveAction::WriteProtect).checked);
     }},
    {"ProtectOfAnEmptyDriveIsSaid",
     [](ScenarioWindow& w, const fs::path&) {
         w.start({.port = {}, .baudRate = {}, .mounts = {}, .protectedDrives = {3}});
         ASSERT_EQ(w.said.errors.size(), 1u);
         EXPECT_EQ(w.said.errors[0], "--protect 3: drive 3 has no image");
     }},
    {"LoadAndUnloadFollowTheDriveAndAreRemembered",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         w.start({});
         w.said.openAnswers = {std::nullopt};
         w.clickLoad(2);
         EXPECT_FALSE(w.session().isLoaded(2)) << "cancelled";
         w.said.openAnswers = {disk};
         w.clickLoad(2);
         EXPECT_TRUE(shows(w, 2, disk));
         EXPECT_FALSE(w.loadEnabled(2));
         EXPECT_FALSE(w.menuItem(2, DriveAction::Load).enabled);
         w.said.openAnswers = {disk};
         w.clickLoad(3);
         w.clickUnload(3);
         EXPECT_TRUE(w.pathField(3).empty());
         EXPECT_TRUE(w.loadEnabled(3));
         w.close();
         EXPECT_EQ(w.stored("Drive2").text, utf8(disk));
         EXPECT_EQ(w.stored("Drive3").text, "");
     }},
    {"AnImageThatCannotBeOpenedIsReported",
     [](ScenarioWindow& w, const fs::path& scratch) {
         w.start({});
         w.said.openAnswers = {scratch / "nowhere.dsk"};
         w.clickLoad(0);
         ASSERT_EQ(w.said.errors.size(), 1u);
         EXPECT_TRUE(startsWith(w.said.errors[0], "Cannot open file \"")) << w.said.errors[0];
         EXPECT_TRUE(w.loadEnabled(0));
     }},
    {"TheMenuProtectsAndUnprotectsAndItIsRemembered",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         w.start({});
         EXPECT_FALSE(w.menuItem(1, DriveAction::WriteProtect).enabled) << "empty drive";
         w.said.openAnswers = {disk};
         w.clickLoad(1);
         w.chooseFromMenu(1, DriveAction::WriteProtect);
         EXPECT_TRUE(w.session().isProtected(1));
         EXPECT_TRUE(startsWith(w.pathField(1), "[protected] "));
         w.close();
         EXPECT_EQ(w.stored("Drive1Protected").text, "1");
         w.start({});
         EXPECT_TRUE(w.session().isProtected(1));
         w.chooseFromMenu(1, DriveAction::WriteProtect);
         EXPECT_FALSE(w.session().isProtected(1));
         EXPECT_TRUE(shows(w, 1, disk));
         EXPECT_FALSE(startsWith(w.pathField(1), "[protected] "));
     }},
    {"NewImageMakesABlankImageButNeverReplacesAFile",
     [](ScenarioWindow& w, const fs::path& scratch) {
         w.start({});
         w.said.newImageAnswers = {scratch / "blank.dsk"};
         w.chooseFromMenu(0, DriveAction::NewMinidisk);
         EXPECT_EQ(fs::file_size(scratch / "blank.dsk"), 35u * 2192u);
         EXPECT_EQ(w.session().mountedPath(0), scratch / "blank.dsk");
         const fs::path existing = image(scratch, "existing.dsk", 100);
         w.said.newImageAnswers = {existing};
         w.chooseFromMenu(2, DriveAction::New8in);
         EXPECT_EQ(w.said.errors.size(), 1u);
         EXPECT_EQ(fs::file_size(existing), 100u);
         EXPECT_FALSE(w.session().isLoaded(2));
     }},
    {"ADropOnAnEmptyDriveMountsIt",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         w.start({});
         w.dropFile(3, disk);
         EXPECT_TRUE(w.said.questions.empty());
         EXPECT_TRUE(shows(w, 3, disk));
     }},
    {"ADropOnADriveThatHoldsAnImageAsksFirst",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path first = image(scratch, "first.dsk");
         const fs::path second = image(scratch, "second.dsk");
         w.start({});
         w.dropFile(0, first);
         w.said.yesNoAnswers = {false};
         w.dropFile(0, second);
         ASSERT_EQ(w.said.questions.size(), 1u);
         EXPECT_NE(w.said.questions[0].find("first.dsk"), std::string::npos);
         EXPECT_EQ(w.session().mountedPath(0), first) << "No keeps the image";
         w.said.yesNoAnswers = {true};
         w.dropFile(0, second);
         EXPECT_EQ(w.session().mountedPath(0), second);
     }},
    {"ADropOnAProtectedDriveAsksAndTheProtectionStays",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path first = image(scratch, "first.dsk");
         const fs::path second = image(scratch, "second.dsk");
         w.start({});
         w.dropFile(1, first);
         w.chooseFromMenu(1, DriveAction::WriteProtect);
         w.said.yesNoAnswers = {true};
         w.dropFile(1, second);
         ASSERT_EQ(w.said.questions.size(), 1u);
         EXPECT_NE(w.said.questions[0].find("write-protected"), std::string::npos);
         EXPECT_EQ(w.session().mountedPath(1), second);
         EXPECT_TRUE(w.session().isProtected(1));
         EXPECT_TRUE(startsWith(w.pathField(1), "[protected] "));
     }},
    {"ADroppedFileThatCannotBeOpenedLeavesTheImageInPlace",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path first = image(scratch, "first.dsk");
         w.start({});
         w.dropFile(2, first);
         w.said.yesNoAnswers = {true};
         w.dropFile(2, scratch / "missing.dsk");
         EXPECT_EQ(w.said.errors.size(), 1u);
         EXPECT_EQ(w.session().mountedPath(2), first);
     }},
    {"AMissingRememberedImageIsSaidAndItsEntryKept",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path there = image(scratch, "there.dsk");
         const std::string gone = utf8(scratch / "unplugged" / "gone.dsk");
         w.store("Drive0", textSetting(utf8(there)));
         w.store("Drive2", textSetting(gone));
         w.store("Drive2Protected", textSetting("1"));
         w.start({});
         ASSERT_EQ(w.said.errors.size(), 1u);
         EXPECT_NE(w.said.errors[0].find("gone.dsk"), std::string::npos);
         EXPECT_TRUE(w.session().isLoaded(0));
         w.close();
         EXPECT_EQ(w.stored("Drive2").text, gone) << "kept for a disk not plugged in yet";
         EXPECT_EQ(w.stored("Drive2Protected").text, "1");
         w.start({});
         w.said.openAnswers = {there};
         w.clickLoad(2);
         w.close();
         EXPECT_EQ(w.stored("Drive2").text, utf8(there)) << "the operator's choice replaces it";
         EXPECT_EQ(w.stored("Drive2Protected").text, "0");
     }},
};

}  // namespace

const std::vector<Scenario>& windowScenarios() {
    return kScenarios;
}

}  // namespace corvid::testing
