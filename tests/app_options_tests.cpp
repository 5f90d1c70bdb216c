/*
 * Tests the command-line parser, the usage text and the console's trace and error lines. Each
 * table row is parsed and then checked in one of two ways. Accepted rows are checked for the mode,
 * port, rate, drives and switches that the parser filled in. Refused rows are checked for an error
 * containing the expected words on a single line, and for forWindow, which says whether the window
 * program should report the refusal. The usage text is searched for every option, per build, and
 * each of its lines is measured against an 80-column terminal. ConsoleEvents writes into temporary
 * files, which are read back with a fixed clock. ReconnectSchedule is stepped through fixed times.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "app/cli/options.h"
#include "app/console/console_events.h"
#include "core/session/reconnect.h"

namespace corvid {
namespace {

using namespace std::chrono_literals;

// Takes the arguments without the program name, the way asksForWindow passes argv + 1. The vector
// is taken by value so that tests can pass braced lists of literals.
ParsedOptions parse(std::vector<std::string_view> args) {
    return parseServerOptions(args);
}

TEST(ServerOptionsTest, AGoodHeadlessLineIsTakenWhole) {
    // This line mixes both forms, "--drive N=IMAGE" and "--drive=N=IMAGE". The rate "460.8K" reads
    // as 460800. Headless mode accepts drive numbers up to 15.
    const ParsedOptions p = parse({"--headless", "--port", "/dev/serial/by-id/usb-x", "--baud",
                                   "460.8K", "--drive", "0=cpm.dsk", "--drive=15=cpm.dsk",
                                   "--drive", "3=a=b.dsk", "--trace", "--sync", "--low-latency"});
    ASSERT_TRUE(p.options) << p.error;
    const ServerOptions& o = *p.options;
    EXPECT_EQ(o.mode, RunMode::Headless);
    EXPECT_EQ(o.port, "/dev/serial/by-id/usb-x");
    EXPECT_EQ(o.baudRate, 460800);
    ASSERT_EQ(o.drives.size(), 3u);
    EXPECT_EQ(o.drives[0].drive, 0);
    EXPECT_EQ(o.drives[1].drive, 15);
    EXPECT_EQ(o.drives[1].path, "cpm.dsk") << "the same file may serve several drives";
    EXPECT_EQ(o.drives[2].path, "a=b.dsk") << "only the first '=' splits";
    EXPECT_TRUE(o.trace);
    EXPECT_TRUE(o.session.syncWrites);
    EXPECT_TRUE(o.session.lowLatency);
    // Neither --sync nor --low-latency is given here, so both session switches must stay off.
    const ParsedOptions plain = parse({"--headless", "--port", "p"});
    ASSERT_TRUE(plain.options);
    EXPECT_FALSE(plain.options->session.syncWrites) << "off unless asked for";
    EXPECT_FALSE(plain.options->session.lowLatency) << "the 10 ms poller is the default";
}

TEST(ServerOptionsTest, DefaultsAndOtherModes) {
    struct Row {
        std::vector<std::string_view> args;
        RunMode mode;
        std::int32_t baud;
        bool headless;
        const char* why;
    };
    // With no --baud, the rate is 403200. Trace is expected to be on only for "--headless --demo",
    // the one row where it is set without --trace.
    const std::vector<Row> rows = {
        {{"--headless", "--port=ttyUSB0"}, RunMode::Headless, 403200, false, "rate defaults"},
        {{"--headless", "--port", "x", "--baud", "9600"},
         RunMode::Headless,
         9600,
         false,
         "a rate as a number"},
        {{"--list-ports"}, RunMode::ListPorts, 403200, false, "list"},
        {{"--demo"}, RunMode::Demo, 403200, false, "demo in the window"},
        {{"--headless", "--demo"}, RunMode::Demo, 403200, true, "demo without a window"},
        {{"--headless", "--help", "--bogus"},
         RunMode::Help,
         403200,
         false,
         "help answers at once, whatever follows"},
        {{"--version"}, RunMode::Version, 403200, false, "version"},
    };
    // Every row must parse. When the checks fail, the row's reason and the parser's error are
    // printed.
    for (const Row& row : rows) {
        const ParsedOptions p = parse(row.args);
        ASSERT_TRUE(p.options) << row.why << ": " << p.error;
        EXPECT_EQ(p.options->mode, row.mode) << row.why;
        EXPECT_EQ(p.options->baudRate, row.baud) << row.why;
        EXPECT_EQ(p.options->headless, row.headless) << row.why;
        EXPECT_EQ(p.options->trace, row.headless && row.mode == RunMode::Demo) << row.why;
    }
}

TEST(ServerOptionsTest, MistakesGiveOneClearLine) {
    struct Row {
        std::vector<std::string_view> args;
        const char* says;
    };
    // Among the refusals, rates outside the fixed list are refused, even 115200, and so is the
    // form "403.2k". A following option is not taken as --port's value. "02" and "2" are the same
    // drive, so that line gives the drive twice. Drive numbers are limited to 0-3 without
    // --headless and to 0-15 with it. Control ports run from 1 to 65535, and IPv6 addresses must
    // be in brackets. The idle limit runs from 1 to 86400 whole seconds.
    const std::vector<Row> rows = {
        {{"--frobnicate"}, "unknown option \"--frobnicate\""},
        {{"--headless", "--port", "p", "extra"}, "unexpected argument \"extra\""},
        {{"--headless", "--port", "p", "--baud", "115200"}, "baud rate \"115200\" is not one of"},
        {{"--headless", "--port", "p", "--baud", "403.2k"}, "baud rate \"403.2k\""},
        {{"--headless", "--port", "p", "--baud"}, "--baud needs a value"},
        {{"--headless", "--port", "p", "--drive", "16=a.dsk"}, "drive number \"16\" is outside"},
        {{"--headless", "--port", "p", "--drive", "-1=a.dsk"}, "drive number \"-1\" is outside"},
        {{"--headless", "--port", "p", "--drive", "1x=a.dsk"}, "drive number \"1x\" is outside"},
        {{"--headless", "--port", "p", "--drive", "a.dsk"}, "--drive needs N=IMAGE"},
        {{"--headless", "--port", "p", "--drive", "2="}, "--drive needs N=IMAGE"},
        {{"--headless", "--port", "p", "--drive", "2=a", "--drive", "02=b"},
         "drive 2 is given twice"},
        {{"--headless"}, "--headless needs --port PORT"},
        {{"--headless", "--port", "a", "--port", "b"}, "--port is given twice"},
        {{"--headless", "--port"}, "--port needs a value"},
        {{"--headless", "--port", "--sync"}, "--port needs a value"},
        {{"--trace"}, "--trace and --state go with --headless"},
        {{"--drive", "4=a.dsk"}, "drive number \"4\" is outside 0 to 3"},
        {{"--protect", "4"}, "--protect \"4\" is not a drive from 0 to 3"},
        {{"--headless", "--port", "p", "--protect", "16"},
         "--protect \"16\" is not a drive from 0 to 15"},
        {{"--headless", "--port", "p", "--protect", "x"}, "--protect \"x\""},
        {{"--protect", "1", "--protect", "1"}, "--protect 1 is given twice"},
        {{"--state", "s.json"}, "--trace and --state go with --headless"},
        {{"--headless", "--port", "p", "--state", "a", "--state", "b"}, "--state is given twice"},
        {{"--control", "8080"}, "--control goes with --images"},
        {{"--images", "d"}, "--images goes with --control"},
        {{"--control-token-file", "t"}, "--control-token-file goes with --control"},
        {{"--control", "0", "--images", "d"}, "a port from 1 to 65535"},
        {{"--control", "65536", "--images", "d"}, "got \"65536\""},
        {{"--control", "::1:8080", "--images", "d"}, "got \"::1:8080\""},
        {{"--control", "[::1]8080", "--images", "d"}, "got \"[::1]8080\""},
        {{"--control", "[]:8080", "--images", "d"}, "got \"[]:8080\""},
        {{"--control", ":8080", "--images", "d"}, "got \":8080\""},
        {{"--new-image", "a.dsk"}, "--new-image needs --geometry G"},
        {{"--new-image", "a.dsk", "--geometry", "8in", "--sync"},
         "--new-image takes only --geometry G"},
        {{"--geometry", "8in"}, "--geometry goes with --new-image"},
        {{"--check-port", "p", "--drive", "0=a"}, "--check-port takes only --baud RATE"},
        {{"--check-port", "p", "--headless"}, "--check-port takes only"},
        {{"--check-port", "p", "--baud", "1"}, "baud rate \"1\""},
        {{"--check-port"}, "--check-port needs a value"},
        {{"--loopback"}, "--loopback goes with --check-port"},
        {{"--demo", "--headless", "--low-latency"}, "--demo makes its own port"},
        {{"--list-ports", "--sync"}, "--list-ports takes no other option"},
        {{"--list-ports", "--headless"}, "--list-ports takes no other option"},
        {{"--demo", "--drive", "0=a"}, "--demo makes its own port"},
        {{"--trace=yes", "--headless"}, "\"--trace\" takes no value"},
        {{"-x"}, "unknown option \"-x\""},
        {{"--frob=1"}, "unknown option \"--frob\""},
        {{"--headless", "--port", "tcp:bridge"}, "\"tcp:bridge\" is not tcp:HOST:PORT"},
        {{"--headless", "--port", "tcp:bridge:0"}, "with a port from 1 to 65535"},
        {{"--headless", "--port", "rfc2217::1:4000"}, "IPv6 in brackets"},
        {{"--headless", "--port", "tcp:[::1]4000"}, "\"tcp:[::1]4000\" is not"},
        {{"--headless", "--listen", "70000"}, "--listen needs [ADDR:]PORT"},
        {{"--headless", "--listen", "x:"}, "got \"x:\""},
        {{"--headless", "--listen", "5000", "--port", "p"},
         "--port and --listen cannot both be given"},
        {{"--listen", "5000", "--listen", "5001"}, "--listen is given twice"},
        {{"--headless", "--listen", "5000", "--listen-idle-limit", "0"},
         "\"0\" is not a number of seconds from 1 to 86400"},
        {{"--headless", "--listen", "5000", "--listen-idle-limit", "1m"}, "\"1m\" is not"},
        {{"--headless", "--port", "p", "--listen-idle-limit", "30"},
         "--listen-idle-limit goes with --listen"},
        {{"--check-port", "tcp:h"}, "--check-port \"tcp:h\" is not tcp:HOST:PORT"},
        {{"--check-port", "tcp:h:4000", "--loopback"}, "--loopback checks a serial adapter"},
    };
    // A refusal leaves options empty. Its error must contain the row's words and no newline, so it
    // prints as one line.
    for (const Row& row : rows) {
        const ParsedOptions p = parse(row.args);
        EXPECT_FALSE(p.options) << row.says;
        EXPECT_NE(p.error.find(row.says), std::string::npos) << p.error;
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << "one line: " << p.error;
    }
}

TEST(ServerOptionsTest, TheWindowTakesThePortRateDrivesAndSwitches) {
    const ParsedOptions none = parse({});
    ASSERT_TRUE(none.options) << none.error;
    EXPECT_EQ(none.options->mode, RunMode::Window) << "no arguments: the window";
    EXPECT_FALSE(none.options->baudRateGiven) << "the window keeps its saved rate";
    EXPECT_TRUE(none.options->port.empty());

    // A window line takes the port, rate, drives 0-3, protection and both session switches. Giving
    // --baud sets baudRateGiven, so the window uses this rate instead of its saved one.
    const ParsedOptions p = parse({"--port", "COM3", "--baud", "230400", "--drive", "0=a.dsk",
                                   "--drive=3=b.dsk", "--protect", "3", "--sync", "--low-latency"});
    ASSERT_TRUE(p.options) << p.error;
    const ServerOptions& o = *p.options;
    EXPECT_EQ(o.mode, RunMode::Window);
    EXPECT_EQ(o.port, "COM3");
    EXPECT_EQ(o.baudRate, 230400);
    EXPECT_TRUE(o.baudRateGiven);
    ASSERT_EQ(o.drives.size(), 2u);
    EXPECT_EQ(o.drives[1].drive, 3);
    EXPECT_EQ(o.drives[1].path, "b.dsk");
    EXPECT_EQ(o.protectedDrives, std::vector<std::int32_t>{3});
    EXPECT_TRUE(o.session.syncWrites);
    EXPECT_TRUE(o.session.lowLatency);
    EXPECT_EQ(o.controlPort, 0) << "no control server unless asked for";
}

TEST(ServerOptionsTest, HeadlessTakesProtectionStateAndControl) {
    // Protected drives keep the order they were given in, 15 then 0, whether written as "--protect
    // N" or "--protect=N".
    const ParsedOptions p =
        parse({"--headless", "--port", "p", "--protect", "15", "--protect=0", "--state",
               "drives.state", "--control", "8080", "--images", "/srv/images"});
    ASSERT_TRUE(p.options) << p.error;
    const ServerOptions& o = *p.options;
    EXPECT_EQ(o.mode, RunMode::Headless);
    EXPECT_EQ(o.protectedDrives, (std::vector<std::int32_t>{15, 0}));
    EXPECT_EQ(o.stateFile, "drives.state");
    EXPECT_EQ(o.controlAddress, "127.0.0.1") << "loopback unless an address is given";
    EXPECT_EQ(o.controlPort, 8080);
    EXPECT_EQ(o.imagesDir, "/srv/images");
    EXPECT_FALSE(o.controlTokenFile);

    // Without --state or --protect, the state file stays empty and no drive is protected.
    const ParsedOptions plain = parse({"--headless", "--port", "p"});
    ASSERT_TRUE(plain.options);
    EXPECT_FALSE(plain.options->stateFile);
    EXPECT_TRUE(plain.options->protectedDrives.empty());
}

TEST(ServerOptionsTest, ControlAddressesAndPorts) {
    struct Row {
        std::vector<std::string_view> extra;
        const char* address;
        std::uint16_t port;
        const char* why;
    };
    // Each row adds its --control form to a headless line that already has --images. A bare port
    // binds 127.0.0.1. An address binding every interface is accepted with a token file and also
    // without one.
    const std::vector<Row> rows = {
        {{"--control", "1"}, "127.0.0.1", 1, "the lowest port"},
        {{"--control", "65535"}, "127.0.0.1", 65535, "the highest port"},
        {{"--control", "127.0.0.2:80"}, "127.0.0.2", 80, "an address and a port"},
        {{"--control", "[::1]:8080"}, "::1", 8080, "IPv6 in brackets"},
        {{"--control", "localhost:9000"}, "localhost", 9000, "a loopback name"},
        {{"--control", "0.0.0.0:8080", "--control-token-file", "token"},
         "0.0.0.0",
         8080,
         "every address, with a token"},
        {{"--control", "[::]:8080", "--control-token-file=token"},
         "::",
         8080,
         "every IPv6 address, with a token"},
        {{"--control", "0.0.0.0:8080"},
         "0.0.0.0",
         8080,
         "every address without a token file: the page makes a token and prints it"},
    };
    for (const Row& row : rows) {
        // This is the headless base line shared by all rows, with the row's extra arguments
        // appended after it.
        std::vector<std::string_view> args{"--headless", "--port", "p", "--images", "d"};
        args.insert(args.end(), row.extra.begin(), row.extra.end());
        const ParsedOptions p = parse(args);
        ASSERT_TRUE(p.options) << row.why << ": " << p.error;
        EXPECT_EQ(p.options->controlAddress, row.address) << row.why;
        EXPECT_EQ(p.options->controlPort, row.port) << row.why;
    }
    // Without --headless, the same control options give Window mode.
    const ParsedOptions window = parse({"--control", "[::1]:8080", "--images", "d"});
    ASSERT_TRUE(window.options) << window.error;
    EXPECT_EQ(window.options->mode, RunMode::Window) << "the window takes --control too";
    // The --control-token-file option works in the window's line too and keeps the file name as
    // given.
    const ParsedOptions token =
        parse({"--control", "0.0.0.0:1", "--images", "d", "--control-token-file", "t"});
    ASSERT_TRUE(token.options) << token.error;
    EXPECT_EQ(token.options->controlTokenFile, "t");
}

TEST(ServerOptionsTest, NewImageAndCheckPortAreModesOfTheirOwn) {
    const ParsedOptions made = parse({"--new-image", "blank.dsk", "--geometry", "8in-ss"});
    ASSERT_TRUE(made.options) << made.error;
    EXPECT_EQ(made.options->mode, RunMode::NewImage);
    EXPECT_EQ(made.options->newImage, "blank.dsk");
    EXPECT_EQ(made.options->geometry, "8in-ss");

    // A check with no --baud leaves baudRateGiven false, so runMode passes no rate to the check.
    const ParsedOptions check = parse({"--check-port", "ttyUSB0"});
    ASSERT_TRUE(check.options) << check.error;
    EXPECT_EQ(check.options->mode, RunMode::CheckPort);
    EXPECT_EQ(check.options->port, "ttyUSB0");
    EXPECT_FALSE(check.options->baudRateGiven) << "no rate given is known as such";
    EXPECT_FALSE(check.options->loopback);

    // The "--check-port=NAME" form names the port as well, and a rate and --loopback may follow.
    const ParsedOptions looped = parse({"--check-port=COM3", "--baud", "9600", "--loopback"});
    ASSERT_TRUE(looped.options) << looped.error;
    EXPECT_EQ(looped.options->port, "COM3");
    EXPECT_TRUE(looped.options->baudRateGiven);
    EXPECT_EQ(looped.options->baudRate, 9600);
    EXPECT_TRUE(looped.options->loopback);
}

TEST(ServerOptionsTest, HistoryScratchAndRevertChoices) {
    // Scratch drives keep the order they were given in. A history limit of "512K" is 512 << 10,
    // which is 524288 bytes.
    const ParsedOptions served =
        parse({"--headless", "--port", "p", "--drive", "1=a.dsk", "--scratch", "1", "--scratch",
               "14", "--history-limit", "512K"});
    ASSERT_TRUE(served.options) << served.error;
    EXPECT_EQ(served.options->scratchDrives, (std::vector<std::int32_t>{1, 14}));
    EXPECT_TRUE(served.options->session.keepHistory) << "on unless turned off";
    EXPECT_EQ(served.options->session.historyLimitBytes, 512u << 10);
    const ParsedOptions plain = parse({"--headless", "--port", "p"});
    ASSERT_TRUE(plain.options);
    // Without --history-limit, the limit is 64 << 20 bytes, which is 64 MiB.
    EXPECT_EQ(plain.options->session.historyLimitBytes, 64u << 20);
    const ParsedOptions off = parse({"--headless", "--port", "p", "--no-history"});
    ASSERT_TRUE(off.options);
    EXPECT_FALSE(off.options->session.keepHistory);

    // The windows take them too, for drives 0-3.
    const ParsedOptions window =
        parse({"--drive", "3=a.dsk", "--scratch", "3", "--history-limit", "8M"});
    ASSERT_TRUE(window.options) << window.error;
    EXPECT_EQ(window.options->mode, RunMode::Window);
    EXPECT_EQ(window.options->scratchDrives, (std::vector<std::int32_t>{3}));
    EXPECT_EQ(window.options->session.historyLimitBytes, 8u << 20);
    const ParsedOptions windowOff = parse({"--no-history"});
    ASSERT_TRUE(windowOff.options) << windowOff.error;
    EXPECT_FALSE(windowOff.options->session.keepHistory);

    const ParsedOptions listed = parse({"--history", "disk.dsk"});
    ASSERT_TRUE(listed.options) << listed.error;
    EXPECT_EQ(listed.options->mode, RunMode::History);
    EXPECT_EQ(listed.options->historyImage, "disk.dsk");
    // Revert mode keeps the image, the checkpoint number and --sync. Checkpoint 0 is refused
    // below.
    const ParsedOptions reverted = parse({"--revert", "disk.dsk", "--to", "7", "--sync"});
    ASSERT_TRUE(reverted.options) << reverted.error;
    EXPECT_EQ(reverted.options->mode, RunMode::Revert);
    EXPECT_EQ(reverted.options->historyImage, "disk.dsk");
    EXPECT_EQ(reverted.options->revertTo, 7u);
    EXPECT_TRUE(reverted.options->session.syncWrites);

    const struct {
        std::vector<std::string_view> args;
        const char* says;
    } rows[] = {
        {{"--headless", "--port", "p", "--scratch", "16"}, "--scratch \"16\" is not a drive"},
        {{"--headless", "--port", "p", "--scratch", "2", "--scratch", "2"},
         "--scratch 2 is given twice"},
        {{"--headless", "--port", "p", "--history-limit", "0"}, "--history-limit needs a size"},
        {{"--headless", "--port", "p", "--history-limit", "12T"}, "got \"12T\""},
        {{"--headless", "--port", "p", "--no-history", "--history-limit", "8M"},
         "--no-history and --history-limit cannot both be given"},
        {{"--scratch", "4"}, "--scratch \"4\" is not a drive from 0 to 3"},
        {{"--no-history", "--history-limit", "1G"},
         "--no-history and --history-limit cannot both be given"},
        {{"--history", "a.dsk", "--drive", "0=a.dsk"}, "--history IMAGE takes no other option"},
        {{"--revert", "a.dsk"}, "--revert IMAGE needs --to K"},
        {{"--revert", "a.dsk", "--to", "0"}, "--to needs a checkpoint number"},
        {{"--revert", "a.dsk", "--to", "x", "--trace"}, "--revert IMAGE takes only --to K"},
        {{"--to", "3"}, "--to goes with --revert"},
    };
    // Unlike the earlier refusal table, this loop does not check the single-line rule; it checks
    // only that the error contains the row's words.
    for (const auto& row : rows) {
        const ParsedOptions p = parse(row.args);
        EXPECT_FALSE(p.options) << row.says;
        EXPECT_NE(p.error.find(row.says), std::string::npos) << p.error;
    }
    // The default build's usage text must mention every history option.
    for (const char* option :
         {"--scratch", "--no-history", "--history-limit", "--history", "--revert", "--to"}) {
        EXPECT_NE(serverUsage().find(option), std::string::npos) << option;
    }
}

TEST(ServerOptionsTest, NetworkLinesAreTakenAsPortNames) {
    struct Row {
        std::vector<std::string_view> args;
        RunMode mode;
        const char* port;
    };
    const std::vector<Row> rows = {
        {{"--headless", "--port", "tcp:192.168.1.9:4000"},
         RunMode::Headless,
         "tcp:192.168.1.9:4000"},
        {{"--headless", "--port", "rfc2217:bridge.local:2217"},
         RunMode::Headless,
         "rfc2217:bridge.local:2217"},
        {{"--headless", "--listen", "5000"}, RunMode::Headless, "listen:127.0.0.1:5000"},
        {{"--headless", "--listen", "[::1]:5000"}, RunMode::Headless, "listen:[::1]:5000"},
        {{"--listen", "0.0.0.0:5000"}, RunMode::Window, "listen:0.0.0.0:5000"},
        {{"--port", "tcp:[::1]:4000"}, RunMode::Window, "tcp:[::1]:4000"},
        {{"--check-port", "tcp:localhost:4000"}, RunMode::CheckPort, "tcp:localhost:4000"},
        // Without a known prefix a name is a serial port's, colons and all.
        {{"--headless", "--port", "serial:1"}, RunMode::Headless, "serial:1"},
    };
    for (const Row& row : rows) {
        const ParsedOptions p = parse(row.args);
        ASSERT_TRUE(p.options) << row.port << ": " << p.error;
        EXPECT_EQ(p.options->mode, row.mode) << row.port;
        EXPECT_EQ(p.options->port, row.port);
        EXPECT_EQ(p.options->listenIdleLimitSeconds, 60) << row.port;
    }
    // An explicit --listen-idle-limit of 5 replaces the default.
    const ParsedOptions idle = parse({"--headless", "--listen", "5000", "--listen-idle-limit", "5"});
    ASSERT_TRUE(idle.options) << idle.error;
    EXPECT_EQ(idle.options->listenIdleLimitSeconds, 5);
}

TEST(ServerOptionsTest, HelpDocumentsEveryOption) {
    const std::string usage = serverUsage();
    for (const char* option : {"--headless",   "--port",       "--baud",     "--drive",
                               "--protect",    "--trace",      "--sync",     "--low-latency",
                               "--state",      "--control",    "--images",   "--control-token-file",
                               "--list-ports", "--check-port", "--loopback", "--new-image",
                               "--geometry",   "--demo",       "--help",     "--version",
                               "--listen",     "tcp:",         "rfc2217:",   "--listen-idle-limit"}) {
        EXPECT_NE(usage.find(option), std::string::npos) << option;
    }
    // Each pass takes the text from at up to the next newline. Its length must be at most 80
    // characters, and at then moves past that newline.
    for (std::size_t at = 0, next = 0; at < usage.size(); at = next + 1) {
        next = usage.find('\n', at);
        EXPECT_LE(next - at, 80u) << "fits a terminal: " << usage.substr(at, next - at);
    }
}

TEST(ServerOptionsTest, EachBuildsHelpNamesItsOwnPortsAndStopsAndOnlyTheOptionsItHas) {
    struct Row {
        UsageFor build;
        std::vector<const char*> has;
        std::vector<const char*> hasNot;
        const char* why;
    };
    // Each row pairs a system with whether its build has the control page. It lists text that this
    // build's help must show and text it must not, such as the other system's port names and stop
    // signals.
    const Row rows[] = {
        {{UsageSystem::Posix, true},
         {"ttyUSB0", "/dev/serial/by-id/", "SIGINT", "pseudo-terminal", "--control", "--images"},
         {"COM12", "Ctrl+Break"},
         "Linux"},
        {{UsageSystem::Windows, false},
         {"COM3, COM12", "Ctrl+C, Ctrl+Break", "--state FILE", "a line inside the program"},
         {"ttyUSB", "/dev/", "SIGINT", "SIGTERM", "pseudo-terminal", "--control", "--images",
          "--control-token-file"},
         "Windows without the control page"},
        {{UsageSystem::Windows, true},
         {"--control [ADDR:]PORT", "--images DIR"},
         {"ttyUSB"},
         "Windows with the control page"},
    };
    for (const Row& row : rows) {
        const std::string usage = serverUsage(row.build);
        for (const char* text : row.has) {
            EXPECT_NE(usage.find(text), std::string::npos) << row.why << ": " << text;
        }
        for (const char* text : row.hasNot) {
            EXPECT_EQ(usage.find(text), std::string::npos) << row.why << ": " << text;
        }
        // Every build lists the rates in this same order.
        EXPECT_NE(usage.find("403200, 460800, 230400, 76800, 57600, 38400, 19200 or 9600"),
                  std::string::npos)
            << row.why << ": the rates in the list's order";
        for (std::size_t at = 0, next = 0; at < usage.size(); at = next + 1) {
            next = usage.find('\n', at);
            EXPECT_LE(next - at, 80u) << row.why << ": " << usage.substr(at, next - at);
        }
    }
}

TEST(ServerOptionsTest, AFailedLineMeantForTheWindowSaysSoForItsErrorBox) {
    const struct {
        std::vector<std::string_view> args;
        bool forWindow;
    } rows[] = {
        {{"--trace"}, true},
        {{"--drive", "5=a.dsk"}, true},
        {{"--bogus"}, true},
        {{"--state=s", "--port", "p"}, true},
        {{"--headless", "--bogus"}, false},
        {{"--headless", "--port", "p", "--drive", "16=a.dsk"}, false},
        {{"--list-ports", "--trace"}, false},
        {{"--history-limit", "0"}, true},
        {{"--history=a.dsk", "--trace"}, false},
        {{"--new-image", "x.dsk"}, false},
    };
    for (const auto& row : rows) {
        const ParsedOptions p = parse(row.args);
        ASSERT_FALSE(p.options) << row.args.front();
        EXPECT_EQ(p.forWindow, row.forWindow) << row.args.front() << ": " << p.error;
    }
}

TEST(ServerOptionsTest, PortErrorLinesCarryTheReasonAndTheSystemsAdvice) {
    // Arguments are port, rate, whether opening (false) or configuring (true) failed, the system's
    // reason, and advice. Configuring failures add the rate. Non-empty advice follows in
    // parentheses.
    EXPECT_EQ(portOpenErrorLine("ttyUSB0", 403200, false, "No such file or directory", ""),
              "Cannot open port \"ttyUSB0\": No such file or directory");
    EXPECT_EQ(portOpenErrorLine("ttyS0", 460800, true, "Invalid argument", ""),
              "Cannot configure port \"ttyS0\" for 460800 baud: Invalid argument");
    EXPECT_EQ(portOpenErrorLine("COM3", 403200, false, "Access is denied.", "close it"),
              "Cannot open port \"COM3\": Access is denied. (close it)");
}

TEST(TraceLinesTest, EachEventReadsAsOneLine) {
    // Times are written as hours, minutes, seconds and milliseconds, with hours taken modulo 24.
    EXPECT_EQ(traceTimestamp(0ms), "00:00:00.000");
    EXPECT_EQ(traceTimestamp(13h + 5min + 7s + 42ms), "13:05:07.042");
    EXPECT_EQ(traceTimestamp(24h + 1ms), "00:00:00.001") << "wraps at midnight";

    struct Row {
        std::string line;
        const char* expected;
    };
    const std::vector<std::uint8_t> cut{0x52, 0x45, 0x41, 0x44};
    const CommandPacket lower = CommandPacket::make("read", 1, 2);
    const std::vector<Row> rows = {
        {describeReceived(CommandPacket::make("READ", 0x1234, 512)),
         "got READ drive 1 track 564 length 512"},
        {describeReceived(CommandPacket::make("WRIT", 0x2002, 4384)),
         "got WRIT drive 2 track 2 length 4384"},
        {describeReceived(CommandPacket::make("STAT", 0x0102, 77)),
         "got STAT drive 2 head loaded track 77"},
        {describeReceived(CommandPacket::make("STAT", 0x0002, 0)),
         "got STAT drive 2 head unloaded track 0"},
        {describeReceived(lower), ""},
        {describeDropped(DropReason::UnknownCommand, lower.bytes),
         "dropped, unknown letters \"read\": 72 65 61 64 01 00 02 00 9F 01"},
        {describeDropped(DropReason::CutByQuietPoll, cut),
         "dropped, cut by a quiet poll after 4 bytes: 52 45 41 44"},
        {describeDropped(DropReason::BadChecksum, CommandPacket::make("STAT", 0, 0).bytes),
         "dropped, bad checksum: 53 54 41 54 00 00 00 00 3C 01"},
        {describeReply("STAT", 0x0005), "sent STAT, loaded drives: 0 2"},
        {describeReply("STAT", 0), "sent STAT, loaded drives: none"},
        {describeReply("WRIT", 1), "sent WRIT status 1 (refused)"},
        {describeReply("WSTA", 2), "sent WSTA status 2 (bad block)"},
        {describeReply("WSTA", 3), "sent WSTA status 3 (image took fewer bytes)"},
        {describeTrackSent({1, 2, 256}), "sent track block, drive 1 track 2 length 256"},
        {describeUnanswered({3, 76, 4384}, SilentRead::ShortImage),
         "no answer to READ drive 3 track 76 length 4384: the image ends before the track does"},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.line, row.expected);
    }
}

TEST(TraceLinesTest, ConsoleEventsStampEveryLineAndPrintThePortErrorOnce) {
    std::FILE* trace = std::tmpfile();
    std::FILE* errors = std::tmpfile();
    ASSERT_NE(trace, nullptr);
    ASSERT_NE(errors, nullptr);
    // The fixed clock reads 3723004 ms, which is 1 h, 2 min, 3 s and 4 ms, so every trace line
    // starts with "01:02:03.004".
    ConsoleEvents events(trace, errors, [] { return std::chrono::milliseconds(3723004); });
    events.packetReceived(CommandPacket::make("STAT", 0, 0));
    events.replySent("STAT", 1);
    events.showPortError(kPortErrorMessage);
    // A lost port and its return in the words of the windows' status line and the page; the
    // start line already said the port opened.
    events.portChanged({PortState::Open, "ttyUSB0", 403200, {}});
    events.portChanged({PortState::Lost, "ttyUSB0", 403200, {}});
    events.portChanged({PortState::Reopened, "ttyUSB0", 403200, {}});

    const auto contents = [](std::FILE* f) {
        std::rewind(f);
        std::string s;
        for (int c = std::fgetc(f); c != EOF; c = std::fgetc(f)) {
            s.push_back(static_cast<char>(c));
        }
        std::fclose(f);
        return s;
    };
    EXPECT_EQ(contents(trace),
              "01:02:03.004 got STAT drive 0 head unloaded track 0\n"
              "01:02:03.004 sent STAT, loaded drives: 0\n");
    EXPECT_EQ(contents(errors),
              "corvid-server: COM Port error. Baud rate may not be supported.\n"
              "corvid-server: ttyUSB0 lost, waiting for it to return\n"
              "corvid-server: ttyUSB0 back, open at 403200 baud\n");

    // This second object has no trace stream but still uses stderr for errors.
    ConsoleEvents quiet(nullptr, stderr, [] { return 0ms; });
    quiet.packetReceived(CommandPacket::make("STAT", 0, 0));  // no trace stream: nothing to do
}

TEST(ReconnectScheduleTest, TriesOnceASecondFromTheLoss) {
    using T = ReconnectSchedule::Time;
    ReconnectSchedule s;
    EXPECT_FALSE(s.due(T(0))) << "nothing is lost";
    // A loss at 10 s makes the first try due at 11 s. A failure at 11.005 s moves the next try to
    // 12.005 s. After a reopen, nothing is waiting, so nothing is due.
    s.lost(T(10s));
    EXPECT_TRUE(s.waiting());
    EXPECT_FALSE(s.due(10s + 999ms)) << "not before a second has passed";
    EXPECT_TRUE(s.due(11s));
    s.failed(11s + 5ms);
    EXPECT_FALSE(s.due(12s)) << "a failed attempt waits a whole second again";
    EXPECT_TRUE(s.due(12s + 5ms));
    s.reopened();
    EXPECT_FALSE(s.waiting());
    EXPECT_FALSE(s.due(60s)) << "back: no more attempts";
}

}  // namespace
}  // namespace corvid
