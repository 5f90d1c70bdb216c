#pragma once

// The real corvid-server (and the other programs) on a pseudo-terminal, for the end-to-end,
// fault and crash tests: the test plays the controller on the leader side. The including
// target defines CORVID_SERVER_BIN (tests/CMakeLists.txt).
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "child_process.h"
#include "core/session/reconnect.h"
#include "process_memory.h"
#include "pty_pair.h"
#include "temp_image.h"
#include "wire_bytes.h"

namespace corvid::testing {

using namespace std::chrono_literals;

// Deadlines: generous, since they bound only a failure; a passing test never waits them out.
inline constexpr auto kStartWithin = 10s;
inline constexpr auto kReplyWithin = 3s;
inline constexpr auto kExitWithin = 5s;
// How long a test keeps a lost port away: one and a half retry intervals, so the server makes
// at least one attempt at the missing port, and the span a busy-loop check measures over.
// Nothing the server prints marks a failed attempt: this gap is the behaviour's own interval.
inline constexpr auto kPortAwayFor =
    std::chrono::milliseconds(ReconnectSchedule::kRetryInterval) * 3 / 2;
// By when a port that is back has been opened again.
inline constexpr auto kBackWithin = ReconnectSchedule::kRetryInterval + kReplyWithin;

// `len` bytes of a file from `from`; nothing if the file is shorter.
inline Bytes slice(const std::filesystem::path& file, std::size_t from, std::size_t len) {
    const Bytes all = readWholeFile(file);
    if (from + len > all.size()) {
        return {};
    }
    return {all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(from + len)};
}

// A track of content no other write in the test has: the pattern runs on from `seed`.
inline Bytes freshTrack(std::size_t len, std::uint32_t seed) {
    Bytes data(len);
    std::uint32_t x = seed * 2654435761u + 1;
    for (std::uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return data;
}

// Which program serves the line: the headless server, or the window on no screen.
enum class FrontEnd { Headless, Window };

class ServerProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!pty.ok()) {
            GTEST_SKIP() << "no pseudo-terminal can be had here";
        }
    }

    // Starts `program` with `args`, its output in a log folder of its own.
    std::unique_ptr<ChildProcess> run(std::vector<std::string> args, const ChildSetup& setup = {},
                                      const char* program = kServer) {
        args.insert(args.begin(), program);
        const auto logDir = logs.path() / std::to_string(++runs);
        std::filesystem::create_directories(logDir);
        return std::make_unique<ChildProcess>(args, logDir, setup);
    }
    // Starts the headless server on `port` and waits for its start line, which it prints
    // once the port is open and every drive mounted.
    std::unique_ptr<ChildProcess> serve(const std::string& port, std::vector<std::string> args,
                                        const ChildSetup& setup = {}) {
        args.insert(args.begin(), {"--headless", "--port", port});
        args.insert(args.end(), serverExtras.begin(), serverExtras.end());
        auto server = run(args, setup);
        EXPECT_TRUE(server->started());
        const std::optional<std::string> started =
            server->awaitOutLine("corvid-server ", kStartWithin);
        EXPECT_TRUE(started && started->find(" serving " + port + " at ") != std::string::npos &&
                    started->ends_with(" baud"))
            << "start line: " << started.value_or("none") << "; " << server->err();
        return server;
    }
    // Starts the front end the test chose on `pty`, ready to serve.
    std::unique_ptr<ChildProcess> serve(std::vector<std::string> args,
                                        const ChildSetup& setup = {}) {
        if (frontEnd == FrontEnd::Window) {
            return serveWindow(std::move(args), setup);
        }
        return serve(pty.followerPath(), std::move(args), setup);
    }
    // The window on `pty`, offscreen, with settings of its own in a scratch folder so the
    // user's are never read or written. It prints nothing once it serves, so the line itself
    // tells: a "STAT" it answers. The test holds the follower open and raw, so the request
    // waits on the line until the window reads it; one is enough, and no answer to an earlier
    // try can turn up later among the test's own exchanges.
    std::unique_ptr<ChildProcess> serveWindow(std::vector<std::string> args,
                                              const ChildSetup& setup) {
        args.insert(args.begin(), {"--port", pty.followerPath()});
        args.insert(args.end(), serverExtras.begin(), serverExtras.end());
        ChildSetup offscreen = setup;
        offscreen.environment.insert(
            offscreen.environment.end(),
            {"QT_QPA_PLATFORM=offscreen", "HOME=" + windowFolder.path().string(),
             "XDG_CONFIG_HOME=" + windowFolder.path().string()});
        auto window = run(args, offscreen);
        EXPECT_TRUE(window->started());
        pty.send(packetBytes("STAT", 0, 0));
        const Bytes reply = pty.receive(10, kStartWithin);
        const bool answered = reply.size() == 10 && std::equal(reply.begin(), reply.begin() + 4,
                                                               std::string_view("STAT").begin());
        EXPECT_TRUE(answered) << "the window answers no \"STAT\"; " << window->err();
        return window;
    }
    // Ends the server: both front ends stop cleanly on SIGTERM, as their own close would;
    // the window writes its settings on the way out.
    void stopServer(ChildProcess& server) const {
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(kExitWithin), std::optional<int>(0)) << server.err();
        if (frontEnd == FrontEnd::Window) {
            EXPECT_TRUE(
                std::filesystem::exists(windowFolder.path() / "Tarnwell" / "Corvid_Server.conf"))
                << "the window's settings are written when a signal closes it";
        }
    }
    // One "WRIT" exchange on `line`; the "WSTA" reply, or what came instead.
    static Bytes writeTrack(const PtyPair& line, int drive, int track, const Bytes& data) {
        line.send(trackPacket("WRIT", drive, track, static_cast<int>(data.size())));
        const Bytes accepted = line.receive(10, kReplyWithin);
        if (accepted != packetBytes("WRIT", 0, 0)) {
            return accepted;
        }
        line.send(blockOf(data));
        return line.receive(10, kReplyWithin);
    }
    // Sends `request` with a "STAT" behind it: the server answers in order, so when the next
    // bytes on the line are the "STAT" reply, `request` got no answer at all.
    void expectNoAnswerTo(const PtyPair& line, const Bytes& request, const Bytes& statReply,
                          const std::string& why) const {
        line.send(request + packetBytes("STAT", 0, 0));
        EXPECT_EQ(line.receive(statReply.size(), kReplyWithin), statReply) << why;
    }

    static inline const char* const kServer = CORVID_SERVER_BIN;
    // The folders first: they outlive every program started on their files.
    TempDir dir;
    TempDir logs;
    TempDir windowFolder;  // the window's home and settings
    PtyPair pty;
    int runs = 0;
    FrontEnd frontEnd = FrontEnd::Headless;
    // Added to every served command line.
    std::vector<std::string> serverExtras;
};

