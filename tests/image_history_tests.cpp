// The history of an image: write sequences against checkpoints, reverts to each, the bound,
// scratch drives, and crashes at every point of a write sequence on a disk that loses power.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "app/commands/history_commands.h"
#include "core/images/drive_slots.h"
#include "core/images/history_records.h"
#include "core/images/image_history.h"
#include "crashing_disk.h"
#include "temp_image.h"

namespace corvid {
namespace {

using testing::CrashFate;
using testing::CrashingDisk;
using testing::openedImage;
using testing::readWholeFile;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// Length in bytes of one track in these tests. A track number times this gives its offset, so
// track 3 starts at byte 13152.
constexpr std::int32_t kTrack = 4384;

// Deterministic test bytes for a given length and seed, cut to eight bits. Seed 1 gives 31, 38, 45
// at indices 0, 1, 2, and at index 32 gives 31 + 224 + 1 = 256, which wraps to 0. Because 31 is
// odd, any two seeds used here give different bytes at index 0.
Bytes pattern(std::size_t length, int seed) {
    Bytes data(length);
    for (std::size_t i = 0; i < length; ++i) {
        // The term i >> 5 moves the sequence up by one every 32 bytes. Without it, i * 7 alone
        // would repeat every 256 bytes, and separate stretches of a track could hold the same
        // bytes.
        data[i] = static_cast<std::uint8_t>(seed * 31 + i * 7 + (i >> 5));
    }
    return data;
}

// History settings with keeping on, the given bound and no syncing. The clock is fake, so times do
// not depend on the real clock.
HistorySettings keeping(std::uint64_t limitBytes = kDefaultHistoryLimitBytes) {
    // One counter for the whole process, shared by every settings object made here. The times it
    // hands out go up across all drives and all tests, never back.
    static std::int64_t fakeNow = 1'800'000'000'000;
    // The lambda captures nothing and reads the static directly. Each call adds 1000, so two
    // checkpoints made one after the other always differ in unixMs, which the test at 357 relies
    // on.
    return {.enabled = true, .limitBytes = limitBytes, .sync = false, .unixMsNow = [] {
                return fakeNow += 1000;
            }};
}

// One step of a sequence run against a drive.
struct Step {
    // Write writes a stretch. Quiet reports an idle line and notes the newest checkpoint. Demand
    // asks for a checkpoint. Remount unmounts and mounts slot 0 again. Revert goes back to one of
    // the checkpoints noted so far.
    enum class Kind { Write, Quiet, Demand, Remount, Revert } kind = Kind::Write;
    // Write: the stretch at offset track × length, and the seed of its bytes.
    std::int64_t track = 0;
    // The offset is track × length, so a short block's track counts in units of its own length.
    // For example, write(20, 2, 256) lands at byte 5120, inside track 1's bytes 4384 to 8767.
    std::int32_t length = kTrack;
    int seed = 0;
    // Revert: which checkpoint, by the order the sequence made them (0 = the mount's).
    std::size_t nth = 0;
};
// Aggregate order is kind, track, length, seed, nth; the revert index stays 0 for writes.
Step write(std::int64_t track, int seed, std::int32_t length = kTrack) {
    return {Step::Kind::Write, track, length, seed, 0};
}
// The non-write steps leave every other field at zero, and run never reads those fields.
Step quiet() {
    return {Step::Kind::Quiet, 0, 0, 0, 0};
}
Step demand() {
    return {Step::Kind::Demand, 0, 0, 0, 0};
}
Step remount() {
    return {Step::Kind::Remount, 0, 0, 0, 0};
}
// nth indexes HistoryDrive::made, not a checkpoint id. Index 0 is always the first mount's
// checkpoint.
Step revertTo(std::size_t nth) {
    return {Step::Kind::Revert, 0, 0, 0, nth};
}

// A drive with a history on a real image, and what the image was at each checkpoint.
class HistoryDrive {
  public:
    // The image is tracks × kTrack bytes, named disk.dsk in dir, and it goes in slot 0.
    HistoryDrive(const TempDir& dir, std::uint64_t tracks, HistorySettings settings = keeping())
        : image(dir.makeImage("disk.dsk", tracks * kTrack)) {
        // The settings must be in place before the mount, since the mount opens the history with
        // them.
        slots.setHistorySettings(std::move(settings));
        // The first mount's checkpoint becomes made[0], which every revertTo(0) targets.
        mount();
    }

    // Mounts slot 0 by name and expects no history notice, meaning the history was found whole. A
    // failed ASSERT here only leaves this function, so callers check HasFatalFailure themselves.
    void mount() {
        const MountResult mounted = slots.mount(MountRequest::byName(0, image));
        ASSERT_TRUE(mounted.mounted) << mounted.error;
        EXPECT_EQ(mounted.historyNotice, "");
        // Right after a mount, the newest checkpoint listed is the mount's own, and its content is
        // the image as it was mounted.
        note(newestId());
    }

    // The listing runs oldest first, so back() is the newest. An empty listing gives 0, which no
    // real checkpoint is expected to use.
    std::uint64_t newestId() const {
        const DriveHistory listing = slots.history(0);
        return listing.checkpoints.empty() ? 0 : listing.checkpoints.back().id;
    }

    // Remembers what the image is as checkpoint `id`.
    void note(std::uint64_t id) {
        if (std::find(made.begin(), made.end(), id) == made.end()) {
            made.push_back(id);
        }
        content[id] = readWholeFile(image);
    }

    void run(const Step& step) {
        switch (step.kind) {
            case Step::Kind::Write: {
                // The seed alone picks the bytes, so the same step always writes the same data.
                const Bytes data = pattern(static_cast<std::size_t>(step.length), step.seed);
                const TrackWriteResult result =
                    slots.writeTrack(0, static_cast<std::uint64_t>(step.track) * step.length, data);
                ASSERT_TRUE(result.written);
                // If the history stopped keeping during a write, later reverts would test nothing.
                // historyTrouble says why it stopped.
                ASSERT_FALSE(result.historyStopped) << slots.historyTrouble();
                break;
            }
            case Step::Kind::Quiet:
                // A quiet line is expected to make a checkpoint of the image as it now stands.
                // That checkpoint is then the newest, and it is noted with the file's bytes.
                ASSERT_TRUE(slots.lineWentQuiet()) << slots.historyTrouble();
                note(newestId());
                break;
            case Step::Kind::Demand: {
                const HistoryOutcome outcome = slots.checkpoint(0);
                ASSERT_TRUE(outcome.ok) << outcome.error;
                // A requested checkpoint gives its id directly in the outcome, so no listing is
                // needed.
                note(outcome.checkpoint);
                break;
            }
            case Step::Kind::Remount:
                // The history is expected to outlive the unmount. mount() notes the new mount's
                // checkpoint as one more entry.
                slots.unmount(0);
                mount();
                break;
            case Step::Kind::Revert: {
                // A bad index is a fault in the row, not in the history, so it stops the test.
                ASSERT_LT(step.nth, made.size());
                const std::uint64_t id = made[step.nth];
                const HistoryOutcome outcome = slots.revert(0, id);
                ASSERT_TRUE(outcome.ok) << outcome.error;
                // The file is checked right after the revert and before any further writes, with
                // the id in the message.
                ASSERT_EQ(readWholeFile(image), content[id]) << "revert to checkpoint " << id;
                // A revert makes a checkpoint of its own, holding the reverted bytes. Noting it
                // lets a later revertTo reach it, and lets the final loop check it too.
                note(outcome.checkpoint);
                break;
            }
        }
    }

