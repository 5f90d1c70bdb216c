/*
 * Drives the main window through the WindowTest fixture, checking it against both its widget state
 * and its rendered pixels. The fixture's doubles let each test set the scene before open(): listed
 * (ports the scan reports), store() (saved settings), run (command-line options), chooser.answers
 * (file-dialog replies) and scripted (bytes that arrive on the line). The tests then read the
 * results back through line.opens, scripted.sent(), boxes.errors, boxes.portErrors and stored().
 * Poll ticks are driven by hand with Timer1Timer() or session().wake(), so each test controls the
 * order of requests, replies and timeouts.
 */
#include <QApplication>
#include <QFrame>
#include <QImage>
#include <QTest>

#include "core/protocol/packet.h"
#include "window_fixture.h"
#include "wire_bytes.h"

namespace corvid::testing {
namespace {

using testing::bytesOf;

// Every lamp shows this colour when idle; the pixel checks compare against it exactly.
const QColor kGrey(128, 128, 128);
// Lit lamp colour, expected for both the enable and the head lamps.
const QColor kRed(255, 0, 0);
// Serial-receive lamp colour and the filled part of a track bar.
const QColor kLime(0, 255, 0);
// The unfilled part of a track bar.
const QColor kWhite(255, 255, 255);

// Paths go through string() so they can be compared with the text the window shows and with the
// error messages it builds.
QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}

// ---- The layout -------------------------------------------------------------------------

TEST_F(WindowTest, ControlsStandWhereTheLayoutPutsThem) {
    // Build the form with the default fixture state before any control is looked up.
    open();
    struct Row {
        const char* name;
        QRect geometry;
    };
    // Each QRect is x, y, width, height in the form's coordinates; the rows are a sample drawn
    // from every drive block plus the header row.
    const Row rows[] = {
        {"ComPorts", {68, 12, 65, 21}},      {"baudRates", {253, 12, 65, 21}},
        {"ledSerialRcv", {452, 14, 21, 17}}, {"Bevel4", {12, 48, 477, 105}},
        {"Bevel3", {12, 396, 477, 105}},     {"txtTrack0", {168, 56, 37, 25}},
        {"txtTrack1", {168, 172, 37, 24}},   {"trkGraph0", {208, 62, 261, 12}},
        {"trkGraph1", {208, 176, 261, 12}},  {"txtFile2", {28, 314, 441, 21}},
        {"txtFile1", {28, 196, 441, 21}},    {"btnLoad3", {32, 460, 45, 25}},
        {"btnUnload1", {84, 224, 45, 25}},   {"ledEnable3", {236, 464, 21, 17}},
        {"ledHead2", {360, 344, 21, 17}},    {"trkGraph3", {208, 414, 261, 12}},
    };
    for (const Row& row : rows) {
        // The row name is streamed into the failure message so a mismatch names its control.
        EXPECT_EQ(control(row.name)->geometry(), row.geometry) << row.name;
    }
    // Labels size themselves to their text; where they start is fixed.
    const struct {
        const char* name;
        QPoint at;
        const char* text;
    } labels[] = {
        {"Label1", {16, 16}, "COM Port"},
        {"Label19", {196, 16}, "Baud Rate"},
        {"Label6", {397, 16}, "Serial Rcv"},
        {"Label2", {28, 56}, "Disk 0"},
        {"Label14", {28, 408}, "Disk 3"},
        {"trackLabel2", {128, 292}, "Track"},
        {"Label11", {160, 464}, "Disk Enable"},
        {"Label5", {288, 228}, "Head Load"},
        {"Label20", {16, 512}, "Corvid Serial Drive Server v1.5"},
    };
    // Only the position and text are checked, because a label's size follows its font.
    for (const auto& label : labels) {
        const QLabel* shown = control<QLabel>(label.name);
        EXPECT_EQ(shown->pos(), label.at) << label.name;
        EXPECT_EQ(shown->text(), label.text) << label.name;
    }
    // Only direct children are checked; their geometry is in form coordinates, so each must fit
    // inside the fixed 490 x 526 client area.
    for (const QWidget* child : form->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        EXPECT_TRUE(QRect(0, 0, 490, 526).contains(child->geometry()))
            << child->objectName().toStdString() << " lies outside the 490 x 526 layout";
    }
    EXPECT_EQ(form->windowTitle(), "Corvid Serial Drive Server");
    EXPECT_FALSE(form->windowIcon().isNull());
    EXPECT_EQ(form->palette().color(QPalette::Window), QColor(Qt::black));
    // The serial and head lamps start disabled, while the enable lamps stay enabled.
    EXPECT_FALSE(control("ledSerialRcv")->isEnabled());
    EXPECT_FALSE(control("ledHead0")->isEnabled());
    EXPECT_TRUE(control("ledEnable0")->isEnabled());
}

TEST_F(WindowTest, TheListsHoldTheRatesAndThePortsFound) {
    // The second field becomes the entry's tooltip; the test checks it on the first port.
    listed = {{"ttyUSB0", "USB serial"}, {"ttyUSB1", ""}};
    open();
    const QComboBox* rates = list("baudRates");
    QStringList texts;
    for (int i = 0; i < rates->count(); ++i) {
        texts << rates->itemText(i);
    }
    // Index order matters: the settings store an index into this list, so index 0 is 403.2K and
    // index 6 is 19.2K.
    EXPECT_EQ(texts, QStringList({"403.2K", "460.8K", "230.4K", "76.8K", "57.6K", "38.4K", "19.2K",
                                  "9.6K"}));
    EXPECT_FALSE(rates->isEditable()) << "only the listed rates can be chosen";
    const QComboBox* ports = list("ComPorts");
    ASSERT_EQ(ports->count(), 2);
    EXPECT_EQ(ports->itemText(0), "ttyUSB0");
    EXPECT_EQ(ports->itemData(0, Qt::ToolTipRole).toString(), "USB serial");
}

TEST_F(WindowTest, TheWindowKeepsItsSize) {
    open();
    // A resize request is refused; the size stays at clientSize() with the minimum equal to the
    // maximum.
    EXPECT_EQ(form->size(), TMainForm::clientSize());
    form->resize(700, 400);
    EXPECT_EQ(form->size(), TMainForm::clientSize());
    EXPECT_EQ(form->minimumSize(), form->maximumSize()) << "no border can be dragged";
}

TEST_F(WindowTest, TheWindowOpensQuiet) {
    open();
    for (const char* name : {"ledSerialRcv", "ledEnable0", "ledEnable3", "ledHead0", "ledHead3"}) {
        // Drives 0 and 3 are sampled, the first and last of the four.
        EXPECT_EQ(control<LampWidget>(name)->colour(), kGrey) << name;
    }
    for (int k = 0; k < 4; ++k) {
        const std::string n = std::to_string(k);
        EXPECT_EQ(control<GaugeWidget>(("trkGraph" + n).c_str())->percent(), 0) << k;
        // Before any image is mounted, every drive's maximum is 76.
        EXPECT_EQ(form->session().activity().maxTrack(k), 76) << k;
        EXPECT_EQ(control<QLabel>(("trackLabel" + n).c_str())->text(), "Track") << k;
        EXPECT_EQ(control<QLineEdit>(("txtTrack" + n).c_str())->text(), "") << k;
        EXPECT_EQ(control<QLineEdit>(("txtFile" + n).c_str())->text(), "") << k;
        EXPECT_TRUE(button(("btnLoad" + n).c_str())->isEnabled()) << k;
        EXPECT_FALSE(button(("btnUnload" + n).c_str())->isEnabled()) << k;
    }
}

// ---- The keyboard -----------------------------------------------------------------------

// Presses Tab from the widget that has the focus and names where the focus went; the line
// edit of an editable combo box counts as the combo box.
QString tabFrom() {
    // With no focus there is nothing to press Tab on, so a placeholder name goes into the list
    // rather than a crash.
    QWidget* from = QApplication::focusWidget();
    if (from == nullptr) {
        return "(nothing)";
    }
    QTest::keyClick(from, Qt::Key_Tab);
    QWidget* to = QApplication::focusWidget();
    if (to == nullptr) {
        return "(nothing)";
    }
    // An editable combo box gives focus to its inner line edit, which has no useful object name,
    // so the walk steps up to the combo box.
    if (qobject_cast<QComboBox*>(to->parentWidget()) != nullptr) {
        to = to->parentWidget();
    }
    return to->objectName();
}

TEST_F(WindowTest, TabGoesThroughTheListsAndTheEnabledButtons) {
    open();
    // Keyboard focus moves only in an active window, so the form is shown and activated before any
    // Tab is pressed.
    form->show();
    QApplication::setActiveWindow(form.get());
    ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
    list("ComPorts")->setFocus();
    QStringList order;
    // Six presses from ComPorts visit five stops and then wrap back to ComPorts, which proves the
    // cycle closes.
    for (int i = 0; i < 6; ++i) {
        order << tabFrom();
    }
    EXPECT_EQ(order, QStringList({"baudRates", "btnLoad0", "btnLoad1", "btnLoad2", "btnLoad3",
                                  "ComPorts"}));

    // Queue the dialog's answer before the click that opens it.
    chooser.answers = {qpath(dir.makeImage("one.dsk", 1000))};
    // Mounting disables btnLoad1 and enables btnUnload1, so the tab order swaps one stop for the
    // other.
    button("btnLoad1")->click();
    list("ComPorts")->setFocus();
    order.clear();
    for (int i = 0; i < 6; ++i) {
        order << tabFrom();
    }
    EXPECT_EQ(order, QStringList({"baudRates", "btnLoad0", "btnUnload1", "btnLoad2", "btnLoad3",
                                  "ComPorts"}))
        << "an Unload button joins once its drive holds an image";
}

// ---- Activity, read from the pixels -----------------------------------------------------

QColor pixelAt(const QImage& image, QPoint at) {
    // The rows below pass positions in form coordinates, since the image comes from grabbing the
    // form.
    return image.pixelColor(at);
}
QPoint lampCentre(const QWidget* lamp) {
    // geometry() is in the parent's coordinates, which match the grabbed form image only for
    // controls whose parent is the form.
    return lamp->geometry().center();
}

TEST_F(WindowTest, ARequestLightsTheDrivesLampsAndMovesItsBar) {
    open();
    // Mount drives 0 and 2 so that the status reply carries a mask with two bits set.
    ASSERT_TRUE(form->mountImage(0, qpath(dir.makeImage("a.dsk", 300000))));
    ASSERT_TRUE(form->mountImage(2, qpath(dir.makeImage("b.dsk", 300000))));
    line.open("COM1", 403200);
    // "STAT" for drive 0 with the head loaded, track 38 of 76: half the bar.
    scripted.arrive(bytesOf(CommandPacket::make("STAT", 0x0100, 38)));
    // One tick reads the queued request and answers it.
    form->Timer1Timer();

    // 0b101 sets bits 0 and 2, matching the drives mounted above.
    const CommandPacket reply = CommandPacket::make("STAT", 0, 0b101);
    EXPECT_EQ(scripted.sent(), bytesOf(reply)) << "the mask names drives 0 and 2";
    EXPECT_EQ(control<QLineEdit>("txtTrack0")->text(), "38");

    QImage shot = form->grab().toImage();
    EXPECT_EQ(pixelAt(shot, lampCentre(control("ledEnable0"))), kRed);
    EXPECT_EQ(pixelAt(shot, lampCentre(control("ledHead0"))), kRed);
    EXPECT_EQ(pixelAt(shot, lampCentre(control("ledSerialRcv"))), kLime);
    EXPECT_EQ(pixelAt(shot, lampCentre(control("ledEnable2"))), kGrey);
    EXPECT_EQ(pixelAt(shot, lampCentre(control("ledHead1"))), kGrey);
    // The bar is 261 wide, so its midpoint is x = 130. Pixels at 127 and 133 fall on either side
    // of the half-way edge for track 38 of 76.
    const QRect bar = control("trkGraph0")->geometry();
    EXPECT_EQ(pixelAt(shot, bar.topLeft() + QPoint(2, 6)), kLime);
    EXPECT_EQ(pixelAt(shot, bar.topLeft() + QPoint(bar.width() / 2 - 3, 6)), kLime);
    EXPECT_EQ(pixelAt(shot, bar.topLeft() + QPoint(bar.width() / 2 + 3, 6)), kWhite);
    EXPECT_EQ(pixelAt(shot, bar.topRight() + QPoint(-2, 6)), kWhite);
    // Drive 2 is mounted but was not asked about, so its bar stays empty.
    const QRect otherBar = control("trkGraph2")->geometry();
    EXPECT_EQ(pixelAt(shot, otherBar.topLeft() + QPoint(2, 6)), kWhite);
    // The outline is black, the corner of the box outside the circle is the black ground.
    const QRect lamp = control("ledEnable0")->geometry();
    // The top-centre pixel of the lamp box lies on the outline, which is black like the window
    // ground.
    EXPECT_EQ(pixelAt(shot, QPoint(lamp.center().x(), lamp.top())), QColor(Qt::black));

    // A quiet line: the 300th empty poll greys every lamp; the number and bar stay.
    for (int i = 0; i < 300; ++i) {
        form->Timer1Timer();
    }
    shot = form->grab().toImage();
    for (const char* name : {"ledEnable0", "ledHead0", "ledSerialRcv"}) {
        EXPECT_EQ(pixelAt(shot, lampCentre(control(name))), kGrey) << name;
    }
    EXPECT_EQ(pixelAt(shot, bar.topLeft() + QPoint(2, 6)), kLime);
    EXPECT_EQ(control<QLineEdit>("txtTrack0")->text(), "38");
}

TEST_F(WindowTest, UpdateIndicatorsDrivesTheControls) {
    open();
    ASSERT_TRUE(form->mountImage(3, qpath(dir.makeImage("c.dsk", 1000))));
    // Drive 3 with block 12 of 256-byte blocks: the caption becomes Block, the maximum becomes
    // 399, and 12 * 100 / 399 rounds down to 3 percent.
    form->UpdateIndicators(3, 0, 12, 256);
    EXPECT_EQ(control<QLabel>("trackLabel3")->text(), "Block");
    EXPECT_EQ(form->session().activity().maxTrack(3), 399);
    EXPECT_EQ(control<GaugeWidget>("trkGraph3")->percent(), 3);
    EXPECT_EQ(control<QLineEdit>("txtTrack3")->text(), "12");
    EXPECT_EQ(control<LampWidget>("ledEnable3")->colour(), kRed);
    EXPECT_EQ(control<LampWidget>("ledHead3")->colour(), kGrey) << "head not loaded";
    // With 255 as the second argument the head lamp lights. The track number is padded to two
    // characters, so 7 shows as " 7".
    form->UpdateIndicators(3, 255, 7, 4384);
    EXPECT_EQ(control<QLineEdit>("txtTrack3")->text(), " 7");
    EXPECT_EQ(control<LampWidget>("ledHead3")->colour(), kRed);
}

// Counts the paints a widget gets while events are processed.
class PaintCounter : public QObject {
  public:
    // The filter is installed on construction and counts from that moment, so the paints from
    // showing the window are not counted.
    explicit PaintCounter(QWidget* watched) { watched->installEventFilter(this); }
    // Number of paint events seen since the filter was installed.
    int paints = 0;

