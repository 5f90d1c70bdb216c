/*
 * Runs the server binary as a child on a pseudo-terminal and drives it from the test. run prepends
 * the binary path and gives each run a numbered log directory; serve adds the headless flags and
 * waits for "serving". writeTrack sends the request, then the data block, and returns the reply.
 * stopServer expects a clean exit on SIGTERM.
 */
#pragma once

// The real corvid-server on a pseudo-terminal, for the fault and crash tests: the test plays
// the controller on the leader side.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "process_memory.h"
#include "pty_pair.h"
#include "temp_image.h"
#include "wire_bytes.h"

namespace corvid::testing {

using namespace std::chrono_literals;

inline constexpr auto kStartWithin = 10s;
inline constexpr auto kReplyWithin = 3s;

// Returns an empty Bytes when the range runs past the end. For example, from 9 and len 2 on a
// 10-byte file asks for bytes up to 11, so nothing is returned rather than a short slice.
inline Bytes slice(const std::filesystem::path& file, std::size_t from, std::size_t len) {
    const Bytes all = readWholeFile(file);
    if (from + len > all.size()) {
        return {};
    }
    return {all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(from + len)};
}

class ServerFaultTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Without a pseudo-terminal none of these tests can talk to the server, so each is skipped
        // in SetUp.
        if (!pty.ok()) {
            GTEST_SKIP() << "no pseudo-terminal can be had here";
        }
    }

    std::unique_ptr<ChildProcess> run(std::vector<std::string> args, const ChildSetup& setup = {}) {
        args.insert(args.begin(), kServer);
        // The pre-increment numbers the directories 1, 2, … so that a second child in one test
        // keeps its logs apart from the first.
        const auto logDir = logs.path() / std::to_string(++runs);
        std::filesystem::create_directories(logDir);
        return std::make_unique<ChildProcess>(args, logDir, setup);
    }
    // Starts the headless server on `port` and waits until it serves.
    std::unique_ptr<ChildProcess> serve(const std::string& port, std::vector<std::string> args,
                                        const ChildSetup& setup = {}) {
        args.insert(args.begin(), {"--headless", "--port", port});
        auto server = run(args, setup);
        // These are EXPECTs, not ASSERTs, so the child is returned even when startup fails and the
        // test can still read err().
        EXPECT_TRUE(server->started());
        EXPECT_TRUE(server->awaitOut("serving", kStartWithin)) << server->err();
        return server;
    }
    std::unique_ptr<ChildProcess> serve(std::vector<std::string> args,
                                        const ChildSetup& setup = {}) {
        return serve(pty.followerPath(), std::move(args), setup);
    }
    static void stopServer(ChildProcess& server) {
        server.signal(SIGTERM);
        EXPECT_EQ(server.wait(5s), std::optional<int>(0)) << server.err();
    }
    // One "WRIT" exchange on `line`; the "WSTA" reply, or what came instead.
    static Bytes writeTrack(const PtyPair& line, int drive, int track, const Bytes& data) {
        line.send(trackPacket("WRIT", drive, track, static_cast<int>(data.size())));
        const Bytes accepted = line.receive(10, kReplyWithin);
        // The data block is sent only after the server echoes "WRIT" with zeros. Any other reply
        // is returned without sending data, so the caller sees the refusal itself.
        if (accepted != packetBytes("WRIT", 0, 0)) {
            return accepted;
        }
        line.send(blockOf(data));
        return line.receive(10, kReplyWithin);
    }

    static constexpr const char* kServer = CORVID_SERVER_BIN;
    PtyPair pty;
    TempDir dir;
    TempDir logs;
    int runs = 0;
};

}  // namespace corvid::testing
