// The real headless server, measured from the controller's side of a pseudo-terminal: reply
// latency, whole disks, blocks a second; then through corvid-line-relay at the line's own rate,
// the throughput next to the line's limit, with the 10 ms poller and with --low-latency.
// Prints Markdown tables; --csv writes the line figures for the plot.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cli/command_words.h"
#include "child_process.h"
#include "controller/controller.h"
#include "core/protocol/packet.h"
#include "line_pacer.h"
#include "platform/fd_port.h"
#include "pty_pair.h"
#include "temp_image.h"
#include "usb_adapter.h"
#include "wire_bytes.h"

namespace corvid {
namespace {

using Clock = std::chrono::steady_clock;
using Micros = std::chrono::duration<double, std::micro>;
using namespace std::chrono_literals;
using testing::Bytes;
using testing::ChildProcess;

// A reply that has not begun by then is a failure of the run, not a slow figure.
constexpr auto kReplyWithin = 3s;
// With kTrackLen this gives the eight-inch image 77 × 4384 = 337,568 bytes. The whole-disk series
// read or write each of the 77 tracks once per run.
constexpr std::int32_t kDiskTracks = 77;
constexpr std::int32_t kTrackLen = 4384;
// The short transfer in the pseudo-terminal block series, the relay round trips and the adapter
// section.
constexpr std::int32_t kBlockLen = 256;
// Drive 0: an eight-inch disk. Drive 1: room for every length of the sweep.
constexpr std::int32_t kDiskDrive = 0;
constexpr std::int32_t kSweepDrive = 1;
// 4096 × 1024 = 4,194,304 bytes. Callers use min(4096, kSweepImageBytes / length) tracks so that
// track × length stays inside the image: 8192-byte tracks give 512, and 256-byte blocks give
// 16,384, capped at 4096.
constexpr std::uint64_t kSweepImageBytes = 4096ull * 1024;

// The programs running now, ended if the bench has to give up.
std::vector<pid_t> running;

// Kills every child still listed in `running` so none outlives the bench, then exits with 1. Being
// [[noreturn]], it can end any branch that has no value to return.
[[noreturn]] void fail(const std::string& why) {
    std::fprintf(stderr, "corvid_line_bench: %s\n", why.c_str());
    // Uses SIGKILL, not the SIGTERM of stop(), because the bench is giving up at once and will not
    // wait.
    for (const pid_t pid : running) {
        ::kill(pid, SIGKILL);
    }
    std::exit(1);
}

// The pid is listed only when the child started. A child that did not start is still returned, so
// its caller can report its error output (startServer does this with err()).
std::unique_ptr<ChildProcess> start(const std::vector<std::string>& args,
                                    const std::filesystem::path& logDir) {
    auto child = std::make_unique<ChildProcess>(args, logDir);
    if (child->started()) {
        running.push_back(child->id());
    }
    return child;
}

// Waits at most 5 s after SIGTERM. The pid leaves `running` whether or not the child ended in that
// time.
void stop(ChildProcess& child) {
    child.signal(SIGTERM);
    child.wait(5s);
    std::erase(running, child.id());
}

// The controller's end of the line, byte for byte, with the moments that matter.
class Wire {
  public:
    // Borrows the descriptor and never closes it; OpenedPort owns it. This is why pacingSection
    // can build a throwaway Wire for every call.
    explicit Wire(int fd) : fd(fd) {}

    // On the non-blocking descriptor that OpenedPort makes, read returns -1 as soon as nothing is
    // waiting, so the loop clears leftovers from an earlier repeat without blocking.
    void drain() {
        std::array<std::uint8_t, 4096> scrap{};
        while (::read(fd, scrap.data(), scrap.size()) > 0) {
        }
    }

    // Returns the moment the last byte was handed to the line.
    Clock::time_point send(const Bytes& bytes) {
        // Counts bytes already accepted, so a partial write resumes from where the last one
        // stopped.
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n > 0) {
                done += static_cast<std::size_t>(n);
            } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                // Only real errors end the run. EAGAIN, EINTR and a zero-byte write fall through
                // to the poll below.
                fail(std::string("write to the line: ") + std::strerror(errno));
            } else {
                // Waits up to 100 ms for room in the line, then tries again. The poll result is
                // not needed because the write itself shows whether there is room.
                pollfd p{fd, POLLOUT, 0};
                ::poll(&p, 1, 100);
            }
        }
        // Stamped after the last write returns, so this is the moment the kernel took the bytes,
        // not the moment they left the line.
        return Clock::now();
    }

    // Reads exactly into.size() bytes; returns when the first of them came.
    Clock::time_point receive(std::span<std::uint8_t> into, const char* what) {
        // Set once, at the first read that returns any bytes. Later chunks of the same reply leave
        // it alone.
        std::optional<Clock::time_point> first;
        std::size_t done = 0;
        // One 3 s deadline covers the whole read, not each chunk, so a reply that trickles in
        // still fails when it is late.
        const auto deadline = Clock::now() + kReplyWithin;
        while (done < into.size()) {
            // Rounded down to whole milliseconds. The +1 in the poll below keeps a remainder of
            // less than a millisecond from becoming a zero timeout.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd p{fd, POLLIN, 0};
            // The run fails when the deadline has passed or poll times out or fails. The message
            // reports how many bytes had come, for example "512 of 4386 bytes".
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count()) + 1) <= 0) {
                fail(std::string("no whole ") + what + " within 3 s (" + std::to_string(done) +
                     " of " + std::to_string(into.size()) + " bytes)");
            }
            // A short or failed read is not an error here; the loop polls again until the buffer
            // is full.
            const ssize_t n = ::read(fd, into.data() + done, into.size() - done);
            if (n > 0) {
                if (!first) {
                    first = Clock::now();
                }
                done += static_cast<std::size_t>(n);
            }
        }
        return *first;
    }

  private:
    int fd = -1;
};

