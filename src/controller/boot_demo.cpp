/*
 * Builds the demo's sample disk and drives a Controller through repeating rounds that look like a
 * machine booting. sampleImageByte derives every byte from its offset alone, so the image written
 * to disk and any byte asked for later agree without storing the image. StoppablePacer shares one
 * flag, halted, under a mutex: every pause waits on the condition variable and returns as soon as
 * stop() sets it. BootDemo checks stopped() between requests, so after stop() a round ends after
 * at most the request in progress. Every request's outcome is tallied into a BootRound.
 */
#include "controller/boot_demo.h"

#include <cstdio>
#include <fstream>
#include <vector>

namespace corvid {

std::uint8_t sampleImageByte(std::uint64_t offset) {
    // Offset 8770 gives track 2 and position 2; the label "CORVID DEMO DISK  TRACK 02\r\n" is 28
    // bytes, so position 2 returns its 'R'.
    const std::uint64_t track = offset / kDemoTrackLen;
    const std::uint64_t at = offset % kDemoTrackLen;
    char label[64];
    const int n = std::snprintf(label, sizeof label, "CORVID DEMO DISK  TRACK %02u\r\n",
                                static_cast<unsigned>(track));
    if (at < static_cast<std::uint64_t>(n)) {
        return static_cast<std::uint8_t>(label[at]);
    }
    // Past the label, bytes count up with the position in the track, shifted by 31 per track so
    // tracks differ: position 100 of track 2 gives (100 + 62) & 0xFF = 162.
    return static_cast<std::uint8_t>((at + track * 31) & 0xFF);
}

bool writeSampleImage(const std::filesystem::path& path, std::string& error) {
    std::vector<std::uint8_t> track(kDemoTrackLen);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // The loop stops at the first failed write because `out` turns false; the check after close()
    // then reports it.
    for (std::int32_t t = 0; t < kDemoTracks && out; ++t) {
        for (std::int32_t i = 0; i < kDemoTrackLen; ++i) {
            track[static_cast<std::size_t>(i)] =
                sampleImageByte(static_cast<std::uint64_t>(t) * kDemoTrackLen + i);
        }
        out.write(reinterpret_cast<const char*>(track.data()), kDemoTrackLen);
    }
    // Closing flushes the stream, so a failure to flush the last bytes also shows in the check
    // below.
    out.close();
    if (!out) {
        error = "cannot write the sample image \"" + path.string() + "\"";
        return false;
    }
    return true;
}

void StoppablePacer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // The predicate makes a stop() called before the wait began, or a spurious wakeup, end or
    // continue the wait correctly.
    wake.wait_for(lock, duration, [this] { return halted; });
}

void StoppablePacer::stop() {
    {
        // Setting the flag under the lock before notifying keeps a waiter from missing the wake
        // between checking the predicate and starting to wait.
        const std::lock_guard lock(mutex);
        halted = true;
    }
    wake.notify_all();
}

bool StoppablePacer::stopped() const {
    const std::lock_guard lock(mutex);
    return halted;
}

BootDemo::BootDemo(Controller& c, StoppablePacer& p, std::chrono::milliseconds interval,
                   std::chrono::milliseconds quiet)
    : controller(c), pacer(p), statInterval(interval), quietSpell(quiet) {}

void BootDemo::stat(std::int32_t drive, bool head, std::int32_t track, BootRound& round) {
    ++round.stats;
    if (controller.stat(drive, head, track).outcome != Outcome::Ok) {
        ++round.failures;
    }
    // Every STAT, failed or not, is followed by the interval pause; this pause sets the pace of
    // the round.
    pacer.pause(statInterval);
}

BootRound BootDemo::runRound() {
    BootRound round;
    // Power on: the controller asks what is there before it loads a head.
    for (int i = 0; i < 5 && !pacer.stopped(); ++i) {
        stat(0, false, 0, round);
    }
    for (std::int32_t t = 0; t < kDemoTracks && !pacer.stopped(); ++t) {
        ++round.reads;
        // Drive 0's track data is only counted, never checked.
        if (controller.read(0, t, kDemoTrackLen).outcome != Outcome::Ok) {
            ++round.failures;
        }
        stat(0, true, t, round);
    }
    // The system disk in drive 1 gets its directory tracks rewritten, as after a log-in.
    std::vector<std::uint8_t> copy;
    for (std::int32_t t = 2; t < 6 && !pacer.stopped(); ++t) {
        const ReadResult r = controller.read(1, t, kDemoTrackLen);
        ++round.reads;
        if (r.outcome != Outcome::Ok) {
            ++round.failures;
            // A failed read skips the write, so drive 1 can have fewer writes than reads.
            continue;
        }
        // r.data points into the controller's block buffer, which write() overwrites and may
        // resize; the copy keeps the track intact through that.
        copy.assign(r.data.begin(), r.data.end());
        ++round.writes;
        if (controller.write(1, t, copy).outcome != Outcome::Ok) {
            ++round.failures;
        }
        stat(1, true, t, round);
    }
    stat(0, false, 0, round);
    // The quiet spell runs even after stop(), but the pacer returns from it at once then.
    pacer.pause(quietSpell);
    return round;
}

void BootDemo::runUntilStopped() {
    // Each round's tally is dropped here; only runRound's caller sees one.
    while (!pacer.stopped()) {
        runRound();
    }
}

}  // namespace corvid
