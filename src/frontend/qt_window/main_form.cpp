/*
 * Binds the Qt main window to the window presenter: the window forwards clicks, port and rate
 * choices, drive menus and dropped files to it, and the presenter answers through the WindowView
 * and DriveDisplay calls below. The constructor builds the settings store, the presenter and the
 * session loop from the services, then sets up the generated widgets, gathers them into per-drive
 * arrays, applies the looks, shows the session's state, connects the handlers and runs start-up.
 * Shutdown runs once through FormClose. Paths pass between QString and std::filesystem::path only
 * through filePath and shownPath.
 */
#include "frontend/qt_window/main_form.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QUrl>

#include <filesystem>

#include "frontend/qt_window/app_icon.h"
#include "frontend/qt_window/gauge_widget.h"
#include "frontend/qt_window/history_dialog.h"
#include "frontend/qt_window/lamp_widget.h"
#include "frontend/qt_window/port_combo_box.h"
#include "platform/qt/settings.h"
#include "ui_main_form.h"

namespace corvid {

namespace {

constexpr int kSmallText_px = 11;  // 8 points at 96 dots per inch
constexpr int kLabelText_px = 13;  // 10 points
constexpr int kTitleText_px = 19;  // 14 points
constexpr int kLaidOutLeft = 490;
constexpr int kLaidOutTop = 186;

// Returns the first listed family that is installed, or an empty string when none is, which
// pixelFont reads as keeping the default family.
QString firstFamilyPresent(std::initializer_list<const char*> families) {
    for (const char* family : families) {
        if (QFontDatabase::hasFamily(QString::fromLatin1(family))) {
            return QString::fromLatin1(family);
        }
    }
    return {};
}

// Pixel sizes, so the fixed layout holds whatever font stands in.
QFont pixelFont(const QString& family, int pixels, bool bold = false) {
    QFont font;
    if (!family.isEmpty()) {
        font.setFamily(family);
    }
    // The hint steers the fallback toward a sans-serif face when the family is empty or absent.
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QColor colourOf(LampColour colour) {
    // Colour words keep red in the lowest byte.
    const auto word = static_cast<std::uint32_t>(colour);
    // For example, a word of 0x00336699 gives red 0x99, green 0x66 and blue 0x33; the top byte is
    // ignored.
    return QColor(static_cast<int>(word & 0xFF), static_cast<int>((word >> 8) & 0xFF),
                  static_cast<int>((word >> 16) & 0xFF));
}

// Latin-1 maps each byte to one character, so no byte sequence can fail to convert.
QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// On Windows the wide string carries the name as it is; elsewhere it is encoded the way the system
// encodes file names, which shownPath undoes.
std::filesystem::path filePath(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

QString shownPath(const std::filesystem::path& path) {
#ifdef Q_OS_WIN
    return QString::fromStdWString(path.wstring());
#else
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
#endif
}

// The one local file a drag carries, or empty: several files, or anything else, are no
// image for one drive.
QString droppedFile(const QMimeData* data) {
    // Zero URLs or two and more both give the empty string.
    if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) {
        return {};
    }
    const QUrl url = data->urls().first();
    // A URL that does not name a file on this machine, such as a web link, also gives empty.
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

}  // namespace

// The match is exact and case-sensitive: with COM3 listed, "com3" gives -1. An empty text gives -1
// even if an entry were empty.
int selectedEntry(const QComboBox& list) {
    const QString shown = list.currentText();
    if (shown.isEmpty()) {
        return -1;
    }
    return list.findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

// The presenter receives this window twice, since it is both a DriveDisplay and a WindowView, and
// a port-listing function that converts each listed port's name and description to std::string
// whenever it is called.
TMainForm::TMainForm(const WindowServices& given, QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::TMainForm>()),
      services(given),
      store(services.openSettings),
      shown(
          *services.device, *this, *this, store,
          [this] {
              std::vector<PortEntry> ports;
              for (const ListedPort& port : services.listPorts()) {
                  ports.push_back({port.name.toStdString(), port.description.toStdString()});
              }
              return ports;
          },
          services.clock, *services.run, services.defaultComName.toStdString()),
      loop(shown.session(), services.arrivals) {
    // Every ui-> pointer gathered below is only set by setupUi, so it has to run first.
    ui->setupUi(this);
    // Index k in each array is drive k; driveOf, driveAt and the show calls all rely on that.
    btnLoad = {ui->btnLoad0, ui->btnLoad1, ui->btnLoad2, ui->btnLoad3};
    btnUnload = {ui->btnUnload0, ui->btnUnload1, ui->btnUnload2, ui->btnUnload3};
    txtFile = {ui->txtFile0, ui->txtFile1, ui->txtFile2, ui->txtFile3};
    txtTrack = {ui->txtTrack0, ui->txtTrack1, ui->txtTrack2, ui->txtTrack3};
    trkGraph = {ui->trkGraph0, ui->trkGraph1, ui->trkGraph2, ui->trkGraph3};
    trackLabel = {ui->trackLabel0, ui->trackLabel1, ui->trackLabel2, ui->trackLabel3};
    // setLamp indexes this array by the Lamp's numeric value, so the order here has to follow that
    // of Lamp.
    lamps = {ui->ledEnable0, ui->ledEnable1, ui->ledEnable2, ui->ledEnable3,  ui->ledHead0,
             ui->ledHead1,   ui->ledHead2,   ui->ledHead3,   ui->ledSerialRcv};
    // Bevel4 is drive 0's panel: driveAt hands back the position in this array, not anything in
    // the widget's name.
    panels = {ui->Bevel4, ui->Bevel1, ui->Bevel2, ui->Bevel3};
    // The bottom margin, between the version line and the maker's name.
    portFooter = new QLabel(this);
    portFooter->setObjectName(QStringLiteral("portState"));
    portFooter->setAlignment(Qt::AlignCenter);

    // The port box's line edit is listed as well as the box, since typing in the editable box goes
    // to it.
    cursorBlink = std::make_unique<CursorBlinkLimit>(
        std::initializer_list<QWidget*>{ui->ComPorts, ui->ComPorts->lineEdit(), ui->baudRates});
    // applyLooks gives the footer its geometry, whose width showPortState's elision reads, so it
    // runs before the session shows anything.
    applyLooks();
    shown.session().showAll();
    connectHandlers();
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::applyLooks() {
    setWindowTitle(kApplicationTitle);
    setWindowIcon(appIcon());
    // Together with FormResize this keeps the window at one size whatever the frame or the fonts.
    setFixedSize(clientSize());

    QPalette ground = palette();
    ground.setColor(QPalette::Window, Qt::black);
    ground.setColor(QPalette::WindowText, Qt::white);
    setPalette(ground);
    setAutoFillBackground(true);

    const QString family =
        firstFamilyPresent({"MS Sans Serif", "Microsoft Sans Serif", "Liberation Sans", "Arial"});
    const QString titleFamily = firstFamilyPresent({"Arial", "Liberation Sans"});
    setFont(pixelFont(family, kSmallText_px));

    for (QLabel* label : {ui->Label2, ui->Label3, ui->Label10, ui->Label14}) {
        label->setFont(pixelFont(titleFamily, kTitleText_px, true));
    }
    for (QLabel* label :
         {ui->trackLabel0, ui->trackLabel1, ui->trackLabel2, ui->trackLabel3, ui->Label15,
          ui->Label4, ui->Label7, ui->Label11, ui->Label16, ui->Label5, ui->Label8, ui->Label12}) {
        label->setFont(pixelFont(family, kLabelText_px));
    }
    // Labels size themselves to their text; a stand-in font may need a little more room.
    for (QLabel* label : findChildren<QLabel*>()) {
        const int wanted = label->sizeHint().width();
        if (wanted > label->width()) {
            label->resize(wanted, label->height());
        }
    }

    // The port's state fills the margin between the version line and the maker's name, as
    // wide as they have left it.
    const int footerLeft = ui->Label20->geometry().right() + 6;
    portFooter->setGeometry(footerLeft, ui->Label20->y(), ui->Label18->x() - 6 - footerLeft,
                            ui->Label20->height());

    // The numbers: white and bold straight on the black panel.
    for (QLineEdit* number : txtTrack) {
        number->setFont(pixelFont(family, kLabelText_px, true));
        QPalette shown = number->palette();
        shown.setColor(QPalette::Base, Qt::black);
        shown.setColor(QPalette::Text, Qt::white);
        number->setPalette(shown);
    }
    // A light frame, as a sunken edit has, so the path fields stand out from the black panel.
    for (QLineEdit* path : txtFile) {
        // Border colours go top, right, bottom, left: dark above and to the left, light below and
        // to the right.
        path->setStyleSheet(QStringLiteral(
            "QLineEdit { border: 1px solid; border-color: #808080 #d4d4d4 #d4d4d4 #808080; }"));
    }
    // Laid out here; start-up moves it to the saved place.
    move(kLaidOutLeft, kLaidOutTop);
}

void TMainForm::connectHandlers() {
    // A port chosen from the list, or a typed name once it is confirmed (Return or leaving
    // the field), not every keystroke; a choice the program makes itself raises neither. The
    // edit's modified flag keeps one confirmation from counting twice.
    QLineEdit* typed = ui->ComPorts->lineEdit();
    connect(ui->ComPorts, &QComboBox::activated, this, [this, typed] {
        // activated fires only on the operator's choice; clearing the flag keeps the
        // editingFinished that may follow, as focus leaves, from reporting the same choice again.
        typed->setModified(false);
        ComPortsChange(ChangedList::Ports);
    });
    connect(typed, &QLineEdit::editingFinished, this, [this, typed] {
        // editingFinished fires on Return and again when focus leaves, so only the first after an
        // edit counts.
        if (typed->isModified()) {
            typed->setModified(false);
            ComPortsChange(ChangedList::Ports);
        }
    });
    // Only the listed rates can be chosen.
    connect(ui->baudRates, &QComboBox::activated, this,
            [this] { ComPortsChange(ChangedList::Rates); });
    for (QPushButton* button : btnLoad) {
        connect(button, &QPushButton::clicked, this, [this, button] { btnLoadClick(button); });
    }
    for (QPushButton* button : btnUnload) {
        connect(button, &QPushButton::clicked, this, [this, button] { btnUnloadClick(button); });
    }
    // The drop-down asks the presenter to list the ports again each time it opens.
    ui->ComPorts->setRefill([this] { shown.refreshPorts(); });
    // The drive panels: their menu and dropped files are the window's, not the fields'.
    setAcceptDrops(true);
    for (QLineEdit* path : txtFile) {
        path->setContextMenuPolicy(Qt::NoContextMenu);
        path->setAcceptDrops(false);
    }
}

void TMainForm::FormCreate() {
    shown.start();
}

void TMainForm::FormClose() {
    // The flag turns any later call into a no-op, and it also lets closeEvent accept without
    // asking the presenter again.
    if (closed) {
        return;
    }
    closed = true;
    // The session loop is stopped before the presenter closes.
    loop.stop();
    shown.close();
}

void TMainForm::FormResize() {
    // The size check ends the loop: resize raises another resizeEvent, which finds the size right
    // and stops.
    if (size() != clientSize()) {
        resize(clientSize());
    }
}

void TMainForm::ComPortsChange(ChangedList changed) {
    shown.choiceChanged(changed);
}

void TMainForm::Timer1Timer() {
    shown.session().tick();
}

QString TMainForm::portStateText() const {
    return QString::fromStdString(shown.portStateText());
}

int TMainForm::driveOf(QObject* sender, const std::array<QPushButton*, 4>& buttons) const {
    // A sender that is none of the four buttons gives -1.
    for (int k = 0; k < kWindowDrives; ++k) {
        if (sender == buttons[k]) {
            return k;
        }
    }
    return -1;
}

void TMainForm::btnLoadClick(QObject* sender) {
    shown.load(driveOf(sender, btnLoad));
}

bool TMainForm::mountImage(int drive, const QString& path, bool writeProtect) {
    if (!shown.mount(drive, filePath(path))) {
        return false;
    }
    // Protection is set only after the mount succeeded; a failed mount returns false without it.
    if (writeProtect) {
        shown.setProtected(drive, true);
    }
    return true;
}

int TMainForm::driveAt(const QPoint& point) const {
    for (int k = 0; k < kWindowDrives; ++k) {
        // Panels are tried in drive order and the first that holds the point wins; outside all
        // four gives -1.
        if (panels[k]->geometry().contains(point)) {
            return k;
        }
    }
    return -1;
}

std::unique_ptr<QMenu> TMainForm::makeDriveMenu(int drive) {
    auto menu = std::make_unique<QMenu>(this);
    const DriveMenu described = shown.driveMenu(drive);
    // Each action's handler captures the drive and the item's action by value, so it does not
    // depend on described after this function returns.
    const auto add = [this, drive](QMenu& to, const DriveMenuItem& item) {
        QAction* action = to.addAction(
            QString::fromUtf8(item.text.data(), static_cast<qsizetype>(item.text.size())), this,
            [this, drive, what = item.action] { shown.act(drive, what); });
        action->setEnabled(item.enabled);
        // Only Write protect carries a check mark.
        if (item.action == DriveAction::WriteProtect) {
            action->setCheckable(true);
            action->setChecked(item.checked);
        }
    };
    for (const DriveMenuItem& item : described.items) {
        if (item.separatorBefore) {
            menu->addSeparator();
        }
        add(*menu, item);
    }
    // The new-image shapes always form a submenu, even when described.newImage is empty.
    QMenu* shapes = menu->addMenu(QString::fromUtf8(
        described.newImageTitle.data(), static_cast<qsizetype>(described.newImageTitle.size())));
    for (const DriveMenuItem& item : described.newImage) {
        add(*shapes, item);
    }
    return menu;
}

void TMainForm::contextMenuEvent(QContextMenuEvent* event) {
    const int drive = driveAt(event->pos());
    if (drive < 0) {
        // Ignored, the event is free to go on to the parent widget.
        event->ignore();
        return;
    }
    // popupMenu has to be finished with the menu before it returns, because the unique_ptr deletes
    // it when this function ends.
    const std::unique_ptr<QMenu> menu = makeDriveMenu(drive);
    services.popupMenu(*menu, event->globalPos());
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    // A drag is taken only over a drive panel and carrying exactly one local file.
    if (driveAt(event->position().toPoint()) >= 0 && !droppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
    // Checked again on every move, since the cursor can leave the panels while dragging.
    if (driveAt(event->position().toPoint()) >= 0 && !droppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void TMainForm::dropEvent(QDropEvent* event) {
    // Checked again at the drop, since the drop point may differ from the last move.
    const int drive = driveAt(event->position().toPoint());
    const QString file = droppedFile(event->mimeData());
    if (drive < 0 || file.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    shown.drop(drive, filePath(file));
}

void TMainForm::btnUnloadClick(QObject* sender) {
    const int k = driveOf(sender, btnUnload);
    // A click from any other sender does nothing.
    if (k < 0) {
        return;
    }
    shown.unload(k);
}

void TMainForm::UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus,
                                 std::int32_t trackNum, std::int32_t trackLen) {
    shown.session().UpdateIndicators(driveNum, headStatus, trackNum, trackLen);
}

void TMainForm::setTrackText(int drive, std::string_view text) {
    txtTrack[drive]->setText(latin1(text));
}

// Maximum and progress go unused: the gauge shows the percent the activity model already worked
// out.
void TMainForm::setGauge(int drive, std::int32_t, std::int32_t, int percent) {
    trkGraph[drive]->setPercent(percent);
}

void TMainForm::setTrackCaption(int drive, std::string_view caption) {
    trackLabel[drive]->setText(latin1(caption));
}

void TMainForm::setLamp(Lamp lamp, LampColour colour) {
    lamps[static_cast<int>(lamp)]->setColour(colourOf(colour));
}

// ---- What the presenter says ----

void TMainForm::showPorts(const std::vector<PortEntry>& ports) {
    // The current text and the edit's modified flag are saved first, because clearing the list
    // wipes them; signals stay blocked so the refill raises no port change.
    QComboBox& list = *ui->ComPorts;
    QLineEdit& typed = *list.lineEdit();
    const QString text = list.currentText();
    const bool modified = typed.isModified();
    const QSignalBlocker quiet(&list);
    list.clear();
    for (const PortEntry& port : ports) {
        list.addItem(QString::fromStdString(port.name));
        list.setItemData(list.count() - 1, QString::fromStdString(port.description),
                         Qt::ToolTipRole);
    }
    // What the operator saw or typed stays.
    const int again = list.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // With a name no longer listed, say a typed COM9, the index is -1 and setEditText brings COM9
    // back.
    list.setCurrentIndex(again);
    if (again < 0) {
        list.setEditText(text);
    }
    // A typed name not yet confirmed stays pending, so the next editingFinished still reports it.
    typed.setModified(modified);
}

void TMainForm::showPortChoice(int entry, std::string_view text) {
    QComboBox& list = *ui->ComPorts;
    const QSignalBlocker quiet(&list);
    // With signals blocked, the program's own choice raises no port change.
    list.setCurrentIndex(entry);
    if (entry < 0) {
        list.setEditText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
        // A long path shows from its start, where its name is read.
        list.lineEdit()->setCursorPosition(0);
    }
}

std::string TMainForm::portText() const {
    return ui->ComPorts->currentText().toStdString();
}

void TMainForm::showBaudChoice(int entry) {
    const QSignalBlocker quiet(ui->baudRates);
    ui->baudRates->setCurrentIndex(entry);
}

int TMainForm::baudEntry() const {
    // -1 when no rate is selected.
    return ui->baudRates->currentIndex();
}

void TMainForm::placeAt(std::int32_t left, std::int32_t top) {
    move(left, top);
}

std::pair<std::int32_t, std::int32_t> TMainForm::place() const {
    return {x(), y()};
}

void TMainForm::showDrive(std::int32_t drive, const DriveShown& state) {
    // A drive outside 0 to kWindowDrives - 1 is ignored.
    if (drive < 0 || drive >= kWindowDrives) {
        return;
    }
    // An empty drive shows empty text, Load enabled and Unload disabled.
    QString text;
    if (state.loaded) {
        text = QString::fromStdU16String(drivePathText(shownPath(state.path).toStdU16String(),
                                                       state.writeProtected, state.scratch));
    }
    txtFile[drive]->setText(text);
    btnLoad[drive]->setEnabled(!state.loaded);
    btnUnload[drive]->setEnabled(state.loaded);
}

void TMainForm::showPortState(std::string_view sentence) {
    const QString text =
        QString::fromUtf8(sentence.data(), static_cast<qsizetype>(sentence.size()));
    ui->ComPorts->setToolTip(text);
    // Long reasons are cut short in the line; the tooltip holds them whole.
    portFooter->setToolTip(text);
    // Elided to the footer's width, so a long sentence ends in an ellipsis in the line.
    portFooter->setText(
        QFontMetrics(portFooter->font()).elidedText(text, Qt::ElideRight, portFooter->width()));
}

void TMainForm::showError(std::string_view text) {
    services.boxes->showError(this,
                              QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void TMainForm::showPortError(std::string_view text) {
    services.boxes->showPortError(
        this, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void TMainForm::postClose() {
    // Queued, so close() runs from the event loop once the presenter call that asked for it has
    // returned.
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
}

void TMainForm::postErrors() {
    // Queued as well: the pending errors are shown after the current call has returned.
    QMetaObject::invokeMethod(
        this, [this] { shown.showPendingErrors(); }, Qt::QueuedConnection);
}

bool TMainForm::askYesNo(std::string_view question) {
    return services.boxes->askYesNo(
        this, QString::fromUtf8(question.data(), static_cast<qsizetype>(question.size())));
}

std::optional<std::filesystem::path> TMainForm::chooseImage(const std::filesystem::path&) {
    // The dialog keeps its own folder: the one of the file chosen last.
    const std::optional<QString> chosen = services.chooser->chooseImage(this, QString());
    if (!chosen) {
        return std::nullopt;
    }
    // A cancelled dialog gives nullopt, otherwise the chosen name converted to a path.
    return filePath(*chosen);
}

std::optional<std::filesystem::path> TMainForm::chooseNewImage(const std::filesystem::path&) {
    const std::optional<QString> chosen = services.chooser->chooseNewImage(this);
    if (!chosen) {
        return std::nullopt;
    }
    return filePath(*chosen);
}

HistoryChoice TMainForm::chooseCheckpoint(const HistoryDialog& dialog) {
    // runDialog has to run the dialog to its end before returning, because chosen() reads its
    // result and the dialog lives only on this stack frame.
    CheckpointDialog shownDialog(dialog, this);
    services.runDialog(shownDialog);
    return shownDialog.chosen();
}

void TMainForm::closeEvent(QCloseEvent* event) {
    // A write waiting for its block is finished and answered first; the window closes then.
    if (!closed && !shown.mayClose()) {
        event->ignore();
        return;
    }
    FormClose();
    event->accept();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The base handler runs first; FormResize then snaps the size back if it changed.
    FormResize();
}

}  // namespace corvid
