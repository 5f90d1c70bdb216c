#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/options.h"
#include "core/session/serving_session.h"
#include "core/session/settings_rules.h"
#include "frontend/presenter/window_presenter.h"
#include "scripted_port.h"

namespace corvid::testing {

// What the command line gives a window run.
struct ScenarioStart {
    std::optional<std::string> port;
    std::optional<std::int32_t> baudRate;
    std::vector<std::pair<std::int32_t, std::filesystem::path>> mounts;
    std::vector<std::int32_t> protectedDrives;
    std::vector<std::int32_t> scratchDrives;
    // --no-history when false.
    bool keepHistory = true;
};

// The run's choices a window takes for `given`, as the command line would give them.
ServerOptions runOf(const ScenarioStart& given);

inline constexpr HistoryChoice kCloseHistory{};
inline constexpr HistoryChoice kCheckpointNow{HistoryChoice::Action::CheckpointNow, 0};
inline constexpr HistoryChoice revertRow(std::size_t row) {
    return {HistoryChoice::Action::Revert, row};
}

// What the operator answers and what the window said, shared by every window kind.
struct ScenarioRecord {
    std::deque<std::optional<std::filesystem::path>> openAnswers;
    std::deque<std::optional<std::filesystem::path>> newImageAnswers;
    std::deque<bool> yesNoAnswers;
    // The history dialog's answers, one per time it is shown.
    std::deque<HistoryChoice> historyAnswers;
    std::vector<std::string> errors;
    std::vector<std::string> questions;
    // Each history dialog as the window showed it.
    std::vector<HistoryDialog> histories;

    // The operator's answers, each taken in turn; a dialog or question with no answer queued
    // fails the scenario. A window only shows what it asks and acts on the answer.
    bool answerQuestion(std::string_view question);
    // The file an open or new-image dialog gives; nothing is a cancel.
    std::optional<std::filesystem::path> answerOpen() { return nextFile(openAnswers); }
    std::optional<std::filesystem::path> answerNewImage() { return nextFile(newImageAnswers); }
    // Keeps the history dialog as shown and says what to press (Close when nothing is queued).
    HistoryChoice answerHistory(const HistoryDialog& shown);

  private:
    static std::optional<std::filesystem::path> nextFile(
        std::deque<std::optional<std::filesystem::path>>& answers);
};

// One window, however it is drawn, driven through its seams as the operator would. The
// presenter's fake view, the Qt window and the Win32 window each implement it, so the one
// table below runs against all three.
class ScenarioWindow {
  public:
    virtual ~ScenarioWindow() = default;

    // The settings as stored between runs (UTF-8 texts).
    virtual void store(std::string_view name, const StoredSetting& value) = 0;
    virtual StoredSetting stored(std::string_view name) = 0;
    // Ports the system lists.
    virtual void listPorts(std::vector<std::string> names) = 0;

    // A new run: the window is made and starts up. A window still open is closed first.
    virtual void start(const ScenarioStart& given) = 0;
    // The close box.
    virtual void close() = 0;

    virtual void clickLoad(std::int32_t drive) = 0;
    virtual void clickUnload(std::int32_t drive) = 0;
    virtual void chooseFromMenu(std::int32_t drive, DriveAction action) = 0;
    // Whether the drive's menu offers an item now, and whether it is checked.
    virtual DriveMenuItem menuItem(std::int32_t drive, DriveAction action) = 0;
    virtual void dropFile(std::int32_t drive, const std::filesystem::path& path) = 0;

    // What the window shows, as UTF-8.
    virtual std::string pathField(std::int32_t drive) = 0;
    virtual bool loadEnabled(std::int32_t drive) = 0;
    virtual std::string portBox() = 0;
    virtual std::string portState() = 0;
    virtual int baudEntry() = 0;
    virtual std::pair<std::int32_t, std::int32_t> topLeft() = 0;

    virtual ServingSession& session() = 0;
    // The line the window's session serves, as the controller's end sees it.
    virtual ScriptedPort& controllerLine() = 0;

    ScenarioRecord said;
};

struct Scenario {
    const char* name;  // a test name: letters and digits
    std::function<void(ScenarioWindow& window, const std::filesystem::path& scratch)> run;
};

// Every operator scenario the windows must agree on.
const std::vector<Scenario>& windowScenarios();

inline void PrintTo(const Scenario& scenario, std::ostream* out) {
    *out << scenario.name;
}

inline std::string scenarioName(const ::testing::TestParamInfo<Scenario>& info) {
    return info.param.name;
}

inline StoredSetting textSetting(std::string text) {
    return {StoredSetting::Kind::Text, std::move(text)};
}

}  // namespace corvid::testing