  protected:
    // Counts paint events only.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            ++paints;
        }
        // Returning false lets each event, paints included, go on to the widget as usual.
        return false;
    }
};

// A plain test with no fixture: the widgets are built directly under a bare window, away from the
// form.
TEST(WindowWidgetsTest, LampAndGaugeRepaintOnlyWhenWhatTheyShowChanges) {
    QWidget window;
    window.resize(300, 50);
    auto* lamp = new LampWidget(&window);
    lamp->setGeometry(0, 0, 21, 17);
    auto* gauge = new GaugeWidget(&window);
    gauge->setGeometry(30, 0, 261, 12);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Flush the paints from showing the window so that the counters start from a drawn, idle
    // state.
    QApplication::processEvents();
    PaintCounter lampPaints(lamp);
    PaintCounter gaugePaints(gauge);

    // Grey and 0 are the widgets' starting values, so neither setter may schedule a repaint.
    lamp->setColour(QColor(128, 128, 128));
    gauge->setPercent(0);
    QApplication::processEvents();
    EXPECT_EQ(lampPaints.paints, 0) << "same colour";
    EXPECT_EQ(gaugePaints.paints, 0) << "same percent";

    // A real change must produce exactly one paint each, not zero and not several.
    lamp->setColour(QColor(255, 0, 0));
    gauge->setPercent(1);
    QApplication::processEvents();
    EXPECT_EQ(lampPaints.paints, 1);
    EXPECT_EQ(gaugePaints.paints, 1);
}

