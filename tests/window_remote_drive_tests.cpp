// Drives changed through the control page's interface show in the window at once.
#include "core/session/session_drive_control.h"
#include "window_fixture.h"

namespace corvid::testing {
namespace {

class WindowRemoteDriveTest : public WindowTest {};

TEST_F(WindowRemoteDriveTest, ThePathFieldAndButtonsFollowEveryRemoteChange) {
    const std::filesystem::path image = dir.makeImage("cpm22.dsk", 77 * 4384);
    TMainForm& window = open();
    // Changes go through SessionDriveControl on the window's own session, not through the window's
    // widgets.
    SessionDriveControl remote(window.session(), kWindowDrives);
    QLineEdit* path = control<QLineEdit>("txtFile2");
    QPushButton* load = button("btnLoad2");
    QPushButton* unload = button("btnUnload2");

    struct Step {
        const char* what;
        std::function<ControlOutcome()> change;
        // What the path field ends with (empty: it is empty); whether Load is enabled.
        QString shown;
        bool loadEnabled;
    };
    // The steps run in order, each on the state the previous one left, ending with an empty drive.
    const Step steps[] = {
        {"mounted",
         [&] { return remote.mount(MountRequest::opened(2, openedImage(image), image, false)); },
         "cpm22.dsk", false},
        {"protected", [&] { return remote.setProtected(2, true); }, "cpm22.dsk", false},
        {"unprotected", [&] { return remote.setProtected(2, false); }, "cpm22.dsk", false},
        {"mounted protected",
         [&] { return remote.mount(MountRequest::opened(2, openedImage(image), image, true)); },
         "cpm22.dsk", false},
        {"unmounted", [&] { return remote.unmount(2); }, "", true},
    };
    for (const Step& step : steps) {
        ASSERT_TRUE(step.change().ok) << step.what;
        // Checked with endsWith because the field may carry the "[protected] " mark and a
        // shortened path before the name.
        EXPECT_TRUE(step.shown.isEmpty() ? path->text().isEmpty()
                                         : path->text().endsWith(step.shown))
            << step.what << ": " << path->text().toStdString();
        // The mark must appear exactly when the session reports drive 2 protected.
        EXPECT_EQ(path->text().startsWith("[protected] "), window.session().drives().isProtected(2))
            << step.what << ": the mark follows the drive's protection";
        EXPECT_EQ(load->isEnabled(), step.loadEnabled) << step.what;
        // Load and Unload are always opposite: only one of them is enabled at each step.
        EXPECT_EQ(unload->isEnabled(), !step.loadEnabled) << step.what;
    }
    EXPECT_TRUE(boxes.errors.empty()) << "a remote change brings up no box";
}

}  // namespace
}  // namespace corvid::testing
