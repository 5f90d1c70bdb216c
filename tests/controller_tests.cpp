/*
 * Tests the Controller in three layers: against a ScriptedPort whose fake clock makes timeouts
 * instant, against a real DriveServer reached over an InProcessLine, and finally the command-line
 * parser and the percentile helper. In the scripted tests FakePacer advances the same clock the
 * port reads. In the server tests a background thread ticks the server's poller every millisecond,
 * and QuietPollPacer turns each controller pause into "the server has polled the line empty
 * twice". Images are mounted before startServer, so mounting never races the ticker. The fixture's
 * destructor joins that thread before any member it uses is destroyed.
 */
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "controller/boot_demo.h"
#include "controller/controller.h"
#include "controller/controller_cli.h"
#include "core/display/drive_display.h"
#include "core/protocol/drive_server.h"
#include "core/protocol/in_process_line.h"
#include "recorders.h"
#include "scripted_port.h"
#include "temp_image.h"
#include "wire_bytes.h"

namespace corvid {
namespace {

using testing::blockOf;
using testing::bytesOf;

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::RecordingEvents;
using testing::ScriptedPort;
using testing::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The file is read again on each call, so the result shows whatever the server has written since.
// from + len must not pass the end of the file.
Bytes imageSlice(const std::filesystem::path& image, std::size_t from, std::size_t len) {
    const Bytes all = testing::readWholeFile(image);
    return {all.begin() + static_cast<std::ptrdiff_t>(from),
            all.begin() + static_cast<std::ptrdiff_t>(from + len)};
}

// Pauses on the fake clock of a scripted line.
class FakePacer final : public Pacer {
  public:
    explicit FakePacer(FakeClock& clock) : clock(clock) {}
    // Advances the scripted clock instead of sleeping, so a paced retry costs no real time.
    void pause(std::chrono::milliseconds d) override { clock.advance(d); }

  private:
    // The clock must outlive the pacer; the fixture declares it first for that reason.
    FakeClock& clock;
};

// The server's end of the product's in-process line, watched: it counts the polls that found
// nothing, and its data phase waits `dataWait` instead of what the server asks, so a block that
// never comes costs no 5 seconds.
class WatchedServerEnd final : public SerialPort {
  public:
    // The server end is opened here, so the DriveServer built on this wrapper finds an open line
    // at 403200 baud.
    explicit WatchedServerEnd(InProcessLine& line) : end(line.serverEnd()) {
        end.open("in-process", 403200);
    }
    // Once set, the wait replaces every timeout the server passes to readWithin, for the rest of
    // the test.
    void setDataWait(std::chrono::milliseconds wait) { dataWait = wait; }

    bool isOpen() const override { return end.isOpen(); }
    // Only reads that return nothing are counted; a read that returns data leaves the count alone.
    std::size_t readAvailable(std::span<std::uint8_t> buf) override {
        const std::size_t n = end.readAvailable(buf);
        if (n == 0) {
            {
                // The count is raised under the mutex so that a waiter's predicate cannot miss it
                // between its check and its wait.
                const std::lock_guard lock(mutex);
                ++emptyPolls;
            }
            polled.notify_all();
        }
        return n;
    }
    std::size_t readWithin(std::span<std::uint8_t> buf,
                           std::chrono::milliseconds timeout) override {
        // With no data wait set, the server's own timeout passes through unchanged.
        return end.readWithin(buf, dataWait.value_or(timeout));
    }
    void write(std::span<const std::uint8_t> data) override { end.write(data); }

    // Waits until the server has polled the line empty `count` more times, or 2 s have passed.
    void awaitEmptyPolls(std::uint64_t count) {
        std::unique_lock lock(mutex);
        // The target is relative, so the wait is for `count` polls after this call, not for a
        // total. For example, with 10 polls so far and count 2, it waits for 12.
        const std::uint64_t target = emptyPolls + count;
        // The result of wait_for is ignored. A server that stops polling therefore only stretches
        // a pause to 2 s and does not hang the test.
        polled.wait_for(lock, std::chrono::seconds(2), [&] { return emptyPolls >= target; });
    }