// ---- Mounting ---------------------------------------------------------------------------

TEST_F(WindowTest, CancellingTheDialogChangesNothing) {
    open();
    // A nullopt answer stands for pressing Cancel in the dialog.
    chooser.answers = {std::nullopt};
    button("btnLoad2")->click();
    // One entry per dialog opened; the empty string is the file name the dialog was given to start
    // with.
    EXPECT_EQ(chooser.namesOffered, std::vector<QString>{""}) << "the dialog starts empty";
    EXPECT_FALSE(form->session().drives().isLoaded(2));
    EXPECT_TRUE(button("btnLoad2")->isEnabled());
    EXPECT_FALSE(button("btnUnload2")->isEnabled());
    // Cancelling is not an error, so no box is shown.
    EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(WindowTest, AFileThatCannotBeOpenedIsReportedAndTheDriveStaysEmpty) {
    open();
    // The file is never created, so the open fails with the system's no-such-file reason.
    const std::filesystem::path missing = dir.path() / "missing.dsk";
    chooser.answers = {qpath(missing)};
    button("btnLoad1")->click();
    ASSERT_EQ(boxes.errors.size(), 1u);
    // The message quotes the full path and then the system's reason text.
    EXPECT_EQ(boxes.errors[0],
              QString("Cannot open file \"%1\". No such file or directory").arg(qpath(missing)));
    EXPECT_FALSE(form->session().drives().isLoaded(1));
    EXPECT_TRUE(button("btnLoad1")->isEnabled());
    EXPECT_FALSE(button("btnUnload1")->isEnabled());
    EXPECT_EQ(control<QLineEdit>("txtFile1")->text(), "");
    // The failed open must not have created the file as a side effect.
    EXPECT_FALSE(std::filesystem::exists(missing)) << "a missing file is never created";
}

TEST_F(WindowTest, MountingAndUnmountingFollowTheDrive) {
    open();
    const std::filesystem::path image = dir.makeImage("disk.dsk", 1000);
    chooser.answers = {qpath(image)};
    button("btnLoad0")->click();
    EXPECT_TRUE(form->session().drives().isLoaded(0));
    EXPECT_EQ(control<QLineEdit>("txtFile0")->text(), qpath(image));
    EXPECT_FALSE(button("btnLoad0")->isEnabled());
    EXPECT_TRUE(button("btnUnload0")->isEnabled());
    // A 1000-byte image starts with a maximum of 34.
    EXPECT_EQ(form->session().activity().maxTrack(0), 34);
    EXPECT_EQ(control<QLineEdit>("txtTrack0")->text(), "") << "nothing served yet";

    // Short blocks raise the maximum and turn the caption to "Block" for good.
    form->UpdateIndicators(0, 255, 1500, 256);
    form->UpdateIndicators(0, 255, 3000, 256);
    EXPECT_EQ(form->session().activity().maxTrack(0), 3000);
    EXPECT_EQ(control<GaugeWidget>("trkGraph0")->percent(), 100);
    EXPECT_EQ(control<QLabel>("trackLabel0")->text(), "Block");

    button("btnUnload0")->click();
    EXPECT_FALSE(form->session().drives().isLoaded(0));
    EXPECT_EQ(control<QLineEdit>("txtFile0")->text(), "");
    EXPECT_EQ(control<QLineEdit>("txtTrack0")->text(), "");
    EXPECT_EQ(control<GaugeWidget>("trkGraph0")->percent(), 0);
    // Unmounting clears the display but keeps the maximum; only the next mount resets it.
    EXPECT_EQ(form->session().activity().maxTrack(0), 3000) << "unmounting keeps it";
    EXPECT_EQ(control<LampWidget>("ledEnable0")->colour(), kGrey);
    EXPECT_EQ(control<LampWidget>("ledHead0")->colour(), kGrey);
    EXPECT_TRUE(button("btnLoad0")->isEnabled());
    EXPECT_FALSE(button("btnUnload0")->isEnabled());

    // Mounting again: the dialog is empty again and the size class sets the maximum anew.
    chooser.answers = {qpath(dir.makeImage("big.dsk", 600000))};
    button("btnLoad0")->click();
    // Each dialog opens empty and does not remember the previous file.
    EXPECT_EQ(chooser.namesOffered, (std::vector<QString>{"", ""}));
    // A 600000-byte image is in a larger size class, which gives 2047 and the Block caption at
    // once.
    EXPECT_EQ(form->session().activity().maxTrack(0), 2047);
    EXPECT_EQ(control<QLabel>("trackLabel0")->text(), "Block");
}

TEST_F(WindowTest, TheSameFileServesTwoDrivesAndLongPathsAreShortened) {
    open();
    // 90 characters plus ".dsk" inside the temporary folder is well over 75, so the shown path
    // must be shortened.
    const std::string longName = std::string(90, 'x') + ".dsk";
    const std::filesystem::path image = dir.makeImage(longName, 4384 * 2);
    // Two answers, one for each click that follows, both naming the same file.
    chooser.answers = {qpath(image), qpath(image)};
    button("btnLoad0")->click();
    button("btnLoad3")->click();
    EXPECT_TRUE(boxes.errors.empty());
    // 0b1001 sets bits 0 and 3: both drives hold the one file, with no sharing error.
    EXPECT_EQ(form->session().drives().loadedMask(), 0b1001);
    const QString shown = control<QLineEdit>("txtFile3")->text();
    // 36 leading characters, "..." and 36 trailing characters make 75.
    EXPECT_EQ(shown.size(), 75);
    EXPECT_EQ(shown.left(36), qpath(image).left(36));
    EXPECT_EQ(shown.mid(36, 3), "...");
    EXPECT_TRUE(qpath(image).endsWith(shown.right(36)));
}

// ---- Start-up, shutdown and the settings ------------------------------------------------

TEST_F(WindowTest, AFirstRunTakesTheDefaults) {
    open();
    EXPECT_EQ(form->comName(), "COM1");
    // Index 0 is 403.2K, which matches the 403200 baud used to open the port.
    EXPECT_EQ(selectedEntry(*list("baudRates")), 0);
    EXPECT_EQ(form->pos(), QPoint(200, 200));
    EXPECT_EQ(line.opens, (std::vector<ScriptedLine::Open>{{"COM1", 403200}}));
    EXPECT_TRUE(boxes.errors.empty());
    // Start-up reads the settings but must not create the settings folder.
    EXPECT_FALSE(QDir(settingsRoot).exists()) << "nothing is written before the window closes";
}

TEST_F(WindowTest, StartUpStartsThePollerAtTenMilliseconds) {
    // Built directly instead of through open(), so that the poller's state straight after
    // construction can be checked.
    TMainForm window(services);
    EXPECT_TRUE(window.session().serving());
    // The first wake is scheduled 10 ms after the fixture clock's start.
    EXPECT_EQ(window.session().nextWakeAt(), ServingSession::Time(std::chrono::milliseconds(10)));
    EXPECT_TRUE(window.sessionLoop().timer().isActive());
    EXPECT_EQ(window.sessionLoop().timer().interval(), 10);
    // Stop the loop before the local window is destroyed.
    window.sessionLoop().stop();
}

TEST_F(WindowTest, StoredSettingsAreReadByTheRules) {
    store("ComName", "ttyUSB3");
    // The list has 8 entries, indices 0 to 7, so 9 is out of range.
    store("BaudIndex", "9");
    // Text that is not a number falls back to the default top of 200; a negative left is kept as
    // stored.
    store("FormTop", "abc");
    store("FormLeft", "-20");
    listed = {{"ttyUSB1", ""}, {"ttyUSB3", ""}};
    open();
    EXPECT_EQ(form->comName(), "ttyUSB3");
    EXPECT_EQ(list("ComPorts")->currentText(), "ttyUSB3") << "the saved port is selected";
    EXPECT_EQ(selectedEntry(*list("baudRates")), -1) << "index 9 selects nothing";
    EXPECT_EQ(form->pos(), QPoint(-20, 200));
    EXPECT_EQ(line.opens, (std::vector<ScriptedLine::Open>{{"ttyUSB3", 403200}}));

    form->close();
    // With no rate selected there is nothing to write, so the stored out-of-range index survives.
    EXPECT_EQ(stored("BaudIndex"), QVariant("9")) << "no selection leaves the stored index";
    EXPECT_EQ(stored("FormTop"), QVariant("200"));
    EXPECT_EQ(stored("FormLeft"), QVariant("-20"));
}

TEST_F(WindowTest, ThePortStateShowsOpenFailedGoneAndBack) {
    listed = {{"ttyUSB0", ""}};
    store("ComName", "ttyUSB0");
    open();
    const QLabel* footer = control<QLabel>("portState");
    // Checks that one state text appears in three places: the form's accessor, the footer tooltip
    // and the port list's tooltip.
    const auto shows = [&](const QString& text, const char* when) {
        EXPECT_EQ(form->portStateText(), text) << when;
        EXPECT_EQ(footer->toolTip(), text) << when;
        EXPECT_EQ(list("ComPorts")->toolTip(), text) << when;
        // A long reason may be cut short in the line, never the start.
        const QString line = footer->text();
        // 0x2026 is the ellipsis. A cut line must end in one, and what stands before it must be a
        // prefix of the full text.
        EXPECT_TRUE(line == text ||
                    (line.endsWith(QChar(0x2026)) && text.startsWith(line.chopped(1))))
            << when << ": " << line.toStdString();
    };
    shows("ttyUSB0 open at 403200 baud", "at start-up");
    // The footer must not overlap the two labels around it.
    for (const char* beside : {"Label20", "Label18"}) {
        EXPECT_FALSE(footer->geometry().intersects(control(beside)->geometry())) << beside;
    }

    // Pull the device and make reopening fail; the next tick sees the loss.
    line.pullOut();
    line.failing = {"ttyUSB0"};
    form->Timer1Timer();
    shows("ttyUSB0 lost, waiting for it to return", "lost");
    EXPECT_EQ(footer->text(), form->portStateText()) << "short states fit whole";
    line.failing.clear();
    // Once the port no longer fails, moving the clock a second and waking the session lets it
    // reopen the port.
    clock.advance(std::chrono::seconds(1));
    form->session().wake();
    shows("ttyUSB0 back, open at 403200 baud", "back");

    line.failing = {"ttyBAD"};
    // Typing into the editable list is simulated: set the text, mark it modified and emit
    // editingFinished, as finishing an edit by hand would.
    QLineEdit* typed = list("ComPorts")->lineEdit();
    typed->setText("ttyBAD");
    typed->setModified(true);
    emit typed->editingFinished();
    shows("Cannot use ttyBAD: No such file or directory", "a typed port that fails");
    // The tick and the event pass let the queued port-error box appear, exactly once.
    form->Timer1Timer();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.portErrors.size(), 1u) << "the message box as before";
}

