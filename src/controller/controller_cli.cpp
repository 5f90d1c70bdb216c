/*
 * Turns the corvid-controller command line into a ControllerArgs and runs the chosen command
 * through a Controller, one request per track. parseControllerArgs checks the words, fills
 * defaults and settles which local file a command uses; runControllerCommand then injects the
 * fault asked for and hands off to one run function. Each run function reports problems on the
 * error stream, prints results on the output stream and maps the Controller's Outcome to an exit
 * code through exitCodeFor. The whole-disk commands draw a Progress bar per track, and bench sorts
 * its latencies before handing them to percentile.
 */
#include "controller/controller_cli.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <CLI/CLI.hpp>

#include "app/cli/command_words.h"
#include "core/images/drive_slots.h"
#include "core/protocol/baud_rates.h"

namespace corvid {

namespace {

// Upper bound on a disk's track count: it limits --tracks, the number of tracks a local image may
// hold, and the highest TRACK word (4095).
constexpr std::int32_t kMaxTracks = 4096;

// Pairs a command word with its ControllerCommand and the number of words that follow it: 0 for
// stat, 3 for drive, track and length, 2 for drive and image, 1 for bench's drive alone.
struct CommandName {
    std::string_view name;
    ControllerCommand command;
    std::size_t positionals;  // after the command word
};
constexpr std::array<CommandName, 7> kCommands{{
    {"stat", ControllerCommand::Stat, 0},
    {"read", ControllerCommand::Read, 3},
    {"write", ControllerCommand::Write, 3},
    {"copy-out", ControllerCommand::CopyOut, 2},
    {"copy-in", ControllerCommand::CopyIn, 2},
    {"verify", ControllerCommand::Verify, 2},
    {"bench", ControllerCommand::Bench, 1},
}};

// Every line is flushed at once, so messages and progress interleave in the order they were made,
// even when the streams are buffered.
void say(std::FILE* to, const std::string& line) {
    std::fprintf(to, "%s\n", line.c_str());
    std::fflush(to);
}

void complain(const CommandOutput& output, const std::string& line) {
    say(output.err, "corvid-controller: " + line);
}

// A bar on the terminal, redrawn in place, wiped when done.
class Progress {
  public:
    // Drawing happens only when the output asks for progress; with it off, step does nothing and
    // the destructor writes nothing.
    Progress(const CommandOutput& output, std::int32_t total)
        : to(output.err), shown(output.progress), total(total) {}
    // Wipes the bar with 60 spaces between carriage returns, and only if a bar was drawn. The
    // longest bar, 4096/4096 tracks, is 59 characters, so it is fully covered.
    ~Progress() {
        if (shown && drawn) {
            std::fprintf(to, "\r%*s\r", 60, "");
            std::fflush(to);
        }
    }
    void step(std::int32_t done) {
        if (!shown) {
            return;
        }
        constexpr int kWidth = 40;
        // Computed in 64 bits so done times 40 cannot overflow. For example, 3 of 8 tracks gives 3
        // * 40 / 8 = 15 '#' followed by 25 '.'. A total of 0 shows an empty bar.
        const int filled = total > 0 ? static_cast<int>(std::int64_t{done} * kWidth / total) : 0;
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(kWidth, '.');
        std::fprintf(to, "\r[%s] %d/%d tracks", bar.c_str(), done, total);
        std::fflush(to);
        drawn = true;
    }

  private:
    std::FILE* to;
    bool shown;
    bool drawn = false;
    std::int32_t total;
};

std::string outcomeWord(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            return "ok";
        case Outcome::NoAnswer:
            return "no answer";
        case Outcome::BadAnswer:
            return "bad answer";
        case Outcome::Refused:
            return "refused";
        case Outcome::WriteFailed:
            return "write failed";
    }
    // Reached only for a value outside the enum's named members.
    return "?";
}

// Prints "track T: outcome: problem" and returns the exit code for that outcome, so a failing loop
// can return its result directly.
int failTrack(const CommandOutput& output, std::int32_t track, Outcome outcome,
              const std::string& problem) {
    complain(output,
             "track " + std::to_string(track) + ": " + outcomeWord(outcome) + ": " + problem);
    return exitCodeFor(outcome);
}

// Reads a local file whole, or says why not.
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = "cannot read " + cli::inQuotes(path);
        return std::nullopt;
    }
    // Reads the stream to its end. bad() then tells a read error apart from the normal end of the
    // file.
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "cannot read " + cli::inQuotes(path);
        return std::nullopt;
    }
    return bytes;
}

