// Serving must not touch the heap: every global allocation in this program is counted.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <new>
#include <vector>

#include "core/display/drive_display.h"
#include "core/protocol/protocol.h"
#include "process_memory.h"
#include "replay_port.h"
#include "system_facts.h"
#include "temp_image.h"

namespace {
std::atomic<long> allocations{0};
}

// GCC pairs the replaced operators below with malloc and free and warns about the pairing.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace corvid {
namespace {

// Counts the requests that arrive whole with a good checksum.
class CountingEvents final : public ServiceEvents {
  public:
    void showPortError(std::string_view) override {}
    void packetReceived(const CommandPacket&) override { ++received; }
    std::uint64_t received = 0;
};

// A server on a replayed line, with no window, and scratch images to mount.
class AllocationTest : public ::testing::Test {
  protected:
    void mount(std::int32_t drive, const std::string& name, std::uint64_t bytes) {
        const auto path = dir.path() / name;
        if (!std::filesystem::exists(path)) {
            dir.makeImage(name, bytes);
        }
        ASSERT_TRUE(server.mount(MountRequest::byName(drive, path)).mounted);
    }

    testing::TempDir dir;
    testing::ReplayPort port;
    NullDisplay display;
    CountingEvents events;
    DriveServer server{port, display, events};
};

void appendPacket(std::vector<std::uint8_t>& out, const CommandPacket& p) {
    out.insert(out.end(), p.bytes.begin(), p.bytes.end());
}

void appendStat(std::vector<std::uint8_t>& out, std::int32_t track) {
    appendPacket(out, encodeStatRequest({.driveNum = 0, .headStatus = 0x0100, .trackNum = track}));
}

void appendTrack(std::vector<std::uint8_t>& out, TrackCommand command, std::int32_t drive,
                 std::int32_t track, std::int32_t length) {
    appendPacket(out, encodeTrackRequest(
                          command, {.driveNum = drive, .trackNum = track, .trackLen = length}));
}

void appendBlock(std::vector<std::uint8_t>& out, std::size_t len, std::uint8_t seed, bool good) {
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < len; ++i) {
        data[i] = static_cast<std::uint8_t>(seed + i);
    }
    std::array<std::uint8_t, 2> sum = blockChecksumBytes(data);
    sum[1] ^= good ? 0 : 1;
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), sum.begin(), sum.end());
}

TEST_F(AllocationTest, ServingMixedRequestsAllocatesNothing) {
    mount(0, "a.dsk", 77 * 4384);
    mount(5, "a.dsk", 77 * 4384);

    // One round of every kind of request, answered or not.
    std::vector<std::uint8_t> round;
    appendStat(round, 3);
    appendTrack(round, TrackCommand::Read, 0, 5, 4384);
    appendTrack(round, TrackCommand::Read, 5, 76, 4384);
    appendTrack(round, TrackCommand::Read, 0, 100, 256);
    appendTrack(round, TrackCommand::Read, 2, 0, 512);    // empty slot
    appendTrack(round, TrackCommand::Read, 0, 0, 8193);   // too long
    appendTrack(round, TrackCommand::Read, 0, 80, 4384);  // beyond the image
    appendTrack(round, TrackCommand::Write, 0, 7, 4384);
    appendBlock(round, 4384, 1, true);
    appendTrack(round, TrackCommand::Write, 0, 8, 8192);
    appendBlock(round, 8192, 2, false);                          // bad checksum
    appendTrack(round, TrackCommand::Write, 3, 0, 256);          // refused
    appendPacket(round, CommandPacket::make("XXXX", 0, 0));      // names nothing
    round.insert(round.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});  // bad checksum
    std::vector<std::uint8_t> stream;
    for (int i = 0; i < 20; ++i) {
        stream.insert(stream.end(), round.begin(), round.end());
    }
    port.load(stream);

    const long before = allocations.load();
    int ticks = 0;
    while (port.remaining() > 0) {
        server.poller.tick();
        if (++ticks % 7 == 0) {
            port.quietOnce();
            server.poller.tick();
        }
    }
    for (int i = 0; i < 400; ++i) {
        server.poller.tick();  // through the idle action
    }
    const long during = allocations.load() - before;

    EXPECT_EQ(during, 0) << "heap allocations while serving";
    EXPECT_GT(port.writes, 20u * 8u) << "the requests were served";
}

