// The drive panels: their menu, new images, remembered mounts, dropped files, and the looks
// of the fields.
#include <QApplication>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QImage>
#include <QMenu>
#include <QMimeData>
#include <QUrl>

#include <map>

#include "core/images/blank_image.h"
#include "core/images/file_names.h"
#include "system_facts.h"
#include "window_fixture.h"

namespace corvid::testing {
namespace {

QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// A path as a drive's field shows it.
QString shown(const std::filesystem::path& path) {
    // Expected field text comes from ShortenFileName, so it matches what the window shows even for
    // a long path; the tests add any "[protected] " prefix themselves.
    return QString::fromStdU16String(ShortenFileName(qpath(path).toStdU16String()));
}

// The action with this text in a menu or its submenus.
QAction* findAction(QMenu& menu, const QString& text) {
    // Depth-first: a submenu is searched as soon as its action is reached, so the first match in
    // menu order wins; returns null when no action at any depth matches.
    for (QAction* action : menu.actions()) {
        if (action->text() == text) {
            return action;
        }
        if (action->menu() != nullptr) {
            if (QAction* inner = findAction(*action->menu(), text)) {
                return inner;
            }
        }
    }
    return nullptr;
}

// Replaces the popup seam so a context menu is recorded and acted on rather than shown: menusShown
// counts each menu, offered holds what the latest one enabled, and pick names the entry to
// trigger.
class WindowDrivesTest : public WindowTest {
  protected:
    void SetUp() override {
        WindowTest::SetUp();
        // The menu is not shown: the test notes what it offers and picks one entry.
        services.popupMenu = [this](QMenu& menu, const QPoint&) {
            ++menusShown;
            // Cleared first so offered describes only the latest menu; an entry missing from the
            // menu is absent from the map, so comparing against the full three-entry map also
            // proves all three are there.
            offered.clear();
            for (const char* text : {"Load\u2026", "Unload", "Write-protect"}) {
                if (QAction* action = findAction(menu, text)) {
                    offered[text] = action->isEnabled();
                }
            }
            // An empty pick only records what the menu offers, as chooseFromMenu(1, {}) does.
            if (pick.isEmpty()) {
                return;
            }
            QAction* chosen = findAction(menu, pick);
            // ASSERT_NE leaves only this lambda, so the test is marked failed and the caller goes
            // on.
            ASSERT_NE(chosen, nullptr) << pick.toStdString() << " is not in the menu";
            // A greyed entry is quietly skipped, so a test can pick it and then check that nothing
            // changed.
            if (chosen->isEnabled()) {
                chosen->trigger();
            }
        };
    }

    // A right click on a drive's path field, choosing `entry`.
    void chooseFromMenu(int drive, const QString& entry) {
        // Set before sending because sendEvent delivers at once and the popup seam reads pick
        // during the event.
        pick = entry;
        // The field name is "txtFile" plus the drive number, e.g. drive 1 gives "txtFile1".
        QWidget* field = control(("txtFile" + std::to_string(drive)).c_str());
        // The same point is given in widget and global coordinates, so the click lies inside the
        // field whichever one the handler reads.
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5),
                                field->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(field, &click);
    }

    QString pathShown(int drive) {
        return control<QLineEdit>(("txtFile" + std::to_string(drive)).c_str())->text();
    }

    // Drags `urls` over the window at `at` and drops them; whether the window took the drop.
    bool drop(const QList<QUrl>& urls, QPoint at) {
        // The mime data lives on the stack for the whole call, outliving both events that point at
        // it.
        QMimeData data;
        data.setUrls(urls);
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        // A refused drag enter means no drop is sent, as with a real drag; the result is then
        // false.
        if (!enter.isAccepted()) {
            return false;
        }
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &dropped);
        // The result is whether the window accepted the drop itself, not just the enter.
        return dropped.isAccepted();
    }

    QString pick;
    int menusShown = 0;
    // Keyed by entry text; each value is the entry's enabled state when the menu was built, before
    // any trigger.
    std::map<QString, bool> offered;
};

