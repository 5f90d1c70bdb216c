/*
 * Carries out the mode the parsed command line names and returns the process exit code. Help and
 * version print here, and new-image, history, revert and the port check call the shared commands.
 * List-ports, headless, demo and window go to the ProgramModes callbacks that each system's
 * program fills in, because they need that system's own loop, line or window.
 */
#include "program/run_modes.h"

#include <cstdint>
#include <cstdio>
#include <optional>

#include "app/commands/history_commands.h"
#include "app/commands/new_image.h"
#include "core/version.h"
#include "program/check_port.h"

namespace corvid {

int runMode(const ServerOptions& options, const ProgramModes& modes) {
    switch (options.mode) {
        case RunMode::Help:
            std::fputs(serverUsage(modes.usage).c_str(), stdout);
            return 0;
        case RunMode::Version:
            std::printf("corvid-server %s\n", kVersion);
            return 0;
        case RunMode::ListPorts:
            return modes.listPorts();
        case RunMode::Headless:
            return modes.headless();
        case RunMode::Demo:
            return modes.demo();
        case RunMode::Window:
            return modes.window();
        case RunMode::NewImage:
            return runNewImage(options.newImage, options.geometry);
        case RunMode::History:
            return runListHistory(options.historyImage, stdout, stderr);
        case RunMode::Revert:
            return runRevertImage(options.historyImage, options.revertTo,
                                  options.session.syncWrites, stdout, stderr);
        case RunMode::CheckPort: {
            // A rate is passed only when --baud was given. Otherwise the check gets nullopt, so it
            // can tell "no rate asked for" apart from the default that baudRate holds.
            const std::optional<std::int32_t> baud =
                options.baudRateGiven ? std::optional<std::int32_t>(options.baudRate)
                                      : std::nullopt;
            return modes.withCheckLine([&](SerialDevice& line) {
                return runCheckPort(options.port, baud, options.loopback, line);
            });
        }
    }
    // Reached only when options.mode holds a value that none of the cases name. Exit code 2 is
    // returned after a single line on stderr.
    std::fprintf(stderr, "corvid-server: this build cannot do what the command line asks\n");
    return 2;
}

}  // namespace corvid
