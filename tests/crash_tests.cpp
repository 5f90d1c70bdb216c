// The headless server killed with SIGKILL at random moments during a stream of "WRIT"s:
// every track acknowledged with "WSTA" status 0 is in its image, and nothing else changed.
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include "server_process_fixture.h"

namespace corvid {
namespace {

using namespace testing;
using ServerFaultTest = ServerProcessTest;

// What an image must hold: each track as last acknowledged, or as it was made.
struct ImageModel {
    // The image file on disk that the server writes to.
    std::filesystem::path path;
    int drive = 0;
    int trackLen = 0;
    int tracks = 0;
    // The expected bytes of the whole image. It starts as the file as made and is changed only by
    // an acknowledged write or by adopting a track that was in flight at the kill.
    Bytes content;

    // Track t occupies bytes t × trackLen up to one track further. For example, track 2 of the
    // 4384-byte image starts at 8768.
    Bytes track(int t) const {
        const auto from = content.begin() + static_cast<std::ptrdiff_t>(t) * trackLen;
        return {from, from + trackLen};
    }
    // `data` must be exactly one track long; a longer one would run into the next track.
    void setTrack(int t, const Bytes& data) {
        std::copy(data.begin(), data.end(),
                  content.begin() + static_cast<std::ptrdiff_t>(t) * trackLen);
    }
};

// A write that was under way when the server died: its track may hold the old bytes, the
// new ones, or (a write cut between pages) some of each.
struct InFlight {
    // Points into the `images` vector, which is never resized, so the pointer stays valid for the
    // whole test.
    ImageModel* image = nullptr;
    int track = 0;
    Bytes data;
};

// Reads up to `count` bytes; once the server has been killed, stops after one more quiet
// moment instead of waiting for a reply that cannot come.
Bytes receiveWhileAlive(const PtyPair& line, std::size_t count, const std::atomic<bool>& killed) {
    Bytes got;
    // The deadline bounds a live but silent server as well, so a hang fails the check instead of
    // blocking.
    const auto deadline = std::chrono::steady_clock::now() + kReplyWithin;
    while (got.size() < count && std::chrono::steady_clock::now() < deadline) {
        // The flag is sampled before the receive. A quiet 20 ms then ends the loop only if the
        // kill had already happened when that read began, so bytes sent just before the kill still
        // get a full read.
        const bool wasKilled = killed;
        const Bytes more = line.receive(count - got.size(), 20ms);
        got.insert(got.end(), more.begin(), more.end());
        if (more.empty() && wasKilled) {
            break;
        }
    }
    return got;
}

unsigned crashSeed() {
    // Setting the variable replays a failing run. The value is parsed as a decimal number.
    if (const char* given = std::getenv("CORVID_CRASH_SEED")) {
        return static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    }
    return std::random_device{}();
}

TEST_F(ServerFaultTest, SigkillAtRandomMomentsLosesNoAcknowledgedTrack) {
    const unsigned seed = crashSeed();
    std::cout << "crash seed " << seed << " (to repeat: CORVID_CRASH_SEED=" << seed << ")\n";
    RecordProperty("crash_seed", std::to_string(seed));
    std::mt19937 random(seed);

    // A 77 × 4384 image and a 512 × 256 image, mounted as drives 0 and 1.
    std::vector<ImageModel> images = {
        {dir.makeImage("eight.dsk", 77 * 4384), 0, 4384, 77, {}},
        {dir.makeImage("blocks.dsk", 512 * 256), 1, 256, 512, {}},
    };
    for (ImageModel& m : images) {
        // Each model starts from the file exactly as it was made.
        m.content = readWholeFile(m.path);
    }
    // Data, tracks and kill times are all drawn from the seeded generator. How many writes fit
    // before each kill still depends on timing.
    const auto freshData = [&random](int len) {
        Bytes data(static_cast<std::size_t>(len));
        for (std::uint8_t& b : data) {
            b = static_cast<std::uint8_t>(random());
        }
        return data;
    };

    constexpr int kRounds = 8;
    int acknowledged = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Every mode that writes differently: plain, flushed to storage, and low-latency.
        std::vector<std::string> args = {"--drive", "0=" + images[0].path.string(), "--drive",
                                         "1=" + images[1].path.string()};
        // Over the 8 rounds the modes run plain, sync, low-latency, and repeat from plain.
        const char* mode = round % 3 == 1 ? "--sync" : round % 3 == 2 ? "--low-latency" : "";
        if (*mode != '\0') {
            args.push_back(mode);
        }
        const PtyPair line;
        ASSERT_TRUE(line.ok());
        auto server = serve(line.followerPath(), args);
        // A kill between 20 and 600 ms, so it lands anywhere in a write: during the request, the
        // block or the reply.
        const auto killAfter =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(20, 600)(random));
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) + " " +
                     mode + " killed after " + std::to_string(killAfter.count()) + " ms");

        std::atomic<bool> killed{false};
        std::thread killer([&] {
            std::this_thread::sleep_for(killAfter);
            // The flag is raised only after the signal is sent. A receiver that sees it set knows
            // the server is already gone.
            server->signal(SIGKILL);
            killed = true;
        });
        std::optional<InFlight> inFlight;
        while (true) {
            ImageModel& image = images[random() % images.size()];
            const int track = static_cast<int>(random() % static_cast<unsigned>(image.tracks));
            const Bytes data = freshData(image.trackLen);
            // Recorded before the request is sent, so a kill at any point of this write leaves it
            // marked as in flight.
            inFlight = InFlight{&image, track, data};
            line.send(trackPacket("WRIT", image.drive, track, image.trackLen));
            const Bytes accepted = receiveWhileAlive(line, 10, killed);
            // Anything but acceptance ends the round, and that is allowed only once the kill has
            // begun.
            if (accepted != packetBytes("WRIT", 0, 0)) {
                EXPECT_TRUE(killed) << "refused while alive";
                break;
            }
            line.send(blockOf(data));
            const Bytes status = receiveWhileAlive(line, 10, killed);
            // Only a zero WSTA status moves the track into the model. A write that is not
            // acknowledged stays in flight.
            if (status == packetBytes("WSTA", 0, 0)) {
                image.setTrack(track, data);
                inFlight.reset();
                ++acknowledged;
                continue;
            }
            EXPECT_TRUE(killed) << "a write not acknowledged while the server was alive";
            break;
        }
        killer.join();
        // The wait must report death by SIGKILL as 128 plus the signal number, and not a normal
        // exit.
        EXPECT_EQ(server->wait(kExitWithin), std::optional<int>(128 + SIGKILL)) << server->err();

        // The interrupted track may mix old and new bytes. Each byte must nonetheless equal one of
        // the two.
        if (inFlight) {
            ImageModel& image = *inFlight->image;
            const Bytes found = slice(image.path, std::size_t(inFlight->track) * image.trackLen,
                                      std::size_t(image.trackLen));
            const Bytes old = image.track(inFlight->track);
            ASSERT_EQ(found.size(), old.size());
            for (std::size_t i = 0; i < found.size(); ++i) {
                ASSERT_TRUE(found[i] == old[i] || found[i] == inFlight->data[i])
                    << "byte " << i << " of the track written when the server died";
            }
            image.setTrack(inFlight->track, found);  // whatever it holds, it holds from now on
        }
        // Every track of every image must match the model. ASSERT stops at the first track that
        // differs, which the message names.
        for (const ImageModel& image : images) {
            const Bytes found = readWholeFile(image.path);
            ASSERT_EQ(found.size(), image.content.size()) << image.path;
            for (int t = 0; t < image.tracks; ++t) {
                const auto from = found.begin() + static_cast<std::ptrdiff_t>(t) * image.trackLen;
                ASSERT_EQ(Bytes(from, from + image.trackLen), image.track(t))
                    << image.path.filename() << " track " << t
                    << ": acknowledged or untouched, yet different";
            }
        }
    }
    std::cout << acknowledged << " acknowledged writes over " << kRounds << " kills\n";
    // More acknowledged writes than rounds shows that the kills did not all land before any write
    // completed.
    EXPECT_GT(acknowledged, kRounds) << "the rounds wrote something";
}

