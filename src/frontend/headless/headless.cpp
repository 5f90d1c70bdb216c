#include "frontend/headless/headless.h"

#include <QCoreApplication>
#include <QTime>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>

#include "core/display/drive_display.h"
#include "core/doctor/verdicts.h"
#include "core/images/remembered_mounts.h"
#include "core/serial/line_address.h"
#include "core/session/console_events.h"
#include "core/session/serving_session.h"
#include "core/session/session_drive_control.h"
#include "core/settings/mount_memory.h"
#include "core/version.h"
#include "frontend/control_page/control_page.h"
#include "frontend/control_page/core_image_tools.h"
#include "platform/port_facts.h"
#include "platform/qt/qt_dispatch.h"
#include "platform/qt/qt_line.h"
#include "platform/qt/qt_serial_port.h"
#include "platform/qt/qt_session_loop.h"
#include "platform/stop_signals.h"

namespace corvid {

namespace {

// Exit codes: a file or port that cannot be used, and a command line that asks the impossible.
constexpr int kCannotServe = 1;
constexpr int kBadCommandLine = 2;

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
    std::fflush(stderr);
}

std::chrono::milliseconds timeOfDay() {
    return std::chrono::milliseconds(QTime::currentTime().msecsSinceStartOfDay());
}

ServingSession::Time steadyNow() {
    return std::chrono::steady_clock::now().time_since_epoch();
}

bool contains(const std::vector<std::int32_t>& drives, std::int32_t drive) {
    return std::find(drives.begin(), drives.end(), drive) != drives.end();
}

std::string utf8(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

std::vector<RememberedMount> mountsOf(const ServingSession& session) {
    std::vector<RememberedMount> mounts;
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        // A scratch drive is for this run only: served again as an ordinary drive, its
        // writes would reach the image.
        if (session.isLoaded(drive) && !session.isScratch(drive)) {
            mounts.push_back({drive, session.isProtected(drive), utf8(session.mountedPath(drive))});
        }
    }
    return mounts;
}

// A mount's history trouble, as a warning: serving goes on without it.
void historyWarning(std::int32_t drive, const MountResult& mounted) {
    if (mounted.mounted && !mounted.historyNotice.empty()) {
        errorLine("drive " + std::to_string(drive) + ": " + mounted.historyNotice);
    }
}

// Keeps --state FILE equal to the mounted drives once serving has begun; a write that fails
// is said on stderr and serving goes on.
class StateKeeper {
  public:
    explicit StateKeeper(std::optional<std::string> file) : file(std::move(file)) {}

    void attach(const ServingSession& watched) { session = &watched; }
    // From now on every drive change is written; the first write is the state at start.
    void begin() {
        active = file.has_value();
        save();
    }
    // Shutting down empties the drives: that must not be remembered.
    void end() { active = false; }

    void save() const {
        if (!active || session == nullptr) {
            return;
        }
        const std::string error = writeStateFile(pathFromUtf8(*file), mountsOf(*session));
        if (!error.empty()) {
            errorLine(error);
        }
    }

  private:
    std::optional<std::string> file;
    const ServingSession* session = nullptr;
    bool active = false;
};

// The remembered drives first, then the command line's (which win for the same drive), then
// --protect. Returns 0, or the exit code after its one error line.
int mountAtStart(ServingSession& session, const ServerOptions& options) {
    if (options.stateFile) {
        StateFileRead read = readStateFile(pathFromUtf8(*options.stateFile));
        if (!read.error.empty()) {
            errorLine(read.error);
            return kCannotServe;
        }
        std::erase_if(read.mounts, [&options](const RememberedMount& remembered) {
            return std::any_of(
                options.drives.begin(), options.drives.end(),
                [&](const DriveImage& given) { return given.drive == remembered.drive; });
        });
        const std::string missing = mountRemembered(
            read.mounts,
            [&session](std::int32_t drive, const std::filesystem::path& path, bool protect) {
                const MountResult mounted = session.mount(drive, path, protect);
                historyWarning(drive, mounted);
                return mounted;
            });
        if (!missing.empty()) {
            errorLine(missing);
        }
    }
    for (const DriveImage& drive : options.drives) {
        const MountResult mounted = session.mount(drive.drive, pathFromUtf8(drive.path),
                                                  contains(options.protectedDrives, drive.drive),
                                                  contains(options.scratchDrives, drive.drive));
        if (!mounted.mounted) {
            errorLine(mounted.error);
            return kCannotServe;
        }
        historyWarning(drive.drive, mounted);
    }
    for (const std::int32_t drive : options.scratchDrives) {
        if (!session.isLoaded(drive)) {
            errorLine("--scratch " + std::to_string(drive) + ": drive " + std::to_string(drive) +
                      " has no image (give one with --drive " + std::to_string(drive) + "=FILE)");
            return kBadCommandLine;
        }
        if (!session.isScratch(drive)) {
            // Remembered in the state file: served as a scratch disk this run.
            const MountResult again =
                session.mount(drive, session.mountedPath(drive), session.isProtected(drive), true);
            if (!again.mounted) {
                errorLine(again.error);
                return kCannotServe;
            }
        }
    }
    for (const std::int32_t drive : options.protectedDrives) {
        if (!session.isLoaded(drive)) {
            errorLine("--protect " + std::to_string(drive) + ": drive " + std::to_string(drive) +
                      " has no image (give one with --drive " + std::to_string(drive) + "=FILE)");
            return kBadCommandLine;
        }
        session.setProtected(drive, true);
    }
    return 0;
}

void printServing(const ServingSession& session, const ServerOptions& options) {
    std::printf("corvid-server %s %s\n", kVersion,
                servingLineText(options.port, options.baudRate).c_str());
    const std::vector<RememberedMount> mounts = mountsOf(session);
    for (const RememberedMount& mount : mounts) {
        std::printf("drive %d: %s%s\n", mount.drive, mount.path.c_str(),
                    mount.writeProtected ? " (write-protected)" : "");
    }
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        if (session.isScratch(drive)) {
            std::printf("drive %d: %s (scratch: its writes are thrown away at the end)\n", drive,
                        utf8(session.mountedPath(drive)).c_str());
        }
    }
    if (mounts.empty() && session.loadedMask() == 0) {
        std::printf("no drives mounted\n");
    }
    std::fflush(stdout);
}