  private:
    InProcessLine::ServerEnd& end;
    std::optional<std::chrono::milliseconds> dataWait;
    std::mutex mutex;
    std::condition_variable polled;
    // Guarded by `mutex`. It is written by the server's ticker thread and read by whichever thread
    // is pausing.
    std::uint64_t emptyPolls = 0;
};

// A pause lasts until the server has polled the line empty twice: the gap of a cut packet is
// then sure to be seen, however the threads are scheduled.
class QuietPollPacer final : public Pacer {
  public:
    explicit QuietPollPacer(WatchedServerEnd& server) : server(server) {}
    // The requested duration is ignored, so pauses track the server's progress rather than wall
    // time.
    void pause(std::chrono::milliseconds) override { server.awaitEmptyPolls(2); }

  private:
    WatchedServerEnd& server;
};

// ---- The controller's own checks, against a scripted server -------------------------------

class ControllerChecksTest : public ::testing::Test {
  protected:
    // Members are built in declaration order, and each of these is constructed from those above
    // it, so the order must stay.
    FakeClock clock;
    ScriptedPort port{clock};
    FakePacer pacer{clock};
    Controller controller{port, pacer};
};

TEST_F(ControllerChecksTest, RepliesAreCheckedForLettersChecksumAndLength) {
    // Byte 9 is the byte the row below calls the checksum field. Overwriting it leaves the letters
    // and the length as they were.
    CommandPacket badSum = CommandPacket::make("STAT", 0, 1);
    badSum.bytes[9] = 0x07;
    const Bytes wrongLetters = bytesOf(CommandPacket::make("WSTA", 0, 1));
    const Bytes good = bytesOf(CommandPacket::make("STAT", 0, 5));
    struct Row {
        Bytes reply;
        Outcome outcome;
        const char* why;
    };
    const std::vector<Row> rows = {
        {good, Outcome::Ok, "a good reply"},
        {{}, Outcome::NoAnswer, "silence"},
        {Bytes(good.begin(), good.begin() + 6), Outcome::BadAnswer, "cut reply"},
        {bytesOf(badSum), Outcome::BadAnswer, "checksum field off"},
        {wrongLetters, Outcome::BadAnswer, "another reply's letters"},
    };
    for (const Row& row : rows) {
        // Each row queues its own reply 5 ms after the request. The empty row queues nothing, so
        // the full reply timeout passes on the fake clock.
        port.arriveAfter(5ms, row.reply);
        const StatResult r = controller.stat(0, false, 0);
        EXPECT_EQ(r.outcome, row.outcome) << row.why << ": " << r.problem;
        if (row.outcome == Outcome::Ok) {
            EXPECT_EQ(r.mask, 5);
        } else {
            EXPECT_FALSE(r.problem.empty()) << row.why;
        }
        // The request is the same whatever came back. ASSERT stops the loop at the first row that
        // sends something else, so later rows never run on a confused port.
        ASSERT_EQ(port.writes().back(), bytesOf(CommandPacket::make("STAT", 0, 0)));
    }
}

TEST_F(ControllerChecksTest, WhatWaitsBeforeARequestIsDiscarded) {
    // The stale reply arrives before the request is written. Only what arrives after it may count,
    // so nothing remains and the result is NoAnswer.
    port.arrive(bytesOf(CommandPacket::make("STAT", 0, 0xFFFF)));  // stale, from before
    const StatResult r = controller.stat(2, true, 77);
    EXPECT_EQ(r.outcome, Outcome::NoAnswer) << "the stale reply is not taken as the answer";
    // The drive, the loaded head and the track given to stat all travel in the two fields of the
    // STAT request.
    EXPECT_EQ(port.writes().back(), bytesOf(CommandPacket::make("STAT", 0x0102, 77)));
    EXPECT_EQ(port.dataReads().back().ended - port.dataReads().back().began, 1001ms)
        << "a second, and the reply's 1 ms on the line at 403200 baud";
}

TEST_F(ControllerChecksTest, TrackBlocksAreCheckedWhole) {
    const Bytes data(256, 0x3C);
    // blockOf puts the checksum bytes after the 256 data bytes. Swapping bytes 256 and 257
    // reverses their order without changing their values.
    Bytes badSum = blockOf(data);
    std::swap(badSum[256], badSum[257]);
    struct Row {
        Bytes block;
        Outcome outcome;
        const char* why;
    };
    const Bytes good = blockOf(data);
    const std::vector<Row> rows = {
        {good, Outcome::Ok, "good block"},
        {Bytes(good.begin(), good.end() - 1), Outcome::BadAnswer, "short"},
        {badSum, Outcome::BadAnswer, "checksum bytes in the wrong order"},
        {{}, Outcome::NoAnswer, "silence"},
    };
    for (const Row& row : rows) {
        port.arriveAfter(3ms, row.block);
        const ReadResult r = controller.read(1, 564, 256);
        EXPECT_EQ(r.outcome, row.outcome) << row.why << ": " << r.problem;
        if (row.outcome == Outcome::Ok) {
            EXPECT_EQ(Bytes(r.data.begin(), r.data.end()), data);
        }
        // The request must be identical for every row, good or bad, because the controller builds
        // it before it knows the answer.
        ASSERT_EQ(port.writes().back(),
                  (Bytes{0x52, 0x45, 0x41, 0x44, 0x34, 0x12, 0x00, 0x01, 0x63, 0x01}));
    }
}

TEST_F(ControllerChecksTest, AWriteIsRetriedButARefusalIsFinal) {
    const Bytes data(16, 0x11);
    // Status 7 is neither acceptance nor refusal. The controller retries, and because only this
    // one reply was scripted, tries 2 and 3 hear nothing.
    port.arriveAfter(1ms, bytesOf(CommandPacket::make("WRIT", 7, 0)));  // no such status
    WriteResult r = controller.write(0, 3, data);
    EXPECT_EQ(r.outcome, Outcome::NoAnswer) << "the later tries got nothing: " << r.problem;
    EXPECT_EQ(r.attempts, 3);

    // Clearing the log makes the size check below count only the packets of the second write.
    port.clearWrites();
    // Status 1 ends the write at once. No retry is made and no data block is sent.
    port.arriveAfter(1ms, bytesOf(CommandPacket::make("WRIT", 1, 0)));
    r = controller.write(0, 3, data);
    EXPECT_EQ(r.outcome, Outcome::Refused);
    EXPECT_EQ(r.attempts, 1);
    EXPECT_EQ(port.writes().size(), 1u) << "no block after a refusal";
    // The outcome maps to the process exit code. Refused gives 1, and silence and a garbled reply
    // must be told apart.
    EXPECT_EQ(exitCodeFor(r.outcome), 1);
    EXPECT_NE(exitCodeFor(Outcome::NoAnswer), exitCodeFor(Outcome::BadAnswer));
}

// ---- The controller against the real drive service, over an in-memory line ---------------

class ControllerServerTest : public ::testing::Test {
  protected:
    // Joining here, before the members are destroyed, keeps the ticker from touching a dead
    // server. It also avoids destroying a still-joinable std::thread, which would call
    // std::terminate.
    ~ControllerServerTest() override { stopServer(); }

