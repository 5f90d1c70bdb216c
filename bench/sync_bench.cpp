// What --sync costs per written track, end to end: the real headless server on a
// pseudo-terminal, the benchmark playing the controller, one "WRIT" exchange per iteration
// (request, "WRIT" reply, block, "WSTA" reply). The images live under TMPDIR (or /tmp): on a
// memory file system the flush costs nothing and the figure means nothing.
#include <benchmark/benchmark.h>
#include <signal.h>

#include <memory>
#include <string>

#include "child_process.h"
#include "pty_pair.h"
#include "temp_image.h"
#include "wire_bytes.h"

namespace {

using namespace corvid::testing;
using namespace std::chrono_literals;

void BM_WriteTrackOverPty(benchmark::State& state) {
    const bool sync = state.range(0) != 0;
    const bool lowLatency = state.range(1) != 0;
    const int len = static_cast<int>(state.range(2));
    constexpr int kTracks = 77;

    PtyPair pty;
    TempDir dir;
    if (!pty.ok()) {
        state.SkipWithError("no pseudo-terminal can be had here");
        return;
    }
    const auto image = dir.makeImage("bench.dsk", std::uint64_t(kTracks) * len);
    std::vector<std::string> args = {CORVID_SERVER_BIN,  "--headless", "--port",
                                     pty.followerPath(), "--drive",    "0=" + image.string()};
    if (sync) {
        args.push_back("--sync");
    }
    if (lowLatency) {
        args.push_back("--low-latency");
    }
    ChildProcess server(args, dir.path());
    if (!server.awaitOut("serving", 10s)) {
        state.SkipWithError("the server did not start");
        return;
    }

    std::vector<Bytes> blocks;
    for (int t = 0; t < kTracks; ++t) {
        blocks.push_back(blockOf(Bytes(std::size_t(len), static_cast<std::uint8_t>(t * 3 + 1))));
    }
    const Bytes accepted = packetBytes("WRIT", 0, 0);
    const Bytes written = packetBytes("WSTA", 0, 0);
    int track = 0;
    for (auto _ : state) {
        pty.send(trackPacket("WRIT", 0, track, len));
        if (pty.receive(10, 3s) != accepted) {
            state.SkipWithError("the write was not accepted");
            break;
        }
        pty.send(blocks[std::size_t(track)]);
        if (pty.receive(10, 3s) != written) {
            state.SkipWithError("the write was not acknowledged with status 0");
            break;
        }
        track = (track + 1) % kTracks;
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * len);
    server.signal(SIGTERM);
    server.wait(5s);
}

BENCHMARK(BM_WriteTrackOverPty)
    ->ArgNames({"sync", "low_latency", "len"})
    ->ArgsProduct({{0, 1}, {0, 1}, {256, 4384}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
