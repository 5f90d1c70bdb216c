#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "controller/controller.h"

namespace corvid {

// The sample disk of the demo: 77 tracks of 4384 bytes, each starting with a line that names
// it, so a dump of any track says where it came from.
inline constexpr std::int32_t kDemoTracks = 77;
inline constexpr std::int32_t kDemoTrackLen = 4384;

// The byte at `offset` of the sample disk.
std::uint8_t sampleImageByte(std::uint64_t offset);
// Writes the sample disk to `path`; false with the reason in `error` when it cannot.
bool writeSampleImage(const std::filesystem::path& path, std::string& error);

// Pauses that end early once stop() is called, so the demo ends at once.
class StoppablePacer final : public Pacer {
  public:
    void pause(std::chrono::milliseconds duration) override;
    void stop();
    bool stopped() const;

  private:
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool halted = false;
};

// What one round of the demo's controller did, for the tests.
struct BootRound {
    std::int32_t stats = 0;
    std::int32_t reads = 0;
    std::int32_t writes = 0;
    std::int32_t failures = 0;
};

// Plays a booting machine: "STAT" every ~100 ms, the tracks of drive 0 read in order, a few
// tracks of drive 1 read and written back unchanged, then a quiet spell in which the lamps go
// grey. Rounds repeat until the pacer is stopped.
class BootDemo {
  public:
    BootDemo(Controller& controller, StoppablePacer& pacer,
             std::chrono::milliseconds statInterval = std::chrono::milliseconds(100),
             std::chrono::milliseconds quietSpell = std::chrono::milliseconds(4000));

    BootRound runRound();
    void runUntilStopped();

  private:
    void stat(std::int32_t drive, bool head, std::int32_t track, BootRound& round);

    Controller& controller;
    StoppablePacer& pacer;
    std::chrono::milliseconds statInterval;
    std::chrono::milliseconds quietSpell;
};

}  // namespace corvid
