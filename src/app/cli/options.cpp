/*
 * Turns the server's command-line words into ServerOptions with a RunMode, and writes the usage
 * text and the line for a port that will not open. ServerCommandLine registers every option on one
 * CLI11 app through the cli helpers, with pair rules (excludes, needs) between them.
 * parseServerOptions lets CLI11 parse, then chooses the mode in a fixed order: help, version, list
 * ports, demo, new image, history, revert, check port, headless and finally the window, refusing
 * options a mode does not take. readServing and readLine convert values CLI11's checks have
 * already accepted into options, and window mode then refuses drives past 3. A failure keeps its
 * one line and whether the words were meant for the window.
 */
#include "app/cli/options.h"

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <limits>
#include <utility>

#include <CLI/CLI.hpp>

#include "app/cli/command_words.h"
#include "core/images/drive_slots.h"
#include "core/protocol/baud_rates.h"
#include "core/protocol/line_address.h"

namespace corvid {

namespace {

using cli::inQuotes;

// A whole decimal number within [low, high], or nothing.
std::optional<std::int32_t> wholeNumber(std::string_view text, std::int32_t low,
                                        std::int32_t high) {
    // from_chars accepts no sign other than '-' and no spaces, and text past int32's range fails,
    // so "+1", " 1" and "99999999999" are all refused; "08" is read as 8.
    std::int32_t value = -1;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

// The highest drive number, counting from 0.
constexpr std::int32_t kLastDrive = kDriveSlots - 1;
// --listen-idle-limit: up to a day.
constexpr std::int32_t kMostIdleSeconds = 86400;
// The window shows drives 0 to 3.
constexpr std::int32_t kLastWindowDrive = 3;

// A drive number CLI11 has already checked to be one of the sixteen.
std::int32_t checkedDrive(std::string_view text) {
    // Only values the option's check accepted are passed here, so the 0 fallback is not expected
    // to be taken.
    return wholeNumber(text, 0, kLastDrive).value_or(0);
}

// "N=IMAGE" with N one of the sixteen drives; only the first '=' splits.
CLI::Validator driveImage() {
    return CLI::Validator(
        [](const std::string& value) -> std::string {
            const std::size_t eq = value.find('=');
            // Refuses "0" (no '='), "=a.dsk" (no number) and "0=" (no image). In "1=a=b.dsk" the
            // number is "1" and the image is "a=b.dsk".
            if (eq == std::string::npos || eq == 0 || eq + 1 == value.size()) {
                return "--drive needs N=IMAGE, for example --drive 0=cpm.dsk; got " +
                       inQuotes(value);
            }
            const std::string_view number = std::string_view(value).substr(0, eq);
            if (!wholeNumber(number, 0, kLastDrive)) {
                return "drive number " + inQuotes(number) + " is outside 0 to " +
                       std::to_string(kLastDrive);
            }
            return {};
        },
        "N=IMAGE");
}

DriveImage splitDrive(std::string_view value) {
    const std::size_t eq = value.find('=');
    // Relies on driveImage having accepted value, so an '=' is there: "2=cpm.dsk" gives drive 2
    // and image "cpm.dsk".
    return {checkedDrive(value.substr(0, eq)), std::string(value.substr(eq + 1))};
}

// The options of the server's command line, as CLI11 found them. CLI11 refuses a missing or
// extra value, a repeat, an unknown word, a value out of range and the options that need or
// exclude others; which options a mode takes is checked below.
class ServerCommandLine {
  public:
    // The constructor body runs after every member initializer, when both options of each pair
    // exist; control needs images is set here because images is declared after control.
    ServerCommandLine() {
        // One line to serve, a port or a listening address.
        port->excludes(listen);
        // The control page and its folder of images come together.
        control->needs(images);
        noHistory->excludes(historyLimit);
        revertTo->needs(revert);
    }

    // The first mistake, or nothing.
    std::optional<std::string> parse(std::span<const std::string_view> args) {
        return cli::parse(app, args);
    }

    // count() is how many times the option appeared on the line.
    static bool given(const CLI::Option* option) { return option->count() > 0; }
    // The value of an option given once; empty when not given.
    static std::string value(const CLI::Option* option) {
        // Only for options made with Repeat::Refused or LastWins, where one value is kept.
        return given(option) ? option->as<std::string>() : std::string();
    }
    static const std::vector<std::string>& values(const CLI::Option* option) {
        // With Repeat::Each every value is kept, in the order typed.
        return option->results();
    }
    // Every option on the line but the ones listed, for the modes that take only a few.
    bool anyOtherThan(std::initializer_list<const CLI::Option*> allowed) const {
        // The filter keeps only options given at least once, so flags left off the line never
        // count against a mode.
        const std::vector<const CLI::Option*> used =
            app.get_options([](const CLI::Option* option) { return given(option); });
        return std::any_of(used.begin(), used.end(), [allowed](const CLI::Option* option) {
            return std::find(allowed.begin(), allowed.end(), option) == allowed.end();
        });
    }

    // The app's name is what cli::parse puts in argv[0]. It is declared first because every option
    // member below is added to it during initialization.
    CLI::App app{"", "corvid-server"};

  private:
    CLI::Option* flag(const std::string& names) { return cli::addFlag(app, names); }
    CLI::Option* option(const std::string& name, cli::Repeat repeat = cli::Repeat::Refused) {
        return cli::addValued(app, name, repeat);
    }
    // Before any option: --help is ours, not the parser's.
    const bool configured = (cli::startCommandLine(app), true);

  public:
    // Members initialize in declaration order: app, then the configured member (which calls
    // startCommandLine), then these, so CLI11's own help flag is gone before -h,--help is added.
    CLI::Option* help = cli::addAnswerFlag(app, "-h,--help");
    CLI::Option* version = cli::addAnswerFlag(app, "--version");
    CLI::Option* headless = flag("--headless");
    CLI::Option* demo = flag("--demo");
    CLI::Option* listPorts = flag("--list-ports");
    CLI::Option* trace = flag("--trace");
    CLI::Option* sync = flag("--sync");
    CLI::Option* lowLatency = flag("--low-latency");
    CLI::Option* loopback = flag("--loopback");
    CLI::Option* port = option("--port");
    // Accepts a listed rate or the window's text for it; readServing turns it into a rate.
    CLI::Option* baud = option("--baud")->check(cli::baudRate());
    // Any of the sixteen drives here; the window's four are checked once the mode is known.
    CLI::Option* drive = option("--drive", cli::Repeat::Each)->check(driveImage());
    CLI::Option* protect =
        option("--protect", cli::Repeat::Each)->check(cli::numberFrom(0, kLastDrive, "a drive"));
    CLI::Option* state = option("--state");
    CLI::Option* control = option("--control");
    // Together with control->needs(images) in the constructor, --control and --images are only
    // taken together.
    CLI::Option* images = option("--images")->needs(control);
    // Read by readServing only inside the --control branch.
    CLI::Option* tokenFile = option("--control-token-file")->needs(control);
    CLI::Option* newImage = option("--new-image");
    CLI::Option* geometry = option("--geometry");
    CLI::Option* checkPort = option("--check-port");
    CLI::Option* scratch =
        option("--scratch", cli::Repeat::Each)->check(cli::numberFrom(0, kLastDrive, "a drive"));
    CLI::Option* noHistory = flag("--no-history");
    // The check uses the same parseByteSize that readServing later reads the value with.
    CLI::Option* historyLimit =
        option("--history-limit")
            ->check(CLI::Validator(
                [](const std::string& value) -> std::string {
                    if (parseByteSize(value)) {
                        return {};
                    }
                    return "--history-limit needs a size such as 64M, 512K or 1G; got " +
                           inQuotes(value);
                },
                "SIZE"));
    CLI::Option* history = option("--history");
    CLI::Option* revert = option("--revert");
    CLI::Option* revertTo = option("--to");
    CLI::Option* listen = option("--listen");
    // The range matches the one readLine reads the value with, and the option is refused without
    // --listen.
    CLI::Option* listenIdleLimit = option("--listen-idle-limit")
                                       ->check(cli::numberFrom(1, kMostIdleSeconds, "a number of seconds"))
                                       ->needs(listen);
};

using Fail = std::optional<std::string>;

// Whether a line that failed was meant for the window: none of the options that choose
// another mode is among its words (as they are typed, before any parsing).
bool meantForWindow(std::span<const std::string_view> args) {
    // Works on the raw words, so it still answers when CLI11 refused the line. "--help=x" is cut
    // at '=' to "--help". "--port COM3 --drive 7=a.dsk" is meant for the window; the same with
    // "--headless" is not.
    static constexpr std::string_view kOtherModes[] = {
        "--headless", "--demo",       "--list-ports", "--new-image", "--history",
        "--revert",   "--check-port", "--help",       "-h",          "--version"};
    return std::none_of(args.begin(), args.end(), [](std::string_view word) {
        const std::string_view name = word.substr(0, word.find('='));
        return std::find(std::begin(kOtherModes), std::end(kOtherModes), name) !=
               std::end(kOtherModes);
    });
}

// Drive numbers given to `option` (--protect, --scratch), each at most once.
Fail readDriveList(const CLI::Option* option, std::vector<std::int32_t>& drives) {
    // Drives are appended to the list the caller passes in. "--protect 1 --protect 1" is refused
    // with the option's name in front, as "... 1 is given twice".
    for (const std::string& value : ServerCommandLine::values(option)) {
        const std::int32_t drive = checkedDrive(value);
        if (std::find(drives.begin(), drives.end(), drive) != drives.end()) {
            return option->get_name() + " " + std::to_string(drive) + " is given twice";
        }
        drives.push_back(drive);
    }
    return std::nullopt;
}

// The one rule on drive numbers that hangs on the mode: the window serves drives 0 to 3,
// where CLI11 has let through any of the sixteen.
Fail refuseDrivesBeyondTheWindow(const ServerOptions& options) {
    // Drives past 3 get a hint to use --headless; --protect and --scratch get the plain range.
    const std::string last = std::to_string(kLastWindowDrive);
    for (const DriveImage& drive : options.drives) {
        if (drive.drive > kLastWindowDrive) {
            return "drive number " + inQuotes(std::to_string(drive.drive)) + " is outside 0 to " +
                   last + " (drives 4 to 15 are served with --headless)";
        }
    }
    // A name-and-list table so both options are checked by one loop, in this order.
    const std::pair<const char*, const std::vector<std::int32_t>*> lists[] = {
        {"--protect", &options.protectedDrives}, {"--scratch", &options.scratchDrives}};
    for (const auto& [name, drives] : lists) {
        for (const std::int32_t drive : *drives) {
            if (drive > kLastWindowDrive) {
                return std::string(name) + " " + inQuotes(std::to_string(drive)) +
                       " is not a drive from 0 to " + last;
            }
        }
    }
    return std::nullopt;
}

// The line to serve: --port (a serial port, tcp:HOST:PORT or rfc2217:HOST:PORT) or --listen
// [ADDR:]PORT, which waits for an emulator; a network address is checked here.
Fail readLine(const ServerCommandLine& cl, ServerOptions& options) {
    using CL = ServerCommandLine;
    if (CL::given(cl.listen)) {
        const std::string value = CL::value(cl.listen);
        // A port alone takes kDefaultListenAddress as its address.
        const std::optional<LineAddress> endpoint = parseEndpoint(value, kDefaultListenAddress);
        if (!endpoint) {
            return "--listen needs [ADDR:]PORT with a port from 1 to 65535, for example "
                   "--listen 5000 or --listen [::1]:5000; got " +
                   inQuotes(value);
        }
        // --listen is turned into a line name stored in options.port, the same field --port fills;
        // CLI11 has already refused both together.
        options.port = listenLineName(*endpoint);
        if (CL::given(cl.listenIdleLimit)) {
            // numberFrom on this option checks the same 1 to kMostIdleSeconds range, so the text
            // parses.
            options.listenIdleLimitSeconds =
                wholeNumber(CL::value(cl.listenIdleLimit), 1, kMostIdleSeconds).value_or(0);
        }
        return std::nullopt;
    }
    // With neither --port nor --listen, options.port keeps whatever the caller already put there,
    // which --check-port relies on.
    if (CL::given(cl.port)) {
        options.port = CL::value(cl.port);
        if (const ParsedLine line = parseLineName(options.port); !line.line) {
            // parseLineName's error text follows the option's name.
            return "--port " + line.error;
        }
    }
    return std::nullopt;
}

// The drives and the settings of serving.
Fail readServing(const ServerCommandLine& cl, ServerOptions& options) {
    using CL = ServerCommandLine;
    if (Fail error = readLine(cl, options)) {
        return error;
    }
    if (CL::given(cl.baud)) {
        // The baudRate check has already accepted this text, so baudIndexFor finds it.
        options.baudRate = baudRateForIndex(*baudIndexFor(CL::value(cl.baud)));
        options.baudRateGiven = true;
    }
    for (const std::string& value : CL::values(cl.drive)) {
        DriveImage drive = splitDrive(value);
        // Drives are compared as numbers, so "0=a.dsk" with "00=b.dsk" is refused as drive 0 given
        // twice.
        for (const DriveImage& known : options.drives) {
            if (known.drive == drive.drive) {
                return "drive " + std::to_string(drive.drive) + " is given twice";
            }
        }
        options.drives.push_back(std::move(drive));
    }
    if (Fail error = readDriveList(cl.protect, options.protectedDrives)) {
        return error;
    }
    if (Fail error = readDriveList(cl.scratch, options.scratchDrives)) {
        return error;
    }
    options.session.syncWrites = CL::given(cl.sync);
    options.session.lowLatency = CL::given(cl.lowLatency);
    // History is kept unless --no-history; CLI11 has already refused it with --history-limit.
    options.session.keepHistory = !CL::given(cl.noHistory);
    if (CL::given(cl.historyLimit)) {
        // The option's check used this same parse, so a value is there.
        options.session.historyLimitBytes = *parseByteSize(CL::value(cl.historyLimit));
    }
    if (CL::given(cl.control)) {
        if (std::string error = parseControlEndpoint(CL::value(cl.control), options);
            !error.empty()) {
            return error;
        }
        // --images is required with --control, so this is never empty here.
        options.imagesDir = CL::value(cl.images);
        if (CL::given(cl.tokenFile)) {
            options.controlTokenFile = CL::value(cl.tokenFile);
        }
    }
    return std::nullopt;
}

}  // namespace

// Returns an empty string and fills controlAddress and controlPort on success; on any refusal
// options is left untouched and the returned line says why.
std::string parseControlEndpoint(std::string_view value, ServerOptions& options) {
    const auto bad = [value] {
        return "--control needs [ADDR:]PORT with a port from 1 to 65535, for example "
               "--control 8080 or --control [::1]:8080; got " +
               inQuotes(value);
    };
    std::string_view address = kDefaultControlAddress;
    std::string_view portText = value;
    if (value.starts_with("[")) {
        const std::size_t close = value.find(']');
        // Refuses "[::1" (no ']'), "[]:80" (empty address), "[::1]" (nothing after ']') and
        // "[::1]8080" (no ':'). "[::1]:8080" gives address "::1" and port text "8080".
        if (close == std::string_view::npos || close == 1 || close + 1 >= value.size() ||
            value[close + 1] != ':') {
            return bad();
        }
        address = value.substr(1, close - 1);
        portText = value.substr(close + 2);
    } else if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
        // A bare IPv6 address would leave its port ambiguous: it is written in brackets.
        if (colon == 0 || value.find(':', colon + 1) != std::string_view::npos) {
            return bad();
        }
        address = value.substr(0, colon);
        portText = value.substr(colon + 1);
    }
    // An empty port text, as in "host:" or "[::1]:", fails here. "8080" alone keeps
    // kDefaultControlAddress.
    const std::optional<std::int32_t> port = wholeNumber(portText, 1, 65535);
    if (!port || address.find_first_of(" \t") != std::string_view::npos) {
        return bad();
    }
    options.controlAddress = std::string(address);
    // The port was checked to be at most 65535, so it fits in 16 bits.
    options.controlPort = static_cast<std::uint16_t>(*port);
    return {};
}

// Every path returns through fail or done. fail records the line with meantForWindow; done sets
// the mode and moves options into result. The mode checks run in a fixed order, and an option that
// only goes with a later mode is refused once that mode's branch has been passed.
ParsedOptions parseServerOptions(std::span<const std::string_view> args) {
    using CL = ServerCommandLine;
    ParsedOptions result;
    ServerOptions options;
    // forWindow is taken from the raw words, not from what CLI11 parsed.
    const auto fail = [&result, args](std::string error) {
        result.error = std::move(error);
        result.forWindow = meantForWindow(args);
        return result;
    };
    const auto done = [&result, &options](RunMode mode) {
        options.mode = mode;
        result.options = std::move(options);
        return result;
    };

    CL cl;
    if (Fail error = cl.parse(args)) {
        return fail(std::move(*error));
    }
    // Help and version win over everything else, since parsing stopped at the answer flag.
    if (CL::given(cl.help)) {
        return done(RunMode::Help);
    }
    if (CL::given(cl.version)) {
        return done(RunMode::Version);
    }
    if (CL::given(cl.listPorts)) {
        if (cl.anyOtherThan({cl.listPorts})) {
            return fail("--list-ports takes no other option");
        }
        return done(RunMode::ListPorts);
    }
    if (CL::given(cl.demo)) {
        if (cl.anyOtherThan({cl.demo, cl.headless})) {
            return fail("--demo makes its own port and image; it takes only --headless");
        }
        options.headless = CL::given(cl.headless);
        // A headless demo also traces.
        options.trace = options.headless;
        return done(RunMode::Demo);
    }
    if (CL::given(cl.newImage)) {
        if (cl.anyOtherThan({cl.newImage, cl.geometry})) {
            return fail("--new-image takes only --geometry G");
        }
        // The CLI11 rules only pair options when given, so the geometry requirement is checked by
        // hand.
        if (!CL::given(cl.geometry)) {
            return fail("--new-image needs --geometry G");
        }
        options.newImage = CL::value(cl.newImage);
        options.geometry = CL::value(cl.geometry);
        return done(RunMode::NewImage);
    }
    // Reached only when --new-image was not given.
    if (CL::given(cl.geometry)) {
        return fail("--geometry goes with --new-image");
    }
    if (CL::given(cl.history)) {
        if (cl.anyOtherThan({cl.history})) {
            return fail("--history IMAGE takes no other option");
        }
        options.historyImage = CL::value(cl.history);
        return done(RunMode::History);
    }
    if (CL::given(cl.revert)) {
        if (cl.anyOtherThan({cl.revert, cl.revertTo, cl.sync})) {
            return fail("--revert IMAGE takes only --to K and --sync");
        }
        const std::optional<std::int32_t> checkpoint =
            wholeNumber(CL::value(cl.revertTo), 1, std::numeric_limits<std::int32_t>::max());
        if (!checkpoint) {
            return fail(CL::given(cl.revertTo)
                            ? "--to needs a checkpoint number (see --history IMAGE); got " +
                                  inQuotes(CL::value(cl.revertTo))
                            : "--revert IMAGE needs --to K, a checkpoint (see --history IMAGE)");
        }
        options.historyImage = CL::value(cl.revert);
        // The checkpoint is at least 1, so the cast is lossless.
        options.revertTo = static_cast<std::uint64_t>(*checkpoint);
        options.session.syncWrites = CL::given(cl.sync);
        return done(RunMode::Revert);
    }
    if (CL::given(cl.checkPort)) {
        // Neither --port nor --listen can be present here, so readServing's readLine leaves
        // options.port as set from --check-port below.
        if (cl.anyOtherThan({cl.checkPort, cl.baud, cl.loopback})) {
            return fail("--check-port takes only --baud RATE and --loopback");
        }
        options.port = CL::value(cl.checkPort);
        const ParsedLine line = parseLineName(options.port);
        if (!line.line) {
            return fail("--check-port " + line.error);
        }
        // --loopback is refused for a network line.
        if (CL::given(cl.loopback) && line.line->kind != LineKind::Serial) {
            return fail("--loopback checks a serial adapter, not a network line");
        }
        options.loopback = CL::given(cl.loopback);
        // Also reads --baud; every other serving option has already been refused above.
        if (Fail error = readServing(cl, options)) {
            return fail(std::move(*error));
        }
        return done(RunMode::CheckPort);
    }
    if (CL::given(cl.loopback)) {
        return fail("--loopback goes with --check-port");
    }

    if (CL::given(cl.headless)) {
        // The window may run without a line, but headless serving needs one.
        if (!CL::given(cl.port) && !CL::given(cl.listen)) {
            return fail("--headless needs --port PORT (see --list-ports) or --listen [ADDR:]PORT");
        }
        if (Fail error = readServing(cl, options)) {
            return fail(std::move(*error));
        }
        options.trace = CL::given(cl.trace);
        if (CL::given(cl.state)) {
            options.stateFile = CL::value(cl.state);
        }
        return done(RunMode::Headless);
    }
    // Reached only when not headless.
    if (CL::given(cl.trace) || CL::given(cl.state)) {
        return fail("--trace and --state go with --headless");
    }
    if (Fail error = readServing(cl, options)) {
        return fail(std::move(*error));
    }
    // Only window mode limits drives to 0 to 3; headless mode has taken 0 to 15 already.
    if (Fail error = refuseDrivesBeyondTheWindow(options)) {
        return fail(std::move(*error));
    }
    return done(RunMode::Window);
}

// A trailing K, M or G (any case) sets the unit, and a bare number is MiB. "64M" gives 67108864,
// "512" gives 512 MiB and "1g" gives 1073741824. An empty text, "K", "0K" or a number that would
// overflow once shifted are refused.
std::optional<std::uint64_t> parseByteSize(std::string_view text) {
    std::uint64_t shift = 20;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
            case 'k':
                shift = 10;
                break;
            case 'M':
            case 'm':
                shift = 20;
                break;
            case 'G':
            case 'g':
                shift = 30;
                break;
            default:
                // A last character that is not a unit is left in the text, and the MiB default is
                // restored below.
                shift = 0;
                break;
        }
        if (shift != 0) {
            text.remove_suffix(1);
        } else {
            shift = 20;
        }
    }
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size() || value == 0 ||
        value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        return std::nullopt;
    }
    return value << shift;
}