// What one exchange cost, seen from the controller.
struct Exchange {
    // From the request's last byte handed to the line to the reply's first byte.
    Micros latency{0};
};

// The controller's end of the line with the moments that matter: when a request's last byte
// was handed to the line, and when the first byte of its reply came.
class TimedPort final : public SerialPort {
  public:
    // Wraps an FdSerialPort on the same descriptor and adds two time stamps: the latest write and
    // the first reply byte of the current exchange.
    explicit TimedPort(int fd) : port(fd) {}

    // Forgets the last exchange's moments; the next reply's first byte is measured.
    void startExchange() { replyLatency.reset(); }
    // From the last write before the exchange's first reply to that reply's first byte.
    Micros latency() const { return replyLatency.value_or(Micros{0}); }

    bool isOpen() const override { return port.isOpen(); }
    std::size_t readAvailable(std::span<std::uint8_t> buf) override {
        return port.readAvailable(buf);
    }
    // Splits each read in two. It first waits for a single byte alone, so that byte's arrival can
    // be stamped, then reads the rest with whatever time is left.
    std::size_t readWithin(std::span<std::uint8_t> buf,
                           std::chrono::milliseconds timeout) override {
        // Returns 0 for an empty buffer without waiting, so an empty read can neither stamp a
        // latency nor use up the timeout.
        if (buf.empty()) {
            return 0;
        }
        // The deadline is taken before the first wait so that both waits together stay within
        // `timeout`.
        const auto deadline = Clock::now() + timeout;
        if (port.readWithin(buf.first(1), timeout) == 0) {
            return 0;
        }
        // Only the first byte read after startExchange is timed. Later reads in the same exchange,
        // such as a block's remaining bytes or a second reply, leave the figure as it is.
        if (!replyLatency) {
            // `sent` is the latest write. For a "WRIT" this is the request, because the first
            // reply comes before the data block is written.
            replyLatency = Clock::now() - sent;
        }
        // Clamped at zero, so a first byte that arrived late leaves the rest a zero timeout rather
        // than a negative one.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max(deadline - Clock::now(), Clock::duration::zero()));
        // May count fewer than buf.size() bytes when the rest does not arrive in the time left.
        return 1 + port.readWithin(buf.subspan(1), left);
    }
    // Every write moves the reference point, so the latency is always measured from the last write
    // before the first reply.
    void write(std::span<const std::uint8_t> data) override {
        port.write(data);
        sent = Clock::now();
    }

  private:
    FdSerialPort port;
    Clock::time_point sent{};
    std::optional<Micros> replyLatency;
};

// The project's own controller over a timed port: every reply checked as a real controller
// checks it, and any failure ends the run.
class Client {
  public:
    // The members are declared port, pacer, controller, data, so the port and pacer exist before
    // the controller that is given them is built. `data` is sized for the longest track any write
    // may carry.
    Client(int fd, std::int32_t baudRate)
        : port(fd), controller(port, pacer, settingsFor(baudRate)), data(kMaxTrackLen) {}

    // Any outcome other than Ok ends the run, so a returned latency always belongs to an exchange
    // that succeeded.
    Exchange stat() {
        port.startExchange();
        const StatResult r = controller.stat(0, false, 0);
        if (r.outcome != Outcome::Ok) {
            fail("\"STAT\": " + r.problem);
        }
        return {port.latency()};
    }

    Exchange read(std::int32_t drive, std::int32_t track, std::int32_t length) {
        port.startExchange();
        const ReadResult r = controller.read(drive, track, length);
        if (r.outcome != Outcome::Ok) {
            fail("\"READ\": " + r.problem);
        }
        return {port.latency()};
    }

    // The latency is that of the "WRIT" reply.
    Exchange write(std::int32_t drive, std::int32_t track, std::int32_t length) {
        // Fills only the first `length` bytes. The pattern depends on the track (for track 3, byte
        // i is 3 + 5i, truncated to a byte), so neighbouring tracks carry different content.
        const auto len = static_cast<std::size_t>(length);
        for (std::size_t i = 0; i < len; ++i) {
            data[i] = static_cast<std::uint8_t>(track + i * 5);
        }
        port.startExchange();
        const WriteResult r = controller.write(drive, track, std::span(data).first(len));
        if (r.outcome != Outcome::Ok) {
            fail("\"WRIT\": " + r.problem);
        }
        return {port.latency()};
    }

  private:
    // The reply timeout equals Wire's 3 s, so the controller and the raw wire give up at the same
    // point.
    static ControllerSettings settingsFor(std::int32_t baudRate) {
        ControllerSettings settings;
        settings.replyTimeout = std::chrono::duration_cast<std::chrono::milliseconds>(kReplyWithin);
        // A failed write ends the run rather than being tried again.
        settings.writeTries = 1;
        settings.baudRate = baudRate;
        return settings;
    }

    TimedPort port;
    SleepPacer pacer;
    Controller controller;
    Bytes data;
};

// ---- figures ----

double percentile(std::vector<double> values, double p) {
    // Nearest-rank percentile on a sorted copy, leaving the caller's vector untouched. For 5
    // values and p = 99, the rank is ceil(4.95) = 5, so the largest value is returned. The clamp
    // sends p = 0 to the smallest, and an empty vector gives 0.
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * values.size()));
    return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}
// For an even count this is the lower middle value: with 4 values, ceil(2.0) = 2, so index 1 is
// returned.
double median(std::vector<double> values) {
    return percentile(std::move(values), 50);
}

// Latencies pooled over the repeats; rates kept per repeat, reported as their median.
struct Series {
    // One entry per request, pooled across repeats. `perSecond` and `seconds` get one entry for
    // each runSeries call.
    std::vector<double> latency_ms;
    std::vector<double> perSecond;
    std::vector<double> seconds;
};

