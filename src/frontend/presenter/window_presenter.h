#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/cli/options.h"
#include "core/images/remembered_mounts.h"
#include "core/protocol/serial_device.h"
#include "core/session/serving_session.h"
#include "core/session/session_events.h"
#include "core/session/settings_store.h"

namespace corvid {

// The title of the window and of its message boxes.
inline constexpr std::string_view kWindowTitle = "Corvid Serial Drive Server";

// A port as the port list offers it.
struct PortEntry {
    std::string name;         // "COM3", "ttyUSB0"
    std::string description;  // the device's own description, may be empty
};

// What a drive's panel shows besides its activity.
struct DriveShown {
    bool loaded = false;
    bool writeProtected = false;
    // Served as a scratch disk: its writes go when it is unmounted.
    bool scratch = false;
    // The image as mounted; empty for an empty drive.
    std::filesystem::path path;
};

// The path field's text: the path (in the window's own UTF-16 form) shortened, marked when
// the drive is write-protected or a scratch disk.
std::u16string drivePathText(std::u16string_view path, bool writeProtected, bool scratch = false);

// What the operator can do with a drive, from its menu or its panel.
enum class DriveAction : std::uint8_t {
    Load,
    Unload,
    WriteProtect,  // toggles
    New8in,
    NewMinidisk,
    NewHd8mb,
    LoadScratch,  // the open dialog, then a scratch mount
    History,      // the checkpoints, and a revert to one of them
};

struct DriveMenuItem {
    DriveAction action = DriveAction::Load;
    std::string_view text;
    bool enabled = true;
    bool checked = false;
    // A line above it in the menu.
    bool separatorBefore = false;
};

// A drive's menu: Load, Load as scratch, Unload, a separator, Write-protect, History, then
// "New image…" with the shapes it offers.
struct DriveMenu {
    std::array<DriveMenuItem, 5> items{};
    std::string_view newImageTitle;
    std::array<DriveMenuItem, 3> newImage{};
};

// The history dialog of one drive: a list of its checkpoints, newest first, a button that
// reverts to the one selected (enabled only while one is), one that takes a checkpoint now,
// and one that closes.
struct HistoryDialog {
    std::string title;
    // Above the list: what it shows.
    std::string heading;
    // One line per checkpoint: its number, time, why it was taken, and what was written
    // after it.
    std::vector<std::string> rows;
    std::string revertText;
    std::string checkpointText;
    std::string closeText;
};

// What the operator did in the history dialog.
struct HistoryChoice {
    enum class Action { Close, Revert, CheckpointNow };
    Action action = Action::Close;
    // For Revert: the row selected.
    std::size_t row = 0;
};

// What a window draws and asks for: everything the presenter says reaches the operator
// through here. Text is UTF-8.
class WindowView {
  public:
    virtual ~WindowView() = default;

    // The port list's entries; what the box shows stays as it was.
    virtual void showPorts(const std::vector<PortEntry>& ports) = 0;
    // Selects a port list entry, or with -1 none, the box then showing `text`.
    virtual void showPortChoice(int entry, std::string_view text) = 0;
    // What the port box shows now: a listed name or one typed.
    virtual std::string portText() const = 0;
    // Selects a baud-rate entry, or with -1 none.
    virtual void showBaudChoice(int entry) = 0;
    virtual int baudEntry() const = 0;

    // The window's top left corner on the screen (its restored place when minimised).
    virtual void placeAt(std::int32_t left, std::int32_t top) = 0;
    virtual std::pair<std::int32_t, std::int32_t> place() const = 0;

    virtual void showDrive(std::int32_t drive, const DriveShown& shown) = 0;
    // One line: the footer and the port box's tooltip.
    virtual void showPortState(std::string_view sentence) = 0;

    // The error report: error icon, one OK button, the application's title.
    virtual void showError(std::string_view text) = 0;
    // The one port error message.
    virtual void showPortError(std::string_view text) = 0;
    // Asks the window's event loop to call the presenter's showPendingErrors() once the
    // work in hand (a tick of the session) has returned.
    virtual void postErrors() = 0;
    // A question with Yes and No; true for Yes.
    virtual bool askYesNo(std::string_view question) = 0;
    // The open dialog for an image, starting in `folder` (empty: the system's choice).
    virtual std::optional<std::filesystem::path> chooseImage(
        const std::filesystem::path& folder) = 0;
    // The save dialog for a new image.
    virtual std::optional<std::filesystem::path> chooseNewImage(
        const std::filesystem::path& folder) = 0;
    // The history dialog, modal: Revert with the row selected, Checkpoint now, or Close.
    virtual HistoryChoice chooseCheckpoint(const HistoryDialog& dialog) = 0;
    // Asks the window's event loop to close the window, as the operator's close would.
    virtual void postClose() = 0;
};

// What the window means, once for both windows: start-up from the settings, shutdown, the
// port choice and its state, the drives and their flows. It owns the serving session; a
// window draws what it says, forwards the operator's events, and drives the session's loop.
class WindowPresenter final : public SessionEvents {
  public:
    // Which list the operator changed; start-up changes neither.
    enum class ChangedList : std::uint8_t { None, Ports, Rates };
    using PortLister = std::function<std::vector<PortEntry>()>;

    // `run` holds the command line's choices, for this run only: none of them is saved unless
    // the operator changes it in the window. It must outlive the presenter. `defaultComName`
    // is the port tried when none is saved.
    WindowPresenter(SerialDevice& device, DriveDisplay& display, WindowView& view,
                    SettingsStore& settings, PortLister listPorts, ServingSession::Clock clock,
                    const ServerOptions& run, std::string defaultComName);