    void startServer() {
        ticker = std::thread([this] {
            // This thread is the only place the server runs. Nothing reaches the line until
            // startServer has been called.
            while (!stop) {
                server.poller.tick();
                std::this_thread::sleep_for(1ms);
            }
        });
    }
    void stopServer() {
        // stopServer may run twice, once from a test and again from the destructor. The joinable
        // check makes the second call do nothing.
        stop = true;
        if (ticker.joinable()) {
            ticker.join();
        }
    }
    // Several controllers can share the one line and pacer within a test, but only one at a time,
    // since they all read the same controller end.
    Controller makeController(std::chrono::milliseconds replyTimeout, std::int32_t tries) {
        ControllerSettings settings;
        settings.replyTimeout = replyTimeout;
        settings.writeTries = tries;
        return Controller(line.controllerEnd(), pacer, settings);
    }

    TempDir dir;
    InProcessLine line;
    // Built from `line` and so declared after it. The server and the pacer that follow both hold
    // references to it.
    WatchedServerEnd serverEnd{line};
    NullDisplay display;
    RecordingEvents events;
    DriveServer server{serverEnd, display, events};
    QuietPollPacer pacer{serverEnd};
    std::atomic<bool> stop{false};
    std::thread ticker;
};

TEST_F(ControllerServerTest, StatReadAndWriteOnEveryGeometry) {
    struct Geometry {
        std::int32_t drive;
        std::int32_t tracks;
        std::int32_t length;
        const char* name;
    };
    const std::vector<Geometry> geometries = {
        {0, 77, 4384, "8-inch"},
        {1, 35, 2192, "minidisk"},
        {5, 64, 256, "256-byte blocks"},
    };
    std::vector<std::filesystem::path> images;
    for (const Geometry& g : geometries) {
        // Each image is exactly tracks × length bytes. For example, the minidisk is 35 × 2192 =
        // 76720.
        images.push_back(dir.makeImage(g.name, static_cast<std::uint64_t>(g.tracks) * g.length));
        ASSERT_TRUE(server.mount(MountRequest::byName(g.drive, images.back())).mounted);
    }
    startServer();
    Controller controller = makeController(2000ms, 3);

    const StatResult stat = controller.stat(0, false, 0);
    ASSERT_EQ(stat.outcome, Outcome::Ok) << stat.problem;
    // One bit is set per mounted drive (0, 1 and 5), and no other bits.
    EXPECT_EQ(stat.mask, (1u << 0) | (1u << 1) | (1u << 5));

    for (std::size_t i = 0; i < geometries.size(); ++i) {
        const Geometry& g = geometries[i];
        // The last track proves that the offset, last × length, reaches the very end of each
        // image.
        const std::int32_t last = g.tracks - 1;
        const ReadResult read = controller.read(g.drive, last, g.length);
        ASSERT_EQ(read.outcome, Outcome::Ok) << g.name << ": " << read.problem;
        EXPECT_EQ(Bytes(read.data.begin(), read.data.end()),
                  imageSlice(images[i], static_cast<std::size_t>(last) * g.length,
                             static_cast<std::size_t>(g.length)))
            << g.name;

        // A fill byte that differs per geometry, so one drive's write cannot pass for another's.
        const Bytes fresh(static_cast<std::size_t>(g.length), static_cast<std::uint8_t>(0xA0 + i));
        const WriteResult write = controller.write(g.drive, 1, fresh);
        ASSERT_EQ(write.outcome, Outcome::Ok) << g.name << ": " << write.problem;
        EXPECT_EQ(write.attempts, 1);
        // Track 1 starts `length` bytes into the image.
        EXPECT_EQ(imageSlice(images[i], static_cast<std::size_t>(g.length), fresh.size()), fresh)
            << g.name;
    }

    // A 100 ms timeout with a single try keeps the two expected failures short.
    Controller impatient = makeController(100ms, 1);
    // Drive 1 has tracks 0 to 34, so track 35 lies one past the end. The server sends nothing
    // back.
    const ReadResult past = impatient.read(1, 35, 2192);
    EXPECT_EQ(past.outcome, Outcome::NoAnswer) << "beyond the end of the image: silence";
    const WriteResult refused = impatient.write(9, 0, Bytes(256, 0));
    EXPECT_EQ(refused.outcome, Outcome::Refused) << "empty slot";
}

TEST_F(ControllerServerTest, NamedFaultsDoWhatTheySayAndRetriesRecover) {
    const std::filesystem::path image = dir.makeImage("disk.dsk", 35 * 2192);
    ASSERT_TRUE(server.mount(MountRequest::byName(0, image)).mounted);
    // A faulty block then costs the server 100 ms instead of its own data timeout, which keeps the
    // five rows quick.
    serverEnd.setDataWait(100ms);
    startServer();
    // Every failing row below must leave the image byte for byte as this snapshot.
    const Bytes before = testing::readWholeFile(image);
    const Bytes fresh(2192, 0x5E);

    struct Row {
        Fault fault;
        std::int32_t tries;
        Outcome outcome;
        std::uint16_t status;
        std::int32_t attempts;
        const char* serverSaw;
    };
    const std::vector<Row> rows = {
        {Fault::ShortBlock, 1, Outcome::WriteFailed, 2, 1, "reply WSTA 2"},
        {Fault::BadBlockChecksum, 1, Outcome::WriteFailed, 2, 1, "reply WSTA 2"},
        {Fault::GoQuiet, 1, Outcome::WriteFailed, 2, 1, "reply WSTA 2"},
        {Fault::BadPacketChecksum, 1, Outcome::NoAnswer, 0, 1, "dropped bad checksum 10"},
        {Fault::CutPacket, 1, Outcome::NoAnswer, 0, 1, "dropped cut 4"},
    };
    for (const Row& row : rows) {
        // A new controller per row gives each row a freshly injected fault and its own try count.
        Controller controller = makeController(300ms, row.tries);
        controller.injectFault(row.fault);
        const WriteResult r = controller.write(0, 7, fresh);
        EXPECT_EQ(r.outcome, row.outcome) << faultName(row.fault) << ": " << r.problem;
        EXPECT_EQ(r.status, row.status) << faultName(row.fault);
        EXPECT_EQ(r.attempts, row.attempts) << faultName(row.fault);
        EXPECT_EQ(testing::readWholeFile(image), before)
            << faultName(row.fault) << ": the image is untouched";
    }
    Controller retrying = makeController(300ms, 3);
    // With three tries, the fault spoils only the first try, and the second one writes the track.
    retrying.injectFault(Fault::ShortBlock);
    const WriteResult healed = retrying.write(0, 7, fresh);
    EXPECT_EQ(healed.outcome, Outcome::Ok) << healed.problem;
    EXPECT_EQ(healed.attempts, 2) << "the fault hits the first try only";
    EXPECT_EQ(imageSlice(image, 7 * 2192, 2192), fresh);

    Controller statter = makeController(300ms, 1);
    // The first STAT is cut and lost. The second, clean one must be parsed from a fresh start and
    // not glued to the leftover half.
    statter.injectFault(Fault::CutPacket);
    EXPECT_EQ(statter.stat(0, false, 0).outcome, Outcome::NoAnswer);
    EXPECT_EQ(statter.stat(0, false, 0).outcome, Outcome::Ok) << "the line resynchronises";

    // The server is stopped before the trace is read, so the ticker thread is no longer appending
    // to it.
    stopServer();
    const auto saw = [&](const std::string& what) {
        return std::count(events.trace.begin(), events.trace.end(), what);
    };
    // The three block faults each made the server answer status 2. The healed write's first try
    // did so as well, before its retry succeeded.
    EXPECT_EQ(saw("reply WSTA 2"), 4) << "short, bad checksum, quiet, and the healed first try";
    EXPECT_EQ(saw("dropped bad checksum 10"), 1);
    EXPECT_GE(saw("dropped cut 4"), 2) << "both cut packets lost their first half";
}

TEST_F(ControllerServerTest, WholeDiskCommandsCopyOutCopyInAndVerify) {
    const std::filesystem::path served = dir.makeImage("served.dsk", 35 * 2192);
    ASSERT_TRUE(server.mount(MountRequest::byName(2, served)).mounted);
    startServer();
    Controller controller = makeController(2000ms, 3);
    // The command writes its messages to these temporary files, so nothing reaches the test's own
    // output.
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    const CommandOutput output{out, err, true};

    // A parse failure is reported through EXPECT and returns -1, an exit code no command uses.
    const auto run = [&](std::vector<std::string_view> words) {
        const ParsedControllerArgs parsed = parseControllerArgs(words);
        EXPECT_TRUE(parsed.args) << parsed.error;
        return parsed.args ? runControllerCommand(controller, *parsed.args, output) : -1;
    };
    const std::string copy = (dir.path() / "copy.dsk").string();
    // The parser requires --port, as its own tests below show, so every command line names one.
    EXPECT_EQ(run({"--port", "x", "copy-out", "2", "--track-len", "2192", "--tracks", "35", copy}),
              0);
    EXPECT_EQ(testing::readWholeFile(copy), testing::readWholeFile(served));
    // The copy is written to a ".part" file that must not be left behind once the copy succeeds.
    EXPECT_FALSE(std::filesystem::exists(copy + ".part"));
    EXPECT_EQ(run({"--port", "x", "verify", "2", "--track-len", "2192", copy}), 0);

    Bytes changed = testing::readWholeFile(copy);
    // One byte in track 5, 100 bytes in, is flipped, so verify has exactly one track that differs.
    changed[5 * 2192 + 100] ^= 0xFF;
    const std::string other = dir.makeFile("other.dsk", changed).string();
    EXPECT_EQ(run({"--port", "x", "verify", "2", "--track-len", "2192", other}), 1)
        << "a difference is reported";
    // copy-in writes the changed file to the served image, after which verify agrees again.
    EXPECT_EQ(run({"--port", "x", "copy-in", "2", "--track-len", "2192", other}), 0);
    EXPECT_EQ(testing::readWholeFile(served), changed);
    EXPECT_EQ(run({"--port", "x", "verify", "2", "--track-len", "2192", other}), 0);

    // A 200 ms timeout makes the silent 36th track fail quickly. Exit code 3 is the no-answer
    // case, and neither the copy nor its ".part" file may remain.
    EXPECT_EQ(run({"--port", "x", "--timeout", "200", "copy-out", "2", "--track-len", "2192",
                   "--tracks", "36", (dir.path() / "long.dsk").string()}),
              3)
        << "track 35 lies beyond the image: no answer";
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "long.dsk"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "long.dsk.part"));
    // 35 × 2192 = 76720 is not a multiple of 2000. The file is rejected with exit code 2 before
    // anything is written.
    EXPECT_EQ(run({"--port", "x", "copy-in", "2", "--track-len", "2000", other}), 2)
        << "not a whole number of tracks";
    std::fclose(out);
    std::fclose(err);
}