TEST_F(WindowTest, AnEmptySavedPortNameStaysEmpty) {
    // An empty saved name is kept as empty rather than replaced by the COM1 default.
    store("ComName", "");
    listed = {{"ttyUSB0", ""}};
    open();
    EXPECT_EQ(form->comName(), "");
    ASSERT_EQ(line.opens.size(), 1u);
    EXPECT_EQ(line.opens[0].name, "");
    // No listed port has an empty name, so nothing is selected.
    EXPECT_EQ(selectedEntry(*list("ComPorts")), -1);
    form->close();
    // The empty value survives shutdown unchanged.
    EXPECT_EQ(stored("ComName"), QVariant("")) << "not rewritten";
    EXPECT_TRUE(boxes.errors.empty());
}

TEST_F(WindowTest, ShutdownWritesTheChoicesAsText) {
    listed = {{"ttyUSB0", ""}, {"ttyUSB1", ""}};
    store("ComName", "ttyUSB0");
    open();
    form->move(490, 186);
    QComboBox* ports = list("ComPorts");
    // setCurrentIndex does not emit activated, which only fires on user interaction, so the signal
    // is emitted by hand to run the window's handler.
    ports->setCurrentIndex(1);
    emit ports->activated(1);
    QComboBox* rates = list("baudRates");
    rates->setCurrentIndex(1);
    emit rates->activated(1);
    // Index 1 of the rate list is 460.8K.
    EXPECT_EQ(line.opens.back(), (ScriptedLine::Open{"ttyUSB1", 460800}));

    ASSERT_TRUE(form->mountImage(0, qpath(dir.makeImage("a.dsk", 1000))));
    // Closing must unmount the images, close the port, stop the poll timer and write the settings.
    form->close();
    EXPECT_FALSE(form->session().drives().isLoaded(0)) << "shutdown closes every image";
    EXPECT_FALSE(line.isOpen());
    EXPECT_FALSE(form->sessionLoop().timer().isActive());
    const std::unique_ptr<QSettings> settings = openUserSettings();
    // The file sits under the redirected settings root, in a folder and file named by the
    // organisation and application.
    EXPECT_EQ(settings->fileName(), settingsRoot + "/Tarnwell/Corvid_Server.conf");
    for (const auto& [name, text] : {std::pair{"ComName", "ttyUSB1"},
                                     {"BaudIndex", "1"},
                                     {"FormTop", "186"},
                                     {"FormLeft", "490"}}) {
        const QVariant value = settings->value(name);
        // Every value, position included, is written as a string.
        EXPECT_EQ(value.typeId(), QMetaType::QString) << name;
        EXPECT_EQ(value.toString(), text) << name;
    }
}