// Walks drive 1 through empty, loaded, protected, unprotected and unloaded, checking the menu's
// offers and the "[protected] " mark in the path field at each step.
TEST_F(WindowDrivesTest, TheMenuProtectsAndTheFieldShowsIt) {
    const auto image = dir.makeImage("cpm.dsk", 77 * 4384);
    open();
    chooseFromMenu(1, {});
    ASSERT_EQ(menusShown, 1) << "a right click on the path field opens the drive's menu";
    EXPECT_EQ(offered, (std::map<QString, bool>{
                           {"Load\u2026", true}, {"Unload", false}, {"Write-protect", false}}))
        << "an empty drive offers Load only";

    // The answer is queued before Load is picked, since picking it opens the file dialog and
    // QueuedChooser fails the test when its queue is empty.
    chooser.answers.push_back(qpath(image));
    chooseFromMenu(1, "Load\u2026");
    ASSERT_TRUE(form->session().drives().isLoaded(1));
    EXPECT_EQ(pathShown(1), shown(image));

    chooseFromMenu(1, "Write-protect");
    EXPECT_TRUE(form->session().drives().isProtected(1));
    EXPECT_EQ(pathShown(1), "[protected] " + shown(image));
    // offered was recorded when the Write-protect menu was built, so this shows that a loaded
    // drive offers Unload.
    EXPECT_EQ(offered["Unload"], true);

    // A protection changed elsewhere (the control page) shows the same.
    form->session().setProtected(1, false);
    // A protection change made straight on the session, with no menu involved, still refreshes the
    // field.
    EXPECT_EQ(pathShown(1), shown(image));
    // The third argument mounts protected; the same image is already on drive 1, and the test
    // expects this mount to go through as well.
    form->mountImage(2, qpath(image), true);
    EXPECT_EQ(pathShown(2), "[protected] " + shown(image)) << "mounted protected";

    chooseFromMenu(1, "Unload");
    EXPECT_FALSE(form->session().drives().isLoaded(1));
    EXPECT_EQ(pathShown(1), "");
    // Once drive 1 is unloaded, its Load button is enabled again.
    EXPECT_TRUE(button("btnLoad1")->isEnabled());
    EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(WindowDrivesTest, AnImageThatCanOnlyBeReadMountsProtectedWithoutAnError) {
    const auto image = dir.makeImage("rom.dsk", 77 * 4384);
    const ReadOnlyFile readOnly(image);
    // The test needs an image the current user cannot write; where that cannot be arranged, it is
    // skipped rather than failed.
    if (!readOnly.applied) {
        GTEST_SKIP() << "no file can be kept from this user's writes: " << readOnly.why;
    }
    open();
    // No protect flag is passed: the read-only file alone makes the drive protected, and no error
    // box is shown.
    ASSERT_TRUE(form->mountImage(0, qpath(image)));
    EXPECT_EQ(pathShown(0), "[protected] " + shown(image));
    EXPECT_TRUE(boxes.errors.empty());

    // Unprotecting it is not offered: the menu item stays checked and greyed.
    chooseFromMenu(0, "Write-protect");
    // The entry is greyed, so the seam skips trigger and the drive keeps its protection.
    EXPECT_FALSE(offered["Write-protect"]);
    EXPECT_TRUE(form->session().drives().isProtected(0));
    EXPECT_EQ(pathShown(0), "[protected] " + shown(image));
    EXPECT_TRUE(boxes.errors.empty());
    form->session().unmount(0);
}

// Each of the three parts of drive 2's panel must open a menu; Write-protect is picked because it
// is greyed on an empty drive, so only the count changes.
TEST_F(WindowDrivesTest, TheMenuBelongsToTheWholePanel) {
    open();
    // The panel's own space, its title and a button: each opens that drive's menu.
    for (const char* name : {"Bevel2", "Label10", "btnLoad2"}) {
        QWidget* part = control(name);
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(2, 2),
                                part->mapToGlobal(QPoint(2, 2)));
        pick = "Write-protect";  // not offered while empty: triggering it changes nothing
        const int before = menusShown;
        QApplication::sendEvent(part, &click);
        EXPECT_EQ(menusShown, before + 1) << name;
    }
    pick.clear();
    // This point on the form lies above the panels; the count must stay at the three menus from
    // the loop.
    QContextMenuEvent outside(QContextMenuEvent::Mouse, QPoint(300, 20),
                              form->mapToGlobal(QPoint(300, 20)));
    QApplication::sendEvent(form.get(), &outside);
    EXPECT_EQ(menusShown, 3) << "no drive's menu above the panels";
}

