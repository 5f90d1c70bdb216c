#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/cli/options.h"
#include "core/images/remembered_mounts.h"
#include "core/protocol/serial_device.h"
#include "core/session/serving_session.h"
#include "core/session/settings_rules.h"
#include "core/session/settings_store.h"
#include "frontend/console/console_host.h"
#include "frontend/presenter/window_presenter.h"
#include "platform/win32/arrival_watch.h"

// The seams of the native window and the Windows headless server: everything they reach
// outside themselves. The program fills them with the Win32 serial backend, the COM port list
// and the registry store; tests fill them with fakes. Text is UTF-8 throughout.

struct HWND__;

namespace corvid::win32 {

using WindowHandle = HWND__*;

using ListedComPort = PortEntry;

// The ports that open now, in ascending number order.
using PortLister = std::function<std::vector<ListedComPort>()>;

// The program's saved values under its registry key.
using SettingsStore = corvid::SettingsStore;

// Asks the operator for image files: the full path, or nothing when cancelled. `folder` is
// where the dialog opens (the one used last), empty for the system's choice.
class ImageChooser {
  public:
    virtual ~ImageChooser() = default;
    virtual std::optional<std::string> chooseImage(WindowHandle owner, std::string_view fileName,
                                                   std::string_view folder) = 0;
    // A name for a new image. The file may exist: creating it refuses to replace one.
    virtual std::optional<std::string> chooseNewImage(WindowHandle owner,
                                                      std::string_view folder) = 0;
};

// The window's modal message boxes; the session goes on serving while one is shown.
class MessageBoxes {
  public:
    virtual ~MessageBoxes() = default;
    // The error report: error icon, one OK button, the application's title.
    virtual void showError(WindowHandle owner, std::string_view text) = 0;
    // The one port error message.
    virtual void showPortError(WindowHandle owner, std::string_view text) = 0;
    // A question with Yes and No, No the default; true for Yes.
    virtual bool askYesNo(WindowHandle owner, std::string_view question) = 0;
};

// Everything the window needs. The pointers must outlive the window.
struct WindowServices {
    SerialDevice* serial = nullptr;
    // Says when bytes reach `serial`; may be null (fakes), and the session then serves what
    // its ticks find.
    ArrivalWatch* arrivals = nullptr;
    PortLister listPorts;
    SettingsStore* settings = nullptr;
    ImageChooser* chooser = nullptr;
    MessageBoxes* boxes = nullptr;
    // The port tried when none is saved.
    std::string defaultComName = "COM1";
    // The run's choices: the command line's (the port, the rate and the drives held for this
    // run only, how the session serves, the control page) or the demo's.
    const ServerOptions* run = nullptr;
    // Runs one of the window's own dialogs (the history) until it closes; empty for the
    // ordinary modal loop. Tests answer the dialog through its controls instead.
    std::function<void(WindowHandle dialog)> runDialog;
    // The control page over the window's drives, started as `run` asks once the window exists
    // and stopped before it goes; none when null.
    ControlPageLauncher* controlPage = nullptr;
};

}  // namespace corvid::win32