TEST_F(WindowTest, TheCloseBoxWaitsForAWriteInProgressThenCloses) {
    open();
    form->show();
    const auto image = dir.makeImage("a.dsk", 4 * 4384);
    ASSERT_TRUE(form->mountImage(0, qpath(image)));
    line.open("COM1", 403200);
    // A write of track 2 on drive 0 with 4384-byte blocks; the header arrives but its data block
    // does not yet.
    scripted.arrive(testing::trackPacket("WRIT", 0, 2, 4384));
    form->Timer1Timer();
    ASSERT_TRUE(form->session().exchangeInProgress());

    // close() returns false while an exchange is open, and the window, image and port all stay in
    // place.
    EXPECT_FALSE(form->close()) << "the write is answered first";
    EXPECT_TRUE(form->isVisible());
    EXPECT_TRUE(form->session().drives().isLoaded(0));
    EXPECT_TRUE(line.isOpen());

    const Bytes fresh(4384, 0x3C);
    scripted.arrive(testing::blockOf(fresh));
    // Delivering the data block finishes the write, and the WSTA status reply goes out.
    form->session().portReadable();
    EXPECT_EQ(scripted.writes().back(), bytesOf(CommandPacket::make("WSTA", 0, 0)));
    // The deferred close runs on the event loop once the exchange has ended.
    QCoreApplication::processEvents();
    EXPECT_FALSE(form->isVisible()) << "then the window closes";
    EXPECT_FALSE(form->session().drives().isLoaded(0));
    EXPECT_FALSE(line.isOpen());
    const Bytes all = readWholeFile(image);
    // Track 2 occupies bytes 8768 to 13151, that is 2 * 4384 up to 3 * 4384, and must hold the
    // block just written.
    EXPECT_EQ(Bytes(all.begin() + 2 * 4384, all.begin() + 3 * 4384), fresh);
}

