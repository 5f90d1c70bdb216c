#include "relay_options.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cstdint>
#include <vector>

namespace corvid {

namespace {

std::optional<std::int32_t> wholeNumber(std::string_view text, std::int32_t low,
                                        std::int32_t high) {
    std::int32_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::string cannotUse(std::string_view word) {
    return "cannot use \"" + std::string(word) + "\"";
}

}  // namespace

ParsedRelayOptions parseRelayOptions(std::span<const std::string_view> args) {
    ParsedRelayOptions result;
    // Registered leniently so that every mistake reads the same way; a repeated option
    // takes its last value.
    CLI::App app;
    app.set_help_flag();
    app.allow_extras();
    app.allow_windows_style_options(false);
    CLI::Option* help = app.add_flag("--help");
    CLI::Option* unpaced = app.add_flag("--unpaced");
    CLI::Option* baud = app.add_option("--baud")->expected(0, 1)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);
    CLI::Option* chunk = app.add_option("--chunk")->expected(0, 1)->multi_option_policy(
        CLI::MultiOptionPolicy::TakeAll);

    // The parser takes its arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const std::string_view what = e.what();
        result.error = std::string(what.substr(0, what.find('\n')));
        return result;
    }
    if (help->count() > 0) {
        result.help = true;
        return result;
    }
    if (!app.remaining().empty()) {
        result.error = cannotUse(app.remaining().front());
        return result;
    }
    for (const std::string& value : unpaced->results()) {
        if (value != "true") {
            result.error = cannotUse("--unpaced") + " with \"" + value + "\"";
            return result;
        }
    }
    RelayOptions options;
    options.paced = unpaced->count() == 0;
    const auto number = [&result](const CLI::Option* option, std::int32_t low,
                                  std::int32_t high) -> std::optional<std::int32_t> {
        std::optional<std::int32_t> n;
        for (const std::string& value : option->results()) {
            n = wholeNumber(value, low, high);
            if (!n) {
                result.error = cannotUse(option->get_name());
                if (!value.empty()) {
                    result.error += " with \"" + value + "\"";
                }
                return std::nullopt;
            }
        }
        return n;
    };
    if (baud->count() > 0) {
        const auto rate = number(baud, 1, 100'000'000);
        if (!rate) {
            return result;
        }
        options.baudRate = *rate;
    }
    if (chunk->count() > 0) {
        const auto bytes = number(chunk, 1, 4096);
        if (!bytes) {
            return result;
        }
        options.chunkBytes = static_cast<std::size_t>(*bytes);
    }
    result.options = options;
    return result;
}

}  // namespace corvid
