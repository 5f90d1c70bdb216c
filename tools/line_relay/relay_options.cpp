/*
 * Turns the relay's command-line words into RelayOptions with the project's CLI11 helpers. A
 * syntax or range error returns only an error, --help returns only the help request, and otherwise
 * each option given overrides its RelayOptions default. --adapter-latency together with --unpaced
 * is refused.
 */
#include "relay_options.h"

#include <cstdint>

#include <CLI/CLI.hpp>

#include "app/cli/command_words.h"

namespace corvid {

ParsedRelayOptions parseRelayOptions(std::span<const std::string_view> args) {
    ParsedRelayOptions result;
    CLI::App app("", "corvid-line-relay");
    cli::startCommandLine(app);
    CLI::Option* help = cli::addAnswerFlag(app, "--help");
    CLI::Option* unpaced = cli::addFlag(app, "--unpaced");
    // A repeated option takes its last value.
    CLI::Option* baud = cli::addValued(app, "--baud", cli::Repeat::LastWins)
                            ->check(cli::numberFrom(1, 100'000'000));
    CLI::Option* chunk =
        cli::addValued(app, "--chunk", cli::Repeat::LastWins)->check(cli::numberFrom(1, 4096));
    CLI::Option* adapter = cli::addValued(app, "--adapter-latency", cli::Repeat::LastWins)
                               ->check(cli::numberFrom(1, 255));
    // Any unknown word, missing value or number outside its checked range ends here, with options
    // left empty.
    if (std::optional<std::string> error = cli::parse(app, args)) {
        result.error = std::move(*error);
        return result;
    }
    if (help->count() > 0) {
        result.help = true;
        return result;
    }
    RelayOptions options;
    // The line is paced unless --unpaced appears, however often.
    options.paced = unpaced->count() == 0;
    // Options left out keep RelayOptions' defaults: 403200 baud, chunks of 16 bytes and no
    // adapter.
    if (baud->count() > 0) {
        options.baudRate = baud->as<std::int32_t>();
    }
    if (chunk->count() > 0) {
        options.chunkBytes = chunk->as<std::size_t>();
    }
    if (adapter->count() > 0) {
        // Refused here because runRelay only models the adapter's timing on a paced line.
        if (!options.paced) {
            result.error = "--adapter-latency needs a paced line: leave out --unpaced";
            return result;
        }
        options.adapterLatency = std::chrono::milliseconds(adapter->as<std::int32_t>());
    }
    result.options = options;
    return result;
}

}  // namespace corvid
