/*
 * Wraps CLI11 so every program registers options the same strict way and gets one plain line for
 * any command line it refuses. addValued, addFlag and addAnswerFlag set the repeat policy, forbid
 * a value on a flag and treat another of the line's options in a value's place as a value left
 * out. numberFrom, oneOf and baudRate build checks whose refusals start with the quoted value.
 * parse rebuilds an argv with the app's name in front, runs CLI11 and hands any ParseError to
 * failureLine, which picks a rewording by the error's dynamic type and otherwise keeps the
 * message's first line. refuse prints that line after the program's name and returns kRefusedExit.
 */
#include "app/cli/command_words.h"

#include <algorithm>
#include <charconv>
#include <vector>

#include <CLI/CLI.hpp>

#include "core/protocol/baud_rates.h"

namespace corvid::cli {

namespace {

// With no newline, find gives npos and substr keeps the whole text.
std::string firstLine(std::string_view text) {
    return std::string(text.substr(0, text.find('\n')));
}

// The option's name as the line would spell it: CLI11 names a flag without its dashes in some
// of its errors.
std::string spelled(std::string_view name) {
    if (name.starts_with("-")) {
        return std::string(name);
    }
    // One letter gets one dash and longer names two: "p" becomes "-p", "port" becomes "--port".
    return (name.size() == 1 ? "-" : "--") + std::string(name);
}

// What CLI11 put before ": " in its message (the option's name), and what came after.
std::pair<std::string_view, std::string_view> splitAtColon(std::string_view what) {
    const std::size_t colon = what.find(": ");
    if (colon == std::string_view::npos) {
        // An empty name tells callers there was no name to split off, so they fall back to the
        // whole message.
        return {{}, what};
    }
    return {what.substr(0, colon), what.substr(colon + 2)};
}

std::string strayWordLine(const CLI::App& app) {
    // CLI11's leftover words; only the first one is named in the line.
    const std::vector<std::string> extras = app.remaining(true);
    if (extras.empty()) {
        return "unexpected argument (see --help)";
    }
    const std::string_view word = extras.front();
    // A lone "-" counts as a word, not an option. For "--colour=red" only "--colour" is quoted, so
    // the line names the unknown option rather than its value.
    if (word.size() > 1 && word.starts_with("-")) {
        return "unknown option " + inQuotes(word.substr(0, word.find('='))) + " (see --help)";
    }
    return "unexpected argument " + inQuotes(word) + " (see --help)";
}

std::string mismatchLine(std::string_view what) {
    constexpr std::string_view kOverride = " was given a disallowed flag override";
    // The text before this ending is the flag's name, which may lack its dashes, so spelled()
    // restores them: "trace was given ..." becomes "\"--trace\" takes no value".
    if (what.ends_with(kOverride)) {
        return inQuotes(spelled(what.substr(0, what.size() - kOverride.size()))) +
               " takes no value";
    }
    const auto [name, rest] = splitAtColon(what);
    if (name.empty()) {
        return firstLine(what);
    }
    // An option made with Repeat::Refused takes at most one value, so this bound means it was
    // typed twice.
    if (rest.starts_with("At Most 1 required")) {
        return std::string(name) + " is given twice";
    }
    if (rest.ends_with(" missing")) {
        return std::string(name) + " needs a value";
    }
    // A command's words: "At least N required but received M", "At Most N required ...".
    for (const std::string_view bound : {"At least ", "At Most "}) {
        if (rest.starts_with(bound)) {
            // For "At least 2 required but received 1" the bound is 9 characters long and the next
            // space is at 10, so count is "2" and the line reads "NAME takes 2 arguments (see
            // --help)".
            const std::string_view count =
                rest.substr(bound.size(), rest.find(' ', bound.size()) - bound.size());
            return std::string(name) + " takes " + std::string(count) + " arguments (see --help)";
        }
    }
    return firstLine(what);
}

}  // namespace

std::string inQuotes(std::string_view text) {
    std::string out = "\"";
    out.append(text);
    out.push_back('"');
    return out;
}

void startCommandLine(CLI::App& app) {
    // Called with no name, this drops CLI11's built-in help flag, so a program can add its own
    // -h,--help with addAnswerFlag without the names clashing.
    app.set_help_flag();
    app.allow_windows_style_options(false);
}

CLI::Option* addValued(CLI::App& app, const std::string& names, Repeat repeat) {
    // expected(1) makes each occurrence take exactly one word; the switch then decides what a
    // second occurrence means.
    CLI::Option* option = app.add_option(names)->expected(1);
    switch (repeat) {
        case Repeat::Refused:
            option->multi_option_policy(CLI::MultiOptionPolicy::Throw);
            break;
        case Repeat::Each:
            option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
            break;
        case Repeat::LastWins:
            option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            break;
    }
    // CLI11 takes the next word as the value whatever it is; another option there means the
    // value was left out.
    const std::string name = option->get_name();
    // The check holds app by reference and looks options up in it, so it runs only during a parse
    // of that same app. With "--port --baud 9600", the value "--baud" is a known option and the
    // refusal is "--port needs a value"; "-5" is not an option and passes.
    option->check(CLI::Validator(
        [&app, name](const std::string& value) -> std::string {
            const std::string_view word(value);
            if (word.size() > 1 && word.starts_with("-") &&
                app.get_option_no_throw(std::string(word.substr(0, word.find('=')))) != nullptr) {
                return name + " needs a value";
            }
            return {};
        },
        "VALUE"));
    return option;
}

CLI::Option* addFlag(CLI::App& app, const std::string& names) {
    // "--trace=1" is then refused by CLI11, and mismatchLine words it as "\"--trace\" takes no
    // value".
    return app.add_flag(names)->disable_flag_override();
}

// The thrown CLI::Success unwinds out of app.parse, and parse() catches it and returns no error.
CLI::Option* addAnswerFlag(CLI::App& app, const std::string& names) {
    // Run as soon as it is read: nothing after it, nor a refused value before it, is checked.
    return app.add_flag_callback(names, [] { throw CLI::Success(); })
        ->disable_flag_override()
        ->trigger_on_parse();
}

CLI::Validator numberFrom(std::int64_t low, std::int64_t high, std::string what) {
    return CLI::Validator(
        [low, high, what](const std::string& value) -> std::string {
            std::int64_t number = 0;
            const char* end = value.data() + value.size();
            // from_chars takes no leading space or '+', and a trailing "x" in "7x" leaves stop
            // short of end, so both are refused. numberFrom(0, 15, "a drive") on "16" gives
            // "\"16\" is not a drive from 0 to 15".
            const auto [stop, ec] = std::from_chars(value.data(), end, number);
            if (ec == std::errc{} && stop == end && number >= low && number <= high) {
                return {};
            }
            return inQuotes(value) + " is not " + what + " from " + std::to_string(low) + " to " +
                   std::to_string(high);
        },
        "NUMBER");
}

std::string listOf(const std::vector<std::string>& names) {
    std::string list;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) {
            // The last pair is joined by " or ", the others by ", ": {"a", "b", "c"} gives "a, b
            // or c", one name stays alone and no names give "".
            list.append(i + 1 == names.size() ? " or " : ", ");
        }
        list.append(names[i]);
    }
    return list;
}