// A local image of whole tracks.
struct TrackImage {
    std::vector<std::uint8_t> bytes;
    std::size_t trackLen = 0;

    // trackLen is never 0 here: it comes from --track-len, whose check starts at 1. Any trailing
    // partial track is dropped, but readImage has already refused such images.
    std::int32_t tracks() const { return static_cast<std::int32_t>(bytes.size() / trackLen); }
    // The span points into bytes, so it stays valid only while this image lives and its vector is
    // not changed.
    std::span<const std::uint8_t> track(std::int32_t t) const {
        return {bytes.data() + static_cast<std::size_t>(t) * trackLen, trackLen};
    }
};

// The image of a whole-disk command; nothing, once the reason has been told, when it is not
// one.
std::optional<TrackImage> readImage(const ControllerArgs& args, const CommandOutput& output) {
    std::string error;
    auto bytes = readFile(args.file, error);
    if (!bytes) {
        complain(output, error);
        return std::nullopt;
    }
    const std::size_t len = static_cast<std::size_t>(args.length);
    // The file must hold between 1 and 4096 whole tracks. With 256-byte tracks, 40960 bytes gives
    // 160 tracks and is accepted; 1000 bytes is refused because 1000 % 256 is not 0.
    if (bytes->empty() || bytes->size() % len != 0 || bytes->size() / len > kMaxTracks) {
        complain(output, cli::inQuotes(args.file) + " holds " + std::to_string(bytes->size()) +
                             " bytes: not a whole number of " + std::to_string(len) +
                             "-byte tracks (1 to 4096 of them)");
        return std::nullopt;
    }
    return TrackImage{std::move(*bytes), len};
}

int runStat(Controller& c, const ControllerArgs& a, const CommandOutput& output) {
    const StatResult r = c.stat(a.drive, a.headLoaded, a.track);
    if (r.outcome != Outcome::Ok) {
        complain(output, outcomeWord(r.outcome) + ": " + r.problem);
        return exitCodeFor(r.outcome);
    }
    std::string drives;
    // Lists the drive numbers whose bit is set in the low 16 bits of the mask. A mask of 0x0005
    // prints " 0 2" and "(mask $0005)".
    for (int i = 0; i < 16; ++i) {
        if ((r.mask >> i) & 1u) {
            drives += " " + std::to_string(i);
        }
    }
    // Four hex digits and a terminator fit in 8 bytes, because the mask is 16 bits.
    char mask[8];
    std::snprintf(mask, sizeof mask, "%04X", r.mask);
    say(output.out, "loaded drives:" + (drives.empty() ? std::string(" none") : drives) +
                        " (mask $" + mask + ")");
    return 0;
}

int runRead(Controller& c, const ControllerArgs& a, const CommandOutput& output) {
    const ReadResult r = c.read(a.drive, a.track, a.length);
    if (r.outcome != Outcome::Ok) {
        // Any non-Ok outcome is returned before r.data is touched. On success the data is used
        // here before any further request, because it stays valid only until the next one.
        return failTrack(output, a.track, r.outcome, r.problem);
    }
    if (!a.file.empty()) {
        std::ofstream out(a.file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(r.data.data()),
                  static_cast<std::streamsize>(r.data.size()));
        out.close();
        if (!out) {
            complain(output, "cannot write " + cli::inQuotes(a.file));
            // A local file that cannot be written counts as a usage failure (2), not as a server
            // failure.
            return static_cast<int>(ControllerExit::Usage);
        }
        return 0;
    }
    // Prints 16 bytes per line after a five-digit hex offset, for example "00010  4C 49 ...". A
    // full line is 6 + 16 * 3 = 54 characters, well within the 80-byte buffer. A zero-length track
    // prints nothing.
    for (std::size_t at = 0; at < r.data.size(); at += 16) {
        char line[80];
        int used = std::snprintf(line, sizeof line, "%05zX ", at);
        for (std::size_t i = at; i < std::min(at + 16, r.data.size()); ++i) {
            used += std::snprintf(line + used, sizeof line - static_cast<std::size_t>(used),
                                  " %02X", r.data[i]);
        }
        say(output.out, line);
    }
    return 0;
}

