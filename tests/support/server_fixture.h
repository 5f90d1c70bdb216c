#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/protocol/protocol.h"
#include "recorders.h"
#include "scripted_port.h"
#include "temp_image.h"

#include "wire_bytes.h"

namespace corvid::testing {

// A served drive set-up: scripted line, recording window, real image files.
class ServerTest : public ::testing::Test {
  public:
    // A track block: data then its checksum low and high byte.
    static std::vector<std::uint8_t> block(const std::vector<std::uint8_t>& data);

  protected:
    // First, so it goes last: the server closes the images in it before the folder is
    // removed (Windows refuses to remove a file that is still open).
    TempDir dir;
    FakeClock clock;
    ScriptedPort port{clock};
    RecordingDisplay display;
    RecordingEvents events;
    DriveServer server{port, display, events, [this] { return SteadyTime(clock.now()); }};

    // Mounts a fresh patterned image of the given size into a slot.
    std::filesystem::path mountImage(int drive, std::uint64_t bytes, const char* name = nullptr);

    // Queues a request packet as arrived now.
    void request(std::string_view letters, std::uint16_t param1, std::uint16_t param2);
    void requestTrack(std::string_view letters, int drive, int track, int length);

    // One tick of the poller; where it leaves a write waiting for its block, the clock is
    // moved to each arrival, or to the deadline, and the block served there, as the
    // session's loop would wake, until the exchange has ended.
    void tick();
    // Ticks until the line holds nothing more that a tick could take.
    void tickUntilDrained(int atMost = 64);
};

}  // namespace corvid::testing
