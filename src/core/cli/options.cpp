/*
 * Turns the server's argument list into ServerOptions or a single error line, and also builds the
 * help text and the line for a port that cannot be opened. parseServerOptions makes one pass over
 * the arguments. It splits "--name=value" forms, fetches values for the three options that take
 * one, and records flags and values; --help and --version end the pass at once. A second step then
 * picks the run mode from what was seen and rejects combinations that mode does not accept. Every
 * error goes back through one lambda, so an error result never carries options.
 */
#include "core/cli/options.h"

#include <charconv>

#include "core/images/drive_slots.h"
#include "core/serial/baud_rates.h"

namespace corvid {

namespace {

std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    out.append(text);
    out.push_back('"');
    return out;
}

// Joins every rate in baudChoices, in table order, with ", " for the --baud error message.
std::string rateList() {
    std::string list;
    for (const BaudChoice& choice : baudChoices) {
        if (!list.empty()) {
            list.append(", ");
        }
        list.append(std::to_string(choice.rate));
    }
    return list;
}

// Reads "N=IMAGE" into a drive and a path; returns the error line, empty when good.
std::string parseDrive(std::string_view value, DriveImage& out) {
    // Only the first '=' splits the value, so "2=a=b.dsk" reads drive 2 and path "a=b.dsk". An '='
    // at the start, an '=' at the end, or no '=' at all means the drive number or the path is
    // missing.
    const std::size_t eq = value.find('=');
    if (eq == std::string_view::npos || eq == 0 || eq + 1 == value.size()) {
        return "--drive needs N=IMAGE, for example --drive 0=cpm.dsk; got " + inQuotes(value);
    }
    const std::string_view number = value.substr(0, eq);
    std::int32_t drive = -1;
    // from_chars accepts plain decimal digits with an optional minus. "+3" and " 3" fail through
    // ec, and "0x3" fails the end check. "-1" parses but fails the range test, and a number too
    // big for 32 bits sets ec. "07" is accepted as drive 7.
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), drive);
    if (ec != std::errc{} || end != number.data() + number.size() || drive < 0 ||
        drive >= kDriveSlots) {
        return "drive number " + inQuotes(number) + " is outside 0 to 15";
    }
    out.drive = drive;
    out.path = std::string(value.substr(eq + 1));
    return {};
}

}  // namespace

ParsedOptions parseServerOptions(std::span<const std::string_view> args) {
    ParsedOptions result;
    ServerOptions options;
    bool headless = false;
    bool demo = false;
    bool listPorts = false;
    bool portGiven = false;
    bool baudGiven = false;
    // Returns a copy of the result with only the error set; every error path uses it, so options
    // stays empty.
    const auto fail = [&result](std::string error) {
        result.error = std::move(error);
        return result;
    };

    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view arg = args[i];
        std::optional<std::string_view> inlineValue;
        // Only an argument starting with "--" is split at its first '='. "--drive=2=a.dsk" becomes
        // "--drive" with the inline value "2=a.dsk". "-h=x" stays whole and is reported further
        // down as an unknown option.
        if (arg.starts_with("--")) {
            if (const std::size_t eq = arg.find('='); eq != std::string_view::npos) {
                inlineValue = arg.substr(eq + 1);
                arg = arg.substr(0, eq);
            }
        }
        const bool takesValue = arg == "--port" || arg == "--baud" || arg == "--drive";
        // A flag written with '=' fails here even with nothing after the '=', so "--trace=" is an
        // error. "--port=" passes this test with an empty value and is rejected in the --port
        // branch.
        if (inlineValue && !takesValue) {
            return fail(inQuotes(arg) + " takes no value");
        }
        std::string_view value;
        if (takesValue) {
            if (inlineValue) {
                value = *inlineValue;
            } else if (i + 1 < args.size()) {
                value = args[++i];
            } else {
                return fail(std::string(arg) + " needs a value");
            }
        }

        // Help and version return as soon as they are reached, so arguments after them go
        // unchecked. An error in an earlier argument has already returned by this point.
        if (arg == "--help" || arg == "-h") {
            options.mode = RunMode::Help;
            result.options = options;
            return result;
        }
        if (arg == "--version") {
            options.mode = RunMode::Version;
            result.options = options;
            return result;
        }
        if (arg == "--headless") {
            headless = true;
        } else if (arg == "--demo") {
            demo = true;
        } else if (arg == "--list-ports") {
            listPorts = true;
        } else if (arg == "--trace") {
            options.trace = true;
        } else if (arg == "--sync") {
            options.sync = true;
        } else if (arg == "--low-latency") {
            options.lowLatency = true;
        } else if (arg == "--port") {
            if (portGiven) {
                return fail("--port is given twice");
            }
            if (value.empty()) {
                return fail("--port needs a port name or a device path");
            }
            portGiven = true;
            options.port = std::string(value);
        } else if (arg == "--baud") {
            if (baudGiven) {
                return fail("--baud is given twice");
            }
            // The stored rate is the one baudRateForIndex gives for the matched index, not the
            // text as typed.
            const std::optional<int> index = baudIndexFor(value);
            if (!index) {
                return fail("baud rate " + inQuotes(value) + " is not one of " + rateList());
            }
            baudGiven = true;
            options.baudRate = baudRateForIndex(*index);
        } else if (arg == "--drive") {
            DriveImage drive;
            if (std::string error = parseDrive(value, drive); !error.empty()) {
                return fail(std::move(error));
            }
            // A drive number may appear only once, but one path may serve several drives; the
            // check scans the drives collected so far.
            for (const DriveImage& known : options.drives) {
                if (known.drive == drive.drive) {
                    return fail("drive " + std::to_string(drive.drive) + " is given twice");
                }
            }
            options.drives.push_back(std::move(drive));
        } else if (arg.starts_with("-")) {
            return fail("unknown option " + inQuotes(arg) + " (see --help)");
        } else {
            return fail("unexpected argument " + inQuotes(arg) + " (see --help)");
        }
    }

    // The mode is chosen by precedence: --list-ports first, then --demo, then --headless. Without
    // any of them, every other option is an error, and an empty argument list ends in "nothing to
    // do".
    if (listPorts) {
        if (headless || demo || portGiven || baudGiven || !options.drives.empty() ||
            options.trace || options.sync || options.lowLatency) {
            return fail("--list-ports takes no other option");
        }
        options.mode = RunMode::ListPorts;
    } else if (demo) {
        if (portGiven || baudGiven || !options.drives.empty() || options.trace || options.sync ||
            options.lowLatency) {
            return fail("--demo makes its own port and image; it takes only --headless");
        }
        options.mode = RunMode::Demo;
        options.headless = headless;
        // --trace cannot be given with --demo, so tracing follows --headless: a headless demo
        // prints the trace and a windowed one does not.
        options.trace = headless;
    } else if (headless) {
        if (!portGiven) {
            return fail("--headless needs --port PORT (see --list-ports)");
        }
        options.mode = RunMode::Headless;
    } else if (portGiven || baudGiven || !options.drives.empty() || options.trace || options.sync ||
               options.lowLatency) {
        return fail(
            "--port, --baud, --drive, --trace, --sync and --low-latency go with "
            "--headless");
    } else {
        return fail("nothing to do (see --help)");
    }
    result.options = std::move(options);
    return result;
}