// Covers a blank image made from the New image submenu, an existing target that must not be
// overwritten, and a cancelled save dialog.
TEST_F(WindowDrivesTest, NewImageMakesABlankImageAndMountsItButNeverReplacesAFile) {
    open();
    const auto made = dir.path() / "new.dsk";
    // newAnswers feeds the save dialog, which is separate from the open-file queue.
    chooser.newAnswers.push_back(qpath(made));
    chooseFromMenu(3, "Minidisk (35 \u00d7 2192)");
    ASSERT_TRUE(std::filesystem::exists(made));
    const std::vector<std::uint8_t> bytes = readWholeFile(made);
    // The entry label gives 35 × 2192, so the file must be 76720 bytes, filled with kBlankFill at
    // both ends.
    ASSERT_EQ(bytes.size(), 35u * 2192u);
    EXPECT_EQ(bytes.front(), kBlankFill);
    EXPECT_EQ(bytes.back(), kBlankFill);
    EXPECT_EQ(form->session().drives().mountedPath(3), made);
    EXPECT_EQ(pathShown(3), shown(made));

    // An existing file: the error box with the maker's own text; the file and drive 0 stay.
    const auto existing = dir.makeImage("old.dsk", 100);
    chooser.newAnswers.push_back(qpath(existing));
    chooseFromMenu(0, "8-inch (77 \u00d7 4384)");
    ASSERT_EQ(boxes.errors.size(), 1u);
    // The expected text comes from calling createBlankImage on the same existing path, which fails
    // the same way, so the message is not hard-coded here.
    EXPECT_EQ(boxes.errors[0].toStdString(),
              createBlankImage(existing, *parseGeometry("8in").geometry).error);
    EXPECT_EQ(std::filesystem::file_size(existing), 100u);
    EXPECT_FALSE(form->session().drives().isLoaded(0));

    // A cancelled dialog makes nothing.
    chooser.newAnswers.push_back(std::nullopt);
    chooseFromMenu(0, "8 MB hard disk (2048 \u00d7 4384)");
    EXPECT_FALSE(form->session().drives().isLoaded(0));
    EXPECT_EQ(boxes.errors.size(), 1u);
}

TEST_F(WindowDrivesTest, MountsAreRememberedAndComeBackWithOneMessageForThoseMissing) {
    const auto first = dir.makeImage("first.dsk", 77 * 4384);
    const auto second = dir.makeImage("second.dsk", 77 * 4384);
    const auto gone = dir.makeImage("gone.dsk", 77 * 4384);
    open();
    form->mountImage(0, qpath(first));
    form->mountImage(2, qpath(second), true);
    form->mountImage(3, qpath(gone));
    // Closing writes the mounts: an empty drive stores "" and the protection flags are stored as
    // "1" or "0".
    form->close();
    EXPECT_EQ(stored("Drive0"), QVariant(qpath(first)));
    EXPECT_EQ(stored("Drive1"), QVariant(""));
    EXPECT_EQ(stored("Drive2Protected"), QVariant("1"));
    EXPECT_EQ(stored("Drive0Protected"), QVariant("0"));

    // One remembered image is deleted and Drive1 is pointed at a file that never existed; the
    // reopen must report both together in a single box.
    std::filesystem::remove(gone);
    store("Drive1", qpath(dir.path() / "never.dsk"));
    form.reset();
    open();
    EXPECT_EQ(form->session().drives().mountedPath(0), first);
    EXPECT_TRUE(form->session().drives().isProtected(2));
    EXPECT_EQ(pathShown(2), "[protected] " + shown(second));
    EXPECT_FALSE(form->session().drives().isLoaded(1));
    EXPECT_FALSE(form->session().drives().isLoaded(3));
    ASSERT_EQ(boxes.errors.size(), 1u) << "one message for every image missing";
    EXPECT_TRUE(boxes.errors[0].contains("gone.dsk")) << boxes.errors[0].toStdString();
    EXPECT_TRUE(boxes.errors[0].contains("never.dsk")) << boxes.errors[0].toStdString();

    // The command line's image takes drive 0 for this run; without saving, nothing is kept.
    form.reset();
    boxes.errors.clear();
    // run.drives mounts this image on drive 0 for this run only; saveSettings false keeps close
    // from writing, so Drive0 still names first, and drive 2 still comes from settings.
    run.drives = {{0, second.string()}};
    run.saveSettings = false;
    open();
    EXPECT_EQ(form->session().drives().mountedPath(0), second);
    EXPECT_EQ(form->session().drives().mountedPath(2), second);
    form->close();
    EXPECT_EQ(stored("Drive0"), QVariant(qpath(first)));
}

