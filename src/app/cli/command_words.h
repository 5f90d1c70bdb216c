#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// CLI11 stays out of this header: a file that only refuses a line or quotes a word does not
// pay for compiling it. A file that builds a command line includes <CLI/CLI.hpp> itself.
namespace CLI {
class App;
class Option;
class Validator;
class ParseError;
}  // namespace CLI

// What every program's command line shares on top of CLI11: options registered strictly (one
// value each, a repeat refused unless allowed, no value on a flag), the checks for numbers and
// rates, and one wording and one exit code for a line that cannot be taken.
namespace corvid::cli {

// The exit code of a command line that cannot be taken, in every program.
inline constexpr int kRefusedExit = 2;

// Before any option: CLI11's own --help and Windows' /option forms are not the programs'.
void startCommandLine(CLI::App& app);

// What an option given more than once means.
enum class Repeat : std::uint8_t {
    Refused,   // "--port is given twice"
    Each,      // every value counts (--drive 0=a --drive 1=b)
    LastWins,  // the last value is taken
};

// An option that takes one value each time it is given. A value that is another of the line's
// options is refused as a value left out.
CLI::Option* addValued(CLI::App& app, const std::string& names, Repeat repeat = Repeat::Refused);

// A flag: given or not, never with a value.
CLI::Option* addFlag(CLI::App& app, const std::string& names);

// A flag that answers at once, whatever else the line holds (--help, --version): parse()
// stops there without a complaint about the rest, and the flag counts as given.
CLI::Option* addAnswerFlag(CLI::App& app, const std::string& names);

// A whole decimal number from `low` to `high`, refused as
// `OPTION "VALUE" is not WHAT from LOW to HIGH`.
CLI::Validator numberFrom(std::int64_t low, std::int64_t high, std::string what = "a number");

// One of `names`, refused as `OPTION "VALUE" is not one of A, B or C`.
CLI::Validator oneOf(std::vector<std::string> names);

// One of the rate table's rates, as a number or as the window's text ("460.8K"); refused as
// `OPTION "VALUE" is not one of RATES`.
CLI::Validator baudRate();

// "A, B or C".
std::string listOf(const std::vector<std::string>& names);

// The rate table's rates in its order: "403200, 460800, ... or 9600".
std::string rateList();

// Parses the words after the program's name into `app`, in the order they were typed, as
// CLI11 parses main's argv. Nothing when they parse or an answer flag was given; otherwise
// the one line that says what is wrong.
std::optional<std::string> parse(CLI::App& app, std::span<const std::string_view> words);

// The one line for what CLI11 refused, in the programs' words.
std::string failureLine(const CLI::App& app, const CLI::ParseError& error);

// Says a refused line as "PROGRAM: LINE" on `err` and gives the exit code for it.
int refuse(std::string_view program, std::string_view line, std::FILE* err = stderr);

// `"TEXT"`: how a value or a word is quoted in a refusal.
std::string inQuotes(std::string_view text);

}  // namespace corvid::cli