    WindowPresenter(const WindowPresenter&) = delete;
    WindowPresenter& operator=(const WindowPresenter&) = delete;

    // Start-up: the settings, the port list, the first port open, the remembered drives and
    // the command line's, then serving. A value of another type is reported and ends start-up
    // there (the command line's drives are still mounted).
    void start();
    // Whether the window may close now. Not while a write waits for its block: the window
    // is then closed (postClose()) once that exchange has ended and been answered.
    bool mayClose();
    // Shutdown: images and port closed, then the settings written. Runs once.
    void close();
    bool closed() const { return done; }

    // The operator confirmed a choice in a list (or start-up, with None).
    void choiceChanged(ChangedList changed);
    // The port list is about to drop down: it offers the ports there now.
    void refreshPorts();

    // The drive's menu as it applies now.
    DriveMenu driveMenu(std::int32_t drive) const;
    void act(std::int32_t drive, DriveAction action);
    // Load: the open dialog, then the mount.
    void load(std::int32_t drive);
    void unload(std::int32_t drive);
    // Protection on or off for a loaded drive.
    void setProtected(std::int32_t drive, bool on);
    // A blank image of one of the offered shapes, where the operator says, then mounted.
    bool newImage(std::int32_t drive, DriveAction shape);
    // A file dropped on a drive's panel; a drive that holds an image is asked about first.
    bool drop(std::int32_t drive, const std::filesystem::path& path);
    // Mounts as Load does after the dialog, with the same error report. True when mounted,
    // or, while a write to the drive waits for its block, when the mount waits for that
    // exchange to end (a failure is reported then). Every change to a drive and to the port
    // waits so: nothing is changed half-way through a write.
    bool mount(std::int32_t drive, const std::filesystem::path& path, bool scratch = false);
    // Load as scratch: the open dialog, then a mount whose writes are thrown away.
    void loadScratch(std::int32_t drive);
    // The history dialog; a checkpoint chosen there is reverted to once the operator agrees.
    // Checkpoint now keeps the image as it is and shows the dialog again. True when the drive
    // was reverted.
    bool showHistory(std::int32_t drive);
    // What the history dialog shows for the drive, and the checkpoint behind each row; the
    // error when the history cannot be read.
    struct HistoryShown {
        HistoryDialog dialog;
        std::vector<Checkpoint> checkpoints;
        std::string error;
    };
    HistoryShown historyOf(std::int32_t drive) const;

    // The port's state as the window shows it.
    std::string portStateText() const;
    // The port chosen: the session's once start-up has given it one, else the one start-up
    // read.
    const std::string& comName() const;
    ServingSession& session() { return serving; }
    const ServingSession& session() const { return serving; }

    // The port error and the history lines the session reported, shown now that the
    // window's loop got to them: the port error in its own box, the lines in one error box.
    void showPendingErrors();

    // SessionEvents
    void showPortError(std::string_view message) override;
    void historyStopped(std::string_view line) override;
    void portChanged(const PortStatus& status) override;
    void driveMounted(std::int32_t drive, const std::filesystem::path& path) override;
    void driveUnmounted(std::int32_t drive) override;
    void driveProtectionChanged(std::int32_t drive, bool on) override;

  private:
    bool readStartupSettings();
    void mountStartupDrives(bool withRemembered);
    std::string scratchStartupDrives();
    void showPortList(const std::string& name);
    void show(std::int32_t drive);
    // Whether a drive that holds an image may take another: the operator is asked.
    bool replaceAllowed(std::int32_t drive, const std::filesystem::path& incoming);
    // Mounts into a drive, keeping its protection when it held an image.
    bool replace(std::int32_t drive, const std::filesystem::path& path);
    bool replaceNow(std::int32_t drive, const std::filesystem::path& path);
    bool mountNow(std::int32_t drive, const std::filesystem::path& path, bool scratch);
    void unloadNow(std::int32_t drive);
    void setProtectedNow(std::int32_t drive, bool on);
    void choiceChangedNow(ChangedList changed);
    void rememberNow(std::int32_t drive);
    static bool isWindowDrive(std::int32_t drive) { return drive >= 0 && drive < kWindowDrives; }

    WindowView& view;
    SettingsStore& settings;
    PortLister listPorts;
    const ServerOptions& run;
    const std::string defaultComName;
    ServingSession serving;

    // A port error reported inside a tick, waiting for the window's loop to show it.
    std::optional<std::string> pendingPortError;
    // Lines about histories that stopped, waiting likewise.
    std::string pendingLines;
    bool errorsPosted() const { return pendingPortError.has_value() || !pendingLines.empty(); }
    // What start-up read, saved again in place of a choice the command line overrode.
    std::string storedComName;
    std::int32_t storedBaudIndex = 0;
    bool portOverridden = false;
    bool baudOverridden = false;
    bool startingUp = false;
    // Start-up and shutdown change drives on the command line's or their own behalf; only the
    // operator's changes (and the control page's) are remembered.
    bool quiet = false;
    bool done = false;
    bool closeWaits = false;
    // Start-up read the remembered drives, so closing writes them back; a start-up cut short
    // by a refused value leaves them stored as they were.
    bool drivesRead = false;
    // What each drive will be remembered as: what start-up read (even an image that is not
    // there now: it may be on a disk not yet plugged in), until the operator changes it.
    std::array<std::optional<RememberedMount>, kWindowDrives> remembered{};
    // Where the file dialogs open: the folder of the image chosen last.
    std::filesystem::path lastFolder;
};

}  // namespace corvid