// The checkpoint ids in a `corvid-server --history IMAGE` listing, oldest first.
std::vector<std::uint64_t> checkpointIds(const std::string& listing) {
    std::vector<std::uint64_t> ids;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        // Only lines that start with a digit are read as ids. stoull reads the leading digits and
        // ignores the rest of the line.
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line.front())) != 0) {
            ids.push_back(std::stoull(line));
        }
    }
    return ids;
}

TEST_F(ServerFaultTest, SigkillWithHistoryOnRevertsToTheMountCheckpointExactly) {
    const unsigned seed = crashSeed();
    std::cout << "crash seed " << seed << " (to repeat: CORVID_CRASH_SEED=" << seed << ")\n";
    std::mt19937 random(seed);
    const auto image = dir.makeImage("kept.dsk", 77 * 4384);
    const Bytes original = readWholeFile(image);
    // Listing the history is a separate server run, and it must exit with 0.
    const auto listedCheckpoints = [this](const std::string& path) {
        auto lister = run({"--history", path});
        EXPECT_EQ(lister->wait(kExitWithin), std::optional<int>(0)) << lister->err();
        return checkpointIds(lister->out());
    };

    constexpr int kRounds = 6;
    int writes = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Captured at the start of each round. A reverted round leaves the image as this, and the
        // next round starts from it.
        const Bytes before = readWholeFile(image);
        const std::vector<std::uint64_t> listedBefore = listedCheckpoints(image.string());
        std::vector<std::string> args = {"--drive", "0=" + image.string()};
        if (round % 2 == 1) {
            args.push_back("--sync");
        }
        const PtyPair line;
        ASSERT_TRUE(line.ok());
        auto server = serve(line.followerPath(), args);
        const auto killAfter =
            std::chrono::milliseconds(std::uniform_int_distribution<int>(30, 500)(random));
        SCOPED_TRACE("seed " + std::to_string(seed) + " round " + std::to_string(round) +
                     " killed after " + std::to_string(killAfter.count()) + " ms");
        std::atomic<bool> killed{false};
        std::thread killer([&] {
            std::this_thread::sleep_for(killAfter);
            server->signal(SIGKILL);
            killed = true;
        });
        // No model is kept here. Reverting to the mount checkpoint must undo every write,
        // acknowledged or not.
        while (true) {
            const int track = static_cast<int>(random() % 77);
            Bytes data(4384);
            for (std::uint8_t& b : data) {
                b = static_cast<std::uint8_t>(random());
            }
            line.send(trackPacket("WRIT", 0, track, 4384));
            if (receiveWhileAlive(line, 10, killed) != packetBytes("WRIT", 0, 0)) {
                break;
            }
            line.send(blockOf(data));
            if (receiveWhileAlive(line, 10, killed) != packetBytes("WSTA", 0, 0)) {
                break;
            }
            ++writes;
        }
        killer.join();
        EXPECT_EQ(server->wait(kExitWithin), std::optional<int>(128 + SIGKILL)) << server->err();

        // The run's mount made the first checkpoint after those listed before it, unless the
        // newest listed then had nothing written after it: then that one stands for the image
        // as the run found it.
        const std::vector<std::uint64_t> listed = listedCheckpoints(image.string());
        const std::uint64_t newestBefore = listedBefore.empty() ? 0 : listedBefore.back();
        // For example, if checkpoints 1 to 3 were listed before, then finding 4 now means this
        // run's mount made 4. Otherwise 3 still stands for the image as the run found it.
        const bool newMount =
            std::find(listed.begin(), listed.end(), newestBefore + 1) != listed.end();
        const std::uint64_t mounted = newMount ? newestBefore + 1 : newestBefore;
        // With no checkpoint at all, the server cannot have changed the image.
        if (mounted == 0) {
            ASSERT_EQ(readWholeFile(image), before) << "changed, yet no checkpoint is listed";
            continue;
        }
        auto reverter = run({"--revert", image.string(), "--to", std::to_string(mounted)});
        ASSERT_EQ(reverter->wait(kExitWithin), std::optional<int>(0)) << reverter->err();
        ASSERT_EQ(readWholeFile(image), before) << "the image as it was when the server started";
    }
    // And the very first checkpoint is the image as it was made.
    auto reverter = run({"--revert", image.string(), "--to", "1"});
    ASSERT_EQ(reverter->wait(kExitWithin), std::optional<int>(0)) << reverter->err();
    // Checkpoint 1 must still hold the image as made, after six rounds of writes and reverts.
    EXPECT_EQ(readWholeFile(image), original);
    std::cout << writes << " acknowledged writes over " << kRounds << " kills\n";
    // Counts only writes whose WSTA reply was zero, across all six rounds.
    EXPECT_GT(writes, 0) << "the rounds wrote something";
}

}  // namespace
}  // namespace corvid