// How the server takes in bytes: on the 10 ms poller's grid, or woken by each byte that arrives
// (--low-latency). Checks that meet the receive path run in both.
enum class ReceiveMode { Polled, LowLatency };
inline constexpr std::array<ReceiveMode, 2> kReceiveModes{ReceiveMode::Polled,
                                                          ReceiveMode::LowLatency};

inline std::vector<std::string> receiveModeArgs(ReceiveMode mode) {
    return mode == ReceiveMode::LowLatency ? std::vector<std::string>{"--low-latency"}
                                           : std::vector<std::string>{};
}
inline std::string receiveModeName(ReceiveMode mode) {
    return mode == ReceiveMode::LowLatency ? "LowLatency" : "Polled";
}
// Names the mode in GoogleTest's messages and the test list.
inline void PrintTo(ReceiveMode mode, std::ostream* out) {
    *out << receiveModeName(mode);
}

// A server test run once in each receive mode; each file instantiates its suites with
//   INSTANTIATE_TEST_SUITE_P(Receive, Suite, ::testing::ValuesIn(kReceiveModes),
//                            nameOfReceiveMode);
class ReceiveModeTest : public ServerProcessTest,
                        public ::testing::WithParamInterface<ReceiveMode> {
  protected:
    void SetUp() override {
        ServerProcessTest::SetUp();
        serverExtras = receiveModeArgs(GetParam());
    }
};
inline std::string nameOfReceiveMode(const ::testing::TestParamInfo<ReceiveMode>& info) {
    return receiveModeName(info.param);
}

}  // namespace corvid::testing