    // The image path, the slot table under test, and the record of what each checkpoint must give
    // back.
    std::filesystem::path image;
    DriveSlots slots;
    // The checkpoints in the order they were made, and the image at each.
    std::vector<std::uint64_t> made;
    std::map<std::uint64_t, Bytes> content;
};

TEST(ImageHistoryTest, EveryCheckpointOfAWriteSequenceRevertsByteForByte) {
    struct Row {
        const char* says;
        std::uint64_t tracks;
        std::vector<Step> steps;
    };
    // Each row is a fresh image and a step list. The third row starts with four tracks and writes
    // tracks 6 and 9, so the image grows to 10 tracks; reverting to earlier checkpoints must cut
    // it back.
    const Row rows[] = {
        {"one track written twice between checkpoints",
         8,
         {write(3, 1), write(3, 2), quiet(), write(3, 3), write(5, 4), quiet()}},
        {"tracks and short blocks over the same bytes",
         8,
         {write(1, 1), write(20, 2, 256), quiet(), write(21, 3, 256), write(1, 4), demand(),
          write(0, 5, 8192)}},
        {"writes past the image's end grow it; going back cuts it again",
         4,
         {write(2, 1), quiet(), write(6, 2), quiet(), write(9, 3), write(4, 4)}},
        {"the history outlives an unmount and a mount",
         6,
         {write(0, 1), quiet(), remount(), write(0, 2), write(4, 3), remount(), write(5, 4)}},
        {"a revert is a checkpoint: it can be undone, and writes go on after it",
         6,
         {write(1, 1), quiet(), write(2, 2), write(1, 3), revertTo(1), write(2, 4), quiet(),
          revertTo(2), revertTo(0), write(3, 5)}},
        {"a revert with writes since the newest checkpoint keeps them as a checkpoint",
         5,
         {write(0, 1), quiet(), write(0, 2), write(4, 3), revertTo(0), write(1, 4)}},
    };
    // Each row gets its own folder and drive, so no history carries over between rows.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        TempDir dir;
        HistoryDrive drive(dir, row.tracks);
        for (const Step& step : row.steps) {
            drive.run(step);
            // An ASSERT that fails inside run only leaves run. This check stops the whole test
            // there, and the remaining rows are skipped.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
        // The image as the sequence left it is a checkpoint too.
        ASSERT_TRUE(drive.slots.lineWentQuiet());
        // Without this quiet and note, the writes after the last checkpoint would never be
        // checked.
        drive.note(drive.newestId());

        // Every checkpoint, newest to oldest and back, reverts to exactly what it was.
        std::vector<std::uint64_t> order(drive.made.rbegin(), drive.made.rend());
        order.insert(order.end(), drive.made.begin(), drive.made.end());
        for (const std::uint64_t id : order) {
            // These reverts are not noted, so made stays the list being checked. The checkpoints
            // they make add to the history without changing what each old id must give back.
            const HistoryOutcome outcome = drive.slots.revert(0, id);
            ASSERT_TRUE(outcome.ok) << "checkpoint " << id << ": " << outcome.error;
            EXPECT_EQ(readWholeFile(drive.image), drive.content[id]) << "checkpoint " << id;
        }
    }
}

// Track 2 is written three times, then track 5, then a 256-byte block at 40 × 256 = 10240, which
// lies inside track 2's bytes 8768 to 13151. Then a quiet, track 7, and a remount.
TEST(ImageHistoryTest, EachCheckpointSaysWhenAndWhatWasWrittenAfterIt) {
    TempDir dir;
    HistoryDrive drive(dir, 8);
    for (const Step& step : {write(2, 1), write(2, 2), write(2, 3), write(5, 4), write(40, 5, 256),
                             quiet(), write(7, 6), remount()}) {
        drive.run(step);
    }
    const DriveHistory listing = drive.slots.history(0);
    // Three checkpoints are expected: the first mount, the quiet, and the mount after the remount.
    // Track 7's write belongs to the quiet checkpoint.
    ASSERT_EQ(listing.checkpoints.size(), 3u) << listing.error;
    const Checkpoint& mounted = listing.checkpoints[0];
    EXPECT_EQ(mounted.reason, CheckpointReason::Mounted);
    EXPECT_EQ(mounted.imageBytes, 8u * kTrack);
    ASSERT_EQ(mounted.writes.size(), 3u);
    // The writes are expected in offset order: 8768, then 10240, then 21920. The 256-byte block is
    // listed apart from the track it lies in, because its length differs.
    EXPECT_EQ(mounted.writes[0].offset, 2u * kTrack);
    // Three writes of the same stretch are one entry with a count of 3, not three entries.
    EXPECT_EQ(mounted.writes[0].writes, 3u) << "track 2, three times";
    EXPECT_EQ(mounted.writes[1].offset, 40u * 256);
    EXPECT_EQ(mounted.writes[1].length, 256u);
    EXPECT_EQ(mounted.writes[2].offset, 5u * kTrack);
    EXPECT_TRUE(mounted.countsExact) << "the unmount wrote the counts";
    const Checkpoint& afterQuiet = listing.checkpoints[1];
    EXPECT_EQ(afterQuiet.reason, CheckpointReason::Quiet);
    // The fake clock in keeping guarantees this: every checkpoint's time is at least 1000 past the
    // one before.
    EXPECT_GT(afterQuiet.unixMs, mounted.unixMs);
    ASSERT_EQ(afterQuiet.writes.size(), 1u);
    EXPECT_EQ(afterQuiet.writes[0].offset, 7u * kTrack);
    EXPECT_EQ(listing.checkpoints[2].reason, CheckpointReason::Mounted);
    // The newest checkpoint, from the remount, had nothing written after it.
    EXPECT_TRUE(listing.checkpoints[2].writes.empty());

    // The expected line groups stretches by length and names each by offset divided by length.
    // 8768 / 4384 is 2, shown as "2 (3x)", and 21920 / 4384 is 5, both "of 4384 bytes". 10240 /
    // 256 is 40, "of 256 bytes".
    const std::string line = describeCheckpoint(mounted);
    EXPECT_NE(line.find("mounted"), std::string::npos) << line;
    EXPECT_NE(line.find("2 (3x), 5 of 4384 bytes; 40 of 256 bytes"), std::string::npos) << line;
}

// The bound is 3 × 4384 + 400 = 13552 bytes of history.
TEST(ImageHistoryTest, TheBoundDropsTheOldestCheckpointsFirstAndNeverTheNewest) {
    TempDir dir;
    // Room for about three saved tracks.
    HistoryDrive drive(dir, 10, keeping(3 * kTrack + 400));
    // Six rounds each write one track and then a quiet, giving six checkpoints after the mount's,
    // each owning one saved track.
    for (int round = 0; round < 6; ++round) {
        drive.run(write(round, round + 1));
        drive.run(quiet());
    }
    // The newest checkpoint stays even when its own saves exceed the bound.
    drive.run(write(7, 20));
    drive.run(write(8, 21));
    drive.run(write(9, 22));
    drive.run(write(6, 23));

    const DriveHistory listing = drive.slots.history(0);
    ASSERT_FALSE(listing.checkpoints.empty());
    std::vector<std::uint64_t> kept;
    for (const Checkpoint& c : listing.checkpoints) {
        kept.push_back(c.id);
    }
    // The newest checkpoint noted must survive any trimming.
    EXPECT_EQ(kept.back(), drive.made.back()) << "the newest is kept";
    EXPECT_LT(kept.size(), drive.made.size()) << "some were dropped";
    // What is kept is the newest run of checkpoints, with no gap.
    for (std::size_t i = 1; i < kept.size(); ++i) {
        EXPECT_EQ(kept[i], kept[i - 1] + 1);
    }
    // Sums the regular files in the history folder, the segments and any marker files, as they lie
    // on disk.
    std::uint64_t onDisk = 0;
    for (const auto& entry : std::filesystem::directory_iterator(historyFolderFor(drive.image))) {
        onDisk += entry.is_regular_file() ? entry.file_size() : 0;
    }
    // 5 × 4384 = 21920 bytes. That leaves room for the newest checkpoint's four tracks plus record
    // heads, but not much more.
    EXPECT_LE(onDisk, 5u * kTrack) << "the newest segment may pass the bound, no more";
    // Newest first, so each revert starts from a state the kept checkpoints can reach.
    for (auto id = kept.rbegin(); id != kept.rend(); ++id) {
        ASSERT_TRUE(drive.slots.revert(0, *id).ok) << *id;
        EXPECT_EQ(readWholeFile(drive.image), drive.content[*id]) << "checkpoint " << *id;
    }
    // The mount's checkpoint is the oldest, so the bound must have dropped it. A revert to it must
    // fail with a clear message.
    const HistoryOutcome gone = drive.slots.revert(0, drive.made.front());
    EXPECT_FALSE(gone.ok);
    EXPECT_NE(gone.error.find("there is no checkpoint"), std::string::npos) << gone.error;
}

TEST(ImageHistoryTest, AnImageChangedByAnotherProgramDropsTheCheckpointsThatNoLongerApply) {
    TempDir dir;
    HistoryDrive drive(dir, 4);
    drive.run(write(1, 1));
    // The history is closed with the image unmounted, before the file is changed behind its back.
    drive.slots.unmount(0);
    // Another program writes the image while it is not mounted.
    dir.makeFile("disk.dsk", pattern(4 * kTrack, 9));

    const MountResult mounted = drive.slots.mount(MountRequest::byName(0, drive.image));
    ASSERT_TRUE(mounted.mounted);
    EXPECT_NE(mounted.historyNotice.find("changed by another program"), std::string::npos)
        << mounted.historyNotice;
    const DriveHistory listing = drive.slots.history(0);
    // Every older checkpoint described an image that no longer exists, so only the new mount's is
    // left, with nothing written after it.
    ASSERT_EQ(listing.checkpoints.size(), 1u) << "only the image as it is now";
    EXPECT_TRUE(listing.checkpoints[0].writes.empty());
}

TEST(ImageHistoryTest, AnImageResizedAfterAKillIsACheckpointOfItsOwnAndARevertUndoesWhole) {
    const struct Row {
        const char* name;
        // The rows give 4 × 4384 + 4384 = 21920 bytes for the grown image and 0 bytes for the cut
        // one.
        std::size_t keptBytes;  // of the image at the quiet checkpoint
        std::size_t addedTracks;
    } rows[] = {
        {"grown by a track", 4 * kTrack, 1},
        {"cut to nothing", 0, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        HistoryDrive drive(dir, 4);
        drive.run(write(1, 1));
        drive.run(quiet());
        const std::uint64_t quietId = drive.made.back();
        const Bytes atQuiet = drive.content[quietId];
        drive.slots.unmount(0);
        // The run was killed, so no clean close says what the image was; then another
        // program changed the image's size.
        ASSERT_TRUE(std::filesystem::remove(historyFolderFor(drive.image) / "closed"));
        // The quiet checkpoint's bytes, cut to keptBytes, with addedTracks of seed 5 after them.
        Bytes changed(atQuiet.begin(),
                      atQuiet.begin() + static_cast<std::ptrdiff_t>(row.keptBytes));
        const Bytes added = pattern(row.addedTracks * kTrack, 5);
        changed.insert(changed.end(), added.begin(), added.end());
        dir.makeFile("disk.dsk", changed);

        drive.mount();
        const std::uint64_t asMounted = drive.newestId();
        // The mount must take the changed image as a new checkpoint rather than treat it as the
        // quiet one.
        EXPECT_NE(asMounted, quietId) << "the quiet checkpoint is not the image as it is";
        const HistoryOutcome reverted = drive.slots.revert(0, quietId);
        ASSERT_TRUE(reverted.ok) << reverted.error;
        const Bytes back = readWholeFile(drive.image);
        EXPECT_EQ(back.size(), atQuiet.size());
        // The bytes are compared whole only when all four tracks were kept. The cut row checks
        // only that the size comes back.
        if (row.keptBytes == atQuiet.size()) {
            EXPECT_EQ(back, atQuiet);
        }
        // The revert changed the image, so it must make a checkpoint of its own, distinct from the
        // mount's.
        EXPECT_NE(reverted.checkpoint, asMounted) << "the revert changed the image";
        const HistoryOutcome undone = drive.slots.revert(0, asMounted);
        ASSERT_TRUE(undone.ok) << undone.error;
        // Going back to the mount's checkpoint must bring back exactly what the other program
        // wrote, including its size.
        EXPECT_EQ(readWholeFile(drive.image), changed);
    }
}

// The steps give made[0] for the mount, then a write, made[1] for the first quiet, a write,
// made[2] for the second quiet, and a final write.
TEST(ImageHistoryTest, AMissingCheckpointDropsTheOlderOnesThatNeedIt) {
    TempDir dir;
    HistoryDrive drive(dir, 4);
    for (const Step& step : {write(0, 1), quiet(), write(1, 2), quiet(), write(2, 3)}) {
        drive.run(step);
    }
    drive.slots.unmount(0);
    // The middle segment is gone (a removal that happened while another did not).
    char name[32];
    // Segment names are the checkpoint id in ten zero-padded digits, so id 2 is 0000000002.seg.
    std::snprintf(name, sizeof name, "%010llu.seg", static_cast<unsigned long long>(drive.made[1]));
    ASSERT_TRUE(std::filesystem::remove(historyFolderFor(drive.image) / name));

    const MountResult mounted = drive.slots.mount(MountRequest::byName(0, drive.image));
    EXPECT_NE(mounted.historyNotice.find("is missing"), std::string::npos) << mounted.historyNotice;
    const DriveHistory listing = drive.slots.history(0);
    ASSERT_FALSE(listing.checkpoints.empty());
    // Checkpoints older than the missing one can no longer be reached, so the listing must start
    // after it.
    EXPECT_GT(listing.checkpoints.front().id, drive.made[1]) << "nothing before the gap is offered";
    EXPECT_FALSE(drive.slots.revert(0, drive.made[0]).ok);
}

TEST(ImageHistoryTest, ACheckpointAskedForOutlivesTheRunWithNothingWrittenAfterIt) {
    TempDir dir;
    HistoryDrive drive(dir, 4);
    // Nothing is written before or after this checkpoint.
    const HistoryOutcome asked = drive.slots.checkpoint(0);
    ASSERT_TRUE(asked.ok) << asked.error;
    drive.slots.unmount(0);
    // listImageHistory reads the history of an image that is not mounted.
    const HistoryListing listing = listImageHistory(drive.image);
    ASSERT_EQ(listing.checkpoints.size(), 1u) << listing.error;
    EXPECT_EQ(listing.checkpoints[0].id, asked.checkpoint);
}

TEST(ImageHistoryTest, NothingIsMadeBesideAnImageThatIsOnlyRead) {
    TempDir dir;
    HistoryDrive drive(dir, 4);
    Bytes buf(kTrack);
    // A read returns the count of bytes it filled, here one whole track from the second track on.
    EXPECT_EQ(drive.slots.readTrack(0, kTrack, buf), buf.size());
    ASSERT_TRUE(drive.slots.lineWentQuiet());
    drive.slots.unmount(0);
    // Reads and an idle line are expected to create no history folder beside the image.
    EXPECT_FALSE(std::filesystem::exists(historyFolderFor(drive.image)));
}

TEST(ImageHistoryTest, OneProgramKeepsAHistoryAtATimeAndTwoDrivesOfOneFileShareIt) {
    TempDir dir;
    HistoryDrive drive(dir, 4);
    drive.run(write(0, 1));
    // The same file in a second drive: one history, and its mount is a checkpoint.
    ASSERT_TRUE(drive.slots.mount(MountRequest::byName(1, drive.image)).mounted);
    ASSERT_TRUE(drive.slots.writeTrack(1, 2 * kTrack, pattern(kTrack, 2)).written);
    // The two checkpoints are slot 0's mount and slot 1's mount. Both slots list the same history,
    // so the counts match.
    EXPECT_EQ(drive.slots.history(1).checkpoints.size(), 2u);
    EXPECT_EQ(drive.slots.history(0).checkpoints.size(), 2u);

    // Another slot table stands for another program: it serves the image without a history.
    DriveSlots other;
    other.setHistorySettings(keeping());
    const MountResult second = other.mount(MountRequest::byName(0, drive.image));
    ASSERT_TRUE(second.mounted);
    EXPECT_NE(second.historyNotice.find("in use by another program"), std::string::npos)
        << second.historyNotice;
    // The other table serves the image but keeps no history of it.
    EXPECT_FALSE(other.keepsHistory(0));

    // A revert through slot 1 to slot 0's mount checkpoint works because the history is one.
    ASSERT_TRUE(drive.slots.revert(1, drive.made.front()).ok);
    EXPECT_EQ(readWholeFile(drive.image), drive.content[drive.made.front()]);
}

// A history belongs to the file a drive holds open, not to the name it had: renamed while
// mounted, the image keeps its own history, and the new file under its old name gets another.
TEST(ImageHistoryTest, ARenamedImageKeepsItsHistoryAndTheNewFileOfItsNameGetsItsOwn) {
    TempDir dir;
    HistoryDrive drive(dir, 8);
    drive.run(write(1, 1));
    const std::filesystem::path renamed = dir.path() / "old.dsk";
    std::error_code renaming;
    // The error_code overload lets the test skip on systems that refuse to rename an open file,
    // instead of throwing.
    std::filesystem::rename(drive.image, renamed, renaming);
    if (renaming) {
        GTEST_SKIP() << "an open image cannot be renamed here: " << renaming.message();
    }
    // A new file, four times longer than one track by two, takes the old name. Slot 1 then mounts
    // that new file.
    dir.makeFile("disk.dsk", pattern(8 * kTrack, 9));
    const MountResult second = drive.slots.mount(MountRequest::byName(1, drive.image));
    ASSERT_TRUE(second.mounted) << second.error;
    ASSERT_TRUE(drive.slots.keepsHistory(1)) << second.historyNotice;
    ASSERT_TRUE(drive.slots.writeTrack(1, 5 * kTrack, pattern(kTrack, 5)).written);
    const Bytes newDisk = readWholeFile(drive.image);

    // Tells whether any checkpoint of the slot's history lists a write at that exact offset.
    const auto lists = [&](std::int32_t slot, std::uint64_t offset) {
        for (const Checkpoint& checkpoint : drive.slots.history(slot).checkpoints) {
            for (const TrackWrites& w : checkpoint.writes) {
                if (w.offset == offset) {
                    return true;
                }
            }
        }
        return false;
    };
    // Each slot's history holds only its own file's write: track 5 for slot 1, track 1 for slot 0.
    EXPECT_FALSE(lists(0, 5 * kTrack)) << "the other disk's write is not in drive 0's history";
    EXPECT_TRUE(lists(1, 5 * kTrack));
    EXPECT_TRUE(lists(0, 1 * kTrack));
    EXPECT_FALSE(lists(1, 1 * kTrack));

    const HistoryOutcome back = drive.slots.revert(0, drive.made.front());
    ASSERT_TRUE(back.ok) << back.error;
    // Slot 0's revert reaches its file under the new name and leaves the file under the old name
    // as it was.
    EXPECT_EQ(readWholeFile(renamed), drive.content[drive.made.front()]);
    EXPECT_EQ(readWholeFile(drive.image), newDisk) << "the other disk is untouched";

    // Each history stands beside its own image's name, for the next run.
    drive.slots.unmountAll();
    const HistoryListing own = listImageHistory(renamed);
    EXPECT_EQ(own.error, "");
    EXPECT_GE(own.checkpoints.size(), 2u);
    const HistoryListing other = listImageHistory(drive.image);
    EXPECT_EQ(other.error, "");
    ASSERT_FALSE(other.checkpoints.empty());
    // The first checkpoint of the new file's history is its mount. Reverting there undoes the
    // track-5 write and gives back seed 9's bytes.
    const RevertResult undone = revertImage(drive.image, other.checkpoints.front().id, keeping());
    ASSERT_TRUE(undone.reverted) << undone.error;
    EXPECT_EQ(readWholeFile(drive.image), pattern(8 * kTrack, 9));
}

// Moved out of its folder while mounted, with another file put under its name: the history has
// no name to follow, so it is kept aside, never handed to the new file.
TEST(ImageHistoryTest, AnImageMovedAwayLeavesItsHistoryAsideAndTheNewFileStartsAfresh) {
    TempDir dir;
    HistoryDrive drive(dir, 8);
    drive.run(write(1, 1));
    std::filesystem::create_directory(dir.path() / "elsewhere");
    std::error_code moving;
    // Moves the open image into a subfolder under the same file name. The history folder stays
    // beside the old path.
    std::filesystem::rename(drive.image, dir.path() / "elsewhere" / "disk.dsk", moving);
    if (moving) {
        GTEST_SKIP() << "an open image cannot be moved here: " << moving.message();
    }
    dir.makeFile("disk.dsk", pattern(8 * kTrack, 9));
    const MountResult second = drive.slots.mount(MountRequest::byName(1, drive.image));
    ASSERT_TRUE(second.mounted) << second.error;
    // The notice names drive 0, whose history can no longer follow its file.
    EXPECT_NE(second.historyNotice.find("drive 0: its image is no longer under its name"),
              std::string::npos)
        << second.historyNotice;
    // Drive 0 stops keeping history, and drive 1 starts a history of its own for the new file.
    EXPECT_FALSE(drive.slots.keepsHistory(0));
    ASSERT_TRUE(drive.slots.keepsHistory(1));
    ASSERT_EQ(drive.slots.history(1).checkpoints.size(), 1u) << "a new history of its own";
    EXPECT_TRUE(drive.slots.history(1).checkpoints.front().writes.empty());
    bool aside = false;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        // The old history is expected to be renamed beside the image with this prefix, not
        // deleted.
        aside = aside || entry.path().filename().string().starts_with(".disk.dsk.history.moved-");
    }
    EXPECT_TRUE(aside) << "the old history is kept";
}

// Steps: the mount (made[0]), track 0, a quiet (made[1]), then track 3, written after the last
// checkpoint.
TEST(ImageHistoryTest, TheCommandLineRevertsAnImageNotMountedAndListsItsCheckpoints) {
    TempDir dir;
    HistoryDrive drive(dir, 4);
    drive.run(write(0, 1));
    drive.run(quiet());
    drive.run(write(3, 2));
    drive.slots.unmount(0);
    const Bytes last = readWholeFile(drive.image);

    const HistoryListing listing = listImageHistory(drive.image);
    ASSERT_EQ(listing.error, "");
    // The two checkpoints listed are the mount's and the quiet's.
    ASSERT_EQ(listing.checkpoints.size(), 2u);

    RevertResult reverted = revertImage(drive.image, drive.made[0], keeping());
    ASSERT_TRUE(reverted.reverted) << reverted.error;
    EXPECT_EQ(readWholeFile(drive.image), drive.content[drive.made[0]]);
    // Undone: the state before the revert is the checkpoint before the revert's own.
    const HistoryListing after = listImageHistory(drive.image);
    // The unflushed track-3 write makes the image differ from every checkpoint. The revert is
    // expected to add one checkpoint for the state before it and one for the result, four at
    // least.
    ASSERT_GE(after.checkpoints.size(), 4u);
    EXPECT_EQ(after.checkpoints.back().reason, CheckpointReason::Reverted);
    EXPECT_EQ(after.checkpoints.back().revertedTo, drive.made[0]);
    const Checkpoint& before = after.checkpoints[after.checkpoints.size() - 2];
    EXPECT_EQ(before.reason, CheckpointReason::BeforeRevert);
    reverted = revertImage(drive.image, before.id, keeping());
    ASSERT_TRUE(reverted.reverted) << reverted.error;
    // Going to the BeforeRevert checkpoint gives back the image as it was before the revert, track
    // 3 included.
    EXPECT_EQ(readWholeFile(drive.image), last);

    const struct {
        std::filesystem::path image;
        std::uint64_t checkpoint;
        const char* says;
    } refused[] = {
        {dir.path() / "missing.dsk", 1, "Cannot open file"},
        {drive.image, 999, "there is no checkpoint 999"},
        {dir.makeImage("fresh.dsk", 100), 1, "the image has no history"},
    };
    for (const auto& row : refused) {
        const RevertResult result = revertImage(row.image, row.checkpoint, keeping());
        EXPECT_FALSE(result.reverted) << row.says;
        EXPECT_NE(result.error.find(row.says), std::string::npos) << result.error;
    }
}

// Another slot table stands for another program serving the image: in every way it can serve
// it, a revert of the file is refused and the image stays as it is. One file in two drives
// keeps it refused until both let it go; a revert under way keeps a mount out.
TEST(ImageHistoryTest, TheCommandLineRevertIsRefusedWhileAnotherProgramServesTheImage) {
    TempDir dir;
    HistoryDrive drive(dir, 4);
    drive.run(write(1, 1));
    drive.slots.unmount(0);
    const Bytes written = readWholeFile(drive.image);
    // Each refusal must leave the file byte for byte as it was before the check.
    const auto refused = [&](const std::string& how) {
        const RevertResult result = revertImage(drive.image, drive.made[0], keeping());
        EXPECT_FALSE(result.reverted) << how;
        EXPECT_NE(result.error.find("another program is serving"), std::string::npos)
            << how << ": " << result.error;
        EXPECT_EQ(readWholeFile(drive.image), written) << how;
    };

    const struct {
        const char* how;
        bool history;
        // protect and scratch are passed to MountRequest::byName in that order, as the scratch
        // test below passes them.
        bool protect;
        bool scratch;
    } served[] = {
        {"with its history", true, false, false},
        {"with no history", false, false, false},
        {"as a scratch drive", true, false, true},
        {"write-protected", false, true, false},
    };
    for (const auto& row : served) {
        // A new table for each row. It goes out of scope at the end of the iteration, so the next
        // row starts with nobody serving the image.
        DriveSlots other;
        HistorySettings settings = keeping();
        // Only the row decides whether the other table keeps history. The write-protected row
        // keeps none.
        settings.enabled = row.history;
        other.setHistorySettings(settings);
        ASSERT_TRUE(
            other.mount(MountRequest::byName(3, drive.image, row.protect, row.scratch)).mounted)
            << row.how;
        refused(row.how);
    }

    DriveSlots twice;
    ASSERT_TRUE(twice.mount(MountRequest::byName(0, drive.image)).mounted);
    ASSERT_TRUE(twice.mount(MountRequest::byName(1, drive.image)).mounted);
    // With slot 1 still holding the file, releasing slot 0 alone must not let a revert through.
    twice.unmount(0);
    refused("the file still in its second drive");
    twice.unmount(1);

    {
        // An exclusive lock held on the image stands for a revert under way. It ends with this
        // scope, when reverting is destroyed.
        ImageFile reverting = testing::openedImage(drive.image);
        std::string error;
        ASSERT_TRUE(reverting.lockExclusive(error)) << error;
        const MountResult kept = twice.mount(MountRequest::byName(0, drive.image));
        EXPECT_FALSE(kept.mounted);
        EXPECT_NE(kept.error.find("It is being reverted by another program"), std::string::npos)
            << kept.error;
    }

    // Nobody serves the image and the lock is gone, so the same revert now succeeds.
    const RevertResult reverted = revertImage(drive.image, drive.made[0], keeping());
    ASSERT_TRUE(reverted.reverted) << reverted.error;
    EXPECT_EQ(readWholeFile(drive.image), drive.content[drive.made[0]]);
}

// The records' CRC-32 is the one every stored history was written with: the reflected
// polynomial 0xEDB88320, here computed a bit at a time, at every length around the eight-byte
// steps, from every alignment, and carried on across a split.
TEST(HistoryRecordsTest, TheCrcIsTheBitwiseCrc32OfEveryLengthAlignmentAndSplit) {
    // A reference CRC computed bit by bit: no table, no pre- or post-inversion.
    const auto bitwise = [](std::uint32_t c, std::span<const std::uint8_t> bytes) {
        for (const std::uint8_t b : bytes) {
            c ^= b;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
        }
        return c;
    };
    // 0xCBF43926 is the well-known CRC-32 check value of these nine ASCII digits. crcUpdate starts
    // from all ones and the result is inverted here.
    const std::string check = "123456789";
    EXPECT_EQ(records::crcUpdate(
                  0xFFFFFFFFu,
                  std::span(reinterpret_cast<const std::uint8_t*>(check.data()), check.size())) ^
                  0xFFFFFFFFu,
              0xCBF43926u);

    // 4136 random bytes from a fixed seed, so every run checks the same data. The largest span, 7
    // + 4101 = 4108 bytes, fits.
    Bytes data(4096 + 40);
    std::mt19937 random(29);
    for (std::uint8_t& b : data) {
        b = static_cast<std::uint8_t>(random());
    }
    // Lengths sit around multiples of 8 and 64 and at 4096 and 4101, with starts 0 to 7 bytes in.
    // Any word-at-a-time path in crcUpdate gets every head and tail it could have.
    const std::size_t lengths[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 63, 64, 65, 4096, 4101};
    for (std::size_t from = 0; from < 8; ++from) {
        for (const std::size_t length : lengths) {
            const std::span<const std::uint8_t> bytes(data.data() + from, length);
            // crcUpdate is compared from three starting values. This shows it carries on from any
            // value and adds no inversion of its own.
            for (const std::uint32_t start : {0xFFFFFFFFu, 0u, 0x12345678u}) {
                EXPECT_EQ(records::crcUpdate(start, bytes), bitwise(start, bytes))
                    << length << " bytes from " << from << ", from CRC " << start;
            }
            // length / 3, so 4101 splits at 1367 and lengths 0 to 2 split at 0. Feeding the second
            // part on from the first's result must equal one pass.
            const std::size_t cut = length / 3;
            EXPECT_EQ(records::crcUpdate(records::crcUpdate(0xFFFFFFFFu, bytes.first(cut)),
                                         bytes.subspan(cut)),
                      bitwise(0xFFFFFFFFu, bytes))
                << length << " bytes from " << from << ", split at " << cut;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Damaged histories. What lies beside an image may have been written by anything: records with
// good checksums that say what no run of ours writes, files far larger than any history.

// Records as the history writes them: a head of type, length and CRC-32, then the payload.
class RecordWriter {
  public:
    // The payload is 40 bytes: id at 0, a time of the base plus id × 1000 at 8, the reason byte at
    // 16 (always Mounted here), and imageBytes at 24. The rest is zero. The record has type 1, 52
    // bytes with its head.
    Bytes checkpoint(std::uint64_t id, std::uint64_t imageBytes) const {
        Bytes p(40, 0);
        put(p, 0, id, 8);
        put(p, 8, 1'800'000'000'000ull + id * 1000, 8);
        p[16] = static_cast<std::uint8_t>(CheckpointReason::Mounted);
        put(p, 24, imageBytes, 8);
        return record(1, p);
    }
    // The old content of [offset, offset + length), of which `old` was there.
    Bytes save(std::uint64_t offset, std::uint32_t length, const Bytes& old) const {
        Bytes p(16, 0);
        put(p, 0, offset, 8);
        put(p, 8, length, 4);
        put(p, 12, old.size(), 4);
        p.insert(p.end(), old.begin(), old.end());
        return record(2, p);
    }
    // Offset, length and a write count, with no data following. Type 3.
    Bytes counts(std::uint64_t offset, std::uint32_t length, std::uint32_t writes) const {
        Bytes p(16, 0);
        put(p, 0, offset, 8);
        put(p, 8, length, 4);
        put(p, 12, writes, 4);
        return record(3, p);
    }

  private:
    // Little-endian, lowest byte first. 0x0102 in two bytes becomes 02 01. Bits above the count
    // given are dropped, so sizes past 32 bits would wrap in a four-byte field.
    static void put(Bytes& to, std::size_t at, std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            to[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
        }
    }
    // The same bitwise CRC as the reference above. It is written again here so that crafted
    // records do not depend on records::crcUpdate, which is under test.
    static std::uint32_t crc(std::uint32_t c, const std::uint8_t* from, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            c ^= from[i];
            for (int k = 0; k < 8; ++k) {
                c = (c & 1u) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
        }
        return c;
    }
    // A 12-byte head of type, payload length and CRC. The CRC runs over the first 8 head bytes and
    // then the payload, starting from all ones, inverted at the end. The CRC field itself is not
    // covered.
    static Bytes record(std::uint32_t type, const Bytes& payload) {
        Bytes r(12, 0);
        put(r, 0, type, 4);
        put(r, 4, payload.size(), 4);
        const std::uint32_t sum =
            crc(crc(0xFFFFFFFFu, r.data(), 8), payload.data(), payload.size()) ^ 0xFFFFFFFFu;
        put(r, 8, sum, 4);
        r.insert(r.end(), payload.begin(), payload.end());
        return r;
    }
};

// Concatenates records in order, making one segment file's content.
Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// The real history folder, with every read from its files measured.
class MeasuredFolder final : public HistoryFolder {
  public:
    // largest is the biggest buffer any single read asked for. total is the bytes reads actually
    // returned. Shared, so the test still holds the numbers after the history, which owns the
    // folder, is gone.
    struct Reads {
        std::size_t largest = 0;
        std::uint64_t total = 0;
    };
    // Every call goes to a real folder beside the image. Only the files it hands out are wrapped.
    MeasuredFolder(const std::filesystem::path& image, std::shared_ptr<Reads> into)
        : inner(image, false), reads(std::move(into)) {}

    bool exists() const override { return inner.exists(); }
    bool lock(bool create, std::string& error) override { return inner.lock(create, error); }
    std::vector<std::string> names() const override { return inner.names(); }
    // Files opened or created are wrapped so that every read through them is counted.
    std::unique_ptr<StoredFile> open(const std::string& name, std::string& error) override {
        return measured(inner.open(name, error));
    }
    std::unique_ptr<StoredFile> create(const std::string& name, std::string& error) override {
        return measured(inner.create(name, error));
    }
    bool remove(const std::string& name, std::string& error) override {
        return inner.remove(name, error);
    }
    bool sync(std::string& error) override { return inner.sync(error); }
    std::optional<std::string> setAside(const std::string& tag, std::string& error) override {
        return inner.setAside(tag, error);
    }
    std::string untrusted() const override { return inner.untrusted(); }

  private:
    class File final : public StoredFile {
      public:
        File(std::unique_ptr<StoredFile> file, std::shared_ptr<Reads> reads)
            : file(std::move(file)), reads(std::move(reads)) {}
        std::uint64_t size() const override { return file->size(); }
        // The requested buffer size counts toward largest even when fewer bytes come back. That
        // way one oversized read attempt is caught on a short file too.
        std::size_t readAt(std::uint64_t offset, std::span<std::uint8_t> buf) override {
            reads->largest = std::max(reads->largest, buf.size());
            const std::size_t got = file->readAt(offset, buf);
            reads->total += got;
            return got;
        }
        std::size_t writeAt(std::uint64_t offset, std::span<const std::uint8_t> data) override {
            return file->writeAt(offset, data);
        }
        bool resize(std::uint64_t bytes) override { return file->resize(bytes); }
        bool flush() override { return file->flush(); }

      private:
        std::unique_ptr<StoredFile> file;
        std::shared_ptr<Reads> reads;
    };
    // A null from the inner folder stays null, with the inner folder's error left as it set it.
    std::unique_ptr<StoredFile> measured(std::unique_ptr<StoredFile> file) const {
        return file ? std::make_unique<File>(std::move(file), reads) : nullptr;
    }

    DiskHistoryFolder inner;
    std::shared_ptr<Reads> reads;
};

// The folders a damaged history was set aside as, beside the image.
std::vector<std::filesystem::path> setAsideFolders(const std::filesystem::path& image) {
    std::vector<std::filesystem::path> found;
    const std::string prefix = historyFolderFor(image).filename().string() + ".damaged-";
    for (const auto& entry : std::filesystem::directory_iterator(image.parent_path())) {
        if (entry.path().filename().string().starts_with(prefix)) {
            found.push_back(entry.path());
        }
    }
    return found;
}

// Every file of a folder with its size.
std::map<std::string, std::uint64_t> fileSizes(const std::filesystem::path& folder) {
    std::map<std::string, std::uint64_t> sizes;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename() != "lock") {
            sizes[entry.path().filename().string()] = entry.file_size();
        }
    }
    return sizes;
}

// Whether symbolic links can be made in `folder` (not by every user on Windows).
bool canLink(const std::filesystem::path& folder) {
    std::error_code error;
    std::filesystem::create_symlink("target", folder / "probe-link", error);
    std::filesystem::remove(folder / "probe-link");
    return !error;
}

TEST(DamagedHistoryTest, WhatNoRunWritesIsSetAsideAndTheDriveServesOn) {
    // An eight-track image of 35072 bytes. kGiB is 2^30.
    constexpr std::uint64_t kImageBytes = 8 * kTrack;
    constexpr std::uint64_t kGiB = 1ull << 30;
    const RecordWriter r;
    // The old bytes the crafted checkpoint 1 saves for track 0. A revert to it must put these at
    // the image's start.
    const Bytes oldTrack = pattern(kTrack, 77);
    // A history file by file: its content, then the size it is stretched to (sparse).
    struct File {
        std::string name;
        Bytes content;
        // Zero means the file keeps its content's size. Otherwise it is resized to this many bytes
        // after being written.
        std::uint64_t sparseTo = 0;
    };
    enum class Found {
        // Damage no crash leaves: set aside whole, the listing and a revert say it is damaged.
        Damage,
        // What a crash leaves, mended: the checkpoint before it reverts.
        CutTail,
        // Files cut to nothing by a power cut: the listing finds no history, a mount and a
        // revert say what was dropped.
        Nothing,
    };
    // Where the files lie: in the history folder, or outside it, reached through a link that
    // stands for the folder or for its newest file.
    enum class Link { None, Folder, NewestFile };
    struct Row {
        const char* says;
        std::vector<File> files;
        Found found;
        Link link = Link::None;
    };
    const Row rows[] = {
        {"a checkpoint file of 1 TiB",
         {{"0000000001.seg", r.checkpoint(1, kImageBytes), 1024 * kGiB}},
         Found::Damage},
        {"a checkpoint file of 1 GiB",
         {{"0000000001.seg", joined({r.checkpoint(1, kImageBytes), r.save(0, kTrack, oldTrack)}),
           kGiB}},
         Found::Damage},
        {"a file within the bounds with a long cut tail is read record by record",
         {{"0000000001.seg", joined({r.checkpoint(1, kImageBytes), r.save(0, kTrack, oldTrack)}),
           150ull << 20}},
         Found::CutTail},
        {"a save at 256 MiB",
         {{"0000000001.seg",
           joined({r.checkpoint(1, kImageBytes), r.save(256ull << 20, kTrack, oldTrack)})}},
         Found::Damage},
        {"a save longer than any record holds",
         {{"0000000001.seg",
           joined({r.checkpoint(1, kImageBytes), r.save(0, 200'000, pattern(200'000, 5))})}},
         Found::Damage},
        {"a save whose end lies past 2^64",
         {{"0000000001.seg",
           joined({r.checkpoint(1, kImageBytes), r.save(~0ull - 15, 64, pattern(64, 6))})}},
         Found::Damage},
        {"a checkpoint claiming an image of 8 GiB",
         {{"0000000001.seg", joined({r.checkpoint(1, 8 * kGiB), r.save(0, kTrack, oldTrack)})}},
         Found::Damage},
        {"write counts far beyond the image",
         {{"0000000001.seg", joined({r.checkpoint(1, kImageBytes), r.save(0, kTrack, oldTrack),
                                     r.counts(1024 * kGiB, kTrack, 3)})}},
         Found::Damage},
        {"files cut to nothing by a power cut without --sync",
         {{"0000000001.seg", {}}, {"0000000002.seg", {}}, {"0000000003.seg", {}}},
         Found::Nothing},
        {"the history folder as a link to an outside folder",
         {{"0000000001.seg", joined({r.checkpoint(1, kImageBytes), r.save(0, kTrack, oldTrack)})}},
         Found::Damage,
         Link::Folder},
        {"the newest checkpoint file as a link to another history's file",
         {{"0000000001.seg", joined({r.checkpoint(1, kImageBytes), r.save(0, kTrack, oldTrack)})},
          {"0000000002.seg", r.checkpoint(2, kImageBytes)}},
         Found::Damage,
         Link::NewestFile},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.says);
        // Only damage sets the history aside. For CutTail, mountSays is empty, and find("") always
        // returns 0, so no wording is required of the notice.
        const bool setAside = row.found == Found::Damage;
        const char* mountSays = setAside                      ? "set aside"
                                : row.found == Found::Nothing ? "damaged"
                                                              : "";
        TempDir dir;
        const auto image = dir.makeImage("disk.dsk", kImageBytes);
        const Bytes original = readWholeFile(image);
        const std::filesystem::path outside = dir.path() / "outside";
        // Link rows need symbolic links. Where they cannot be made, the row is skipped with a
        // printed note, and the other rows still run.
        if (row.link != Link::None && !canLink(dir.path())) {
            std::printf("skipped: links cannot be made here\n");
            continue;
        }
        // The image a revert to checkpoint 1 must give: the original with track 0 replaced by
        // oldTrack.
        Bytes reverted = original;
        std::copy(oldTrack.begin(), oldTrack.end(), reverted.begin());
        // Builds the row's files from scratch, first removing what earlier stages left: set-aside
        // folders, the history folder and the outside folder. It returns the history folder's file
        // sizes as seen through any link.
        const auto craft = [&] {
            for (const auto& old : setAsideFolders(image)) {
                std::filesystem::remove_all(old);
            }
            std::filesystem::remove_all(historyFolderFor(image));
            std::filesystem::remove_all(outside);
            std::filesystem::create_directory(outside);
            // For a folder link, the history folder's name is a link to outside, and every file is
            // written into outside.
            if (row.link == Link::Folder) {
                std::filesystem::create_directory_symlink(outside, historyFolderFor(image));
            } else {
                std::filesystem::create_directory(historyFolderFor(image));
            }
            for (const File& file : row.files) {
                // Only the last file, the newest segment, is linked in the NewestFile row.
                const bool linked = row.link == Link::NewestFile && &file == &row.files.back();
                const auto path = dir.makeFile(
                    (row.link != Link::None ? "outside/" : ".disk.dsk.history/") + file.name,
                    file.content);
                if (linked) {
                    std::filesystem::create_symlink(path, historyFolderFor(image) / file.name);
                }
                if (file.sparseTo != 0) {
                    ImageFile stretched = openedImage(path);
                    // Resizing past the content stretches the file to the row's size without
                    // writing the bytes in between.
                    EXPECT_TRUE(stretched.resize(file.sparseTo)) << path;
                }
            }
            if (row.link == Link::NewestFile) {
                for (const File& file : row.files) {
                    if (&file != &row.files.back()) {
                        // The older files are moved into the real history folder, so only the
                        // newest still lies outside, behind its link.
                        std::filesystem::rename(outside / file.name,
                                                historyFolderFor(image) / file.name);
                    }
                }
            }
            return fileSizes(historyFolderFor(image));
        };
        // What lies outside, through a link, is never written nor added to.
        const auto expectOutsideUntouched = [&](const char* after) {
            // Rows without links have nothing outside to check.
            if (row.link == Link::None) {
                return;
            }
            std::map<std::string, Bytes> expected;
            for (const File& file : row.files) {
                // For a folder link, every file lies outside. For a file link, only the newest
                // does.
                if (row.link == Link::Folder || &file == &row.files.back()) {
                    expected[file.name] = file.content;
                }
            }
            std::map<std::string, Bytes> found;
            for (const auto& entry : std::filesystem::directory_iterator(outside)) {
                found[entry.path().filename().string()] = readWholeFile(entry.path());
            }
            // Comparing whole maps catches changed bytes, a missing file and any file added
            // outside.
            EXPECT_EQ(found, expected) << "after " << after;
        };
        // When the damage is set aside, exactly one set-aside folder must hold the same file names
        // with the same sizes as crafted. When it is not, none may exist.
        const auto expectSetAside = [&](const std::map<std::string, std::uint64_t>& crafted) {
            const auto aside = setAsideFolders(image);
            if (!setAside) {
                EXPECT_TRUE(aside.empty());
                return;
            }
            // An ASSERT here only leaves the lambda. The stage goes on and its other checks still
            // run.
            ASSERT_EQ(aside.size(), 1u) << "the history is kept, under a name of its own";
            EXPECT_EQ(fileSizes(aside[0]), crafted) << "every file of it, untouched";
        };

        // The listing says what it finds and changes nothing.
        std::map<std::string, std::uint64_t> crafted = craft();
        const HistoryListing listing = listImageHistory(image);
        switch (row.found) {
            case Found::Damage:
                EXPECT_NE(listing.error.find("damaged"), std::string::npos) << listing.error;
                break;
            case Found::Nothing:
                EXPECT_EQ(listing.error, "");
                EXPECT_TRUE(listing.checkpoints.empty());
                break;
            case Found::CutTail:
                EXPECT_EQ(listing.error, "");
                // The checkpoint record and its save are whole before the cut tail, so one
                // checkpoint is found.
                EXPECT_EQ(listing.checkpoints.size(), 1u);
                break;
        }
        EXPECT_EQ(fileSizes(historyFolderFor(image)), crafted) << "the listing changed nothing";
        // Listing alone must never set anything aside.
        EXPECT_TRUE(setAsideFolders(image).empty());
        expectOutsideUntouched("the listing");

        // A revert never writes outside the image, nor the image when the history is damaged.
        crafted = craft();
        const RevertResult revert = revertImage(image, 1, keeping());
        if (row.found == Found::CutTail) {
            EXPECT_TRUE(revert.reverted) << revert.error;
            // For the cut tail, the record before the tail is whole, so the revert puts oldTrack
            // at track 0.
            EXPECT_EQ(readWholeFile(image), reverted);
        } else {
            EXPECT_FALSE(revert.reverted);
            EXPECT_NE(revert.error.find("damaged"), std::string::npos) << revert.error;
            EXPECT_EQ(readWholeFile(image), original);
        }
        expectSetAside(crafted);
        expectOutsideUntouched("a revert");
        // Puts the original bytes back for the next stage, since the CutTail revert changed the
        // image.
        dir.makeFile("disk.dsk", original);

        // The history itself: the damage found without a read larger than a record.
        crafted = craft();
        // Opens the history through the measuring folder. Even a 1 TiB file must be judged with no
        // single read over 1 MiB and at most 16 MiB read in all.
        auto reads = std::make_shared<MeasuredFolder::Reads>();
        {
            ImageFile file = openedImage(image);
            std::string error;
            std::string notice;
            auto history = ImageHistory::open(std::make_unique<MeasuredFolder>(image, reads), file,
                                              keeping(), error, notice);
            ASSERT_NE(history, nullptr) << error;
            EXPECT_NE(notice.find(mountSays), std::string::npos) << notice;
            EXPECT_LE(reads->largest, 1u << 20) << "no file is read whole";
            EXPECT_LE(reads->total, 16u << 20);
            // Once the history is open, whatever it found, a save before a write must work and the
            // history must close without error.
            ASSERT_TRUE(history->beforeWrite(file, 3 * kTrack, kTrack, error)) << error;
            history->close(file);
        }
        expectSetAside(crafted);
        expectOutsideUntouched("a history opened, written and closed");

        // A drive mounts the image, says so in one line, and serves on with a history.
        crafted = craft();
        DriveSlots slots;
        slots.setHistorySettings(keeping());
        const MountResult mounted = slots.mount(MountRequest::byName(0, image));
        ASSERT_TRUE(mounted.mounted) << mounted.error;
        EXPECT_NE(mounted.historyNotice.find(mountSays), std::string::npos)
            << mounted.historyNotice;
        // The whole mount notice must fit on one line.
        EXPECT_EQ(mounted.historyNotice.find('\n'), std::string::npos) << mounted.historyNotice;
        expectSetAside(crafted);
        EXPECT_TRUE(slots.keepsHistory(0));
        // The newest checkpoint after the mount, which the revert below goes back to.
        const std::uint64_t first = slots.history(0).checkpoints.back().id;
        const Bytes before = readWholeFile(image);
        ASSERT_TRUE(slots.writeTrack(0, 2 * kTrack, pattern(kTrack, 3)).written);
        Bytes served(kTrack);
        EXPECT_EQ(slots.readTrack(0, 2 * kTrack, served), served.size());
        EXPECT_EQ(served, pattern(kTrack, 3));
        const HistoryOutcome back = slots.revert(0, first);
        ASSERT_TRUE(back.ok) << back.error;
        // The revert undoes the track-2 write. The history started at this mount works even when
        // the old one was damaged or empty.
        EXPECT_EQ(readWholeFile(image), before) << "the history kept from the mount on works";
        slots.unmount(0);
        expectOutsideUntouched("a mount, a write and a revert");
    }
}

TEST(DamagedHistoryTest, ARevertWritesNothingPastTheSizeItLeavesTheImageAt) {
    // A save saying bytes past its checkpoint's image were there: no run of ours writes that,
    // and a revert has nothing to put there, since it cuts the image to the checkpoint's size.
    const struct {
        const char* what;
        std::uint64_t checkpointBytes;
        std::size_t savedBytes;
    } rows[] = {
        {"a save of two tracks in a checkpoint of one", kTrack, 2 * kTrack},
        {"a save of 256 bytes in a checkpoint of an empty image", 0, 256},
    };
    const RecordWriter r;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // An in-memory disk with one seed-3 track as the image and one segment already in the
        // history folder.
        CrashingDisk disk;
        disk.setImage(pattern(kTrack, 3));
        disk.folderMade = true;
        CrashingDisk::File& segment = disk.files["0000000001.seg"];
        const Bytes saved = pattern(row.savedBytes, 4);
        segment.live =
            joined({r.checkpoint(1, row.checkpointBytes), r.save(0, row.savedBytes, saved)});
        // Live and durable content are the same, and both names exist, so the segment looks fully
        // flushed.
        segment.durable = segment.live;
        segment.liveName = segment.durableName = true;
        std::unique_ptr<StoredFile> image = disk.image();
        std::string error;
        std::string notice;
        std::unique_ptr<ImageHistory> history =
            ImageHistory::open(disk.historyFolder(), *image, keeping(), error, notice);
        ASSERT_TRUE(history) << error;

        ASSERT_TRUE(history->revert(*image, 1, error)) << error;
        // The image must end at checkpointBytes, holding the first bytes of the save. That is 4384
        // of the 8768 saved bytes in the first row and none in the second.
        EXPECT_EQ(
            disk.imageBytes(),
            Bytes(saved.begin(), saved.begin() + static_cast<std::ptrdiff_t>(row.checkpointBytes)));
        // Every operation recorded as pending for the image file must end within the checkpoint's
        // size, so nothing is written past where the revert cuts the image.
        for (const CrashingDisk::Op& op : disk.files["image"].pending) {
            EXPECT_LE(op.offset + op.data.size(), row.checkpointBytes)
                << "a write at " << op.offset;
        }
    }
}