TEST_F(ControllerServerTest, TheDemosBootRoundReadsAndWritesWithoutHarm) {
    const std::filesystem::path image = dir.path() / "sample.dsk";
    std::string error;
    // writeSampleImage builds 77 tracks of 4384 bytes, and each track begins with a label naming
    // its number.
    ASSERT_TRUE(writeSampleImage(image, error)) << error;
    const Bytes before = testing::readWholeFile(image);
    ASSERT_EQ(before.size(), 77u * 4384u);
    EXPECT_EQ(std::string(before.begin() + 5 * 4384, before.begin() + 5 * 4384 + 26),
              "CORVID DEMO DISK  TRACK 05");
    ASSERT_TRUE(server.mount(MountRequest::byName(0, image)).mounted);
    // The same file is mounted in two slots. The demo's reads and writes through both slots must
    // still leave it unchanged.
    ASSERT_TRUE(server.mount(MountRequest::byName(1, image)).mounted);
    startServer();

    StoppablePacer fast;
    Controller controller(line.controllerEnd(), fast, {});
    // Zero delays make the demo's round run as fast as the line allows.
    BootDemo demo(controller, fast, 0ms, 0ms);
    const BootRound round = demo.runRound();
    EXPECT_EQ(round.failures, 0);
    EXPECT_EQ(round.reads, 77 + 4);
    EXPECT_EQ(round.writes, 4);
    // At least 77 + 5 STATs; the demo may poll more than that.
    EXPECT_GE(round.stats, 77 + 5);
    EXPECT_EQ(testing::readWholeFile(image), before) << "tracks are written back unchanged";

    fast.stop();
    const auto began = std::chrono::steady_clock::now();
    // After stop, even a 10 s pause must return at once, measured here on the real clock.
    fast.pause(10s);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "a stopped pacer waits no more";
}

