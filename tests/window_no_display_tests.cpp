// The window program started where there is no display: one line and exit code 1, where Qt
// left to itself would abort.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "child_process.h"
#include "temp_image.h"

namespace corvid::testing {
namespace {

using namespace std::chrono_literals;

// No display at all (empty is as good as unset); the home keeps any settings the program
// might touch.
ChildSetup withoutDisplay(const TempDir& home) {
    const std::string homeDir = home.path().string();
    return {.fileSizeLimit = std::nullopt,
            .environment = {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=", "HOME=" + homeDir,
                            "XDG_CONFIG_HOME=" + homeDir + "/config"}};
}

TEST(WindowWithoutDisplay, SaysSoInOneLineAndExitsWithOne) {
    TempDir home;
    const ChildSetup noDisplay = withoutDisplay(home);
    const struct {
        std::vector<std::string> argv;
        const char* why;
    } rows[] = {
        {{CORVID_SERVER_BIN}, "the window"},
        {{CORVID_SERVER_BIN, "--port", "/dev/corvid-no-such-port"}, "the window on a given port"},
    };
    for (const auto& row : rows) {
        ChildProcess server(row.argv, home.path(), noDisplay);
        ASSERT_TRUE(server.started()) << row.why;
        const std::optional<int> code = server.wait(30s);
        ASSERT_TRUE(code.has_value()) << row.why << ": still running";
        EXPECT_EQ(*code, 1) << row.why << "; stderr: " << server.err();
        const std::string err = server.err();
        EXPECT_NE(err.find("no display found"), std::string::npos) << row.why << ": " << err;
        EXPECT_EQ(err.find('\n'), err.size() - 1) << row.why << ": one line: " << err;
        EXPECT_EQ(server.out(), "") << row.why;
    }
}

// Its error box needs a display: without one the refusal is the line alone, at once.
TEST(WindowWithoutDisplay, ARefusedWindowOptionIsOneLineAndExitTwo) {
    TempDir home;
    const ChildSetup noDisplay = withoutDisplay(home);
    const struct {
        std::vector<std::string> argv;
        const char* says;
    } rows[] = {
        {{CORVID_SERVER_BIN, "--trace"}, "corvid-server: --trace and --state go with --headless\n"},
        {{CORVID_SERVER_BIN, "--drive", "5=a.dsk"},
         "corvid-server: drive number \"5\" is outside 0 to 3 (drives 4 to 15 are served with "
         "--headless)\n"},
    };
    for (const auto& row : rows) {
        ChildProcess server(row.argv, home.path(), noDisplay);
        ASSERT_TRUE(server.started()) << row.says;
        const std::optional<int> code = server.wait(30s);
        ASSERT_TRUE(code.has_value()) << row.says << ": still running";
        EXPECT_EQ(*code, 2) << row.says;
        EXPECT_EQ(server.err(), row.says);
        EXPECT_EQ(server.out(), "") << row.says;
    }
}

}  // namespace
}  // namespace corvid::testing