TEST_F(WindowTest, AValueOfAnotherTypeStopsStartUp) {
    store("ComName", "ttyUSB5");
    // A string list where text is expected is a wrong type; reading stops at this key.
    store("BaudIndex", QStringList({"1", "2"}));
    store("FormTop", "50");
    listed = {{"ttyUSB5", ""}};
    // Built directly instead of through open(), because start-up is expected to stop early.
    form = std::make_unique<TMainForm>(services);
    EXPECT_FALSE(form->session().serving()) << "no poller";
    EXPECT_FALSE(form->sessionLoop().timer().isActive());
    EXPECT_EQ(boxes.errors, std::vector<QString>{"Invalid data type for 'BaudIndex'"});
    EXPECT_EQ(form->comName(), "ttyUSB5") << "what was read before stays";
    // FormTop comes after BaudIndex and is never read, so the laid-out position stands.
    EXPECT_EQ(form->pos(), QPoint(490, 186)) << "the position after it is not read: as laid out";
    // A failed read also skips the port scan and the port open.
    EXPECT_EQ(listings, 0) << "no port list";
    EXPECT_TRUE(line.opens.empty()) << "no port";
    // Closing still unmounts and saves, which rewrites ComName from what was read.
    form->close();
    EXPECT_EQ(stored("ComName"), QVariant("ttyUSB5")) << "shutdown runs as usual";
}