int runWrite(Controller& c, const ControllerArgs& a, const CommandOutput& output) {
    std::string error;
    const auto data = readFile(a.file, error);
    if (!data) {
        complain(output, error);
        return static_cast<int>(ControllerExit::Usage);
    }
    // The file must hold exactly the track's length; a longer or shorter file is refused before
    // anything is sent.
    if (data->size() != static_cast<std::size_t>(a.length)) {
        complain(output, cli::inQuotes(a.file) + " holds " + std::to_string(data->size()) +
                             " bytes, not the " + std::to_string(a.length) + " of the track");
        return static_cast<int>(ControllerExit::Usage);
    }
    // Retries of a failed write happen inside Controller::write, so attempts can be above 1 even
    // when the result is Ok.
    const WriteResult r = c.write(a.drive, a.track, *data);
    if (r.outcome != Outcome::Ok) {
        return failTrack(output, a.track, r.outcome,
                         r.problem + " (" + std::to_string(r.attempts) + " attempts)");
    }
    say(output.out, "written (attempts: " + std::to_string(r.attempts) + ")");
    return 0;
}

int runCopyOut(Controller& c, const ControllerArgs& a, const CommandOutput& output) {
    // Written beside the target and renamed at the end: a failed copy leaves no half image.
    const std::filesystem::path target(a.file);
    const std::filesystem::path partial = target.string() + ".part";
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    if (!out) {
        complain(output, "cannot write " + cli::inQuotes(partial.string()));
        return static_cast<int>(ControllerExit::Usage);
    }
    // Closes the partial file and removes it, ignoring any removal error, so each failure path
    // leaves no ".part" behind where possible.
    const auto discard = [&] {
        out.close();
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
    };
    Progress progress(output, a.tracks);
    for (std::int32_t t = 0; t < a.tracks; ++t) {
        const ReadResult r = c.read(a.drive, t, a.length);
        if (r.outcome != Outcome::Ok) {
            discard();
            return failTrack(output, t, r.outcome, r.problem);
        }
        // Write errors are not checked per track. A failed stream write sets a state that stays
        // set, so the single !out test after close covers every track.
        out.write(reinterpret_cast<const char*>(r.data.data()),
                  static_cast<std::streamsize>(r.data.size()));
        progress.step(t + 1);
    }
    out.close();
    std::error_code ec;
    // The comma operator makes the rename happen only if the stream is still good, and then tests
    // its error code. A failed rename also discards the partial file.
    if (!out || (std::filesystem::rename(partial, target, ec), ec)) {
        discard();
        complain(output, "cannot write " + cli::inQuotes(a.file));
        return static_cast<int>(ControllerExit::Usage);
    }
    say(output.out, "copied " + std::to_string(a.tracks) + " tracks from drive " +
                        std::to_string(a.drive) + " to " + a.file);
    return 0;
}

int runCopyIn(Controller& c, const ControllerArgs& a, const CommandOutput& output) {
    const auto image = readImage(a, output);
    if (!image) {
        return static_cast<int>(ControllerExit::Usage);
    }
    // The track count comes from the image's size; --tracks is not used here. The first write that
    // fails stops the copy, leaving the tracks before it already written on the served disk.
    const std::int32_t tracks = image->tracks();
    Progress progress(output, tracks);
    for (std::int32_t t = 0; t < tracks; ++t) {
        const WriteResult r = c.write(a.drive, t, image->track(t));
        if (r.outcome != Outcome::Ok) {
            return failTrack(output, t, r.outcome, r.problem);
        }
        progress.step(t + 1);
    }
    say(output.out, "copied " + std::to_string(tracks) + " tracks from " + a.file + " to drive " +
                        std::to_string(a.drive));
    return 0;
}

