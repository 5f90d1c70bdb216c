#include <cstdio>
#include <string_view>
#include <vector>

#include "program/demo.h"
#include "program/entry_points.h"
#include "frontend/headless/headless.h"
#include "core/cli/options.h"
#include "core/version.h"

namespace corvid {

int runCommandLine(int argc, char** argv) {
    const std::vector<std::string_view> args(argv + 1, argv + argc);
    const ParsedOptions parsed = parseServerOptions(args);
    if (!parsed.options) {
        std::fprintf(stderr, "corvid-server: %s\n", parsed.error.c_str());
        return 2;
    }
    const ServerOptions& options = *parsed.options;
    switch (options.mode) {
        case RunMode::Help:
            std::fputs(serverUsage().c_str(), stdout);
            return 0;
        case RunMode::Version:
            std::printf("corvid-server %s\n", kVersion);
            return 0;
        case RunMode::ListPorts:
            return runListPorts(argc, argv);
        case RunMode::Headless:
            return runHeadless(argc, argv, options);
        case RunMode::Demo:
            return runDemo(argc, argv, options.headless);
    }
    return 2;
}

}  // namespace corvid
