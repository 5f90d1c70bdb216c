// The cost of one served request in the core: packet assembly, dispatch, the activity model
// and the image I/O on a real temporary file. The line itself is a replayed buffer.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "core/display/drive_display.h"
#include "core/protocol/protocol.h"
#include "core/session/counted_line.h"
#include "replay_port.h"
#include "temp_image.h"
#include "wire_bytes.h"

namespace {

using namespace corvid;
using corvid::testing::bytesOf;

class QuietEvents final : public ServiceEvents {
  public:
    void showPortError(std::string_view) override {}
};

// `counted`: the line's counters sit between the server and its port and events, as in a
// serving session.
struct Rig {
    testing::TempDir dir;
    testing::ReplayPort port;
    NullDisplay display;
    QuietEvents events;
    LineCounters counters;
    CountingPort countedPort{port, counters};
    CountingEvents countedEvents{
        events, counters, [] { return std::chrono::steady_clock::now().time_since_epoch(); }};
    DriveServer server;

    explicit Rig(bool counted = false)
        : server(counted ? static_cast<SerialPort&>(countedPort) : port, display,
                 counted ? static_cast<ServiceEvents&>(countedEvents) : events) {
        server.mount(MountRequest::byName(0, dir.makeImage("bench.dsk", 4096ull * 8192)));
    }
};

// "STAT" from drive 0 with its head loaded on track 5.
std::vector<std::uint8_t> statBytes() {
    return bytesOf(encodeStatRequest({.driveNum = 0, .headStatus = 0x0100, .trackNum = 5}));
}

// Track 21 of drive 0.
std::vector<std::uint8_t> trackBytes(TrackCommand command, std::int32_t length) {
    return bytesOf(
        encodeTrackRequest(command, {.driveNum = 0, .trackNum = 21, .trackLen = length}));
}

void serve(benchmark::State& state, Rig& rig, const std::vector<std::uint8_t>& stream,
           std::size_t bytesPerRequest) {
    for (auto _ : state) {
        rig.port.load(stream);
        rig.server.poller.tick();
    }
    benchmark::DoNotOptimize(rig.port.bytesWritten);
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytesPerRequest));
}

void BM_ServeStat(benchmark::State& state) {
    Rig rig;
    serve(state, rig, statBytes(), 10);
}
void BM_ServeStatCounted(benchmark::State& state) {
    Rig rig(true);
    serve(state, rig, statBytes(), 10);
}

void BM_ServeRead(benchmark::State& state) {
    Rig rig;
    const auto len = static_cast<std::uint16_t>(state.range(0));
    serve(state, rig, trackBytes(TrackCommand::Read, len), len);
}
void BM_ServeReadCounted(benchmark::State& state) {
    Rig rig(true);
    const auto len = static_cast<std::uint16_t>(state.range(0));
    serve(state, rig, trackBytes(TrackCommand::Read, len), len);
}

void serveWrites(benchmark::State& state, bool sync, bool counted = false) {
    Rig rig(counted);
    rig.server.transfers.setSyncWrites(sync);
    const auto len = static_cast<std::uint16_t>(state.range(0));
    std::vector<std::uint8_t> stream = trackBytes(TrackCommand::Write, len);
    std::vector<std::uint8_t> data(len);
    for (std::size_t i = 0; i < data.size(); ++i) {
        data[i] = static_cast<std::uint8_t>(i * 3);
    }
    const std::array<std::uint8_t, 2> sum = blockChecksumBytes(data);
    stream.insert(stream.end(), data.begin(), data.end());
    stream.insert(stream.end(), sum.begin(), sum.end());
    serve(state, rig, stream, len);
    const auto& wsta = rig.port.lastHead;
    if (wsta[0] != 'W' || wsta[1] != 'S' || wsta[4] != 0 || wsta[5] != 0) {
        state.SkipWithError("a write was not acknowledged with status 0");
    }
}

void BM_ServeWrite(benchmark::State& state) {
    serveWrites(state, false);
}
void BM_ServeWriteCounted(benchmark::State& state) {
    serveWrites(state, false, true);
}
// Each track flushed to stable storage before its status goes out (the --sync option).
void BM_ServeWriteSynced(benchmark::State& state) {
    serveWrites(state, true);
}