int runVerify(Controller& c, const ControllerArgs& a, const CommandOutput& output) {
    const auto image = readImage(a, output);
    if (!image) {
        return static_cast<int>(ControllerExit::Usage);
    }
    const std::int32_t tracks = image->tracks();
    std::int32_t differing = 0;
    Progress progress(output, tracks);
    // Stops at the first read that fails, but keeps going past tracks that differ, so every
    // difference is reported before the summary.
    for (std::int32_t t = 0; t < tracks; ++t) {
        const ReadResult r = c.read(a.drive, t, a.length);
        if (r.outcome != Outcome::Ok) {
            return failTrack(output, t, r.outcome, r.problem);
        }
        // Compares the read bytes against the image track of the same position. Only the first
        // differing byte offset of each track is reported.
        const auto mismatch = std::mismatch(r.data.begin(), r.data.end(), image->track(t).begin());
        if (mismatch.first != r.data.end()) {
            ++differing;
            say(output.out, "track " + std::to_string(t) + " differs from byte " +
                                std::to_string(mismatch.first - r.data.begin()) + " on");
        }
        progress.step(t + 1);
    }
    if (differing > 0) {
        say(output.out,
            std::to_string(differing) + " of " + std::to_string(tracks) + " tracks differ");
        // Differences share exit code 1 with a refused or failed write.
        return static_cast<int>(ControllerExit::Refused);
    }
    say(output.out, "all " + std::to_string(tracks) + " tracks match");
    return 0;
}

int runBench(Controller& c, const ControllerArgs& a, const CommandOutput& output) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::chrono::microseconds> latencies;
    latencies.reserve(static_cast<std::size_t>(a.tracks));
    Progress progress(output, a.tracks);
    const auto began = Clock::now();
    for (std::int32_t t = 0; t < a.tracks; ++t) {
        // Each latency runs from just before the request to the reply's end, so it includes
        // whatever the Controller does around the request. The total time also includes the
        // progress drawing.
        const auto sent = Clock::now();
        const ReadResult r = c.read(a.drive, t, a.length);
        if (r.outcome != Outcome::Ok) {
            return failTrack(output, t, r.outcome, r.problem);
        }
        latencies.push_back(
            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - sent));
        progress.step(t + 1);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    // Sorting is needed because percentile expects sorted samples. ms(100) picks the last sample,
    // which is the maximum.
    std::sort(latencies.begin(), latencies.end());
    const auto ms = [&](double p) { return percentile(latencies, p).count() / 1000.0; };
    char text[256];
    std::snprintf(text, sizeof text,
                  "%d reads of %d bytes in %.3f s: %.1f requests/s, %.0f bytes/s\n"
                  "reply latency: p50 %.2f ms, p90 %.2f ms, p99 %.2f ms, max %.2f ms",
                  a.tracks, a.length, seconds, a.tracks / seconds,
                  static_cast<double>(a.tracks) * a.length / seconds, ms(50), ms(90), ms(99),
                  ms(100));
    say(output.out, text);
    return 0;
}

}  // namespace

// Refused and WriteFailed both map to exit code 1. Any value outside the enum counts as a bad
// answer (4).
int exitCodeFor(Outcome outcome) {
    switch (outcome) {
        case Outcome::Ok:
            return static_cast<int>(ControllerExit::Success);
        case Outcome::NoAnswer:
            return static_cast<int>(ControllerExit::NoAnswer);
        case Outcome::BadAnswer:
            return static_cast<int>(ControllerExit::BadAnswer);
        case Outcome::Refused:
        case Outcome::WriteFailed:
            return static_cast<int>(ControllerExit::Refused);
    }
    return static_cast<int>(ControllerExit::BadAnswer);
}