// ---- The command line ---------------------------------------------------------------------

TEST(ControllerArgsTest, CommandsAndTheirArguments) {
    const auto parse = [](std::vector<std::string_view> w) { return parseControllerArgs(w); };
    ParsedControllerArgs p =
        parse({"--port", "/dev/pts/3", "--baud", "460800", "--timeout", "250", "--tries", "5",
               "--fault", "short-block", "write", "3", "76", "4384", "-i", "t.bin"});
    ASSERT_TRUE(p.args) << p.error;
    EXPECT_EQ(p.args->command, ControllerCommand::Write);
    EXPECT_EQ(p.args->settings.baudRate, 460800);
    EXPECT_EQ(p.args->settings.replyTimeout, 250ms);
    EXPECT_EQ(p.args->settings.writeTries, 5);
    EXPECT_EQ(p.args->fault, Fault::ShortBlock);
    EXPECT_EQ(p.args->drive, 3);
    EXPECT_EQ(p.args->track, 76);
    EXPECT_EQ(p.args->length, 4384);
    EXPECT_EQ(p.args->file, "t.bin");

    // Options may come after the command. --head takes no value, and STAT accepts drives beyond
    // the 0 to 15 that read and write allow.
    p = parse({"stat", "--port", "p", "--drive", "200", "--head", "--track", "65535"});
    ASSERT_TRUE(p.args) << p.error;
    EXPECT_EQ(p.args->drive, 200) << "a STAT may name drives above 15";
    EXPECT_TRUE(p.args->headLoaded);
    EXPECT_EQ(p.args->track, 65535);

    struct Row {
        std::vector<std::string_view> words;
        const char* says;
    };
    const std::vector<Row> rows = {
        {{"stat"}, "--port PORT is needed"},
        {{"--port", "p"}, "no command given"},
        {{"--port", "p", "erase"}, "unknown command \"erase\""},
        {{"--port", "p", "read", "16", "0", "10"}, "drive \"16\" is not a number from 0 to 15"},
        {{"--port", "p", "read", "0", "4096", "10"}, "track \"4096\""},
        {{"--port", "p", "read", "0", "0"}, "read takes 3 arguments"},
        {{"--port", "p", "write", "0", "0", "10"}, "write needs -i FILE"},
        {{"--port", "p", "copy-out", "0", "--tracks", "3", "x"}, "needs --track-len"},
        {{"--port", "p", "copy-out", "0", "--track-len", "8193", "--tracks", "3", "x"},
         "--track-len \"8193\""},
        {{"--port", "p", "bench", "0", "--track-len", "256"}, "bench needs --tracks"},
        {{"--port", "p", "--fault", "gremlins", "stat"}, "unknown fault \"gremlins\""},
        {{"--port", "p", "--baud", "115200", "stat"}, "baud rate \"115200\""},
        {{"--port", "p", "--frob", "stat"}, "unknown option \"--frob\""},
        {{"--port", "p", "stat", "--head=yes"}, "\"--head\" takes no value"},
        {{"--port", "p", "stat", "--track"}, "--track needs a value"},
        {{"--port", "p", "read", "0", "0", "10", "-o", "a", "-i", "b"},
         "-o and -i cannot both be given"},
    };
    // Each bad input must fail, and its error must contain the quoted fragment, not merely some
    // error.
    for (const Row& row : rows) {
        const ParsedControllerArgs bad = parse(row.words);
        EXPECT_FALSE(bad.args) << row.says;
        EXPECT_NE(bad.error.find(row.says), std::string::npos) << bad.error;
    }
}

// Ten samples, 100 µs to 1000 µs. The expectations follow rank ceil(p × n / 100): p50 gives rank 5
// (500 µs) and p99 gives rank ceil(9.9) = 10 (1000 µs). p0 gives the smallest sample, and an empty
// list gives zero.
TEST(ControllerArgsTest, PercentilesByNearestRank) {
    std::vector<std::chrono::microseconds> samples;
    for (int i = 1; i <= 10; ++i) {
        samples.emplace_back(i * 100);
    }
    EXPECT_EQ(percentile(samples, 50), 500us);
    EXPECT_EQ(percentile(samples, 90), 900us);
    EXPECT_EQ(percentile(samples, 99), 1000us);
    EXPECT_EQ(percentile(samples, 100), 1000us);
    EXPECT_EQ(percentile(samples, 0), 100us);
    EXPECT_EQ(percentile({}, 50), 0us);
}

}  // namespace
}  // namespace corvid