TEST(ScratchDriveTest, WritesAreServedButTheFileNeverChanges) {
    TempDir dir;
    const auto image = dir.makeImage("disk.dsk", 4 * kTrack);
    const Bytes before = readWholeFile(image);
    DriveSlots slots;
    slots.setHistorySettings(keeping());
    // Slot 2, not write-protected, scratch.
    const MountResult mounted = slots.mount(MountRequest::byName(2, image, false, true));
    ASSERT_TRUE(mounted.mounted);
    EXPECT_TRUE(mounted.scratch);
    EXPECT_TRUE(slots.isScratch(2));

    const struct {
        std::uint64_t offset;
        std::size_t length;
        int seed;
    } writes[] = {{kTrack, kTrack, 1}, {100, 50, 2}, {4096 - 10, 30, 3}, {5 * kTrack, 256, 4}};
    Bytes expected = before;
    for (const auto& w : writes) {
        const Bytes data = pattern(w.length, w.seed);
        ASSERT_TRUE(slots.writeTrack(2, w.offset, data).written);
        if (expected.size() < w.offset + w.length) {
            // The last write grows the served image to 21920 + 256 = 22176 bytes, with zeros from
            // 17536 up to 21920.
            expected.resize(w.offset + w.length);  // a file grown by a write reads zeros between
        }
        std::copy(data.begin(), data.end(),
                  expected.begin() + static_cast<std::ptrdiff_t>(w.offset));
    }
    Bytes served(expected.size());
    // Reads the whole served image in one call. The count must equal the grown size.
    EXPECT_EQ(slots.readTrack(2, 0, served), expected.size());
    EXPECT_EQ(served, expected) << "the drive serves its writes";
    EXPECT_EQ(readWholeFile(image), before) << "the file is untouched while mounted";
    // A scratch drive keeps no history, so both a revert and a checkpoint must fail.
    EXPECT_FALSE(slots.revert(2, 1).ok);
    EXPECT_FALSE(slots.checkpoint(2).ok);

    slots.unmount(2);
    // Mounted again without scratch, the drive serves the file as it always was.
    ASSERT_TRUE(slots.mount(MountRequest::byName(2, image)).mounted);
    Bytes again(before.size());
    EXPECT_EQ(slots.readTrack(2, 0, again), before.size());
    EXPECT_EQ(again, before) << "the writes went with the unmount";
    EXPECT_EQ(readWholeFile(image), before);
    // Not even writes to a scratch drive create a history folder.
    EXPECT_FALSE(std::filesystem::exists(historyFolderFor(image)));
}