// StatAtRandom sleeps a random time before each "STAT"; the others send each request as soon as
// the last answer is in.
enum class Op { Stat, StatAtRandom, Read, Write };

// Runs `count` requests back to back (or at a random phase) and adds them to `into`.
void runSeries(Client& client, Op op, std::int32_t drive, std::int32_t length, std::int32_t count,
               std::int32_t tracks, Series& into) {
    // The fixed seed is set anew in each call, so every random series sees the same sequence of
    // pauses in every run.
    std::mt19937 random(12345);
    // Pauses of 0 to 20 ms, enough to land the request at any point of a 10 ms poll cycle.
    std::uniform_int_distribution<int> pause_us(0, 20'000);
    const auto began = Clock::now();
    Clock::duration paused{0};
    for (std::int32_t i = 0; i < count; ++i) {
        // Tracks go round from 0 to tracks − 1. For example, 200 requests over 4096 tracks touch
        // tracks 0 to 199 in each series.
        const std::int32_t track = i % tracks;
        Exchange e;
        switch (op) {
            case Op::Stat:
                e = client.stat();
                break;
            case Op::StatAtRandom: {
                // A real controller's "STAT" comes at any moment of the server's poll cycle.
                const auto pause = std::chrono::microseconds(pause_us(random));
                std::this_thread::sleep_for(pause);
                paused += pause;
                e = client.stat();
                break;
            }
            case Op::Read:
                e = client.read(drive, track, length);
                break;
            case Op::Write:
                e = client.write(drive, track, length);
                break;
        }
        into.latency_ms.push_back(e.latency.count() / 1000.0);
    }
    // The test's own sleeps are subtracted, so the rate covers only the time spent in exchanges.
    const double seconds = std::chrono::duration<double>(Clock::now() - began - paused).count();
    into.seconds.push_back(seconds);
    // Requests per second; callers multiply by the length to get bytes per second.
    into.perSecond.push_back(count / seconds);
}

// ---- the programs under test ----

struct Programs {
    // Default to the paths built into the bench; --server and --relay replace them.
    std::string server = CORVID_SERVER_BIN;
    std::string relay = CORVID_RELAY_BIN;
};

// Both images are made once and shared by every server the bench starts, so what one section
// writes is on disk for the sections after it.
class Scratch {
  public:
    Scratch() {
        // 77 × 4384 bytes, the size of the whole-disk series.
        disk = dir.makeImage("eight-inch.dsk", std::uint64_t{kDiskTracks} * kTrackLen);
        sweep = dir.makeImage("sweep.dsk", kSweepImageBytes);
    }
    // Each child gets a directory of its own (log1, log2, …), numbered across the whole run.
    std::filesystem::path logDir() {
        const auto d = dir.path() / ("log" + std::to_string(++runs));
        std::filesystem::create_directories(d);
        return d;
    }
    testing::TempDir dir;
    std::filesystem::path disk;
    std::filesystem::path sweep;
    int runs = 0;
};

// The eight-inch image is mounted as drive 0 and the sweep image as drive 1, matching kDiskDrive
// and kSweepDrive.
std::unique_ptr<ChildProcess> startServer(const Programs& programs, Scratch& scratch,
                                          const std::string& port, std::int32_t baud,
                                          bool lowLatency, bool history = true) {
    std::vector<std::string> args = {
        programs.server, "--headless",
        "--port",        port,
        "--baud",        std::to_string(baud),
        "--drive",       std::to_string(kDiskDrive) + "=" + scratch.disk.string(),
        "--drive",       std::to_string(kSweepDrive) + "=" + scratch.sweep.string()};
    if (lowLatency) {
        args.emplace_back("--low-latency");
    }
    if (!history) {
        args.emplace_back("--no-history");
    }
    auto server = start(args, scratch.logDir());
    // Waits up to 10 s for "serving" on the server's output. A server that did not start, or did
    // not print it, ends the run with its error output.
    if (!server->started() || !server->awaitOut("serving", 10s)) {
        fail("the server did not start: " + server->err());
    }
    return server;
}

// A running corvid-line-relay and the two ends it made.
struct Relay {
    std::unique_ptr<ChildProcess> process;
    std::string controllerSide;
    std::string serverSide;
};

// A baud makes the relay pace both directions at that rate; none passes --unpaced. Every caller
// here gives a baud.
Relay startRelay(const Programs& programs, Scratch& scratch, std::optional<std::int32_t> baud,
                 std::optional<std::int32_t> adapterLatency_ms = std::nullopt) {
    std::vector<std::string> args = {programs.relay};
    if (baud) {
        args.insert(args.end(), {"--baud", std::to_string(*baud)});
    } else {
        args.emplace_back("--unpaced");
    }
    if (adapterLatency_ms) {
        args.insert(args.end(), {"--adapter-latency", std::to_string(*adapterLatency_ms)});
    }
    Relay relay;
    relay.process = start(args, scratch.logDir());
    // The paths of the relay's two ends are read from its output, each within 5 s.
    const auto controllerSide = relay.process->awaitOutLine("controller side: ", 5s);
    const auto serverSide = relay.process->awaitOutLine("server side: ", 5s);
    if (!relay.process->started() || !controllerSide || !serverSide) {
        fail("the relay did not start: " + relay.process->err());
    }
    relay.controllerSide = *controllerSide;
    relay.serverSide = *serverSide;
    return relay;
}

// Opens a pseudo-terminal's follower as a controller's port would be: raw, not waiting.
class OpenedPort {
  public:
    // O_NONBLOCK lets Wire and the port do their waiting in poll rather than in read or write.
    // O_NOCTTY keeps the follower from becoming the bench's controlling terminal.
    explicit OpenedPort(const std::string& path)
        : fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {
        if (fd < 0) {
            fail("cannot open " + path + ": " + std::strerror(errno));
        }
        // cfmakeraw turns off echo, line editing and character translation, so every byte of a
        // packet passes unchanged.
        termios raw{};
        ::tcgetattr(fd, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(fd, TCSANOW, &raw);
    }
    ~OpenedPort() { ::close(fd); }
    // Copying is deleted so that the descriptor is closed exactly once.
    OpenedPort(const OpenedPort&) = delete;
    OpenedPort& operator=(const OpenedPort&) = delete;
    int get() const { return fd; }

  private:
    int fd = -1;
};

// ---- the sections ----

struct Config {
    // Every section is on except the adapter one; --only leaves exactly one of the five on.
    Programs programs;
    std::int32_t repeats = 3;
    bool quick = false;
    std::string csvPath;
    bool pty = true;
    bool line = true;
    bool pacing = true;
    bool history = true;
    // Only when asked for (--only adapter): its table goes to a file of its own.
    bool adapter = false;
};

const char* modeName(bool lowLatency) {
    return lowLatency ? "--low-latency" : "10 ms poller";
}

// Runs two passes, the 10 ms poller and --low-latency, each with a new pseudo-terminal pair and a
// new server. The 403200 baud only configures both ends, since a pseudo-terminal has no line
// timing. Block series run `repeats` times and whole-disk series `disks` times.
void ptySection(const Config& config, Scratch& scratch) {
    // Quick mode uses 5 requests per series and a single whole-disk run.
    const std::int32_t many = config.quick ? 5 : 200;
    const std::int32_t disks = config.quick ? 1 : config.repeats;
    std::printf(
        "## End to end over a pseudo-terminal\n\n"
        "The controller on the leader, the server on the follower; no line timing. Latency from "
        "a request's last byte to the reply's first; %d requests of each kind, %d runs pooled "
        "(rates: the median of the runs).\n\n",
        many, config.repeats);
    std::printf(
        "| receive path | exchange | latency p50 | latency p99 | rate |\n"
        "| --- | --- | --- | --- | --- |\n");
    std::vector<std::string> diskRows;
    for (const bool lowLatency : {false, true}) {
        testing::PtyPair pty;
        if (!pty.ok()) {
            fail("no pseudo-terminal can be had here");
        }
        auto server = startServer(config.programs, scratch, pty.followerPath(), 403200, lowLatency);
        Client client(pty.leaderFd(), 403200);
        // Keyed by label, so results pile up over the repeats through operator[], and rows print
        // in the labels' sorted order rather than in the order they were run.
        std::map<std::string, Series> series;
        for (std::int32_t r = 0; r < config.repeats; ++r) {
            runSeries(client, Op::Stat, 0, 0, many, 1, series["\"STAT\", back to back"]);
            runSeries(client, Op::StatAtRandom, 0, 0, many, 1,
                      series["\"STAT\", at a random moment"]);
            // Block series cycle over 4096 tracks of 256 bytes on the sweep drive, 1 MiB in all,
            // well inside its 4 MiB.
            runSeries(client, Op::Read, kSweepDrive, kBlockLen, many, 4096,
                      series["\"READ\" 256-byte block"]);
            runSeries(client, Op::Write, kSweepDrive, kBlockLen, many, 4096,
                      series["\"WRIT\" 256-byte block (to the \"WRIT\" reply)"]);
        }
        for (std::int32_t r = 0; r < disks; ++r) {
            runSeries(client, Op::Read, kDiskDrive, kTrackLen, kDiskTracks, kDiskTracks,
                      series["\"READ\" 4384-byte track"]);
            runSeries(client, Op::Write, kDiskDrive, kTrackLen, kDiskTracks, kDiskTracks,
                      series["\"WRIT\" 4384-byte track (to the \"WRIT\" reply)"]);
        }
        for (const auto& [name, s] : series) {
            // The row's unit is chosen from its label: "random" shows no rate because the test's
            // pauses set the pace, "256" gives blocks/s, "4384" tracks/s, and anything else
            // requests/s.
            const bool blocks = name.find("256") != std::string::npos;
            const bool track = name.find("4384") != std::string::npos;
            char rate[64] = "";
            if (name.find("random") != std::string::npos) {
                std::snprintf(rate, sizeof rate, "(paced by the test)");
            } else if (blocks) {
                std::snprintf(rate, sizeof rate, "%.0f blocks/s", median(s.perSecond));
            } else if (track) {
                std::snprintf(rate, sizeof rate, "%.0f tracks/s", median(s.perSecond));
            } else {
                std::snprintf(rate, sizeof rate, "%.0f requests/s", median(s.perSecond));
            }
            std::printf("| %s | %s | %.2f ms | %.2f ms | %s |\n", modeName(lowLatency),
                        name.c_str(), percentile(s.latency_ms, 50), percentile(s.latency_ms, 99),
                        rate);
            // Whole-disk rows are kept for a second table, printed after both passes. The rate is
            // 337,568 bytes divided by the median run time: a 2.0 s run gives about 168.8 kB/s.
            if (track) {
                char row[256];
                std::snprintf(
                    row, sizeof row, "| %s | %s | %.1f ms | %.0f kB/s |", modeName(lowLatency),
                    name.starts_with("\"READ\"") ? "read" : "written", 1000 * median(s.seconds),
                    kDiskTracks * kTrackLen / median(s.seconds) / 1000);
                diskRows.emplace_back(row);
            }
        }
        std::fflush(stdout);
        // Stopped before the next pass starts its own pseudo-terminal and server.
        stop(*server);
    }
    std::printf(
        "\nA whole disk, 77 tracks of 4384 bytes (337,568 bytes), median of %d runs:\n\n"
        "| receive path | whole disk | time | rate |\n| --- | --- | --- | --- |\n",
        disks);
    for (const std::string& row : diskRows) {
        std::printf("%s\n", row.c_str());
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Measures the relay alone: the bench holds both ends itself, so no server time enters the
// figures.
void pacingSection(const Config& config, Scratch& scratch) {
    const std::vector<std::int32_t> bauds = config.quick
                                                ? std::vector<std::int32_t>{403200}
                                                : std::vector<std::int32_t>{403200, 460800};
    // Quick mode streams 4000 bytes; otherwise 65,536 bytes, which needs 655,360 / 403200 ≈ 1.625
    // s of line time at 403200 baud.
    const std::size_t bytes = config.quick ? 4000 : 64 * 1024;
    const std::int32_t trips = config.quick ? 3 : 100;
    std::printf(
        "## The relay's pacing\n\n"
        "Streams: %zu bytes written at once into one side of corvid-line-relay (in the second "
        "row into both sides at once), timed from the write to the last byte's arrival on the "
        "other side; the line needs bytes x 10 / baud. Round trips: %d exchanges of a 10-byte "
        "request and a reply of a 256- or 4384-byte track block between two ends with no server, "
        "each sent as soon as the other came: the best any server could do on this relay. "
        "Median of %d runs.\n\n"
        "| baud | what | measured | the line's time | measured / line |\n"
        "| --- | --- | --- | --- | --- |\n",
        bytes, trips, config.repeats);
    for (const std::int32_t baud : bauds) {
        Relay relay = startRelay(config.programs, scratch, baud);
        OpenedPort a(relay.controllerSide);
        OpenedPort b(relay.serverSide);
        // Prints the median against the line's ideal time; a ratio near 1 means the relay adds
        // little beyond the pacing.
        const auto row = [&](const char* what, std::vector<double> measured, double line) {
            const double m = median(std::move(measured));
            std::printf("| %d | %s | %.3f ms | %.3f ms | %.4f |\n", baud, what, m * 1000,
                        line * 1000, m / line);
        };
        // The second pass also streams from b while a sends. Only a's stream reaching b is timed;
        // the stream back to a is read afterwards so it does not stay behind for the next repeat.
        for (const bool both : {false, true}) {
            std::vector<double> measured;
            for (std::int32_t r = 0; r < config.repeats; ++r) {
                // Empties both ends before each repeat so leftovers cannot fill the next
                // measurement early.
                Wire(a.get()).drain();
                Wire(b.get()).drain();
                const Bytes data(bytes, 0x55);
                Bytes got(bytes);
                std::thread back;
                if (both) {
                    // The thread captures `data` and `b` by reference and is joined within the
                    // same repeat. A std::thread still joinable when destroyed would end the
                    // program.
                    back = std::thread([&] { Wire(b.get()).send(data); });
                }
                const auto began = Clock::now();
                Wire(a.get()).send(data);
                Wire(b.get()).receive(got, "paced stream");
                measured.push_back(std::chrono::duration<double>(Clock::now() - began).count());
                if (both) {
                    back.join();
                    Wire(a.get()).receive(got, "paced stream back");
                }
            }
            row(both ? "stream, both ways at once" : "stream, one way", measured,
                bytes * 10.0 / baud);
        }
        for (const std::int32_t length : {kBlockLen, kTrackLen}) {
            std::vector<double> measured;
            // The contents are filler; with no server on the other end, nothing reads or checks
            // them.
            const Bytes request(kPacketSize, 0x11);
            // Carries the block and two more bytes: 258 bytes for a 256-byte block, 4386 bytes for
            // a track.
            const Bytes reply(static_cast<std::size_t>(length) + 2, 0x22);
            Bytes got(reply.size());
            for (std::int32_t r = 0; r < config.repeats; ++r) {
                const auto began = Clock::now();
                for (std::int32_t i = 0; i < trips; ++i) {
                    Wire(a.get()).send(request);
                    // b takes exactly one request's worth of bytes, into the front of `got`.
                    Wire(b.get()).receive(std::span(got).first(kPacketSize), "request");
                    Wire(b.get()).send(reply);
                    Wire(a.get()).receive(got, "reply");
                }
                // The average of one round trip within this repeat's `trips`.
                measured.push_back(std::chrono::duration<double>(Clock::now() - began).count() /
                                   trips);
            }
            row(length == kBlockLen ? "round trip, 256-byte block" : "round trip, 4384-byte track",
                measured, (kPacketSize + reply.size()) * 10.0 / baud);
        }
        stop(*relay.process);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// Quick mode always sends 3 requests.
std::int32_t requestsFor(std::int32_t length, std::int32_t baud, bool quick) {
    if (quick) {
        return 3;
    }
    // About a second of line time for each point, and no fewer than 8 requests.
    const double perRequest = (length + 32) * 10.0 / baud + 0.005;
    // For 4384-byte tracks at 403200 baud: 4416 × 10 / 403200 + 0.005 ≈ 0.1145 s, so 1 / 0.1145 =
    // 8.7, which truncates to 8. For 128-byte tracks the figure is ≈ 0.00897 s, giving 111
    // requests. The clamp keeps it between 8 and 200.
    return std::clamp(static_cast<std::int32_t>(1.0 / perRequest), 8, 200);
}

void lineSection(const Config& config, Scratch& scratch) {
    const std::vector<std::int32_t> bauds = config.quick
                                                ? std::vector<std::int32_t>{403200}
                                                : std::vector<std::int32_t>{403200, 460800};
    const std::vector<std::int32_t> lengths =
        config.quick ? std::vector<std::int32_t>{256, 4384}
                     : std::vector<std::int32_t>{128, 256, 512, 1024, 2192, 4384, 8192};
    // Without --csv, no file is opened and the rows below are skipped.
    std::FILE* csv = nullptr;
    if (!config.csvPath.empty()) {
        csv = std::fopen(config.csvPath.c_str(), "w");
        if (csv == nullptr) {
            fail("cannot write " + config.csvPath + ": " + std::strerror(errno));
        }
        std::fprintf(csv, "baud,receive,op,length,bytes_per_s,fraction\n");
    }
    std::printf(
        "## Against the line's limit\n\n"
        "Through corvid-line-relay at the line's rate (10 bits a byte, each direction on its "
        "own). Effective throughput: track bytes moved per second of wall time by a controller "
        "that sends each request as soon as the last answer is in, as a fraction of the line's "
        "capacity (baud / 10 bytes a second one way). About a second of requests per point, "
        "median of %d runs.\n\n"
        "| baud | track length | \"READ\" 10 ms poller | \"READ\" --low-latency | "
        "\"WRIT\" 10 ms poller | \"WRIT\" --low-latency |\n"
        "| --- | --- | --- | --- | --- | --- |\n",
        config.repeats);
    for (const std::int32_t baud : bauds) {
        // Bytes per second one way at 10 bits a byte: 403200 baud gives 40,320.
        const double capacity = baud / 10.0;
        // [length][lowLatency][write] -> median bytes/s
        std::map<std::int32_t, std::array<std::array<double, 2>, 2>> figures;
        for (const bool lowLatency : {false, true}) {
            // A new relay and server for each receive mode, so one mode's leftovers do not carry
            // into the other.
            Relay relay = startRelay(config.programs, scratch, baud);
            auto server = startServer(config.programs, scratch, relay.serverSide, baud, lowLatency);
            OpenedPort port(relay.controllerSide);
            Client client(port.get(), baud);
            for (const std::int32_t length : lengths) {
                const std::int32_t count = requestsFor(length, baud, config.quick);
                // At most 4096 tracks, and no more than fit in the sweep image: 8192-byte tracks
                // give 512, 128-byte tracks are capped at 4096.
                const auto tracks = static_cast<std::int32_t>(
                    std::min<std::uint64_t>(4096, kSweepImageBytes / length));
                for (const bool write : {false, true}) {
                    Series s;
                    for (std::int32_t r = 0; r < config.repeats; ++r) {
                        runSeries(client, write ? Op::Write : Op::Read, kSweepDrive, length, count,
                                  tracks, s);
                    }
                    // Counts only track bytes, not requests, replies or checksums, so even an
                    // ideal server stays below the line's capacity.
                    const double rate = median(s.perSecond) * length;
                    figures[length][lowLatency ? 1 : 0][write ? 1 : 0] = rate;
                    if (csv != nullptr) {
                        std::fprintf(csv, "%d,%s,%s,%d,%.1f,%.4f\n", baud,
                                     lowLatency ? "low-latency" : "poller",
                                     write ? "write" : "read", length, rate, rate / capacity);
                    }
                }
            }
            stop(*server);
            stop(*relay.process);
        }
        // The cells go poller read, low-latency read, poller write, low-latency write, matching
        // the header's columns.
        for (const auto& [length, f] : figures) {
            const auto cell = [&](double rate) {
                char text[64];
                std::snprintf(text, sizeof text, "%.1f kB/s (%.0f%%)", rate / 1000,
                              100 * rate / capacity);
                return std::string(text);
            };
            std::printf("| %d | %d | %s | %s | %s | %s |\n", baud, length, cell(f[0][0]).c_str(),
                        cell(f[1][0]).c_str(), cell(f[0][1]).c_str(), cell(f[1][1]).c_str());
        }
        std::fflush(stdout);
    }
    if (csv != nullptr) {
        std::fclose(csv);
    }
    std::printf("\n");
}

// What the images' history costs a controller writing whole tracks through the relay at
// 403200 baud: every track of the sweep is written once per series, so each write is the
// track's first since the last checkpoint and saves its old content first.
void historySection(const Config& config, Scratch& scratch) {
    // The 10 ms poller (lowLatency false below) at a single baud, with only the history setting
    // changed between the two runs.
    constexpr std::int32_t kBaud = 403200;
    constexpr std::int32_t kLength = 4384;
    const double capacity = kBaud / 10.0;
    // Normally 8 requests for 4384-byte tracks at this baud, or 3 in quick mode.
    const std::int32_t count = requestsFor(kLength, kBaud, config.quick);
    std::printf(
        "## What the history costs\n\n"
        "\"WRIT\" of %d-byte tracks through corvid-line-relay at %d baud, each the "
        "track's first write since the last checkpoint, with the 10 ms poller; median "
        "of %d runs of %d requests.\n\n"
        "| history | \"WRIT\" throughput | of the line |\n| --- | --- | --- |\n",
        kLength, kBaud, config.repeats, count);
    // Index 0 holds the rate without history, index 1 the rate with it.
    std::array<double, 2> rates{};
    for (const bool history : {false, true}) {
        Relay relay = startRelay(config.programs, scratch, kBaud);
        auto server =
            startServer(config.programs, scratch, relay.serverSide, kBaud, false, history);
        OpenedPort port(relay.controllerSide);
        Client client(port.get(), kBaud);
        // 956 tracks fit. runSeries starts at track 0 each time, so with 8 requests every series
        // writes tracks 0 to 7.
        const auto tracks =
            static_cast<std::int32_t>(std::min<std::uint64_t>(4096, kSweepImageBytes / kLength));
        Series s;
        for (std::int32_t r = 0; r < config.repeats; ++r) {
            // A quiet spell first, so the server takes a checkpoint and every write of the
            // series is a first one again.
            std::this_thread::sleep_for(3500ms);
            runSeries(client, Op::Write, kSweepDrive, kLength, count, tracks, s);
        }
        // runSeries starts its clock after the quiet spell, so the sleep does not lower the rate.
        rates[history ? 1 : 0] = median(s.perSecond) * kLength;
        std::printf("| %s | %.1f kB/s | %.1f%% |\n", history ? "on (the default)" : "--no-history",
                    rates[history ? 1 : 0] / 1000, 100 * rates[history ? 1 : 0] / capacity);
        stop(*server);
        stop(*relay.process);
    }
    // The gap is a share of the line's capacity, not of the no-history rate. For example, 30,000
    // against 28,000 bytes/s gives 2000 / 40,320 ≈ 5.0%.
    std::printf("\nThe history costs %.1f%% of the line's throughput for such writes.\n\n",
                100 * (rates[0] - rates[1]) / capacity);
    std::fflush(stdout);
}

// ---- through a USB adapter ----

using AdapterTime = UsbAdapter::Time;

// The moment the last of `bytes` sent at `at` reaches the server through the adapter.
AdapterTime towardsServer(std::size_t bytes, AdapterTime at, std::int32_t baud,
                          std::chrono::milliseconds latency) {
    // A new pacer and adapter for each leg, so every leg starts on an empty line and an empty
    // adapter. If the adapter delivers nothing, the result is `at`.
    LinePacer line(baud);
    line.enqueue(bytes, at);
    UsbAdapter adapter(latency);
    // The adapter is fed what the line carries up to the moment its last byte arrives.
    gatherFromLine(line, adapter, line.arrivalOf(bytes));
    AdapterTime last = at;
    // Takes every delivery still due. The last one is when the whole transfer has reached the
    // server.
    while (const std::optional<AdapterTime> due = adapter.nextDelivery()) {
        last = *due;
        adapter.take(adapter.delivered(*due), *due);
    }
    return last;
}

// The moment the last of `bytes` the server writes at `at` reaches the controller: the bus's
// next frame, then the line.
AdapterTime towardsController(std::size_t bytes, AdapterTime at, std::int32_t baud) {
    // Bytes from the server wait for the bus's next frame before the line starts carrying them.
    LinePacer line(baud);
    const AdapterTime start = UsbAdapter::nextFrame(at);
    line.enqueue(bytes, start);
    return line.arrivalOf(bytes);
}

// The best any server could do through the adapter: one that answers the moment a request is
// in, exchanges back to back, so every phase of the bus's frames comes up. Bytes a second.
double adapterCeiling(bool write, std::int32_t length, std::int32_t baud,
                      std::chrono::milliseconds latency) {
    // Works in simulated time, not measured time: each leg starts when the one before it ended,
    // and 1000 exchanges spread the request over the frames' phases.
    constexpr int kExchanges = 1000;
    // Block plus two bytes, as in the relay round trips.
    const auto block = static_cast<std::size_t>(length) + 2;
    AdapterTime t{0};
    for (int i = 0; i < kExchanges; ++i) {
        t = towardsServer(kPacketSize, t, baud, latency);
        // A "WRIT" takes four legs: the request, a packet-sized reply, the block, and a
        // packet-sized status. A "READ" takes the request and the block.
        if (write) {
            t = towardsController(kPacketSize, t, baud);
            t = towardsServer(block, t, baud, latency);
            t = towardsController(kPacketSize, t, baud);
        } else {
            t = towardsController(block, t, baud);
        }
    }
    // Track bytes moved divided by the simulated seconds taken.
    return kExchanges * static_cast<double>(length) / std::chrono::duration<double>(t).count();
}

void adapterSection(const Config& config, Scratch& scratch) {
    constexpr std::int32_t kBaud = 403200;
    const double capacity = kBaud / 10.0;
    // Quick mode tries only the 16 ms timer.
    const std::vector<std::int32_t> latencies =
        config.quick ? std::vector<std::int32_t>{16} : std::vector<std::int32_t>{16, 1};
    const std::vector<std::int32_t> lengths = {kBlockLen, kTrackLen};
    std::printf(
        "## Through a USB adapter\n\n"
        "corvid-line-relay at %d baud with a USB serial adapter on the server's side "
        "(--adapter-latency): bytes towards the server wait until 62 have gathered or the "
        "adapter's latency timer runs out, and both ways move only at the bus's 1 ms frames. "
        "Track bytes moved per second by a controller that sends each request as soon as the "
        "last answer is in, as a fraction of the line's capacity; about half a second of "
        "requests per point, median of %d runs. The adapter's ceiling is computed from the same "
        "model: a server that answers the moment a request is in.\n\n"
        "| latency timer | exchange | 10 ms poller | --low-latency | the adapter's ceiling |\n"
        "| --- | --- | --- | --- | --- |\n",
        kBaud, config.repeats);
    const auto cell = [capacity](double rate) {
        char text[64];
        std::snprintf(text, sizeof text, "%.1f kB/s (%.0f%%)", rate / 1000, 100 * rate / capacity);
        return std::string(text);
    };
    for (const std::int32_t latency : latencies) {
        // [length][write][lowLatency] -> median bytes/s
        std::map<std::int32_t, std::array<std::array<double, 2>, 2>> figures;
        for (const bool lowLatency : {false, true}) {
            // The relay models the adapter on its server side with this latency timer.
            Relay relay = startRelay(config.programs, scratch, kBaud, latency);
            auto server =
                startServer(config.programs, scratch, relay.serverSide, kBaud, lowLatency);
            OpenedPort port(relay.controllerSide);
            Client client(port.get(), kBaud);
            for (const std::int32_t length : lengths) {
                // Half of requestsFor and no fewer than 4: 4384-byte tracks give 8 / 2 = 4;
                // 256-byte blocks give 82 / 2 = 41.
                const std::int32_t count =
                    config.quick ? 3 : std::max(4, requestsFor(length, kBaud, false) / 2);
                const auto tracks = static_cast<std::int32_t>(
                    std::min<std::uint64_t>(4096, kSweepImageBytes / length));
                for (const bool write : {false, true}) {
                    Series s;
                    for (std::int32_t r = 0; r < config.repeats; ++r) {
                        runSeries(client, write ? Op::Write : Op::Read, kSweepDrive, length, count,
                                  tracks, s);
                    }
                    figures[length][write ? 1 : 0][lowLatency ? 1 : 0] =
                        median(s.perSecond) * length;
                }
            }
            stop(*server);
            stop(*relay.process);
        }
        for (const std::int32_t length : lengths) {
            for (const bool write : {false, true}) {
                // f[0] is the poller and f[1] is --low-latency, as in the header.
                const auto& f = figures[length][write ? 1 : 0];
                // The ceiling comes from the model alone and is computed fresh for each row; no
                // process takes part.
                std::printf(
                    "| %d ms | \"%s\" %d bytes | %s | %s | %s |\n", latency,
                    write ? "WRIT" : "READ", length, cell(f[0]).c_str(), cell(f[1]).c_str(),
                    cell(adapterCeiling(write, length, kBaud, std::chrono::milliseconds(latency)))
                        .c_str());
            }
        }
        std::fflush(stdout);
    }
    std::printf("\n");
    std::fflush(stdout);
}

constexpr const char* kUsage =
    "Usage: corvid_line_bench [--repeats N] [--quick] [--csv FILE]\n"
    "                         [--only pty|line|pacing|history|adapter]\n"
    "                         [--server PATH] [--relay PATH]\n"
    "\n"
    "Measures corvid-server --headless from a controller's side: over a bare pseudo-terminal\n"
    "(latency, whole disks, blocks a second), the pacing of corvid-line-relay, and through\n"
    "the relay at 403200 and 460800 baud (throughput next to the line's limit), each with\n"
    "the 10 ms poller and with --low-latency. --only adapter measures through the relay's\n"
    "model of a USB adapter instead, its latency timer at 16 and at 1 ms (not in a run of\n"
    "every other section). --quick is a smoke run of a few requests.\n";

// Reads the bench's command line into `config`; the exit code when the bench is not to run
// (its help, or a line it refuses), nothing when it is.
std::optional<int> readCommandLine(int argc, char** argv, Config& config) {
    // A parse error refuses the command line and returns the refusal code; --help returns 0;
    // otherwise `config` is filled in and the bench runs.
    CLI::App app("", "corvid_line_bench");
    cli::startCommandLine(app);
    CLI::Option* help = cli::addAnswerFlag(app, "--help");
    CLI::Option* quick = cli::addFlag(app, "--quick");
    CLI::Option* repeats =
        cli::addValued(app, "--repeats")
            ->check(cli::numberFrom(1, std::numeric_limits<std::int32_t>::max()));
    CLI::Option* csv = cli::addValued(app, "--csv");
    CLI::Option* server = cli::addValued(app, "--server");
    CLI::Option* relay = cli::addValued(app, "--relay");
    CLI::Option* only = cli::addValued(app, "--only")
                            ->check(cli::oneOf({"pty", "line", "pacing", "history", "adapter"}));
    // Skips argv[0], the program's own name.
    const std::vector<std::string_view> words(argv + 1, argv + argc);
    if (const std::optional<std::string> error = cli::parse(app, words)) {
        cli::refuse("corvid_line_bench", *error);
        // The usage text follows the refusal on stderr.
        std::fputs(kUsage, stderr);
        return cli::kRefusedExit;
    }
    // Checked only after a clean parse, so a line with an error is refused even if it also has
    // --help.
    if (help->count() > 0) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    // --quick is one run of each series unless --repeats says otherwise.
    config.quick = quick->count() > 0;
    // --repeats wins over quick mode's single run; with neither, the default of 3 stays.
    if (repeats->count() > 0) {
        config.repeats = repeats->as<std::int32_t>();
    } else if (config.quick) {
        config.repeats = 1;
    }
    if (csv->count() > 0) {
        config.csvPath = csv->as<std::string>();
    }
    if (server->count() > 0) {
        config.programs.server = server->as<std::string>();
    }
    if (relay->count() > 0) {
        config.programs.relay = relay->as<std::string>();
    }
    // Exactly one section flag ends up true. Without --only, the four sections other than the
    // adapter one run.
    if (only->count() > 0) {
        const std::string which = only->as<std::string>();
        config.pty = which == "pty";
        config.line = which == "line";
        config.pacing = which == "pacing";
        config.history = which == "history";
        config.adapter = which == "adapter";
    }
    return std::nullopt;
}

}  // namespace
}  // namespace corvid

int main(int argc, char** argv) {
    using namespace corvid;
    ::signal(SIGPIPE, SIG_IGN);
    // Defaults run every section but the adapter one, with 3 repeats and no CSV.
    Config config;
    if (const std::optional<int> code = readCommandLine(argc, argv, config)) {
        return *code;
    }
    // Probes with a throwaway pair. 77 is the exit code that test harnesses such as Automake's
    // take to mean "skipped".
    if (!testing::PtyPair().ok()) {
        std::printf("corvid_line_bench: skipped, no pseudo-terminal can be had here\n");
        return 77;
    }
    // One scratch area for every section, so all servers use the same two images and the log
    // directories keep numbering up.
    Scratch scratch;
    // Sections run in this fixed order whatever the command line, each only if its flag is set.
    if (config.pty) {
        ptySection(config, scratch);
    }
    if (config.pacing) {
        pacingSection(config, scratch);
    }
    if (config.line) {
        lineSection(config, scratch);
    }
    if (config.history) {
        historySection(config, scratch);
    }
    if (config.adapter) {
        adapterSection(config, scratch);
    }
    return 0;
}