std::chrono::microseconds percentile(std::span<const std::chrono::microseconds> sorted, double p) {
    if (sorted.empty()) {
        return std::chrono::microseconds(0);
    }
    // Nearest rank: for 10 samples, p90 gives rank 9.0, index 9 and sorted[8]; p95 gives 9.5,
    // which rounds up to 10 and gives sorted[9]. p0 gives rank 0, which the clamp raises to 1, so
    // it yields the smallest sample.
    const double rank = p / 100.0 * static_cast<double>(sorted.size());
    auto index = static_cast<std::size_t>(rank);
    if (static_cast<double>(index) < rank) {
        ++index;  // nearest rank rounds up
    }
    index = std::clamp<std::size_t>(index, 1, sorted.size());
    return sorted[index - 1];
}

ParsedControllerArgs parseControllerArgs(std::span<const std::string_view> words) {
    ParsedControllerArgs result;
    ControllerArgs args;
    // Each failure returns a copy of result with only error set; args stays empty. A caller tells
    // success from failure by whether args is present.
    const auto fail = [&result](std::string error) {
        result.error = std::move(error);
        return result;
    };

    CLI::App app("", "corvid-controller");
    cli::startCommandLine(app);
    // The program's options may come before the command or after its words; a repeated
    // option takes its last value.
    app.fallthrough();
    // Every valued option keeps the last of its repeats, so a later --port overrides an earlier
    // one.
    constexpr cli::Repeat kLast = cli::Repeat::LastWins;
    CLI::Option* help = cli::addAnswerFlag(app, "-h,--help");
    CLI::Option* version = cli::addAnswerFlag(app, "--version");
    CLI::Option* head = cli::addFlag(app, "--head");
    CLI::Option* port = cli::addValued(app, "--port", kLast);
    CLI::Option* baud = cli::addValued(app, "--baud", kLast)->check(cli::baudRate());
    CLI::Option* timeout =
        cli::addValued(app, "--timeout", kLast)->check(cli::numberFrom(1, 600000));
    CLI::Option* tries = cli::addValued(app, "--tries", kLast)->check(cli::numberFrom(1, 100));
    CLI::Option* fault =
        cli::addValued(app, "--fault", kLast)
            ->check(CLI::Validator(
                [](const std::string& value) -> std::string {
                    // faultNamed is the same lookup used when args.fault is set, so any value this
                    // accepts can be dereferenced below without a further check.
                    if (faultNamed(value)) {
                        return {};
                    }
                    return "unknown fault " + cli::inQuotes(value) + "; known: " + faultNames();
                },
                "FAULT"));
    CLI::Option* drive = cli::addValued(app, "--drive", kLast)->check(cli::numberFrom(0, 255));
    CLI::Option* track = cli::addValued(app, "--track", kLast)->check(cli::numberFrom(0, 65535));
    CLI::Option* trackLen =
        cli::addValued(app, "--track-len", kLast)->check(cli::numberFrom(1, kMaxTrackLen));
    CLI::Option* tracks =
        cli::addValued(app, "--tracks", kLast)->check(cli::numberFrom(1, kMaxTracks));
    // -o and -i name the one local file: a command reads it or writes it, never both.
    CLI::Option* output = cli::addValued(app, "-o", kLast);
    CLI::Option* input = cli::addValued(app, "-i", kLast)->excludes(output);

    // Each command and its words: the drive, then a track and a length or an image.
    struct Words {
        CLI::App* command = nullptr;
        CLI::Option* drive = nullptr;
        CLI::Option* track = nullptr;
        CLI::Option* length = nullptr;
        CLI::Option* image = nullptr;
    };
    // commands[i] lines up with kCommands[i]; the chosen command's index is later turned back into
    // its kCommands entry.
    std::array<Words, kCommands.size()> commands{};
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        const CommandName& known = kCommands[i];
        Words& w = commands[i];
        w.command = app.add_subcommand(std::string(known.name));
        if (known.positionals == 0) {
            continue;
        }
        // Options left null here are the ones the command does not take. The check for missing
        // words below skips nulls for that reason.
        w.drive = w.command->add_option("drive")->check(cli::numberFrom(0, kDriveSlots - 1));
        if (known.positionals == 3) {
            w.track = w.command->add_option("track")->check(cli::numberFrom(0, kMaxTracks - 1));
            // A LEN of 0 passes this check, unlike --track-len, which starts at 1.
            w.length = w.command->add_option("length")->check(cli::numberFrom(0, 65535));
        } else if (known.positionals == 2) {
            w.image = w.command->add_option("image");
        }
    }
    // Zero commands are allowed so that --help or --version alone parse. Their absence is caught
    // after the help check.
    app.require_subcommand(0, 1);

    if (std::optional<std::string> error = cli::parse(app, words)) {
        // A word where the command goes that names none.
        const std::vector<std::string> stray = app.remaining(true);
        // If no command was recognised and the first leftover word does not look like an option,
        // it is reported as an unknown command instead of the parser's generic message.
        if (app.get_subcommands().empty() && !stray.empty() && !stray.front().starts_with("-")) {
            return fail("unknown command " + cli::inQuotes(stray.front()) + " (see --help)");
        }
        return fail(std::move(*error));
    }
    // Help and version win over everything else, so they work with no --port and no command.
    if (help->count() > 0 || version->count() > 0) {
        args.command = help->count() > 0 ? ControllerCommand::Help : ControllerCommand::Version;
        result.args = args;
        return result;
    }
    const auto chosen = std::find_if(commands.begin(), commands.end(),
                                     [](const Words& w) { return w.command->parsed(); });
    if (chosen == commands.end()) {
        return fail("no command given (see --help)");
    }
    const CommandName& command = kCommands[static_cast<std::size_t>(chosen - commands.begin())];
    const Words& given = *chosen;
    if (port->count() == 0) {
        return fail("--port PORT is needed");
    }
    // Each word the command takes must be present; a command with only some of its words is
    // refused with the expected count.
    for (const CLI::Option* word : {given.drive, given.track, given.length, given.image}) {
        if (word != nullptr && word->count() == 0) {
            return fail(std::string(command.name) + " takes " +
                        std::to_string(command.positionals) + " arguments (see --help)");
        }
    }

    args.command = command.command;
    args.port = port->as<std::string>();
    if (baud->count() > 0) {
        // The dereference relies on the --baud check having accepted the text.
        args.baudRate = baudRateForIndex(*baudIndexFor(baud->as<std::string>()));
    }
    // Always copied, so the Controller's line timing uses the same rate as the port, 403200 when
    // --baud is absent.
    args.settings.baudRate = args.baudRate;
    if (timeout->count() > 0) {
        args.settings.replyTimeout = std::chrono::milliseconds(timeout->as<std::int32_t>());
    }
    if (tries->count() > 0) {
        args.settings.writeTries = tries->as<std::int32_t>();
    }
    if (fault->count() > 0) {
        args.fault = *faultNamed(fault->as<std::string>());
    }
    if (drive->count() > 0) {
        args.drive = drive->as<std::int32_t>();
    }
    args.headLoaded = head->count() > 0;
    if (track->count() > 0) {
        args.track = track->as<std::int32_t>();
    }
    if (trackLen->count() > 0) {
        args.length = trackLen->as<std::int32_t>();
    }
    if (tracks->count() > 0) {
        args.tracks = tracks->as<std::int32_t>();
    }
    if (output->count() > 0 || input->count() > 0) {
        // -i is taken before -o. The two exclude each other anyway, so at most one of them is set.
        args.file = (input->count() > 0 ? input : output)->as<std::string>();
    }

    // A DRIVE word overrides --drive. Stat has no DRIVE word, so it keeps --drive.
    if (given.drive != nullptr) {
        args.drive = given.drive->as<std::int32_t>();
    }
    switch (args.command) {
        case ControllerCommand::Read:
        case ControllerCommand::Write:
            // TRACK and LEN words override --track and --track-len. write also needs -i, because
            // -o would name a file it never reads.
            args.track = given.track->as<std::int32_t>();
            args.length = given.length->as<std::int32_t>();
            if (args.command == ControllerCommand::Write && input->count() == 0) {
                return fail("write needs -i FILE with the track's bytes");
            }
            break;
        case ControllerCommand::CopyOut:
        case ControllerCommand::CopyIn:
        case ControllerCommand::Verify:
        case ControllerCommand::Bench:
            // copy-in and verify take their track count from the image, so only copy-out and bench
            // must be told --tracks.
            if (trackLen->count() == 0) {
                return fail(std::string(command.name) + " needs --track-len L");
            }
            if (tracks->count() == 0 && (args.command == ControllerCommand::CopyOut ||
                                         args.command == ControllerCommand::Bench)) {
                return fail(std::string(command.name) + " needs --tracks N");
            }
            // The IMAGE word overrides any -i or -o; bench has no IMAGE word, so its file stays as
            // given.
            if (given.image != nullptr) {
                args.file = given.image->as<std::string>();
            }
            break;
        default:
            break;
    }
    result.args = std::move(args);
    return result;
}