// The system changes how stopping, port names and the demo are described, and with controlPage the
// --control line is added to both the window and headless usage and explained below. The rate list
// comes from the rate table.
std::string serverUsage(const UsageFor& build) {
    const bool windows = build.system == UsageSystem::Windows;
    const std::string controlUsage =
        build.controlPage
            ? "                [--control [ADDR:]PORT --images DIR [--control-token-file FILE]]\n"
            : "";
    std::string text =
        "Usage:\n"
        "  corvid-server [--port PORT] [--baud RATE] [--drive N=IMAGE]...\n"
        "                [--protect N]... [--scratch N]... [--sync] [--low-latency]\n"
        "                [--no-history | --history-limit SIZE]\n" +
        controlUsage +
        "                                   the window\n"
        "  corvid-server --headless (--port PORT | --listen [ADDR:]PORT\n"
        "                [--listen-idle-limit SECONDS]) [--baud RATE]\n"
        "                [--drive N=IMAGE]... [--protect N]... [--scratch N]... [--trace]\n"
        "                [--sync] [--low-latency] [--no-history | --history-limit SIZE]\n"
        "                [--state FILE]\n" +
        controlUsage +
        "  corvid-server --list-ports\n"
        "  corvid-server --check-port PORT [--baud RATE] [--loopback]\n"
        "  corvid-server --new-image FILE --geometry G\n"
        "  corvid-server --history IMAGE\n"
        "  corvid-server --revert IMAGE --to K [--sync]\n"
        "  corvid-server --demo [--headless]\n"
        "  corvid-server --help | --version\n"
        "\n"
        "Serves disk-image files to a Corvid disk controller over a serial line.\n"
        "\n";
    text += windows
                ? "  --headless         serve without a window until Ctrl+C, Ctrl+Break or the\n"
                  "                     console's closing\n"
                : "  --headless         serve without a window until SIGINT or SIGTERM\n";
    text += windows
                ? "  --port PORT        a port name as --list-ports shows it (COM3, COM12);\n"
                : "  --port PORT        a port name as --list-ports shows it (ttyUSB0) or a\n"
                  "                     device path (/dev/serial/by-id/..., a pseudo-terminal);\n";
    text +=
        "                     tcp:HOST:PORT for a network serial bridge that passes bytes\n"
        "                     raw (ser2net in raw mode, a Wi-Fi serial module);\n"
        "                     rfc2217:HOST:PORT for one that takes the line's settings\n"
        "                     over telnet (RFC 2217)\n"
        "  --listen [ADDR:]PORT\n"
        "                     wait for an emulator to connect over TCP, one at a time, at\n"
        "                     127.0.0.1 unless ADDR says otherwise (no authentication)\n"
        "  --listen-idle-limit SECONDS\n"
        "                     close an emulator that sends no valid packet within\n"
        "                     SECONDS of connecting, 1 to 86400 (60 unless given), so\n"
        "                     the line is free for the next\n"
        "  --baud RATE        " +
        cli::rateList() +
        "\n"
        "                     (403200 unless given); the window's texts (\"460.8K\") too\n"
        "  --drive N=IMAGE    serve the image file IMAGE as drive N, 0 to 15 (0 to 3 in\n"
        "                     the window); repeat for more drives; one file may serve\n"
        "                     several drives\n"
        "  --protect N        refuse writes to drive N; repeat for more drives\n"
        "  --scratch N        serve drive N as a scratch disk: its writes are served back\n"
        "                     but thrown away when it is unmounted or the server stops;\n"
        "                     the image file never changes\n"
        "  --no-history       keep no undo history beside the images\n"
        "  --history-limit SIZE\n"
        "                     the most an image's history keeps (64M unless given; K, M,\n"
        "                     G; a bare number is MiB); the oldest checkpoints go first\n"
        "  --trace            print one line per packet received, dropped or answered\n"
        "  --sync             flush each written track to stable storage before\n"
        "                     acknowledging it (safe against power loss; slower)\n"
        "  --low-latency      serve a packet as soon as its last byte arrives instead\n"
        "                     of at the next 10 ms poll (faster for 256-byte blocks)\n"
        "  --state FILE       remember the mounted drives in FILE between runs\n";
    // Explained only in builds that have the control page.
    if (build.controlPage) {
        text +=
            "  --control [ADDR:]PORT\n"
            "                     take requests to mount and unmount images on PORT, at\n"
            "                     127.0.0.1 unless ADDR says otherwise ([::1]:8080 for IPv6)\n"
            "  --images DIR       the folder --control serves images from (needed with it)\n"
            "  --control-token-file FILE\n"
            "                     requests to --control must carry the token in FILE; on an\n"
            "                     address other machines can reach, a token is made and\n"
            "                     printed at start when no FILE is given\n";
    }
    text +=
        "  --list-ports       print the serial ports that can be opened now\n"
        "  --check-port PORT  open PORT at RATE and report whether it works; with\n"
        "                     --loopback, also that bytes sent come back\n"
        "  --new-image FILE --geometry G\n"
        "                     make an empty image file FILE of geometry G\n"
        "  --history IMAGE    list IMAGE's checkpoints and what was written after each\n"
        "  --revert IMAGE --to K\n"
        "                     put IMAGE back as it was at checkpoint K (a revert is a\n"
        "                     checkpoint too, so it can be undone)\n";
    text +=
        windows
            ? "  --demo             serve a sample image over a line inside the program to a\n"
              "                     simulated controller that boots from it (with --headless:\n"
              "                     the trace)\n"
            : "  --demo             serve a sample image on a pseudo-terminal to a simulated\n"
              "                     controller that boots from it (with --headless: the trace)\n";
    text +=
        "\n"
        "If the port goes away while serving, the server says so once and opens it again\n"
        "every second until it is back.\n";
    text += windows
                ? "Exit status: 0 after Ctrl+C, Ctrl+Break or the console's closing, 1 when an\n"
                  "image, the state file or the port cannot be opened, 2 for a mistake on the\n"
                  "command line.\n"
                : "Exit status: 0 after SIGINT or SIGTERM, 1 when an image, the state file or\n"
                  "the port cannot be opened, 2 for a mistake on the command line.\n";
    return text;
}

// configuring=true with "COM3", 9600, "busy" and no advice gives "Cannot configure port \"COM3\"
// for 9600 baud: busy". An empty reason reads "unknown error", and any advice follows in
// parentheses.
std::string portOpenErrorLine(std::string_view port, std::int32_t baudRate, bool configuring,
                              std::string_view reason, std::string_view advice) {
    std::string line = configuring ? "Cannot configure port " + inQuotes(port) + " for " +
                                         std::to_string(baudRate) + " baud: "
                                   : "Cannot open port " + inQuotes(port) + ": ";
    line.append(reason.empty() ? std::string_view("unknown error") : reason);
    if (!advice.empty()) {
        line.append(" (");
        line.append(advice);
        line.push_back(')');
    }
    return line;
}

}  // namespace corvid
