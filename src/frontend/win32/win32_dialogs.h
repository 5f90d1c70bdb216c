#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "frontend/win32/win32_services.h"

namespace corvid::win32 {

// The system's file-open dialog: "Disk Image Files" (*.dsk) or "All Files" (*.*). The filter
// last confirmed with OK is preselected next time, whichever drive asks.
class FileOpenChooser final : public ImageChooser {
  public:
    std::optional<std::string> chooseImage(WindowHandle owner, std::string_view fileName,
                                           std::string_view folder) override;
    // The save dialog, "Disk Image Files" (*.dsk) only.
    std::optional<std::string> chooseNewImage(WindowHandle owner, std::string_view folder) override;

  private:
    unsigned long filterIndex = 1;  // counted from 1: "Disk Image Files"
};

// MessageBoxW with the error icon and one OK button, titled with the application's title.
class SystemMessageBoxes final : public MessageBoxes {
  public:
    void showError(WindowHandle owner, std::string_view text) override;
    void showPortError(WindowHandle owner, std::string_view text) override;
    bool askYesNo(WindowHandle owner, std::string_view question) override;
};

// The history dialog as the presenter describes it: the heading, the checkpoints in a list
// box, Revert (enabled while a row is selected; a double click does the same), Checkpoint
// now and Close. `run` runs it until it closes; empty for the ordinary modal loop, with the
// owner disabled meanwhile. Revert with the row selected, Checkpoint now, or Close (also when
// the dialog could not be made).
HistoryChoice chooseCheckpointIn(WindowHandle owner, const HistoryDialog& dialog,
                                 const std::function<void(WindowHandle)>& run);

// The history dialog's controls, for tests that answer it.
inline constexpr int kCheckpointListId = 100;
inline constexpr int kCheckpointHeadingId = 101;
inline constexpr int kCheckpointNowId = 102;

}  // namespace corvid::win32