// "WRIT" of a track not yet written since the last checkpoint, with and without the image's
// history: the worst case, where every write first saves the track's old content. Each
// iteration writes the next of 1024 tracks; the checkpoint after the 1024th is counted too.
void serveFirstWrites(benchmark::State& state, bool sync) {
    Rig rig;
    const auto len = static_cast<std::uint16_t>(state.range(0));
    const bool history = state.range(1) != 0;
    rig.server.transfers.setSyncWrites(sync);
    rig.server.driveFiles.setHistorySettings({.enabled = history,
                                              .limitBytes = kDefaultHistoryLimitBytes,
                                              .sync = sync,
                                              .unixMsNow = {}});
    // Mounted again for the setting to hold.
    rig.server.mount(MountRequest::byName(0, rig.dir.path() / "bench.dsk"));
    constexpr std::int32_t kTracks = 1024;
    std::vector<std::vector<std::uint8_t>> streams;
    std::vector<std::uint8_t> data(len);
    for (std::int32_t t = 0; t < kTracks; ++t) {
        std::vector<std::uint8_t> stream = bytesOf(encodeTrackRequest(
            TrackCommand::Write, {.driveNum = 0, .trackNum = t, .trackLen = len}));
        for (std::size_t i = 0; i < data.size(); ++i) {
            data[i] = static_cast<std::uint8_t>(i * 3 + static_cast<std::size_t>(t));
        }
        const std::array<std::uint8_t, 2> sum = blockChecksumBytes(data);
        stream.insert(stream.end(), data.begin(), data.end());
        stream.insert(stream.end(), sum.begin(), sum.end());
        streams.push_back(std::move(stream));
    }
    std::size_t next = 0;
    for (auto _ : state) {
        rig.port.load(streams[next]);
        rig.server.poller.tick();
        if (++next == streams.size()) {
            next = 0;
            rig.server.driveFiles.lineWentQuiet();
        }
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
    const auto& wsta = rig.port.lastHead;
    if (wsta[0] != 'W' || wsta[1] != 'S' || wsta[4] != 0 || wsta[5] != 0) {
        state.SkipWithError("a write was not acknowledged with status 0");
    }
}

void BM_ServeFirstWrite(benchmark::State& state) {
    serveFirstWrites(state, false);
}
void BM_ServeFirstWriteSynced(benchmark::State& state) {
    serveFirstWrites(state, true);
}

// The low-latency receive path: the port's wake-up serves the packet, no tick.
void BM_ReceiveStat(benchmark::State& state) {
    Rig rig;
    const std::vector<std::uint8_t> stream = statBytes();
    for (auto _ : state) {
        rig.port.load(stream);
        rig.server.poller.receive();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ReceiveRead(benchmark::State& state) {
    Rig rig;
    const auto len = static_cast<std::uint16_t>(state.range(0));
    const std::vector<std::uint8_t> stream = trackBytes(TrackCommand::Read, len);
    for (auto _ : state) {
        rig.port.load(stream);
        rig.server.poller.receive();
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

// What the server costs at rest: a tick that finds the line empty.
void BM_QuietTick(benchmark::State& state) {
    Rig rig;
    rig.port.load({});
    for (auto _ : state) {
        rig.server.poller.tick();
    }
    state.SetItemsProcessed(state.iterations());
}

// A packet with a bad checksum: read, checked and dropped without an answer.
void BM_DropBadPacket(benchmark::State& state) {
    Rig rig;
    std::vector<std::uint8_t> stream = statBytes();
    stream[9] ^= 0x01;
    serve(state, rig, stream, 10);
}
// The same drop counted, with its time stamp.
void BM_DropBadPacketCounted(benchmark::State& state) {
    Rig rig(true);
    std::vector<std::uint8_t> stream = statBytes();
    stream[9] ^= 0x01;
    serve(state, rig, stream, 10);
}

BENCHMARK(BM_ServeStat);
BENCHMARK(BM_ServeStatCounted);
BENCHMARK(BM_DropBadPacketCounted);
BENCHMARK(BM_ServeReadCounted)->Arg(256)->Arg(4384);
BENCHMARK(BM_ServeWriteCounted)->Arg(256)->Arg(4384);
BENCHMARK(BM_ReceiveStat);
BENCHMARK(BM_ReceiveRead)->Arg(256)->Arg(4384);
BENCHMARK(BM_QuietTick);
BENCHMARK(BM_DropBadPacket);
BENCHMARK(BM_ServeRead)->Arg(256)->Arg(4384)->Arg(8192);
BENCHMARK(BM_ServeWrite)->Arg(256)->Arg(4384)->Arg(8192);
BENCHMARK(BM_ServeWriteSynced)->Arg(256)->Arg(4384)->UseRealTime();
BENCHMARK(BM_ServeFirstWrite)->ArgNames({"len", "history"})->ArgsProduct({{256, 4384}, {0, 1}});
BENCHMARK(BM_ServeFirstWriteSynced)
    ->ArgNames({"len", "history"})
    ->Args({4384, 0})
    ->Args({4384, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