// The fault names and exit codes here are written out by hand; only the baud list comes from
// cli::rateList.
std::string controllerUsage() {
    return "Usage: corvid-controller --port PORT [--baud RATE] [--timeout MS] [--tries N]\n"
           "                         [--fault NAME] COMMAND ...\n"
           "\n"
           "Speaks to a drive server as a Corvid controller does, to try a server or a cable.\n"
           "\n"
           "Commands:\n"
           "  stat [--drive N] [--head] [--track T]   which drives are loaded\n"
           "  read DRIVE TRACK LEN [-o FILE]          one track, as hex or into FILE\n"
           "  write DRIVE TRACK LEN -i FILE           one track from FILE (LEN bytes)\n"
           "  copy-out DRIVE --track-len L --tracks N IMAGE   a whole disk into IMAGE\n"
           "  copy-in DRIVE --track-len L IMAGE       IMAGE onto the served disk\n"
           "  verify DRIVE --track-len L IMAGE        compare the served disk with IMAGE\n"
           "  bench DRIVE --track-len L --tracks N    requests/s, bytes/s, reply latency\n"
           "\n"
           "Options:\n"
           "  --port PORT     a serial port or device path; tcp:HOST:PORT to play an\n"
           "                  emulator against a server that listens (--listen)\n"
           "  --baud RATE     " +
           cli::rateList() +
           "\n"
           "                  (403200 unless given)\n"
           "  --timeout MS    how long a reply may take to begin (default 1000)\n"
           "  --tries N       attempts at a write that fails on the way (default 3)\n"
           "  --fault NAME    misbehave in the first request: bad-checksum, cut-packet,\n"
           "                  short-block, bad-block-checksum, quiet\n"
           "\n"
           "Exit status: 0 success; 1 the server refused or failed a write, or verify found\n"
           "a difference; 2 a mistake on the command line or a local file or port that\n"
           "cannot be opened; 3 no answer; 4 a bad answer (cut short, wrong letters or\n"
           "checksum).\n";
}

int runControllerCommand(Controller& controller, const ControllerArgs& args,
                         const CommandOutput& output) {
    // Always called, even with Fault::None, so any fault left from before is replaced. Only the
    // first request of the command misbehaves.
    controller.injectFault(args.fault);
    switch (args.command) {
        case ControllerCommand::Stat:
            return runStat(controller, args, output);
        case ControllerCommand::Read:
            return runRead(controller, args, output);
        case ControllerCommand::Write:
            return runWrite(controller, args, output);
        case ControllerCommand::CopyOut:
            return runCopyOut(controller, args, output);
        case ControllerCommand::CopyIn:
            return runCopyIn(controller, args, output);
        case ControllerCommand::Verify:
            return runVerify(controller, args, output);
        case ControllerCommand::Bench:
            return runBench(controller, args, output);
        // Help and Version reaching this switch give the usage code, since there is nothing to
        // send.
        case ControllerCommand::Help:
        case ControllerCommand::Version:
            break;
    }
    return static_cast<int>(ControllerExit::Usage);
}

}  // namespace corvid
