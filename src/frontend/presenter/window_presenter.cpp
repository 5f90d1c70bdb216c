/*
 * Drives the main window. WindowPresenter stands between a WindowView, a SettingsStore and the
 * ServingSession it holds, turning the operator's choices into port openings and mounts, and
 * turning the session's callbacks (drive mounted, port changed, port errors) back into view
 * updates. start reads the settings, applies the command line, opens the port and mounts drives
 * before serving starts. close finishes serving and writes the settings. Changes that would cut
 * into an exchange wait for whenPortFree or whenDriveFree. While quiet is set, drive changes leave
 * the remembered table alone, and close saves that table.
 */
#include "frontend/presenter/window_presenter.h"

#include <algorithm>

#include "app/commands/history_commands.h"
#include "core/images/blank_image.h"
#include "core/images/file_names.h"
#include "core/protocol/baud_rates.h"
#include "core/session/mount_memory.h"
#include "core/session/port_state_text.h"
#include "core/session/settings_rules.h"

namespace corvid {

namespace {

constexpr std::u16string_view kProtectedMark = u"[protected] ";
constexpr std::u16string_view kScratchMark = u"[scratch] ";

// The baud-rate entry that offers `rate`, or -1.
int entryForRate(std::int32_t rate) {
    for (std::size_t i = 0; i < baudChoices.size(); ++i) {
        if (baudChoices[i].rate == rate) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

// Copies the path's UTF-8 bytes into a plain std::string unchanged.
std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// Only spaces and tabs count as blank. Trailing ones go first, then leading ones, so "  COM3\t"
// becomes "COM3".
std::string trimmed(std::string text) {
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    while (!text.empty() && blank(static_cast<unsigned char>(text.back()))) {
        text.pop_back();
    }
    const auto first = std::find_if_not(
        text.begin(), text.end(), [&](char c) { return blank(static_cast<unsigned char>(c)); });
    text.erase(text.begin(), first);
    return text;
}

// Empty lines are skipped, and a line feed goes only between lines. For example, "a" plus "b"
// gives "a\nb", and "" plus "b" gives "b".
void addLine(std::string& lines, std::string_view line) {
    if (line.empty()) {
        return;
    }
    if (!lines.empty()) {
        lines.push_back('\n');
    }
    lines.append(line);
}

struct OfferedShape {
    DriveAction action;
    std::string_view label;
    std::string_view geometry;  // as --geometry takes it
};
// Entry i fills slot i of the menu's new-image list, and its geometry is parsed when that entry is
// chosen.
constexpr std::array<OfferedShape, 3> kOfferedShapes{{
    {DriveAction::New8in, "8-inch (77 \u00d7 4384)", "8in"},
    {DriveAction::NewMinidisk, "Minidisk (35 \u00d7 2192)", "minidisk"},
    {DriveAction::NewHd8mb, "8 MB hard disk (2048 \u00d7 4384)", "hd8mb"},
}};

}  // namespace

// The marks come before the shortened name, protection first. For example, a protected scratch
// drive reads "[protected] [scratch] " followed by ShortenFileName's result.
std::u16string drivePathText(std::u16string_view path, bool writeProtected, bool scratch) {
    std::u16string text = writeProtected ? std::u16string(kProtectedMark) : std::u16string();
    if (scratch) {
        text.append(kScratchMark);
    }
    text.append(ShortenFileName(path));
    return text;
}

// serving gets *this as the receiver of its drive and port callbacks.
WindowPresenter::WindowPresenter(SerialDevice& device, DriveDisplay& display, WindowView& view,
                                 SettingsStore& settings, PortLister listPorts,
                                 ServingSession::Clock clock, const ServerOptions& run,
                                 std::string defaultComName)
    : view(view),
      settings(settings),
      listPorts(std::move(listPorts)),
      run(run),
      defaultComName(std::move(defaultComName)),
      serving(device, display, *this, std::move(clock), run.session) {}

// ---- Start-up and shutdown ----

void WindowPresenter::start() {
    view.showPortState(portStateText());
    // Start-up mounts must not overwrite the remembered table, which mountStartupDrives fills from
    // the settings.
    quiet = true;
    const bool whole = readStartupSettings();
    if (whole) {
        // The command line's choices hold for this run only.
        portOverridden = !run.port.empty();
        if (run.baudRateGiven) {
            view.showBaudChoice(entryForRate(run.baudRate));
            baudOverridden = true;
        }
        // The box shows the --port name when one is given, otherwise the saved name.
        showPortList(portOverridden ? run.port : storedComName);
        // A port that will not open at start-up is not reported: the server idles until the
        // operator chooses a port or a rate.
        startingUp = true;
        choiceChanged(ChangedList::None);
        startingUp = false;
    }
    // A refused value skips the rest of start-up (no port list, no port, no remembered
    // drives, no poller); what the command line asked for is still mounted.
    mountStartupDrives(whole);
    quiet = false;
    if (whole) {
        // Serving starts only when every setting was accepted.
        serving.start();
    }
}

// Reads four settings in order. The first one refused shows the invalid-data message and returns
// false: later ones stay unread, and earlier ones stay applied. For example, a refused baud index
// leaves storedComName set but the window unplaced.
bool WindowPresenter::readStartupSettings() {
    const auto refuse = [this](std::string_view name) {
        view.showError(invalidDataTypeMessage(name));
        return false;
    };
    const SettingRead<std::string> com =
        readTextSetting(settings.read(kComNameSetting), defaultComName);
    if (!com.accepted) {
        return refuse(kComNameSetting);
    }
    // The fallback port name for comName(), and what close saves while the command line overrides
    // the port.
    storedComName = com.value;

    const SettingRead<std::int32_t> baud = readIntegerSetting(settings.read(kBaudIndexSetting), 0);
    if (!baud.accepted) {
        return refuse(kBaudIndexSetting);
    }
    storedBaudIndex = baud.value;
    view.showBaudChoice(baudSelectionForIndex(baud.value));

    // A refused position leaves the window where it was laid out.
    const SettingRead<std::int32_t> top =
        readIntegerSetting(settings.read(kFormTopSetting), kDefaultFormPosition);
    if (!top.accepted) {
        return refuse(kFormTopSetting);
    }
    // Only the vertical position changes here. The horizontal one is set below, keeping this
    // vertical one.
    view.placeAt(view.place().first, top.value);

    const SettingRead<std::int32_t> left =
        readIntegerSetting(settings.read(kFormLeftSetting), kDefaultFormPosition);
    if (!left.accepted) {
        return refuse(kFormLeftSetting);
    }
    // Not held to the screen: the window goes where it was.
    view.placeAt(left.value, view.place().second);
    return true;
}

// Without remembered drives, mounts stays empty and drivesRead stays false, so close writes no
// drive entries.
void WindowPresenter::mountStartupDrives(bool withRemembered) {
    std::vector<RememberedMount> mounts;
    if (withRemembered) {
        mounts =
            readRememberedDrives([this](std::string_view name) { return settings.read(name); });
        drivesRead = true;
        // remembered is indexed by drive number, and only window drives are kept.
        for (const RememberedMount& mount : mounts) {
            if (isWindowDrive(mount.drive)) {
                remembered[static_cast<std::size_t>(mount.drive)] = mount;
            }
        }
        // A drive named on the command line takes that image for this run instead.
        std::erase_if(mounts, [this](const RememberedMount& mount) {
            return std::ranges::any_of(
                run.drives, [&](const DriveImage& asked) { return asked.drive == mount.drive; });
        });
    }
    // The failure text from remembered mounts starts the list that the command-line failures are
    // added to.
    std::string failures = mountRemembered(
        mounts, [this](MountRequest request) { return serving.mount(std::move(request)); });
    for (const DriveImage& asked : run.drives) {
        const std::int32_t drive = asked.drive;
        const std::filesystem::path path = pathFromUtf8(asked.path);
        if (!isWindowDrive(drive)) {
            addLine(failures, "There is no drive " + std::to_string(drive) + " in the window");
            continue;
        }
        // Mounted unprotected and not as scratch. --protect and --scratch are applied afterwards.
        const MountResult result = serving.mount(MountRequest::byName(drive, path, false));
        if (!result.mounted) {
            addLine(failures, result.error);
        }
    }
    // Scratch runs after every mount, so it applies to a remembered image as well as one from the
    // command line.
    addLine(failures, scratchStartupDrives());
    // --protect needs the drive to hold an image already, and it runs after the scratch remounts.
    for (const std::int32_t drive : run.protectedDrives) {
        if (!isWindowDrive(drive) || !serving.drives().isLoaded(drive)) {
            addLine(failures, "--protect " + std::to_string(drive) + ": drive " +
                                  std::to_string(drive) + " has no image");
            continue;
        }
        serving.setProtected(drive, true);
    }
    // All start-up failures appear in one box, one per line.
    if (!failures.empty()) {
        view.showError(failures);
    }
}

// Remounts the image already held, with the scratch flag and the protection it had. Returns one
// failure line per drive that could not be remounted.
std::string WindowPresenter::scratchStartupDrives() {
    std::string failures;
    for (const std::int32_t drive : run.scratchDrives) {
        if (!isWindowDrive(drive) || !serving.drives().isLoaded(drive)) {
            addLine(failures, "--scratch " + std::to_string(drive) + ": drive " +
                                  std::to_string(drive) + " has no image");
            continue;
        }
        // Its remembered entry stays as it was: a scratch disk is for this run only.
        const MountResult again = serving.mount(MountRequest::byName(
            drive, serving.drives().mountedPath(drive), serving.drives().isProtected(drive), true));
        if (!again.mounted) {
            addLine(failures, again.error);
        }
    }
    return failures;
}

// After close, or with no exchange under way, closing goes ahead. Otherwise it is refused, and a
// single whenPortFree callback, guarded by closeWaits, posts the close again once the port is
// free.
bool WindowPresenter::mayClose() {
    if (done || !serving.exchangeInProgress()) {
        return true;
    }
    if (!closeWaits) {
        closeWaits = true;
        serving.whenPortFree([this] {
            closeWaits = false;
            view.postClose();
        });
    }
    return false;
}

void WindowPresenter::close() {
    if (done) {
        return;
    }
    // done makes a second close a no-op, and makes showPendingErrors show nothing.
    done = true;
    // Any drive callbacks raised by finish then leave remembered as it is, so close saves the
    // drives as they stood.
    quiet = true;
    serving.finish();
    if (!run.saveSettings) {
        return;
    }
    const auto [left, top] = view.place();
    // Override flags pick the stored values, so this run's command line does not change what is
    // saved.
    const std::string& comToSave = portOverridden ? storedComName : comName();
    const int baudToSave = baudOverridden ? storedBaudIndex : view.baudEntry();
    std::vector<SettingWrite> writes = settingsToWrite(comToSave, baudToSave, top, left);
    if (drivesRead) {
        std::vector<RememberedMount> mounts;
        for (const std::optional<RememberedMount>& mount : remembered) {
            if (mount) {
                mounts.push_back(*mount);
            }
        }
        for (SettingWrite& write : rememberedDrivesToWrite(mounts)) {
            writes.push_back(std::move(write));
        }
    }
    for (const SettingWrite& write : writes) {
        // The first failed write is shown and the remaining writes are skipped.
        const std::string failure = settings.write(write.name, write.text);
        if (!failure.empty()) {
            // Images and port are closed already; nothing is served after this.
            view.showError(failure);
            return;
        }
    }
}

// ---- The port ----

const std::string& WindowPresenter::comName() const {
    // The name stored in the settings is used until the session names a port.
    return serving.portName().empty() ? storedComName : serving.portName();
}

std::string WindowPresenter::portStateText() const {
    return describePortState(serving.portStatus());
}

// Closes the port first. A name the list lacks gets index -1 and is still shown in the box.
void WindowPresenter::showPortList(const std::string& name) {
    serving.closePort();
    const std::vector<PortEntry> ports = listPorts();
    view.showPorts(ports);
    const auto found =
        std::ranges::find_if(ports, [&name](const PortEntry& port) { return port.name == name; });
    // A saved name the list does not hold (a device path, a port busy now) is shown as
    // typed, and opened as such.
    view.showPortChoice(found == ports.end() ? -1 : static_cast<int>(found - ports.begin()),
                        name);
}

// Unlike showPortList, this leaves the open port as it is.
void WindowPresenter::refreshPorts() {
    std::vector<PortEntry> ports = listPorts();
    // The port in use cannot be probed by the listing, so it would drop out while open.
    const std::string& open = serving.portName();
    if (serving.portOpen() &&
        std::ranges::none_of(ports, [&open](const PortEntry& p) { return p.name == open; })) {
        ports.push_back({open, {}});
    }
    view.showPorts(ports);
}

void WindowPresenter::choiceChanged(ChangedList changed) {
    // Reopening closes the port, so it waits until no exchange is using it.
    serving.whenPortFree([this, changed] { choiceChangedNow(changed); });
}

void WindowPresenter::choiceChangedNow(ChangedList changed) {
    serving.closePort();
    // A listed port, or a name or device path the operator typed.
    const std::string chosen = trimmed(view.portText());
    // The operator's own choice ends the command line's for this run.
    if (!chosen.empty() && changed == ChangedList::Ports) {
        portOverridden = false;
    }
    if (changed == ChangedList::Rates) {
        baudOverridden = false;
    }
    // For example, with --baud given and only the port changed, the command line's rate is kept.
    const std::int32_t rate = baudOverridden ? run.baudRate : baudRateForIndex(view.baudEntry());
    // An empty box (a port that failed to open) leaves the port chosen before.
    const std::string name = chosen.empty() ? comName() : chosen;
    const PortOpenResult result = serving.openPort(
        name, rate, startingUp ? FailureReport::Silent : FailureReport::Message);
    // On failure the box is cleared, so a later change with an empty box falls back to comName().
    if (!result.ok()) {
        view.showPortChoice(-1, {});
    }
}

void WindowPresenter::portChanged(const PortStatus& status) {
    view.showPortState(describePortState(status));
}

void WindowPresenter::showPortError(std::string_view message) {
    // Reported from inside a tick: a modal box there would tick the session again from its
    // own loop. The window's loop shows it once the tick has returned; errors reported
    // before then are one box.
    const bool posted = errorsPosted();
    // Only the latest port error is kept, while history lines below add up.
    pendingPortError = std::string(message);
    if (!posted) {
        view.postErrors();
    }
}

void WindowPresenter::historyStopped(std::string_view line) {
    // Also from inside a tick, when the lamps go grey.
    const bool posted = errorsPosted();
    addLine(pendingLines, line);
    if (!posted) {
        view.postErrors();
    }
}

// Each text is taken out and cleared before it is shown. A moved-from string's contents are
// unspecified, and reports made while the box is open start a new batch.
void WindowPresenter::showPendingErrors() {
    if (done) {
        return;
    }
    if (pendingPortError) {
        const std::string text = std::move(*pendingPortError);
        pendingPortError.reset();
        view.showPortError(text);
    }
    if (!pendingLines.empty()) {
        const std::string text = std::move(pendingLines);
        pendingLines.clear();
        view.showError(text);
    }
}

// ---- Drives ----

DriveMenu WindowPresenter::driveMenu(std::int32_t drive) const {
    // Load and Load as scratch are offered only for an empty drive, and Unload only for a loaded
    // one. Write-protect can be toggled only when the file is not read-only.
    const bool loaded = isWindowDrive(drive) && serving.drives().isLoaded(drive);
    // Protection belongs to a loaded image; a file that can only be read stays protected.
    const bool canToggle = loaded && !serving.drives().isReadOnly(drive);
    DriveMenu menu;
    menu.items = {{
        {DriveAction::Load, "Load\u2026", !loaded, false, false},
        {DriveAction::LoadScratch, "Load as scratch\u2026", !loaded, false, false},
        {DriveAction::Unload, "Unload", loaded, false, false},
        {DriveAction::WriteProtect, "Write-protect", canToggle,
         loaded && serving.drives().isProtected(drive), true},
        // A scratch drive keeps no history: its writes go anyway.
        {DriveAction::History, "History\u2026", loaded && serving.drives().keepsHistory(drive),
         false, false},
    }};
    menu.newImageTitle = "New image\u2026";
    // The new-image entries are always enabled, and the ones chosen for a loaded drive go through
    // replaceAllowed.
    for (std::size_t i = 0; i < kOfferedShapes.size(); ++i) {
        menu.newImage[i] = {kOfferedShapes[i].action, kOfferedShapes[i].label, true, false};
    }
    return menu;
}

void WindowPresenter::act(std::int32_t drive, DriveAction action) {
    switch (action) {
        case DriveAction::Load:
            load(drive);
            return;
        case DriveAction::Unload:
            unload(drive);
            return;
        case DriveAction::WriteProtect:
            setProtected(drive, !serving.drives().isProtected(drive));
            return;
        case DriveAction::New8in:
        case DriveAction::NewMinidisk:
        case DriveAction::NewHd8mb:
            newImage(drive, action);
            return;
        case DriveAction::LoadScratch:
            loadScratch(drive);
            return;
        case DriveAction::History:
            showHistory(drive);
            return;
    }
}

void WindowPresenter::load(std::int32_t drive) {
    // The action is ignored if the drive filled up after the menu was shown.
    if (!isWindowDrive(drive) || serving.drives().isLoaded(drive)) {
        return;
    }
    // Load is offered only while the drive is empty, so the dialog opens with no name.
    const std::optional<std::filesystem::path> chosen = view.chooseImage(lastFolder);
    if (chosen) {
        mount(drive, *chosen);
    }
}

void WindowPresenter::loadScratch(std::int32_t drive) {
    if (!isWindowDrive(drive) || serving.drives().isLoaded(drive)) {
        return;
    }
    const std::optional<std::filesystem::path> chosen = view.chooseImage(lastFolder);
    if (chosen) {
        mount(drive, *chosen, true);
    }
}

// Returns true when the mount is deferred behind a busy drive. A later failure is then shown by
// mountNow.
bool WindowPresenter::mount(std::int32_t drive, const std::filesystem::path& path, bool scratch) {
    if (!isWindowDrive(drive)) {
        return false;
    }
    if (serving.driveBusy(drive)) {
        serving.whenDriveFree(drive,
                              [this, drive, path, scratch] { mountNow(drive, path, scratch); });
        return true;
    }
    return mountNow(drive, path, scratch);
}

bool WindowPresenter::mountNow(std::int32_t drive, const std::filesystem::path& path,
                               bool scratch) {
    // A file that can only be read mounts write-protected; the mark in its field says so.
    const MountResult result = serving.mount(MountRequest::byName(drive, path, false, scratch));
    if (!result.mounted) {
        // The controls are refreshed to what the drive really holds before the error is shown.
        show(drive);
        view.showError(result.error);
        return false;
    }
    // The dialog's next folder changes only after a successful mount.
    if (path.has_parent_path()) {
        lastFolder = path.parent_path();
    }
    return true;
}

void WindowPresenter::unload(std::int32_t drive) {
    if (!isWindowDrive(drive)) {
        return;
    }
    // Always deferred, so an image is never unmounted mid-exchange.
    serving.whenDriveFree(drive, [this, drive] { unloadNow(drive); });
}

void WindowPresenter::unloadNow(std::int32_t drive) {
    serving.unmount(drive);
    // An empty drive's controls are reset too, as if it had held an image.
    show(drive);
    if (!quiet) {
        rememberNow(drive);
    }
}

void WindowPresenter::setProtected(std::int32_t drive, bool on) {
    if (!isWindowDrive(drive)) {
        return;
    }
    serving.whenDriveFree(drive, [this, drive, on] { setProtectedNow(drive, on); });
}

void WindowPresenter::setProtectedNow(std::int32_t drive, bool on) {
    // The drive may have been emptied while this waited.
    if (!serving.drives().isLoaded(drive)) {
        return;
    }
    // Only a failure to lift protection is reported. A failure to set it is silent.
    if (!serving.setProtected(drive, on) && !on) {
        view.showError(utf8(serving.drives().mountedPath(drive)) +
                       " can only be read, so it stays write-protected.");
    }
    show(drive);
}

// Order matters: the shape is checked, the geometry parsed, a path chosen and a replacement
// confirmed before any file is created. A refusal at any step leaves nothing on disk.
bool WindowPresenter::newImage(std::int32_t drive, DriveAction shape) {
    const auto offered = std::ranges::find_if(
        kOfferedShapes, [shape](const OfferedShape& s) { return s.action == shape; });
    if (!isWindowDrive(drive) || offered == kOfferedShapes.end()) {
        return false;
    }
    const GeometryParse geometry = parseGeometry(offered->geometry);
    if (!geometry.geometry) {
        view.showError(geometry.error);
        return false;
    }
    const std::optional<std::filesystem::path> chosen = view.chooseNewImage(lastFolder);
    if (!chosen || !replaceAllowed(drive, *chosen)) {
        return false;
    }
    const BlankImageResult made = createBlankImage(*chosen, *geometry.geometry);
    if (!made.created) {
        view.showError(made.error);
        return false;
    }
    return replace(drive, *chosen);
}

bool WindowPresenter::drop(std::int32_t drive, const std::filesystem::path& path) {
    if (!isWindowDrive(drive) || !replaceAllowed(drive, path)) {
        return false;
    }
    return replace(drive, path);
}

// An empty drive needs no question. Protection the operator chose is mentioned because replaceNow
// keeps it. Protection forced by a read-only file is not, since it goes with that file.
bool WindowPresenter::replaceAllowed(std::int32_t drive, const std::filesystem::path& incoming) {
    if (!serving.drives().isLoaded(drive)) {
        return true;
    }
    const std::string held = utf8(serving.drives().mountedPath(drive).filename());
    const std::string put = utf8(incoming.filename());
    const std::string number = std::to_string(drive);
    if (serving.drives().isProtected(drive) && !serving.drives().isReadOnly(drive)) {
        return view.askYesNo("Drive " + number + " holds \"" + held +
                             "\", write-protected. Put \"" + put +
                             "\" in its place? The drive stays write-protected.");
    }
    return view.askYesNo("Drive " + number + " holds \"" + held + "\". Put \"" + put +
                         "\" in its place?");
}

bool WindowPresenter::replace(std::int32_t drive, const std::filesystem::path& path) {
    if (serving.driveBusy(drive)) {
        serving.whenDriveFree(drive, [this, drive, path] { replaceNow(drive, path); });
        return true;
    }
    return replaceNow(drive, path);
}

bool WindowPresenter::replaceNow(std::int32_t drive, const std::filesystem::path& path) {
    if (!serving.drives().isLoaded(drive)) {
        return mountNow(drive, path, false);
    }
    // Protection the operator chose stays with the drive; one forced by a read-only file
    // goes with that file.
    const bool keepProtected =
        serving.drives().isProtected(drive) && !serving.drives().isReadOnly(drive);
    const std::filesystem::path before = serving.drives().mountedPath(drive);
    const bool beforeProtected = serving.drives().isProtected(drive);
    const MountResult result = serving.mount(MountRequest::byName(drive, path, keepProtected));
    if (result.mounted) {
        if (path.has_parent_path()) {
            lastFolder = path.parent_path();
        }
        return true;
    }
    // The drive keeps the image it held, if that can still be opened.
    serving.mount(MountRequest::byName(drive, before, beforeProtected));
    show(drive);
    if (!quiet) {
        rememberNow(drive);
    }
    view.showError(result.error);
    return false;
}

WindowPresenter::HistoryShown WindowPresenter::historyOf(std::int32_t drive) const {
    HistoryShown shown;
    // Three refusals come before any dialog: no image, an image that keeps no history, and a
    // history that cannot be read.
    if (!isWindowDrive(drive) || !serving.drives().isLoaded(drive)) {
        shown.error = "Drive " + std::to_string(drive) + " holds no image.";
        return shown;
    }
    const std::string name = utf8(serving.drives().mountedPath(drive).filename());
    if (!serving.drives().keepsHistory(drive)) {
        shown.error =
            serving.drives().isScratch(drive)
                ? "Drive " + std::to_string(drive) + " is a scratch disk: \"" + name +
                      "\" never changes, so it has no history."
                : "\"" + name + "\" in drive " + std::to_string(drive) + " keeps no history.";
        return shown;
    }
    DriveHistory history = serving.drives().history(drive);
    if (!history.error.empty()) {
        shown.error = "The history of \"" + name + "\" cannot be read: " + history.error;
        return shown;
    }
    // Newest first: the checkpoint an operator most often goes back to is a recent one.
    std::reverse(history.checkpoints.begin(), history.checkpoints.end());
    shown.dialog.title = "History of drive " + std::to_string(drive) + ": " + name;
    shown.dialog.heading =
        "Checkpoints, newest first: when each was taken, why, and the tracks written after it "
        "(how many times). Revert puts the image back as it was at the one selected.";
    for (const Checkpoint& checkpoint : history.checkpoints) {
        shown.dialog.rows.push_back(describeCheckpoint(checkpoint));
    }
    shown.dialog.revertText = "Revert\u2026";
    shown.dialog.checkpointText = "Checkpoint now";
    shown.dialog.closeText = "Close";
    // Moved after the reversal, so row i of the dialog is checkpoints[i].
    shown.checkpoints = std::move(history.checkpoints);
    return shown;
}

bool WindowPresenter::showHistory(std::int32_t drive) {
    if (!isWindowDrive(drive) || !serving.drives().isLoaded(drive)) {
        return false;
    }
    const std::filesystem::path held = serving.drives().mountedPath(drive);
    const std::string number = std::to_string(drive);
    const std::string name = utf8(held.filename());
    // The drive may have gone while the dialog was open (the control page can unmount it);
    // then nothing is done to whatever it holds now.
    const auto stillHeld = [&](std::string_view nothingDone) {
        if (serving.drives().isLoaded(drive) && serving.drives().mountedPath(drive) == held) {
            return true;
        }
        view.showError("Drive " + number + " no longer holds \"" + name + "\"; " +
                       std::string(nothingDone));
        return false;
    };
    HistoryShown shown = historyOf(drive);
    HistoryChoice choice;
    // Checkpoint now takes a checkpoint and reopens the dialog with the refreshed history. Any
    // other choice leaves the loop.
    for (;;) {
        if (!shown.error.empty()) {
            view.showError(shown.error);
            return false;
        }
        choice = view.chooseCheckpoint(shown.dialog);
        if (choice.action != HistoryChoice::Action::CheckpointNow) {
            break;
        }
        if (!stillHeld("no checkpoint was taken.")) {
            return false;
        }
        const HistoryOutcome taken = serving.checkpoint(drive);
        if (!taken.ok) {
            view.showError("No checkpoint of drive " + number + " could be taken: " + taken.error);
            return false;
        }
        shown = historyOf(drive);
    }
    // Rows outside the list are ignored as well as non-revert choices.
    if (choice.action != HistoryChoice::Action::Revert || choice.row >= shown.checkpoints.size()) {
        return false;
    }
    const Checkpoint& chosen = shown.checkpoints[choice.row];
    if (!view.askYesNo("Put \"" + name + "\" in drive " + number +
                       " back as it was at checkpoint " + std::to_string(chosen.id) + " (" +
                       checkpointTimeText(chosen.unixMs) +
                       ")? The controller sees it as a disk change. The image as it is now "
                       "stays in the history, so this can be undone.")) {
        return false;
    }
    if (!stillHeld("nothing was reverted.")) {
        return false;
    }
    // Captures by value because it may run from whenDriveFree after this method has returned.
    const auto revertNow = [this, drive, number, id = chosen.id] {
        const HistoryOutcome outcome = serving.revert(drive, id);
        if (!outcome.ok) {
            view.showError("Drive " + number + " could not be reverted: " + outcome.error);
        }
        return outcome.ok;
    };
    if (serving.driveBusy(drive)) {
        // Put back once the write in progress has ended; a failure is reported then.
        serving.whenDriveFree(drive, revertNow);
        return true;
    }
    return revertNow();
}

// Sends the drive's full state to the view, so callers can use it to reset the controls after any
// outcome.
void WindowPresenter::show(std::int32_t drive) {
    if (!isWindowDrive(drive)) {
        return;
    }
    view.showDrive(drive, {.loaded = serving.drives().isLoaded(drive),
                           .writeProtected = serving.drives().isProtected(drive),
                           .scratch = serving.drives().isScratch(drive),
                           .path = serving.drives().mountedPath(drive)});
}

// A drive that is empty or holds a scratch image has its entry cleared, so close saves nothing for
// it.
void WindowPresenter::rememberNow(std::int32_t drive) {
    if (!isWindowDrive(drive)) {
        return;
    }
    std::optional<RememberedMount>& entry = remembered[static_cast<std::size_t>(drive)];
    // A scratch disk is for this run only: mounted again as an ordinary drive, its writes
    // would reach the image.
    if (serving.drives().isLoaded(drive) && !serving.drives().isScratch(drive)) {
        entry = RememberedMount{.drive = drive,
                                .writeProtected = serving.drives().isProtected(drive),
                                .path = utf8(serving.drives().mountedPath(drive))};
    } else {
        entry.reset();
    }
}

// Session callbacks. Each one refreshes the drive's controls, and outside quiet spells updates the
// remembered entry.
void WindowPresenter::driveMounted(std::int32_t drive, const std::filesystem::path&) {
    show(drive);
    if (!quiet) {
        rememberNow(drive);
    }
}

void WindowPresenter::driveUnmounted(std::int32_t drive) {
    show(drive);
    if (!quiet) {
        rememberNow(drive);
    }
}

void WindowPresenter::driveProtectionChanged(std::int32_t drive, bool) {
    show(drive);
    if (!quiet) {
        rememberNow(drive);
    }
}

}  // namespace corvid