TEST_F(WindowTest, SettingsThatCannotBeWrittenAreReportedAfterImagesAndPortClose) {
    open();
    ASSERT_TRUE(form->mountImage(1, qpath(dir.makeImage("a.dsk", 1000))));
    // A file where the settings folder should be: no user, root included, can create it.
    const std::filesystem::path blocker = dir.makeFile("blocker", {1});
    // Redirects the user-scope settings to the blocking file for the rest of this test.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qpath(blocker));
    bool imagesOpenDuringReport = true;
    bool portOpenDuringReport = true;
    // Runs while the error box is up and records whether images or the port were still open at
    // that moment.
    boxes.whileShown = [&] {
        imagesOpenDuringReport = form->session().drives().loadedMask() != 0;
        portOpenDuringReport = line.isOpen();
    };
    form->close();
    ASSERT_EQ(boxes.errors.size(), 1u);
    // Only the start is checked; the rest of the message carries the system's reason.
    EXPECT_TRUE(boxes.errors[0].startsWith("Cannot save the settings in \"" + qpath(blocker)))
        << boxes.errors[0].toStdString();
    EXPECT_FALSE(imagesOpenDuringReport);
    EXPECT_FALSE(portOpenDuringReport);
}

TEST_F(WindowTest, ARunThatMustNotSaveLeavesTheSettingsAlone) {
    // Settings are still read, but close must write nothing.
    run.saveSettings = false;
    run.port = "/dev/pts/99";
    store("ComName", "ttyUSB0");
    listed = {{"ttyUSB0", ""}};
    open();
    // The command-line port overrides the stored ttyUSB0; it is not listed, so no entry is
    // selected.
    EXPECT_EQ(line.opens, (std::vector<ScriptedLine::Open>{{"/dev/pts/99", 403200}}));
    EXPECT_EQ(selectedEntry(*list("ComPorts")), -1);
    form->move(10, 10);
    form->close();
    EXPECT_EQ(stored("ComName"), QVariant("ttyUSB0"));
    // FormTop was never stored and is still absent after close.
    EXPECT_FALSE(stored("FormTop").isValid());
}

TEST_F(WindowTest, TheCommandLineOverridesTheSettingsForThisRunOnly) {
    struct Row {
        const char* what;
        int pickPort;  // -1: the operator leaves the list alone
        int pickRate;
        ScriptedLine::Open lastOpen;
        const char* savedCom;
        const char* savedBaud;
    };
    // Each row opens a fresh form with the same stored and command-line values. The operator picks
    // at most one list entry, and the row gives the open that should follow and what close should
    // save.
    const Row rows[] = {
        {"untouched: the stored choice is written back",
         -1,
         -1,
         {"ttyUSB1", 19200},
         "ttyUSB0",
         "2"},
        {"a port picked in the window is saved, the rate still not",
         1,
         -1,
         {"ttyUSB1", 19200},
         "ttyUSB1",
         "2"},
        {"a rate picked in the window is saved, the port still not",
         -1,
         4,
         {"ttyUSB1", 57600},
         "ttyUSB0",
         "4"},
    };
    listed = {{"ttyUSB0", ""}, {"ttyUSB1", ""}};
    // The command line sets ttyUSB1 at 19200 while the settings hold ttyUSB0 and index 2.
    run.port = "ttyUSB1";
    run.baudRate = 19200;
    run.baudRateGiven = true;
    for (const Row& row : rows) {
        // Reset the stored values each round, because the previous row's close rewrote them.
        store("ComName", "ttyUSB0");
        store("BaudIndex", "2");
        line.opens.clear();
        open();
        EXPECT_EQ(line.opens.front(), (ScriptedLine::Open{"ttyUSB1", 19200})) << row.what;
        // 19200 matches entry 6, 19.2K, so that entry is shown even though it is not saved.
        EXPECT_EQ(selectedEntry(*list("baudRates")), 6) << row.what << ": the rate's entry shows";
        if (row.pickPort >= 0) {
            list("ComPorts")->setCurrentIndex(row.pickPort);
            emit list("ComPorts")->activated(row.pickPort);
        }
        if (row.pickRate >= 0) {
            list("baudRates")->setCurrentIndex(row.pickRate);
            emit list("baudRates")->activated(row.pickRate);
        }
        // Picking rate 4, 57.6K, reopens the command-line port at 57600.
        EXPECT_EQ(line.opens.back(), row.lastOpen) << row.what;
        form->close();
        EXPECT_EQ(stored("ComName"), QVariant(row.savedCom)) << row.what;
        EXPECT_EQ(stored("BaudIndex"), QVariant(row.savedBaud)) << row.what;
        // Destroy the form before the next open() builds a new one.
        form.reset();
    }
}

TEST_F(WindowTest, ARateTheListDoesNotOfferIsUsedAsGiven) {
    run.baudRate = 115200;
    run.baudRateGiven = true;
    open();
    EXPECT_EQ(line.opens.back(), (ScriptedLine::Open{"COM1", 115200}));
    // 115200 has no entry, so the port opens at that rate with no entry selected.
    EXPECT_EQ(selectedEntry(*list("baudRates")), -1);
}