TEST_F(WindowDrivesTest, AFileDroppedOnAPanelIsMountedThere) {
    const auto first = dir.makeImage("first.dsk", 77 * 4384);
    const auto second = dir.makeImage("second.dsk", 77 * 4384);
    open();
    // The drop point is the centre of drive 1's panel.
    const QPoint onDrive1 = control("Bevel1")->geometry().center();
    EXPECT_TRUE(drop({QUrl::fromLocalFile(qpath(first))}, onDrive1));
    EXPECT_EQ(form->session().drives().mountedPath(1), first);
    EXPECT_TRUE(drop({QUrl::fromLocalFile(qpath(second))}, onDrive1))
        << "a loaded drive takes the dropped image in place of its own";
    EXPECT_EQ(form->session().drives().mountedPath(1), second);
    EXPECT_EQ(pathShown(1), shown(second));

    // Each row is a drop the window must refuse: a point above the panels, a URL that is not a
    // local file, and two files at once.
    const struct {
        QList<QUrl> urls;
        QPoint at;
        const char* why;
    } refused[] = {
        {{QUrl::fromLocalFile(qpath(first))}, {300, 20}, "above the panels"},
        {{QUrl("http://127.0.0.1/a.dsk")}, onDrive1, "not a local file"},
        {{QUrl::fromLocalFile(qpath(first)), QUrl::fromLocalFile(qpath(second))},
         onDrive1,
         "two files for one drive"},
    };
    for (const auto& row : refused) {
        EXPECT_FALSE(drop(row.urls, row.at)) << row.why;
    }
    // After the refusals drive 1 still has second, and the drop above the panels did not reach
    // drive 0.
    EXPECT_EQ(form->session().drives().mountedPath(1), second);
    EXPECT_FALSE(form->session().drives().isLoaded(0));
}

// ---- The looks ---------------------------------------------------------------------------

// The first row of `area` in `shot` that holds a pixel brighter than the black ground.
int firstLitRow(const QImage& shot, const QRect& area) {
    // Scans rows top to bottom, each left to right, and returns the first row holding a pixel of
    // lightness above 100 on Qt's 0 to 255 scale; returns -1 when the area has none.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (QColor(shot.pixel(x, y)).lightness() > 100) {
                return y;
            }
        }
    }
    return -1;
}

TEST_F(WindowDrivesTest, TheFieldsCanBeSeenAndTheTrackNumberSharesItsCaptionsTopLine) {
    open();
    // The track field needs text, or it would have no lit row to find.
    form->setTrackText(0, "76");
    const QImage shot = form->grab().toImage();
    const QRect path = control("txtFile0")->geometry();
    // One point each on the left, top and right edges of the path field.
    for (const QPoint edge :
         {QPoint(path.left(), path.center().y()), QPoint(path.center().x(), path.top()),
          QPoint(path.right(), path.center().y())}) {
        EXPECT_GT(QColor(shot.pixel(edge)).lightness(), 100)
            << "the path field's frame stands out from the black window at " << edge.x() << ","
            << edge.y();
    }
    const int captionTop = firstLitRow(shot, control("trackLabel0")->geometry());
    const int numberTop = firstLitRow(shot, control("txtTrack0")->geometry());
    ASSERT_GE(captionTop, 0);
    ASSERT_GE(numberTop, 0);
    // The two tops may differ by at most one pixel row.
    EXPECT_LE(std::abs(numberTop - captionTop), 1)
        << "caption text starts at " << captionTop << ", the number at " << numberTop;
}

// Each round stores good values for both keys, then replaces one of them with a string list, a
// value of the wrong type.
TEST_F(WindowDrivesTest, AWronglyTypedPositionLeavesTheWindowWhereItWasLaidOut) {
    for (const char* name : {"FormTop", "FormLeft"}) {
        store("FormTop", "30");
        store("FormLeft", "40");
        store(name, QStringList{"1", "2"});
        open();
        // The wrongly typed value must give exactly one error box.
        EXPECT_EQ(boxes.errors.size(), 1u) << name;
        // From the expected points: with FormTop wrong, neither stored value is used; with
        // FormLeft wrong, the stored top of 30 is still kept.
        const QPoint expected =
            std::string_view(name) == "FormTop" ? QPoint(490, 186) : QPoint(490, 30);
        EXPECT_EQ(form->pos(), expected) << name;
        // The window is destroyed and the boxes are cleared so the next round counts only its own
        // box.
        form.reset();
        boxes.errors.clear();
    }
}

}  // namespace
}  // namespace corvid::testing
