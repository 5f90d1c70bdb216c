/*
 * Helpers for the served-drive fixture. They put request packets on the scripted line as arrived
 * now, mount patterned image files, and drive the server's poller so that a write's waiting block
 * is served on the fake clock rather than in real time.
 */
#include "server_fixture.h"

#include <array>

namespace corvid::testing {

std::filesystem::path ServerTest::mountImage(int drive, std::uint64_t bytes, const char* name) {
    // Without a name the file is drive2.dsk for drive 2, and so on. A failed mount fails the test
    // with the server's error, but the path is still returned.
    const std::string file = name ? name : "drive" + std::to_string(drive) + ".dsk";
    const auto path = dir.makeImage(file, bytes);
    const MountResult result = server.mount(MountRequest::byName(drive, path));
    EXPECT_TRUE(result.mounted) << result.error;
    return path;
}

void ServerTest::request(std::string_view letters, std::uint16_t param1, std::uint16_t param2) {
    port.arrive(CommandPacket::make(letters, param1, param2).bytes);
}

void ServerTest::requestTrack(std::string_view letters, int drive, int track, int length) {
    // Any letters other than WRIT are sent as a read request.
    const TrackCommand command = letters == "WRIT" ? TrackCommand::Write : TrackCommand::Read;
    port.arrive(
        encodeTrackRequest(command, {.driveNum = drive, .trackNum = track, .trackLen = length})
            .bytes);
}

void ServerTest::tick() {
    server.poller.tick();
    while (const std::optional<SteadyTime> deadline = server.poller.blockDeadline()) {
        const auto due = std::chrono::duration_cast<FakeClock::duration>(*deadline);
        const std::optional<FakeClock::duration> arrival = port.nextArrivalAt();
        // Moves the clock to whichever comes first, the next queued byte or the block deadline:
        // with a byte due at 30 and a deadline at 5000, the block is served at 30.
        clock.advanceTo(arrival && *arrival < due ? *arrival : due);
        server.poller.serveBlock();
    }
}

void ServerTest::tickUntilDrained(int atMost) {
    // Stops as soon as nothing is queued; atMost bounds the loop when ticks leave bytes queued.
    for (int i = 0; i < atMost && port.queued() > 0; ++i) {
        tick();
    }
}

std::vector<std::uint8_t> ServerTest::block(const std::vector<std::uint8_t>& data) {
    std::vector<std::uint8_t> b = data;
    const std::array<std::uint8_t, 2> sum = blockChecksumBytes(data);
    b.insert(b.end(), sum.begin(), sum.end());
    return b;
}

}  // namespace corvid::testing
