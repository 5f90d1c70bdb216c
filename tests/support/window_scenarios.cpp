/*
 * Defines the window scenarios as named lambdas, each given a ScenarioWindow and a scratch folder,
 * along with the ScenarioRecord hooks that answer the window's questions and dialogs. Each hook
 * pops the front of its own queue of answers, which a scenario fills before it acts; questions and
 * history dialogs that are shown are also recorded for later checks, and an empty queue counts as
 * a test failure. Scenarios make images with image() and drive the window through start, clicks,
 * menu choices and drops. They then check the session's drives, the path fields, the stored
 * settings and the file contents. runOf turns a ScenarioStart into the ServerOptions of a window
 * run.
 */
#include "window_scenarios.h"

#include <fstream>
#include <iterator>

#include "core/images/drive_slots.h"
#include "wire_bytes.h"

namespace corvid::testing {

bool ScenarioRecord::answerQuestion(std::string_view question) {
    // The question is recorded before the queue is checked, so even an unanswered one shows up in
    // questions.
    questions.emplace_back(question);
    if (yesNoAnswers.empty()) {
        // ADD_FAILURE marks the test failed but lets it go on; the answer is then No.
        ADD_FAILURE() << "asked with no answer queued: " << question;
        return false;
    }
    const bool answer = yesNoAnswers.front();
    yesNoAnswers.pop_front();
    return answer;
}

std::optional<std::filesystem::path> ScenarioRecord::nextFile(
    std::deque<std::optional<std::filesystem::path>>& answers) {
    if (answers.empty()) {
        ADD_FAILURE() << "a dialog was shown with no answer queued";
        return std::nullopt;
    }
    std::optional<std::filesystem::path> answer = answers.front();
    answers.pop_front();
    return answer;
}

HistoryChoice ScenarioRecord::answerHistory(const HistoryDialog& shown) {
    histories.push_back(shown);
    if (historyAnswers.empty()) {
        ADD_FAILURE() << "the history was shown with no answer queued";
        // With nothing queued, the history is answered with kCloseHistory so the scenario can
        // continue.
        return kCloseHistory;
    }
    const HistoryChoice answer = historyAnswers.front();
    historyAnswers.pop_front();
    return answer;
}

namespace {

namespace fs = std::filesystem;

// The default size is four tracks of 4384 bytes, 17536 in all, each byte 0xE5, so track 1 starts
// at byte 4384.
fs::path image(const fs::path& scratch, const std::string& name, std::size_t bytes = 4 * 4384) {
    const fs::path path = scratch / name;
    std::ofstream out(path, std::ios::binary);
    const std::string content(bytes, '\xE5');
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    return path;
}

std::string utf8(const fs::path& path) {
    // Paths are compared and stored as UTF-8 bytes whatever the platform's narrow encoding is, so
    // the u8string is copied byte for byte into a std::string.
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

bool startsWith(const std::string& text, std::string_view start) {
    // rfind from position 0 can only match at the start, so this is a prefix test.
    return text.rfind(start, 0) == 0;
}

std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

constexpr std::uint32_t kTrackBytes = 4384;

// Served once with a history, as an earlier run would leave it: checkpoint 1 is the image as
// made (all E5), then track 1 was written twice ('A', then 'B') and track 2 once ('C').
void writeWithHistory(const fs::path& path) {
    DriveSlots slots;
    // History is kept with default-constructed settings, so the writes below are recorded for the
    // History scenarios to list.
    slots.setHistorySettings({});
    ASSERT_TRUE(slots.mount(MountRequest::byName(0, path)).mounted);
    const auto write = [&](std::uint32_t track, char fill) {
        const std::vector<std::uint8_t> data(kTrackBytes, static_cast<std::uint8_t>(fill));
        // A track's offset is the track number times 4384: track 1 covers bytes 4384 to 8767, and
        // track 2 starts at 8768.
        ASSERT_TRUE(slots.writeTrack(0, std::uint64_t{track} * kTrackBytes, data).written);
    };
    write(1, 'A');
    write(1, 'B');
    write(2, 'C');
    // The drive is unmounted so the scenario can mount the image afresh, together with its
    // history.
    slots.unmount(0);
}

// The path field names the file, whatever the window shortens.
bool shows(ScenarioWindow& window, std::int32_t drive, const fs::path& path) {
    // Only the file name is looked for, so a field that shortens the folder part still matches.
    return window.pathField(drive).find(utf8(path.filename())) != std::string::npos;
}

const std::vector<Scenario> kScenarios{
    {"ChangesAskedWhileAWriteWaitsForItsBlockComeAfterItsStatus",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         const fs::path other = image(scratch, "other.dsk");
         w.start({.port = {},
                  .baudRate = {},
                  .mounts = {{0, disk}},
                  .protectedDrives = {},
                  .scratchDrives = {},
                  .keepHistory = true});
         ScriptedPort& line = w.controllerLine();
         line.clearWrites();
         // A write for track 1 of drive 0 arrives. After one read and one tick, the session has
         // answered with a WRIT packet and waits for the 4384-byte block.
         line.arrive(trackPacket("WRIT", 0, 1, 4384));
         w.session().portReadable();
         w.session().tick();
         ASSERT_EQ(line.writes(), std::vector<Bytes>{packetBytes("WRIT", 0, 0)});
         ASSERT_TRUE(w.session().exchangeInProgress());

         // The window answers meanwhile; what the operator asks of drive 0 waits.
         w.chooseFromMenu(0, DriveAction::WriteProtect);
         w.clickUnload(0);
         w.said.openAnswers.push_back(other);
         w.clickLoad(1);
         EXPECT_TRUE(shows(w, 1, other)) << "another drive is not held up";
         EXPECT_TRUE(shows(w, 0, disk));
         EXPECT_FALSE(w.session().drives().isProtected(0));

         // The block is 4384 bytes of 0x6B, and its arrival completes the exchange.
         const Bytes fresh(4384, 0x6B);
         line.arrive(blockOf(fresh));
         w.session().portReadable();
         ASSERT_EQ(line.writes().size(), 2u);
         // WSTA is the session's second write, sent only once the block is in.
         EXPECT_EQ(line.writes().back(), packetBytes("WSTA", 0, 0));
         EXPECT_EQ(contentOf(disk).substr(4384, 4384), std::string(4384, '\x6B'))
             << "the track went to the image it was for";
         EXPECT_FALSE(w.session().drives().isLoaded(0)) << "then protected and unmounted, as asked";
         EXPECT_TRUE(w.pathField(0).empty());
         EXPECT_TRUE(w.said.errors.empty());
     }},
    {"FirstRunTakesTheDefaultsAndSaysThePortState",
     [](ScenarioWindow& w, const fs::path&) {
         w.start({});
         // With nothing stored, the window starts with baud entry 0, sits at 200,200 and opens
         // COM1 at 403200 baud.
         EXPECT_EQ(w.baudEntry(), 0);
         EXPECT_EQ(w.topLeft(), std::make_pair(200, 200));
         EXPECT_EQ(w.portState(), "COM1 open at 403200 baud");
         EXPECT_TRUE(w.said.errors.empty());
         w.close();
         // Closing stores the defaults the window started with.
         EXPECT_EQ(w.stored("ComName").text, "COM1");
         EXPECT_EQ(w.stored("BaudIndex").text, "0");
     }},
    {"StoredValuesAreReadByTheRules",
     [](ScenarioWindow& w, const fs::path&) {
         w.store("BaudIndex", textSetting("9"));
         w.store("FormTop", textSetting("abc"));
         w.store("FormLeft", textSetting("-20"));
         w.start({});
         // 9 is outside 0 to 7, FormTop is not a number and falls back to 200, and FormLeft's -20
         // is taken as given; the pair's first value follows FormLeft.
         EXPECT_EQ(w.baudEntry(), -1) << "an index outside 0-7 selects nothing";
         EXPECT_EQ(w.topLeft(), std::make_pair(-20, 200));
         w.close();
         EXPECT_EQ(w.stored("BaudIndex").text, "9") << "no selection: not rewritten";
     }},
    {"ARefusedValueIsReportedAndTheRememberedDrivesStay",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path kept = image(scratch, "kept.dsk");
         w.store("Drive1", textSetting(utf8(kept)));
         // This stores a setting of a type other than text; the error names the key, and start-up
         // stops there.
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
         // A stored name that is absent from the listed ports is still shown and opened.
         w.store("ComName", textSetting("/dev/serial/by-id/usb-adapter"));
         w.start({});
         EXPECT_EQ(w.portBox(), "/dev/serial/by-id/usb-adapter");
         EXPECT_EQ(w.session().portName(), "/dev/serial/by-id/usb-adapter");
     }},
    {"TheCommandLinesPortAndRateHoldForThisRunOnly",
     [](ScenarioWindow& w, const fs::path&) {
         w.store("ComName", textSetting("COM2"));
         w.store("BaudIndex", textSetting("3"));
         // The command line's port and rate override COM2 and index 3 for this run, while the
         // stored values survive close unchanged.
         w.start({.port = "COM7",
                  .baudRate = 9600,
                  .mounts = {},
                  .protectedDrives = {},
                  .scratchDrives = {},
                  .keepHistory = true});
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
         w.start({.port = {},
                  .baudRate = {},
                  .mounts = {{0, once}},
                  .protectedDrives = {},
                  .scratchDrives = {},
                  .keepHistory = true});
         // The command-line mount wins over the remembered Drive0, and the next start with no
         // mounts brings the remembered image back.
         EXPECT_EQ(w.session().drives().mountedPath(0), once);
         w.close();
         EXPECT_EQ(w.stored("Drive0").text, utf8(remembered));
         w.start({});
         EXPECT_EQ(w.session().drives().mountedPath(0), remembered);
     }},
    {"ProtectMarksTheDriveAndItsWritesAreRefused",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         w.start({.port = {},
                  .baudRate = {},
                  .mounts = {{0, disk}},
                  .protectedDrives = {0},
                  .scratchDrives = {},
                  .keepHistory = true});
         EXPECT_TRUE(w.said.errors.empty());
         EXPECT_TRUE(w.session().drives().isProtected(0));
         // A protected drive's path field carries the "[protected] " prefix, and its menu item is
         // checked.
         EXPECT_TRUE(startsWith(w.pathField(0), "[protected] ")) << w.pathField(0);
         EXPECT_TRUE(w.menuItem(0, DriveAction::WriteProtect).checked);
     }},
    {"ProtectOfAnEmptyDriveIsSaid",
     [](ScenarioWindow& w, const fs::path&) {
         w.start({.port = {},
                  .baudRate = {},
                  .mounts = {},
                  .protectedDrives = {3},
                  .scratchDrives = {},
                  .keepHistory = true});
         ASSERT_EQ(w.said.errors.size(), 1u);
         // Drive 3 is empty, so --protect 3 gives one error that names both the option and the
         // drive.
         EXPECT_EQ(w.said.errors[0], "--protect 3: drive 3 has no image");
     }},
    {"LoadAndUnloadFollowTheDriveAndAreRemembered",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         w.start({});
         // A queued nullopt cancels the open dialog and leaves drive 2 empty.
         w.said.openAnswers = {std::nullopt};
         w.clickLoad(2);
         EXPECT_FALSE(w.session().drives().isLoaded(2)) << "cancelled";
         w.said.openAnswers = {disk};
         w.clickLoad(2);
         EXPECT_TRUE(shows(w, 2, disk));
         // Once a drive holds an image, its Load button and menu item are disabled; unloading
         // drive 3 enables them again and clears its field.
         EXPECT_FALSE(w.loadEnabled(2));
         EXPECT_FALSE(w.menuItem(2, DriveAction::Load).enabled);
         w.said.openAnswers = {disk};
         w.clickLoad(3);
         w.clickUnload(3);
         EXPECT_TRUE(w.pathField(3).empty());
         EXPECT_TRUE(w.loadEnabled(3));
         w.close();
         EXPECT_EQ(w.stored("Drive2").text, utf8(disk));
         // At close, an unloaded drive is stored as an empty string.
         EXPECT_EQ(w.stored("Drive3").text, "");
     }},
    {"AnImageThatCannotBeOpenedIsReported",
     [](ScenarioWindow& w, const fs::path& scratch) {
         w.start({});
         // The file does not exist, so the error begins with Cannot open file and Load stays
         // enabled.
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
         // Write-protect is disabled on an empty drive.
         EXPECT_FALSE(w.menuItem(1, DriveAction::WriteProtect).enabled) << "empty drive";
         w.said.openAnswers = {disk};
         w.clickLoad(1);
         w.chooseFromMenu(1, DriveAction::WriteProtect);
         EXPECT_TRUE(w.session().drives().isProtected(1));
         EXPECT_TRUE(startsWith(w.pathField(1), "[protected] "));
         w.close();
         // Protection is stored as "1" and restored at the next start; choosing the item again
         // removes both the flag and the prefix.
         EXPECT_EQ(w.stored("Drive1Protected").text, "1");
         w.start({});
         EXPECT_TRUE(w.session().drives().isProtected(1));
         w.chooseFromMenu(1, DriveAction::WriteProtect);
         EXPECT_FALSE(w.session().drives().isProtected(1));
         EXPECT_TRUE(shows(w, 1, disk));
         EXPECT_FALSE(startsWith(w.pathField(1), "[protected] "));
     }},
    {"NewImageMakesABlankImageButNeverReplacesAFile",
     [](ScenarioWindow& w, const fs::path& scratch) {
         w.start({});
         w.said.newImageAnswers = {scratch / "blank.dsk"};
         w.chooseFromMenu(0, DriveAction::NewMinidisk);
         // A new minidisk image is 35 times 2192 bytes, 76720 in all, and it is mounted at once.
         EXPECT_EQ(fs::file_size(scratch / "blank.dsk"), 35u * 2192u);
         EXPECT_EQ(w.session().drives().mountedPath(0), scratch / "blank.dsk");
         const fs::path existing = image(scratch, "existing.dsk", 100);
         w.said.newImageAnswers = {existing};
         // Choosing an existing file for New gives one error, leaves its 100 bytes as they were
         // and mounts nothing.
         w.chooseFromMenu(2, DriveAction::New8in);
         EXPECT_EQ(w.said.errors.size(), 1u);
         EXPECT_EQ(fs::file_size(existing), 100u);
         EXPECT_FALSE(w.session().drives().isLoaded(2));
     }},
    {"ADropOnAnEmptyDriveMountsIt",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         w.start({});
         w.dropFile(3, disk);
         // No question is asked when the drive is empty.
         EXPECT_TRUE(w.said.questions.empty());
         EXPECT_TRUE(shows(w, 3, disk));
     }},
    {"ADropOnADriveThatHoldsAnImageAsksFirst",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path first = image(scratch, "first.dsk");
         const fs::path second = image(scratch, "second.dsk");
         w.start({});
         w.dropFile(0, first);
         // The queued No keeps the first image, and the question names it; a later Yes mounts the
         // second image.
         w.said.yesNoAnswers = {false};
         w.dropFile(0, second);
         ASSERT_EQ(w.said.questions.size(), 1u);
         EXPECT_NE(w.said.questions[0].find("first.dsk"), std::string::npos);
         EXPECT_EQ(w.session().drives().mountedPath(0), first) << "No keeps the image";
         w.said.yesNoAnswers = {true};
         w.dropFile(0, second);
         EXPECT_EQ(w.session().drives().mountedPath(0), second);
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
         // The question mentions the protection. After Yes, the new image is mounted and keeps
         // drive 1's protection and prefix.
         EXPECT_NE(w.said.questions[0].find("write-protected"), std::string::npos);
         EXPECT_EQ(w.session().drives().mountedPath(1), second);
         EXPECT_TRUE(w.session().drives().isProtected(1));
         EXPECT_TRUE(startsWith(w.pathField(1), "[protected] "));
     }},
    {"ADroppedFileThatCannotBeOpenedLeavesTheImageInPlace",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path first = image(scratch, "first.dsk");
         w.start({});
         w.dropFile(2, first);
         // Yes lets the replacement go ahead, but the missing file cannot be opened, so one error
         // is reported and the first image stays.
         w.said.yesNoAnswers = {true};
         w.dropFile(2, scratch / "missing.dsk");
         EXPECT_EQ(w.said.errors.size(), 1u);
         EXPECT_EQ(w.session().drives().mountedPath(2), first);
     }},
    {"AMissingRememberedImageIsSaidAndItsEntryKept",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path there = image(scratch, "there.dsk");
         // The folder unplugged is never made, so the remembered image fails at start-up with one
         // error naming it, while drive 0 still loads.
         const std::string gone = utf8(scratch / "unplugged" / "gone.dsk");
         w.store("Drive0", textSetting(utf8(there)));
         w.store("Drive2", textSetting(gone));
         w.store("Drive2Protected", textSetting("1"));
         w.start({});
         ASSERT_EQ(w.said.errors.size(), 1u);
         EXPECT_NE(w.said.errors[0].find("gone.dsk"), std::string::npos);
         EXPECT_TRUE(w.session().drives().isLoaded(0));
         w.close();
         EXPECT_EQ(w.stored("Drive2").text, gone) << "kept for a disk not plugged in yet";
         EXPECT_EQ(w.stored("Drive2Protected").text, "1");
         w.start({});
         w.said.openAnswers = {there};
         w.clickLoad(2);
         w.close();
         // A Load by the operator replaces the kept entry, and the protection flag is stored as
         // "0".
         EXPECT_EQ(w.stored("Drive2").text, utf8(there)) << "the operator's choice replaces it";
         EXPECT_EQ(w.stored("Drive2Protected").text, "0");
     }},
    {"HistoryListsTheCheckpointsAndRevertsOnlyWhenTheOperatorAgrees",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         // made is all 0xE5, while written is the image after writeWithHistory's writes, so the
         // two must differ.
         const std::string made = contentOf(disk);
         writeWithHistory(disk);
         const std::string written = contentOf(disk);
         ASSERT_NE(written, made);
         w.start({.port = {},
                  .baudRate = {},
                  .mounts = {{0, disk}},
                  .protectedDrives = {},
                  .scratchDrives = {},
                  .keepHistory = true});
         EXPECT_TRUE(w.menuItem(0, DriveAction::History).enabled);
         EXPECT_FALSE(w.menuItem(1, DriveAction::History).enabled) << "an empty drive";

         w.said.historyAnswers = {kCloseHistory};
         w.chooseFromMenu(0, DriveAction::History);
         ASSERT_EQ(w.said.histories.size(), 1u);
         const HistoryDialog& shown = w.said.histories[0];
         EXPECT_NE(shown.title.find("drive 0"), std::string::npos) << shown.title;
         EXPECT_NE(shown.title.find("disk.dsk"), std::string::npos) << shown.title;
         // Rows are newest first. Checkpoint 2 is this run's mount, with nothing written since;
         // checkpoint 1 records track 1 written twice and track 2 once, at 4384 bytes a track.
         ASSERT_EQ(shown.rows.size(), 2u) << "the mount of the first run, and this one's";
         EXPECT_TRUE(startsWith(shown.rows[0], "2  ")) << "newest first: " << shown.rows[0];
         EXPECT_NE(shown.rows[0].find("nothing written since"), std::string::npos) << shown.rows[0];
         EXPECT_TRUE(startsWith(shown.rows[1], "1  ")) << shown.rows[1];
         EXPECT_NE(shown.rows[1].find("written since: 1 (2x), 2 of 4384 bytes"), std::string::npos)
             << shown.rows[1];
         EXPECT_TRUE(w.said.questions.empty()) << "Close asks nothing";

         // revertRow takes a position in the list, so with rows 2 then 1, position 1 is checkpoint
         // 1; the queued No must leave the file untouched.
         w.said.historyAnswers = {revertRow(1)};
         w.said.yesNoAnswers = {false};
         w.chooseFromMenu(0, DriveAction::History);
         ASSERT_EQ(w.said.questions.size(), 1u);
         const std::string& question = w.said.questions[0];
         EXPECT_NE(question.find("checkpoint 1 ("), std::string::npos) << question;
         EXPECT_NE(question.find("disk change"), std::string::npos) << question;
         EXPECT_NE(question.find("can be undone"), std::string::npos) << question;
         EXPECT_EQ(contentOf(disk), written) << "No reverts nothing";

         w.said.historyAnswers = {revertRow(1)};
         w.said.yesNoAnswers = {true};
         w.chooseFromMenu(0, DriveAction::History);
         EXPECT_TRUE(w.said.errors.empty()) << w.said.errors.front();
         EXPECT_EQ(contentOf(disk), made) << "byte for byte as at checkpoint 1";
         EXPECT_EQ(w.session().drives().mountedPath(0), disk) << "still served";

         // The revert is undone from the same list: the state it left is checkpoint 2.
         w.said.historyAnswers = {kCloseHistory};
         w.chooseFromMenu(0, DriveAction::History);
         const std::vector<std::string> rows = w.said.histories.back().rows;
         // The revert added checkpoint 3, so the list now runs 3, 2, 1, and position 1 is
         // checkpoint 2, which holds the written content.
         ASSERT_EQ(rows.size(), 3u) << ::testing::PrintToString(rows);
         EXPECT_TRUE(startsWith(rows[0], "3  ")) << rows[0];
         EXPECT_NE(rows[0].find("reverted to 1"), std::string::npos) << rows[0];
         EXPECT_TRUE(startsWith(rows[1], "2  ")) << rows[1];
         w.said.historyAnswers = {revertRow(1)};
         w.said.yesNoAnswers = {true};
         w.chooseFromMenu(0, DriveAction::History);
         // Reverting to checkpoint 2 brings back the content that writeWithHistory left.
         EXPECT_EQ(contentOf(disk), written);
     }},
    {"CheckpointNowKeepsTheImageAsItIsBeyondTheRun",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         const auto keptOnDisk = [&] {
             // The history lives next to the image, in a file named after it with a leading dot
             // and .history at the end.
             const fs::path history = scratch / ".disk.dsk.history";
             std::error_code error;
             return fs::exists(history, error) && !fs::is_empty(history, error);
         };
         const ScenarioStart withDisk{.port = {},
                                      .baudRate = {},
                                      .mounts = {{0, disk}},
                                      .protectedDrives = {},
                                      .scratchDrives = {},
                                      .keepHistory = true};
         w.start(withDisk);
         EXPECT_FALSE(keptOnDisk()) << "a mount's checkpoint waits for the first write";
         // Two answers are queued: kCheckpointNow, after which the dialog is shown again, then
         // kCloseHistory.
         w.said.historyAnswers = {kCheckpointNow, kCloseHistory};
         w.chooseFromMenu(0, DriveAction::History);
         EXPECT_TRUE(w.said.errors.empty()) << w.said.errors.front();
         ASSERT_EQ(w.said.histories.size(), 2u) << "shown again after the checkpoint";
         EXPECT_EQ(w.said.histories[0].checkpointText, "Checkpoint now");
         // With nothing written, the new checkpoint adds no row; the mount's checkpoint stands.
         EXPECT_EQ(w.said.histories[1].rows.size(), 1u) << "nothing written: the mount's stands";
         EXPECT_TRUE(keptOnDisk()) << "one asked for is on disk at once";
         w.close();

         w.start(withDisk);
         w.said.historyAnswers = {kCloseHistory};
         w.chooseFromMenu(0, DriveAction::History);
         const std::vector<std::string> rows = w.said.histories.back().rows;
         // On the next run, the unchanged image still shows a single checkpoint, numbered 1.
         ASSERT_EQ(rows.size(), 1u)
             << "the image has not changed: " << ::testing::PrintToString(rows);
         EXPECT_TRUE(startsWith(rows[0], "1  ")) << rows[0];
         w.close();
     }},
    {"ARevertThatIsRefusedIsReportedAndChangesNothing",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path disk = image(scratch, "disk.dsk");
         writeWithHistory(disk);
         const std::string written = contentOf(disk);
         w.start({.port = {},
                  .baudRate = {},
                  .mounts = {{2, disk}},
                  .protectedDrives = {2},
                  .scratchDrives = {},
                  .keepHistory = true});
         w.said.historyAnswers = {revertRow(1)};
         w.said.yesNoAnswers = {true};
         // Drive 2 is protected from the command line, so the confirmed revert is refused with one
         // error and the file keeps its written content.
         w.chooseFromMenu(2, DriveAction::History);
         ASSERT_EQ(w.said.errors.size(), 1u);
         EXPECT_TRUE(startsWith(w.said.errors[0], "Drive 2 could not be reverted: "))
             << w.said.errors[0];
         EXPECT_EQ(contentOf(disk), written);
     }},
    {"LoadAsScratchServesTheImageButNeverRemembersIt",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path kept = image(scratch, "kept.dsk");
         const fs::path disk = image(scratch, "disk.dsk");
         w.store("Drive1", textSetting(utf8(kept)));
         w.start({});
         // Drive 1 held the remembered kept.dsk; unloading clears that entry before the scratch
         // load.
         w.clickUnload(1);
         w.said.openAnswers = {disk};
         w.chooseFromMenu(1, DriveAction::LoadScratch);
         EXPECT_TRUE(w.session().drives().isScratch(1));
         EXPECT_TRUE(startsWith(w.pathField(1), "[scratch] ")) << w.pathField(1);
         EXPECT_FALSE(w.menuItem(1, DriveAction::LoadScratch).enabled);
         // A scratch drive offers neither LoadScratch nor History. At close its slot is stored
         // empty, and no history file is made.
         EXPECT_FALSE(w.menuItem(1, DriveAction::History).enabled) << "its writes go anyway";
         w.close();
         EXPECT_EQ(w.stored("Drive1").text, "") << "a scratch disk is for this run only";
         EXPECT_FALSE(fs::exists(scratch / ".disk.dsk.history"));
     }},
    {"ScratchAndNoHistoryFromTheCommandLine",
     [](ScenarioWindow& w, const fs::path& scratch) {
         const fs::path remembered = image(scratch, "remembered.dsk");
         const fs::path disk = image(scratch, "disk.dsk");
         w.store("Drive0", textSetting(utf8(remembered)));
         // Drives 0 and 3 hold images, one remembered and one from the command line, while drive 2
         // is empty, so only --scratch 2 gives an error; keepHistory false applies to drives
         // loaded later too.
         w.start({.port = {},
                  .baudRate = {},
                  .mounts = {{3, disk}},
                  .protectedDrives = {},
                  .scratchDrives = {0, 3, 2},
                  .keepHistory = false});
         ASSERT_EQ(w.said.errors.size(), 1u);
         EXPECT_EQ(w.said.errors[0], "--scratch 2: drive 2 has no image");
         EXPECT_TRUE(w.session().drives().isScratch(0)) << "a remembered drive too";
         EXPECT_TRUE(w.session().drives().isScratch(3));
         EXPECT_TRUE(startsWith(w.pathField(3), "[scratch] ")) << w.pathField(3);
         w.said.openAnswers = {remembered};
         w.clickLoad(1);
         EXPECT_FALSE(w.session().drives().keepsHistory(1)) << "--no-history";
         EXPECT_FALSE(w.menuItem(1, DriveAction::History).enabled);
         w.close();
         // Its scratch use does not replace the remembered entry, and the next plain start serves
         // drive 0 normally, with history.
         EXPECT_EQ(w.stored("Drive0").text, utf8(remembered)) << "kept for the next run";
         w.start({});
         EXPECT_FALSE(w.session().drives().isScratch(0));
         EXPECT_TRUE(w.session().drives().keepsHistory(0));
     }},
};

}  // namespace

ServerOptions runOf(const ScenarioStart& given) {
    ServerOptions run;
    run.mode = RunMode::Window;
    // Port and rate are copied only when given, and baudRateGiven marks a rate taken from the
    // start values.
    if (given.port) {
        run.port = *given.port;
    }
    if (given.baudRate) {
        run.baudRate = *given.baudRate;
        run.baudRateGiven = true;
    }
    for (const auto& [drive, path] : given.mounts) {
        // Each mount's path goes in as UTF-8 text.
        run.drives.push_back({drive, utf8(path)});
    }
    run.protectedDrives = given.protectedDrives;
    run.scratchDrives = given.scratchDrives;
    // keepHistory is copied as given, so false here stands for the scenario's --no-history.
    run.session.keepHistory = given.keepHistory;
    return run;
}

const std::vector<Scenario>& windowScenarios() {
    return kScenarios;
}

}  // namespace corvid::testing