TEST_F(AllocationTest, AMillionMixedRequestsAllocateNothingAndKeepMemoryFlat) {
    mount(0, "eight.dsk", 77 * 4384);
    mount(1, "blocks.dsk", 2048 * 256);

    // Sixteen requests of every kind, answered or not, and a packet with a bad checksum.
    std::vector<std::uint8_t> round;
    for (int i = 0; i < 4; ++i) {
        appendStat(round, i);
        appendTrack(round, TrackCommand::Read, 0, i * 19, 4384);
        appendTrack(round, TrackCommand::Read, 1, i * 500, 256);
        appendTrack(round, TrackCommand::Write, 1, i * 500 + 1, 256);
        appendBlock(round, 256, static_cast<std::uint8_t>(i), i != 3);
    }
    appendTrack(round, TrackCommand::Write, 0, 11, 4384);
    appendBlock(round, 4384, 9, true);
    appendTrack(round, TrackCommand::Read, 2, 0, 512);   // empty slot
    appendTrack(round, TrackCommand::Write, 3, 0, 256);  // refused
    round.insert(round.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10});

    constexpr std::uint64_t kRequests = 1'000'000;
    const auto resident = [] { return testing::ownResidentKiB().value_or(-1); };
    std::vector<long> samples;
    long during = 0;  // the samples themselves allocate; only serving is counted
    std::uint64_t nextSample = 0;
    while (events.received < kRequests) {
        const long before = allocations.load();
        port.load(round);
        while (port.remaining() > 0) {
            server.poller.tick();
        }
        port.quietOnce();
        server.poller.tick();
        during += allocations.load() - before;
        if (events.received >= nextSample) {
            samples.push_back(resident());
            nextSample += kRequests / 10;
        }
    }
    samples.push_back(resident());

    EXPECT_EQ(during, 0) << "heap allocations while serving";
    EXPECT_GE(port.writes, kRequests / 2) << "the requests were answered";
    // The first sample comes after the first round: the pages in use are there by then.
    std::cout << events.received << " requests; resident KiB: first " << samples.front()
              << ", peak " << *std::max_element(samples.begin(), samples.end()) << ", end "
              << samples.back() << "\n";
    if (samples.front() >= 0) {
        EXPECT_LE(samples.back() - samples.front(), 1024) << "resident memory grows";
    } else {
        std::cout << "resident memory not checked: the system does not tell it\n";
    }
}

TEST_F(AllocationTest, TheLowLatencyPathAllocatesNothing) {
    mount(0, "a.dsk", 77 * 4384);

    std::vector<std::uint8_t> round;
    appendStat(round, 3);
    appendTrack(round, TrackCommand::Read, 0, 5, 256);
    appendTrack(round, TrackCommand::Write, 0, 9, 256);
    appendBlock(round, 256, 7, true);
    const std::vector<std::uint8_t> cut = {1, 2, 3};

    const long before = allocations.load();
    for (int i = 0; i < 50; ++i) {
        port.load(round);
        server.poller.receive();
        port.load(cut);
        server.poller.receive();
        server.poller.tick();
        server.poller.tick();  // a whole quiet interval: the cut packet goes
    }
    const long during = allocations.load() - before;

    EXPECT_EQ(during, 0) << "heap allocations while serving through receive()";
    EXPECT_GE(port.writes, 50u * 4u) << "the requests were served";
}

TEST_F(AllocationTest, TheCounterSeesAllocations) {
    const long before = allocations.load();
    // Kept where the optimiser must leave it: a new and delete it can see through may be left
    // out, and the test would then count nothing.
    static std::vector<int>* volatile kept = nullptr;
    kept = new std::vector<int>(100);
    delete kept;
    EXPECT_GE(allocations.load() - before, 2);
}

}  // namespace
}  // namespace corvid