TEST_F(WindowTest, TheTextCursorStopsBlinkingOnceThePortListIsLeftAlone) {
    open();
    // The form's own limit, checked while the list holds focus.
    const CursorBlinkLimit& limit = form->cursorBlinkLimit();
    QLineEdit* typed = list("ComPorts")->lineEdit();
    QFocusEvent focusIn(QEvent::FocusIn);
    // A synthetic focus-in event is enough to start the limit's timing without showing the window.
    QCoreApplication::sendEvent(typed, &focusIn);
    EXPECT_TRUE(limit.blinking()) << "blinks while the operator works in it";
    // The calm time is ten seconds; the test's limit below stands in for it with none.
    CursorBlinkLimit quick({typed}, std::chrono::milliseconds(0));
    QCoreApplication::sendEvent(typed, &focusIn);
    // At most 100 event passes, so the loop ends even if the cursor never stops.
    for (int i = 0; i < 100 && quick.blinking(); ++i) {
        QCoreApplication::processEvents();
    }
    EXPECT_FALSE(quick.blinking()) << "held still once left alone";
    // A key press restarts the blinking.
    QTest::keyClick(typed, Qt::Key_Right);
    EXPECT_TRUE(quick.blinking()) << "a keystroke brings the blinking back";
}

TEST_F(WindowTest, LowLatencyServesAsTheBytesArrive) {
    // With low latency on, a readable port is served right away instead of waiting for a tick.
    run.session.lowLatency = true;
    open();
    const CommandPacket stat = CommandPacket::make("STAT", 0, 0);
    scripted.arrive(bytesOf(stat));
    form->session().portReadable();
    // The STAT request is echoed back with zero fields in the reply.
    EXPECT_EQ(scripted.sent(), bytesOf(stat)) << "no tick needed";
}

TEST_F(WindowTest, ALostPortIsOpenedAgainOnceItIsBackWithoutAMessage) {
    listed = {{"ttyUSB0", ""}};
    store("ComName", "ttyUSB0");
    open();
    // Pull the device and make it fail, then tick once to detect the loss.
    line.pullOut();
    line.failing = {"ttyUSB0"};
    form->Timer1Timer();
    EXPECT_FALSE(line.isOpen());
    // The first retry still fails, so the port stays closed.
    clock.advance(std::chrono::seconds(1));
    form->session().wake();
    EXPECT_FALSE(line.isOpen()) << "still gone";
    line.failing.clear();
    clock.advance(std::chrono::seconds(1));
    form->session().wake();
    EXPECT_TRUE(line.isOpen());
    // The port reopens at the same name and the default rate.
    EXPECT_EQ(line.opens.back(), (ScriptedLine::Open{"ttyUSB0", 403200}));
    form->Timer1Timer();
    QCoreApplication::processEvents();
    // A recovery after a loss raises no port error box.
    EXPECT_TRUE(boxes.portErrors.empty());
}

// ---- Choosing the port and the rate -----------------------------------------------------

TEST_F(WindowTest, APortThatFailsAfterStartUpIsReportedOnceByThePoller) {
    listed = {{"ttyUSB0", ""}, {"ttyUSB1", ""}};
    store("ComName", "ttyUSB0");
    // The stored port fails from the very first open.
    line.failing = {"ttyUSB0"};
    open();
    form->Timer1Timer();
    QCoreApplication::processEvents();
    EXPECT_TRUE(boxes.portErrors.empty()) << "silent at start-up";
    // The failed port is not selected in the list.
    EXPECT_EQ(selectedEntry(*list("ComPorts")), -1);

    // Another rate retries the same port, which fails again: now it is reported.
    QComboBox* rates = list("baudRates");
    // Index 3 is 76.8K; choosing a rate reopens the current port at it.
    rates->setCurrentIndex(3);
    emit rates->activated(3);
    EXPECT_EQ(line.opens.back(), (ScriptedLine::Open{"ttyUSB0", 76800}));
    EXPECT_EQ(form->comName(), "ttyUSB0") << "the failed name is kept";
    // Two ticks and an event pass are given so the report can be queued and shown; only one box
    // must result.
    form->Timer1Timer();
    form->Timer1Timer();
    QCoreApplication::processEvents();
    EXPECT_EQ(boxes.portErrors,
              std::vector<QString>{"COM Port error. Baud rate may not be supported."});

    // Picking a port that works opens it at the chosen rate.
    QComboBox* ports = list("ComPorts");
    // Picking a working port keeps the rate already chosen, 76800.
    ports->setCurrentIndex(1);
    emit ports->activated(1);
    EXPECT_EQ(line.opens.back(), (ScriptedLine::Open{"ttyUSB1", 76800}));
    EXPECT_TRUE(line.isOpen());
    EXPECT_EQ(selectedEntry(*ports), 1);
}

TEST_F(WindowTest, ARateIsChosenFromTheListAndOnlyThere) {
    open();
    QComboBox* rates = list("baudRates");
    // A non-editable combo has no line edit, so no text can be typed in as a rate.
    ASSERT_EQ(rates->lineEdit(), nullptr) << "no typed text: 115200 cannot be asked for";
    const std::size_t before = line.opens.size();
    // Entry 6 is 19.2K, so exactly one new open at 19200 must follow.
    rates->setCurrentIndex(6);
    emit rates->activated(6);
    ASSERT_EQ(line.opens.size(), before + 1);
    EXPECT_EQ(line.opens.back().baudRate, 19200);
}

}  // namespace
}  // namespace corvid::testing
