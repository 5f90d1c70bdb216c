#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controller/controller.h"

namespace corvid {

// The exit codes of corvid-controller.
enum class ControllerExit : int {
    Success = 0,
    Refused = 1,    // the server refused or failed a write, or verify found a difference
    Usage = 2,      // a mistake on the command line, or a local file or port that won't open
    NoAnswer = 3,   // the server did not answer within the reply wait
    BadAnswer = 4,  // the answer was cut short, had the wrong letters or a bad checksum
};

int exitCodeFor(Outcome outcome);

enum class ControllerCommand : std::uint8_t {
    Help,
    Version,
    Stat,
    Read,
    Write,
    CopyOut,
    CopyIn,
    Verify,
    Bench
};

struct ControllerArgs {
    ControllerCommand command = ControllerCommand::Help;
    std::string port;
    std::int32_t baudRate = 403200;
    ControllerSettings settings;
    Fault fault = Fault::None;

    std::int32_t drive = 0;
    std::int32_t track = 0;
    std::int32_t length = 0;  // read/write LEN, or --track-len
    std::int32_t tracks = 0;  // --tracks
    bool headLoaded = false;  // stat --head
    std::string file;         // -o, -i, or IMAGE
};

struct ParsedControllerArgs {
    std::optional<ControllerArgs> args;
    std::string error;
};

ParsedControllerArgs parseControllerArgs(std::span<const std::string_view> args);
std::string controllerUsage();

// Where a command writes: results on `out`, problems on `err`; a progress bar on `err` when
// `progress` is set (a terminal).
struct CommandOutput {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    bool progress = false;
};

// Runs one command through a connected controller; returns the exit code.
int runControllerCommand(Controller& controller, const ControllerArgs& args,
                         const CommandOutput& output);

// The p-th percentile (0-100) of sorted samples, nearest rank; 0 for no samples.
std::chrono::microseconds percentile(std::span<const std::chrono::microseconds> sorted, double p);

}  // namespace corvid