// ---------------------------------------------------------------------------------------------
// Crashes. A write sequence runs with --sync on a disk that loses its power at operation N,
// for every N; then the disk comes back with what was not yet flushed applied, dropped or
// torn, and every checkpoint made before the power went must still revert exactly.

constexpr std::size_t kCrashTrack = 64;
// Six 64-byte tracks give a 384-byte image, so each operation is small and the crash loop is
// short.
constexpr std::size_t kCrashTracks = 6;

struct CrashRun {
    // Checkpoints made before the crash (their call returned), and the image at each.
    std::map<std::uint64_t, Bytes> made;
    // Whether a write came after the mount's checkpoint, which puts it on disk.
    bool mountOnDisk = false;
    // The id of the checkpoint the history made when it opened.
    std::uint64_t mountId = 0;
};

// The sequence: writes, checkpoints, a revert, more writes. Stops where the power went.
CrashRun runSequence(CrashingDisk& disk) {
    CrashRun run;
    std::unique_ptr<StoredFile> image = disk.image();
    std::string error;
    std::string notice;
    HistorySettings settings = keeping();
    // With sync on, a checkpoint's call returns only after its data has been flushed. That is what
    // lets every checkpoint in made be required after a crash.
    settings.sync = true;
    std::unique_ptr<ImageHistory> history =
        ImageHistory::open(disk.historyFolder(), *image, settings, error, notice);
    if (!history) {
        return run;
    }
    // The mount's checkpoint is the newest listed right after the open.
    run.mountId = history->checkpoints().back().id;
    const Bytes atMount = disk.imageBytes();
    const auto writeTrack = [&](std::size_t track, int seed) {
        const Bytes data = pattern(kCrashTrack, seed);
        // The history saves the old bytes before the image is written. Reversing the order would
        // let a crash leave new bytes with nothing saved to undo them.
        if (!history->beforeWrite(*image, track * kCrashTrack, kCrashTrack, error)) {
            return false;
        }
        if (image->writeAt(track * kCrashTrack, data) != data.size() || !image->flush()) {
            return false;
        }
        // Set only once a write and its flush both returned, which puts the mount's checkpoint on
        // disk.
        run.mountOnDisk = true;
        return true;
    };
    const auto checkpoint = [&](CheckpointReason reason) {
        const std::optional<std::uint64_t> id = history->checkpoint(*image, reason, error);
        if (id) {
            // The image's bytes are taken right after the call returned, the state the id must
            // give back.
            run.made[*id] = disk.imageBytes();
        }
        return id.has_value();
    };
    if (!writeTrack(1, 1)) {
        return run;
    }
    // The mount's checkpoint counts as made only once a write followed it, matching mountOnDisk.
    run.made[run.mountId] = atMount;
    if (!writeTrack(1, 2) || !writeTrack(3, 3) || !checkpoint(CheckpointReason::Quiet) ||
        !writeTrack(3, 4) || !writeTrack(7, 5) || !checkpoint(CheckpointReason::Requested) ||
        !writeTrack(0, 6)) {
        return run;
    }
    // Reverting to the mount's checkpoint makes a new checkpoint, whose content is the reverted
    // image.
    const std::optional<std::uint64_t> reverted = history->revert(*image, run.mountId, error);
    if (!reverted) {
        return run;
    }
    run.made[*reverted] = disk.imageBytes();
    // The last two writes make no checkpoint, so their results are not checked.
    writeTrack(5, 7);
    writeTrack(2, 8);
    return run;
}