std::string serverUsage() {
    return "Usage:\n"
           "  corvid-server                    the window\n"
           "  corvid-server --headless --port PORT [--baud RATE] [--drive N=IMAGE]... "
           "[--trace]\n"
           "                   [--sync] [--low-latency]\n"
           "  corvid-server --list-ports\n"
           "  corvid-server --demo [--headless]\n"
           "  corvid-server --help | --version\n"
           "\n"
           "Serves disk-image files to a Corvid disk controller over a serial line.\n"
           "\n"
           "  --headless         serve without a window until SIGINT or SIGTERM\n"
           "  --port PORT        a port name as --list-ports shows it (ttyUSB0, COM3) or a\n"
           "                     device path (/dev/serial/by-id/..., a pseudo-terminal)\n"
           "  --baud RATE        403200 (the default), 460800, 230400, 76800, 57600, 38400,\n"
           "                     19200 or 9600; the window's texts (\"460.8K\") work too\n"
           "  --drive N=IMAGE    serve the image file IMAGE as drive N, 0 to 15; repeat for\n"
           "                     more drives; one file may serve several drives\n"
           "  --trace            print one line per packet received, dropped or answered\n"
           "  --sync             flush each written track to stable storage before\n"
           "                     acknowledging it (safe against power loss; slower)\n"
           "  --low-latency      serve a packet as soon as its last byte arrives instead\n"
           "                     of at the next 10 ms poll (faster for 256-byte blocks)\n"
           "  --list-ports       print the serial ports that can be opened now\n"
           "  --demo             serve a sample image on a pseudo-terminal to a simulated\n"
           "                     controller that boots from it (with --headless: the trace)\n"
           "\n"
           "If the port goes away while serving, the server says so once and opens it again\n"
           "every second until it is back.\n"
           "Exit status: 0 after SIGINT or SIGTERM, 1 when an image or the port cannot be\n"
           "opened, 2 for a mistake on the command line.\n";
}

std::string portOpenErrorLine(std::string_view port, std::int32_t baudRate, bool configuring,
                              std::string_view reason, bool permissionDenied) {
    // With configuring set, the line names the rate, as in Cannot configure port "COM3" for 9600
    // baud: followed by the reason. An empty reason becomes "unknown error", so the line never
    // ends at a bare colon.
    std::string line = configuring ? "Cannot configure port " + inQuotes(port) + " for " +
                                         std::to_string(baudRate) + " baud: "
                                   : "Cannot open port " + inQuotes(port) + ": ";
    line.append(reason.empty() ? std::string_view("unknown error") : reason);
    if (permissionDenied) {
        line.append(
            " (on Linux, add yourself to the dialout group: sudo usermod -aG dialout $USER, "
            "then log in again)");
    }
    return line;
}

}  // namespace corvid