CLI::Validator oneOf(std::vector<std::string> names) {
    return CLI::Validator(
        [names = std::move(names)](const std::string& value) -> std::string {
            if (std::find(names.begin(), names.end(), value) != names.end()) {
                return {};
            }
            return inQuotes(value) + " is not one of " + listOf(names);
        },
        "NAME");
}

CLI::Validator baudRate() {
    return CLI::Validator(
        [](const std::string& value) -> std::string {
            // baudIndexFor is the same lookup readServing uses to turn the accepted text into a
            // rate.
            if (baudIndexFor(value)) {
                return {};
            }
            return "baud rate " + inQuotes(value) + " is not one of " + rateList();
        },
        "RATE");
}

std::string rateList() {
    std::vector<std::string> rates;
    // Rates are listed in the table's order, not sorted.
    for (const BaudChoice& choice : baudChoices) {
        rates.push_back(std::to_string(choice.rate));
    }
    return listOf(rates);
}

std::optional<std::string> parse(CLI::App& app, std::span<const std::string_view> words) {
    std::vector<std::string> texts;
    texts.reserve(words.size() + 1);
    // CLI11 skips argv[0] as main's argv would have it, so the app's name fills that slot.
    texts.emplace_back(app.get_name());
    texts.insert(texts.end(), words.begin(), words.end());
    std::vector<const char*> argv;
    argv.reserve(texts.size());
    // argv points into texts' buffers, and texts is complete before any pointer is taken, so no
    // later growth moves them.
    for (const std::string& text : texts) {
        argv.push_back(text.c_str());
    }
    try {
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::Success&) {
        // An answer flag threw Success mid-parse; the words after it were not read.
        return std::nullopt;
    } catch (const CLI::ParseError& error) {
        return failureLine(app, error);
    }
    return std::nullopt;
}

std::string failureLine(const CLI::App& app, const CLI::ParseError& error) {
    const std::string_view what = error.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
        return strayWordLine(app);
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr) {
        return mismatchLine(what);
    }
    if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) {
        // Our checks word the refusal to follow the option's name when it starts with the value
        // in quotes, and word the whole line otherwise.
        const auto [name, text] = splitAtColon(what);
        // For "--protect: \"16\" is not a drive from 0 to 15" the result is "--protect \"16\" is
        // not a drive from 0 to 15". A check that words its whole line, such as driveImage's, is
        // kept without the name.
        return text.starts_with("\"") ? std::string(name) + " " + std::string(text)
                                      : firstLine(text);
    }
    if (dynamic_cast<const CLI::RequiresError*>(&error) != nullptr) {
        const std::size_t at = what.find(" requires ");
        // 10 is the length of " requires ": "--images requires --control" becomes "--images goes
        // with --control".
        return std::string(what.substr(0, at)) + " goes with " + std::string(what.substr(at + 10));
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&error) != nullptr) {
        const std::size_t at = what.find(" excludes ");
        // "--port excludes --listen" becomes "--port and --listen cannot both be given".
        return std::string(what.substr(0, at)) + " and " + std::string(what.substr(at + 10)) +
               " cannot both be given";
    }
    if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) {
        constexpr std::string_view kRequired = " is required";
        if (what.ends_with(kRequired)) {
            return std::string(what.substr(0, what.size() - kRequired.size())) + " is needed";
        }
    }
    return firstLine(what);
}

int refuse(std::string_view program, std::string_view line, std::FILE* err) {
    // A string_view need not end in a NUL, so each is printed with "%.*s" and an explicit length.
    std::fprintf(err, "%.*s: %.*s\n", static_cast<int>(program.size()), program.data(),
                 static_cast<int>(line.size()), line.data());
    // Flushed so the line is out before the caller exits with the returned code.
    std::fflush(err);
    return kRefusedExit;
}

}  // namespace corvid::cli