TEST(HistoryCrashTest, EveryCheckpointMadeBeforeAPowerCutRevertsExactlyAfterIt) {
    Bytes original(kCrashTracks * kCrashTrack);
    for (std::size_t i = 0; i < original.size(); ++i) {
        // Byte i is i × 13 + 5 cut to eight bits, so each track starts out different.
        original[i] = static_cast<std::uint8_t>(i * 13 + 5);
    }
    // How many operations the whole sequence takes.
    CrashingDisk whole;
    whole.setImage(original);
    runSequence(whole);
    const std::uint64_t operations = whole.operations();
    // A floor on the count, so the loop below visits a meaningful number of crash points.
    ASSERT_GT(operations, 30u);

    // A fixed seed makes the mixed fates the same on every run.
    std::mt19937 random(2026);
    int checked = 0;
    // Every operation index from 0 up to the count is tried, so the power is cut once at each
    // point of the sequence.
    for (std::uint64_t point = 0; point <= operations; ++point) {
        CrashingDisk disk;
        disk.setImage(original);
        disk.crashAt(point);
        const CrashRun run = runSequence(disk);
        // Mixed appears twice, drawing two different random mixes from the same crash.
        for (const CrashFate fate : {CrashFate::ApplyAll, CrashFate::DropAll, CrashFate::TearAll,
                                     CrashFate::Mixed, CrashFate::Mixed}) {
            const CrashingDisk after = disk.afterCrash(fate, random);
            SCOPED_TRACE("power cut at operation " + std::to_string(point) + ", fate " +
                         std::to_string(static_cast<int>(fate)));
            // The list as the history reads it after the power came back.
            std::vector<std::uint64_t> listed;
            {
                // A copy, so opening the history to list it does not change the disk each revert
                // starts from.
                CrashingDisk probe = after;
                std::unique_ptr<StoredFile> image = probe.image();
                std::string error;
                std::string notice;
                auto history =
                    ImageHistory::open(probe.historyFolder(), *image, keeping(), error, notice);
                ASSERT_NE(history, nullptr) << error;
                // The sequence synced everything it relied on, so the history must open without
                // any notice.
                EXPECT_EQ(notice, "") << "nothing the sequence flushed is damaged";
                for (const Checkpoint& c : history->checkpoints()) {
                    listed.push_back(c.id);
                }
            }
            for (const auto& [id, content] : run.made) {
                const bool there = std::find(listed.begin(), listed.end(), id) != listed.end();
                if (!there) {
                    // Only the mount's checkpoint may be missing, and only while no write
                    // had followed it: then the image still is what it was.
                    ASSERT_EQ(id, run.mountId) << "checkpoint " << id << " was lost";
                    ASSERT_FALSE(run.mountOnDisk);
                    // An unlisted mount checkpoint is acceptable only if the image is still byte
                    // for byte what it was at the mount.
                    ASSERT_EQ(after.imageBytes(), content);
                    continue;
                }
                // A fresh copy of the crashed disk for each checkpoint, so each revert starts from
                // the state the power cut left.
                CrashingDisk restored = after;
                std::unique_ptr<StoredFile> image = restored.image();
                std::string error;
                std::string notice;
                auto history =
                    ImageHistory::open(restored.historyFolder(), *image, keeping(), error, notice);
                ASSERT_NE(history, nullptr) << error;
                ASSERT_TRUE(history->revert(*image, id, error))
                    << "checkpoint " << id << ": " << error;
                ASSERT_EQ(restored.imageBytes(), content) << "checkpoint " << id;
                ++checked;
            }
        }
    }
    // Over 100 successful reverts across all points and fates shows the loop really checked
    // checkpoints, rather than stopping early on every run.
    EXPECT_GT(checked, 100) << "reverts checked after crashes";
}

}  // namespace
}  // namespace corvid