std::unique_ptr<ControlPage> startControlPage(const ServerOptions& options, DriveControl& control,
                                              std::string& error) {
    ControlPageOptions page;
    page.address = options.controlAddress;
    page.port = options.controlPort;
    page.imagesDir = pathFromUtf8(options.imagesDir);
    if (options.controlTokenFile) {
        page.tokenFile = pathFromUtf8(*options.controlTokenFile);
    }
    ControlPage::Started started = ControlPage::start(page, control, control::coreImageTools(),
                                                      qtSessionDispatch(), std::cout);
    std::cout.flush();
    error = std::move(started.error);
    return std::move(started.page);
}

}  // namespace

int runHeadless(int argc, char** argv, const ServerOptions& options,
                const std::function<void()>& serving) {
    QCoreApplication app(argc, argv);
    QtLine port;
    port.setNotice(errorLine);
    NullDisplay display;
    ConsoleEvents console(options.trace ? stdout : nullptr, stderr, timeOfDay);
    StateKeeper state(options.stateFile);
    DriveChangeTap events(console, [&state] { state.save(); });
    ServingSession session(port, display, events, steadyNow,
                           {.syncWrites = options.sync, .lowLatency = options.lowLatency});
    state.attach(session);
    session.keepHistories(options.keepHistory, options.historyLimitBytes);

    // Everything is opened before anything is served; a failure leaves nothing open.
    if (const int failed = mountAtStart(session, options); failed != 0) {
        session.unmountAll();
        return failed;
    }
    const PortOpenResult opened =
        session.openPort(options.port, options.baudRate, FailureReport::Silent);
    if (!opened.ok()) {
        session.unmountAll();
        std::string line = portOpenErrorLine(options.port, options.baudRate,
                                             opened.failure == PortOpenResult::Failure::Settings,
                                             opened.reason, opened.permissionDenied);
        // Still one line: the system's reason, then where to look for the right name.
        if (opened.notFound) {
            line += "; " + missingPortHint(options.port);
        }
        errorLine(line);
        return kCannotServe;
    }
    SessionDriveControl control(session, kDriveSlots);
    std::unique_ptr<ControlPage> page;
    if (options.controlPort != 0) {
        std::string error;
        page = startControlPage(options, control, error);
        if (!page) {
            session.unmountAll();
            session.closePort();
            errorLine(error);
            return kCannotServe;
        }
    }

    // Stopping is set up before the start line goes out: whoever sees the line may send
    // SIGTERM at once and must get a clean shutdown, not the signal's default action.
    StopSignals stop(app);
    if (const std::string warning = openListenerWarning(options.port); !warning.empty()) {
        errorLine(warning);
    }
    printServing(session, options);
    state.begin();

    QtSessionLoop loop(session, &port);
    session.start();
    if (serving) {
        serving();
    }
    app.exec();

    page.reset();
    loop.stop();
    state.end();
    session.unmountAll();
    session.closePort();
    return 0;
}

int runListPorts(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QList<ListedPort> ports = availablePorts();
    if (ports.isEmpty()) {
        std::printf("No serial port can be opened now.\n");
    }
    qsizetype width = 0;
    for (const ListedPort& p : ports) {
        width = std::max(width, p.name.size());
    }
    for (const ListedPort& p : ports) {
        const QString line =
            p.description.isEmpty() ? p.name : p.name.leftJustified(width + 2) + p.description;
        std::printf("%s\n", line.toLocal8Bit().constData());
    }
    const std::vector<DeniedPort> denied = portsDeniedToUser();
    if (const std::optional<std::string> hint = listPortsPermissionHint(denied)) {
        std::printf("%s\n", hint->c_str());
    }
    return 0;
}

}  // namespace corvid
