#include "frontend/console/console_server.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "app/console/console_events.h"
#include "app/console/minute_trace.h"
#include "app/doctor/verdicts.h"
#include "core/display/drive_display.h"
#include "core/images/remembered_mounts.h"
#include "core/protocol/line_address.h"
#include "core/session/mount_memory.h"
#include "core/session/serving_session.h"
#include "core/session/session_drive_control.h"
#include "core/version.h"
#include "platform/port_facts.h"

namespace corvid {

namespace {

// Exit codes: a file, port or loop that cannot be used, and a command line that asks the
// impossible.
constexpr int kCannotServe = 1;
constexpr int kBadCommandLine = 2;

void errorLine(const std::string& text) {
    std::fprintf(stderr, "corvid-server: %s\n", text.c_str());
    std::fflush(stderr);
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

std::string noImageLine(const char* option, std::int32_t drive) {
    const std::string n = std::to_string(drive);
    return std::string(option) + " " + n + ": drive " + n +
           " has no image (give one with --drive " + n + "=FILE)";
}

std::vector<RememberedMount> mountsOf(const ServingSession& session) {
    std::vector<RememberedMount> mounts;
    for (std::int32_t drive = 0; drive < kDriveSlots; ++drive) {
        // A scratch drive is for this run only: served again as an ordinary drive, its
        // writes would reach the image.
        if (session.drives().isLoaded(drive) && !session.drives().isScratch(drive)) {
            mounts.push_back({drive, session.drives().isProtected(drive),
                              utf8(session.drives().mountedPath(drive))});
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

// Keeps --state FILE equal to the mounted drives once serving has begun, with the remembered
// drives whose images could not be opened at start (a disk not plugged in yet): those stay
// until their drive is given another image or unmounted while serving. A write that fails is
// said on stderr and serving goes on.
class StateKeeper {
  public:
    explicit StateKeeper(std::optional<std::string> file) : file(std::move(file)) {}

    void attach(const ServingSession& watched) { session = &watched; }
    // Remembered, though not mounted this run.
    void keepUnmounted(std::vector<RememberedMount> mounts) { unmounted = std::move(mounts); }
    // From now on every drive change is written; the first write is the state at start.
    void begin() {
        active = file.has_value();
        save();
    }
    // Shutting down empties the drives: that must not be remembered.
    void end() { active = false; }

    // The drive was mounted, unmounted or changed while serving.
    void driveChanged(std::int32_t drive) {
        if (active) {
            forget(drive);
        }
        save();
    }
    // An unmount was asked for, of an empty drive too.
    void unmountAsked(std::int32_t drive) {
        if (active && forget(drive)) {
            save();
        }
    }

    void save() const {
        if (!active || session == nullptr) {
            return;
        }
        std::vector<RememberedMount> mounts = mountsOf(*session);
        for (const RememberedMount& kept : unmounted) {
            if (!session->drives().isLoaded(kept.drive)) {
                mounts.push_back(kept);
            }
        }
        std::ranges::sort(mounts, {}, &RememberedMount::drive);
        const std::string error = writeStateFile(pathFromUtf8(*file), mounts);
        if (!error.empty()) {
            errorLine(error);
        }
    }

  private:
    bool forget(std::int32_t drive) {
        return std::erase_if(unmounted, [drive](const RememberedMount& kept) {
                   return kept.drive == drive;
               }) > 0;
    }

    std::optional<std::string> file;
    const ServingSession* session = nullptr;
    std::vector<RememberedMount> unmounted;
    bool active = false;
};

// The remembered drives first, then the command line's (which win for the same drive), then
// --scratch and --protect. Returns 0, or the exit code after its one error line.
int mountAtStart(ServingSession& session, const ServerOptions& options, StateKeeper& state) {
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
        std::vector<RememberedMount> unmounted;
        const std::string missing =
            mountRemembered(read.mounts, [&session, &unmounted](MountRequest request) {
                const std::int32_t drive = request.drive;
                RememberedMount asked{drive, request.writeProtect, utf8(request.path)};
                const MountResult mounted = session.mount(std::move(request));
                historyWarning(drive, mounted);
                if (!mounted.mounted) {
                    unmounted.push_back(std::move(asked));
                }
                return mounted;
            });
        if (!missing.empty()) {
            errorLine(missing);
        }
        state.keepUnmounted(std::move(unmounted));
    }
    for (const DriveImage& drive : options.drives) {
        const MountResult mounted = session.mount(MountRequest::byName(
            drive.drive, pathFromUtf8(drive.path), contains(options.protectedDrives, drive.drive),
            contains(options.scratchDrives, drive.drive)));
        if (!mounted.mounted) {
            errorLine(mounted.error);
            return kCannotServe;
        }
        historyWarning(drive.drive, mounted);
    }
    for (const std::int32_t drive : options.scratchDrives) {
        if (!session.drives().isLoaded(drive)) {
            errorLine(noImageLine("--scratch", drive));
            return kBadCommandLine;
        }
        if (!session.drives().isScratch(drive)) {
            // Remembered in the state file: served as a scratch disk this run.
            const MountResult again =
                session.mount(MountRequest::byName(drive, session.drives().mountedPath(drive),
                                                   session.drives().isProtected(drive), true));
            if (!again.mounted) {
                errorLine(again.error);
                return kCannotServe;
            }
        }
    }
    for (const std::int32_t drive : options.protectedDrives) {
        if (!session.drives().isLoaded(drive)) {
            errorLine(noImageLine("--protect", drive));
            return kBadCommandLine;
        }
        session.setProtected(drive, true);
    }
    return 0;
}

// Opens the line; the one error line when it cannot be opened.
std::optional<std::string> openLine(ServingSession& session, const ServerOptions& options) {
    const PortOpenResult opened =
        session.openPort(options.port, options.baudRate, FailureReport::Silent);
    if (opened.ok()) {
        return std::nullopt;
    }
    std::string line = portOpenErrorLine(
        options.port, options.baudRate, opened.failure == PortOpenResult::Failure::Settings,
        opened.reason, opened.permissionDenied ? deniedPortAdvice() : "");
    // Still one line: the system's reason, then where to look for the right name.
    if (opened.notFound) {
        line += "; " + missingPortHint(options.port);
    }
    return line;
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
        if (session.drives().isScratch(drive)) {
            std::printf("drive %d: %s (scratch: its writes are thrown away at the end)\n", drive,
                        utf8(session.drives().mountedPath(drive)).c_str());
        }
    }
    if (session.drives().loadedMask() == 0) {
        std::printf("no drives mounted\n");
    }
    std::fflush(stdout);
}

}  // namespace

int runConsoleServer(const ServerOptions& options, ConsoleHost& host, ControlPageLauncher* page,
                     const std::function<void()>& serving) {
    if (options.controlPort != 0 && page == nullptr) {
        errorLine("--control: this build has no control page");
        return kBadCommandLine;
    }
    NullDisplay display;
    ConsoleEvents console(options.trace ? stdout : nullptr, stderr,
                          [&host] { return host.timeOfDay(); });
    MinuteTrace minutes(console, options.trace ? stdout : nullptr,
                        [&host] { return host.timeOfDay(); });
    StateKeeper state(options.stateFile);
    DriveChangeTap events(minutes, [&state](std::int32_t drive) { state.driveChanged(drive); });
    host.line().setIdleLimit(std::chrono::seconds(options.listenIdleLimitSeconds));
    ServingSession session(host.line(), display, events, steadyNow, options.session);
    state.attach(session);
    minutes.attach(session);

    // Everything is opened before anything is served; a failure leaves nothing open.
    if (const int failed = mountAtStart(session, options, state); failed != 0) {
        session.unmountAll();
        return failed;
    }
    if (const std::optional<std::string> failed = openLine(session, options)) {
        session.unmountAll();
        errorLine(*failed);
        return kCannotServe;
    }
    SessionDriveControl control(session, kDriveSlots);
    control.whenUnmountAsked([&state](std::int32_t drive) { state.unmountAsked(drive); });
    if (options.controlPort != 0) {
        std::string error;
        if (!page->start(options, control, host.dispatch(), error)) {
            session.finish();
            errorLine(error);
            return kCannotServe;
        }
    }

    host.catchStops();
    if (const std::string warning = openListenerWarning(options.port); !warning.empty()) {
        errorLine(warning);
    }
    // Written before the start line: whoever reads that line finds the file as it is served.
    state.begin();
    printServing(session, options);

    session.start();
    const std::string stopped = host.serve(session, options.session.lowLatency, serving);
    std::printf("line at stop: %s\n", describeTotals(LineTotals::of(session.counters())).c_str());

    if (options.controlPort != 0) {
        page->stop();
    }
    state.end();
    session.finish();
    if (!stopped.empty()) {
        errorLine(stopped);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    host.finished();
    return stopped.empty() ? 0 : kCannotServe;
}

}  // namespace corvid
