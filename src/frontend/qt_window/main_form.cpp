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
#include <QtDebug>

#include <algorithm>
#include <filesystem>

#include "core/images/blank_image.h"
#include "core/images/file_names.h"
#include "core/serial/baud_rates.h"
#include "core/settings/mount_memory.h"
#include "core/settings/settings_rules.h"
#include "frontend/qt_window/app_icon.h"
#include "frontend/qt_window/gauge_widget.h"
#include "frontend/qt_window/lamp_widget.h"
#include "frontend/qt_window/port_combo_box.h"
#include "platform/qt/settings.h"
#include "ui_main_form.h"

namespace corvid {

namespace {

constexpr int kSmallText_px = 11;  // 8 points at 96 dots per inch
constexpr int kLabelText_px = 13;  // 10 points
constexpr int kTitleText_px = 19;  // 14 points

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
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(pixels);
    font.setBold(bold);
    return font;
}

QColor colourOf(LampColour colour) {
    // Colour words keep red in the lowest byte.
    const auto word = static_cast<std::uint32_t>(colour);
    return QColor(static_cast<int>(word & 0xFF), static_cast<int>((word >> 8) & 0xFF),
                  static_cast<int>((word >> 16) & 0xFF));
}

QString latin1(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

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
    if (data == nullptr || !data->hasUrls() || data->urls().size() != 1) {
        return {};
    }
    const QUrl url = data->urls().first();
    return url.isLocalFile() ? url.toLocalFile() : QString();
}

std::string utf8Path(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return {text.begin(), text.end()};
}

// The baud-rate entry that offers `rate`, or -1.
int entryForRate(std::int32_t rate) {
    for (std::size_t i = 0; i < baudChoices.size(); ++i) {
        if (baudChoices[i].rate == rate) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

}  // namespace

QString describePortState(const PortStatus& status) {
    const QString name = QString::fromStdString(status.name);
    switch (status.state) {
        case PortState::Open:
            return QStringLiteral("%1 open at %2 baud").arg(name).arg(status.baudRate);
        case PortState::Failed:
            if (status.reason.empty()) {
                return QStringLiteral("Cannot use %1").arg(name);
            }
            return QStringLiteral("Cannot use %1: %2")
                .arg(name, QString::fromStdString(status.reason));
        case PortState::Lost:
            return QStringLiteral("%1 lost, waiting for it to return").arg(name);
        case PortState::Reopened:
            return QStringLiteral("%1 back, open at %2 baud").arg(name).arg(status.baudRate);
        case PortState::Closed:
            break;
    }
    return QStringLiteral("No port open");
}

int selectedEntry(const QComboBox& list) {
    const QString shown = list.currentText();
    if (shown.isEmpty()) {
        return -1;
    }
    return list.findText(shown, Qt::MatchExactly | Qt::MatchCaseSensitive);
}

TMainForm::TMainForm(const WindowServices& given, QWidget* parent)
    : QWidget(parent),
      ui(std::make_unique<Ui::TMainForm>()),
      services(given),
      serving(*services.device, *this, *this, services.clock, services.session),
      loop(serving, services.arrivals) {
    ui->setupUi(this);
    btnLoad = {ui->btnLoad0, ui->btnLoad1, ui->btnLoad2, ui->btnLoad3};
    btnUnload = {ui->btnUnload0, ui->btnUnload1, ui->btnUnload2, ui->btnUnload3};
    txtFile = {ui->txtFile0, ui->txtFile1, ui->txtFile2, ui->txtFile3};
    txtTrack = {ui->txtTrack0, ui->txtTrack1, ui->txtTrack2, ui->txtTrack3};
    trkGraph = {ui->trkGraph0, ui->trkGraph1, ui->trkGraph2, ui->trkGraph3};
    trackLabel = {ui->trackLabel0, ui->trackLabel1, ui->trackLabel2, ui->trackLabel3};
    lamps = {ui->ledEnable0, ui->ledEnable1, ui->ledEnable2, ui->ledEnable3,  ui->ledHead0,
             ui->ledHead1,   ui->ledHead2,   ui->ledHead3,   ui->ledSerialRcv};
    panels = {ui->Bevel4, ui->Bevel1, ui->Bevel2, ui->Bevel3};
    // The bottom margin, between the version line and the maker's name.
    portFooter = new QLabel(this);
    portFooter->setObjectName(QStringLiteral("portState"));
    portFooter->setAlignment(Qt::AlignCenter);

    cursorBlink = std::make_unique<CursorBlinkLimit>(std::initializer_list<QWidget*>{
        ui->ComPorts, ui->ComPorts->lineEdit(), ui->baudRates, ui->baudRates->lineEdit()});
    applyLooks();
    serving.showAll();
    connectHandlers();
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::applyLooks() {
    setWindowTitle(kApplicationTitle);
    setWindowIcon(appIcon());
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
        path->setStyleSheet(QStringLiteral(
            "QLineEdit { border: 1px solid; border-color: #808080 #d4d4d4 #d4d4d4 #808080; }"));
    }
    showPortState(describePortState({}));
}

void TMainForm::connectHandlers() {
    for (QComboBox* list : std::initializer_list<QComboBox*>{ui->ComPorts, ui->baudRates}) {
        // A choice from the list, or a typed text once it is confirmed (Return or leaving the
        // field), not every keystroke; a choice the program makes itself raises neither. The
        // edit's modified flag keeps one confirmation from counting twice.
        QLineEdit* typed = list->lineEdit();
        const ChangedList changed = list == ui->ComPorts ? ChangedList::Ports : ChangedList::Rates;
        connect(list, &QComboBox::activated, this, [this, typed, changed] {
            typed->setModified(false);
            ComPortsChange(changed);
        });
        connect(typed, &QLineEdit::editingFinished, this, [this, typed, changed] {
            if (typed->isModified()) {
                typed->setModified(false);
                ComPortsChange(changed);
            }
        });
    }
    for (QPushButton* button : btnLoad) {
        connect(button, &QPushButton::clicked, this, [this, button] { btnLoadClick(button); });
    }
    for (QPushButton* button : btnUnload) {
        connect(button, &QPushButton::clicked, this, [this, button] { btnUnloadClick(button); });
    }
    ui->ComPorts->setRefill([this] { refreshPortList(); });
    // The drive panels: their menu and dropped files are the window's, not the fields'.
    setAcceptDrops(true);
    for (QLineEdit* path : txtFile) {
        path->setContextMenuPolicy(Qt::NoContextMenu);
        path->setAcceptDrops(false);
    }
}

bool TMainForm::readStartupSettings() {
    const std::unique_ptr<QSettings> settings = services.openSettings();
    const auto refuse = [this](std::string_view name) {
        services.boxes->showError(this, QString::fromStdString(invalidDataTypeMessage(name)));
        return false;
    };

    const SettingRead<std::string> com = readTextSetting(storedSetting(*settings, kComNameSetting),
                                                         services.defaultComName.toStdString());
    if (!com.accepted) {
        return refuse(kComNameSetting);
    }
    currentComName = QString::fromStdString(com.value);
    storedComName = currentComName;

    const SettingRead<std::int32_t> baud =
        readIntegerSetting(storedSetting(*settings, kBaudIndexSetting), 0);
    if (!baud.accepted) {
        return refuse(kBaudIndexSetting);
    }
    storedBaudIndex = baud.value;
    ui->baudRates->setCurrentIndex(baudSelectionForIndex(baud.value));

    // A refused value below stops start-up here, leaving the window at its default place.
    move(kDefaultFormPosition, kDefaultFormPosition);
    const SettingRead<std::int32_t> top =
        readIntegerSetting(storedSetting(*settings, kFormTopSetting), kDefaultFormPosition);
    if (!top.accepted) {
        return refuse(kFormTopSetting);
    }
    move(x(), top.value);

    const SettingRead<std::int32_t> left =
        readIntegerSetting(storedSetting(*settings, kFormLeftSetting), kDefaultFormPosition);
    if (!left.accepted) {
        return refuse(kFormLeftSetting);
    }
    // Not held to the screen: the window goes where it was.
    move(left.value, y());
    return true;
}

void TMainForm::FormCreate() {
    if (!readStartupSettings()) {
        // The rest of start-up is skipped: no port list, no port, no poller, no remembered
        // images; the command line's images are still mounted.
        for (const auto& [drive, path] : services.driveMounts) {
            mountImage(drive, path);
        }
        return;
    }
    // The command line's choices hold for this run only.
    if (services.portOverride) {
        currentComName = *services.portOverride;
        portOverridden = true;
    }
    if (services.baudOverride) {
        ui->baudRates->setCurrentIndex(entryForRate(*services.baudOverride));
        baudOverridden = true;
    }
    GetAvailableComPorts();
    // A port that will not open at start-up is not reported: the server idles until the
    // operator chooses a port or a rate.
    startingUp = true;
    ComPortsChange();
    startingUp = false;
    mountRememberedDrives();
    for (const auto& [drive, path] : services.driveMounts) {
        mountImage(drive, path);
    }
    serving.start();
}

void TMainForm::mountRememberedDrives() {
    const std::unique_ptr<QSettings> settings = services.openSettings();
    std::vector<RememberedMount> remembered = readRememberedDrives(
        [&settings](std::string_view name) { return storedSetting(*settings, name); });
    std::erase_if(remembered, [this](const RememberedMount& mount) {
        return std::any_of(services.driveMounts.begin(), services.driveMounts.end(),
                           [&mount](const auto& given) { return given.first == mount.drive; });
    });
    const std::string failed = mountRemembered(
        remembered, [this](std::int32_t drive, const std::filesystem::path& path, bool protect) {
            return serving.mount(drive, path, protect);
        });
    if (!failed.empty()) {
        services.boxes->showError(this, QString::fromStdString(failed));
    }
}

void TMainForm::FormClose() {
    if (closed) {
        return;
    }
    closed = true;
    loop.stop();
    std::vector<RememberedMount> mounted;
    for (int k = 0; k < kWindowDrives; ++k) {
        if (serving.isLoaded(k)) {
            mounted.push_back({.drive = k,
                               .writeProtected = serving.isProtected(k),
                               .path = utf8Path(serving.mountedPath(k))});
        }
    }
    serving.unmountAll();
    serving.closePort();
    if (!services.saveSettings) {
        return;
    }
    const std::unique_ptr<QSettings> settings = services.openSettings();
    const QString comToSave = portOverridden ? storedComName : currentComName;
    const int baudToSave = baudOverridden ? storedBaudIndex : selectedEntry(*ui->baudRates);
    std::vector<SettingWrite> writes =
        settingsToWrite(comToSave.toStdString(), baudToSave, y(), x());
    for (SettingWrite& write : rememberedDrivesToWrite(mounted)) {
        writes.push_back(std::move(write));
    }
    if (const std::optional<QString> error = writeSettings(*settings, writes)) {
        services.boxes->showError(this, *error);
    }
}

void TMainForm::FormResize() {
    if (size() != clientSize()) {
        resize(clientSize());
    }
}

void TMainForm::GetAvailableComPorts() {
    serving.closePort();
    QComboBox& list = *ui->ComPorts;
    list.clear();
    int selected = -1;
    for (const ListedPort& port : services.listPorts()) {
        list.addItem(port.name);
        list.setItemData(list.count() - 1, port.description, Qt::ToolTipRole);
        if (selected < 0 && port.name == currentComName) {
            selected = list.count() - 1;
        }
    }
    list.setCurrentIndex(selected);
}

void TMainForm::refreshPortList() {
    QComboBox& list = *ui->ComPorts;
    QLineEdit& typed = *list.lineEdit();
    const QString text = list.currentText();
    const bool modified = typed.isModified();
    const QSignalBlocker quiet(&list);
    list.clear();
    for (const ListedPort& port : services.listPorts()) {
        list.addItem(port.name);
        list.setItemData(list.count() - 1, port.description, Qt::ToolTipRole);
    }
    // The port in use cannot be probed by the listing, so it would drop out while open.
    if (serving.portOpen() && list.findText(currentComName, Qt::MatchExactly) < 0) {
        list.addItem(currentComName);
    }
    const int shown = list.findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    list.setCurrentIndex(shown);
    if (shown < 0) {
        list.setEditText(text);
    }
    typed.setModified(modified);
}

void TMainForm::ComPortsChange(ChangedList changed) {
    serving.closePort();
    // A listed port, or a name or device path the operator typed.
    const QString chosenPort = ui->ComPorts->currentText().trimmed();
    if (!chosenPort.isEmpty()) {
        currentComName = chosenPort;
        if (changed == ChangedList::Ports) {
            portOverridden = false;
        }
    }
    if (changed == ChangedList::Rates) {
        baudOverridden = false;
    }
    const std::int32_t rate =
        baudOverridden ? *services.baudOverride : baudRateForIndex(selectedEntry(*ui->baudRates));
    const PortOpenResult result =
        serving.openPort(currentComName.toStdString(), rate,
                         startingUp ? FailureReport::Silent : FailureReport::Message);
    if (!result.ok()) {
        ui->ComPorts->setCurrentIndex(-1);
    }
}

void TMainForm::Timer1Timer() {
    serving.tick();
}

void TMainForm::showPortState(const QString& text) {
    portState = text;
    ui->ComPorts->setToolTip(text);
    // Long reasons are cut short in the line; the tooltip holds them whole.
    portFooter->setToolTip(text);
    portFooter->setText(
        QFontMetrics(portFooter->font()).elidedText(text, Qt::ElideRight, portFooter->width()));
}

void TMainForm::portChanged(const PortStatus& status) {
    showPortState(describePortState(status));
    const QString name = QString::fromStdString(status.name);
    switch (status.state) {
        case PortState::Failed:
            // The message names no reason; the log keeps the system's.
            qWarning().noquote() << "Cannot use port" << name << "at" << status.baudRate
                                 << "baud:" << QString::fromStdString(status.reason);
            break;
        case PortState::Lost:
            qWarning().noquote() << "The port" << name
                                 << "failed or went away; trying to open it again every second";
            break;
        case PortState::Reopened:
            qWarning().noquote() << "The port" << name << "is back; serving again";
            break;
        case PortState::Open:
        case PortState::Closed:
            break;
    }
}

int TMainForm::driveOf(QObject* sender, const std::array<QPushButton*, 4>& buttons) const {
    for (int k = 0; k < kWindowDrives; ++k) {
        if (sender == buttons[k]) {
            return k;
        }
    }
    return -1;
}

void TMainForm::btnLoadClick(QObject* sender) {
    loadInto(driveOf(sender, btnLoad));
}

void TMainForm::loadInto(int k) {
    if (k < 0 || k >= kWindowDrives || serving.isLoaded(k)) {
        return;
    }
    // Load is offered only while the drive is empty, so the dialog opens with no name.
    const std::optional<QString> chosen = services.chooser->chooseImage(this, QString());
    if (!chosen) {
        return;
    }
    mountImage(k, *chosen);
}

bool TMainForm::mountImage(int drive, const QString& path, bool writeProtect) {
    if (drive < 0 || drive >= kWindowDrives) {
        return false;
    }
    // A file that can only be read mounts write-protected; the mark in its field says so.
    const MountResult result = serving.mount(drive, filePath(path), writeProtect);
    showDrive(drive);
    if (!result.mounted) {
        services.boxes->showError(this, QString::fromStdString(result.error));
        return false;
    }
    return true;
}

void TMainForm::showDrive(int drive) {
    if (drive < 0 || drive >= kWindowDrives) {
        return;
    }
    const bool loaded = serving.isLoaded(drive);
    QString text;
    if (loaded) {
        const QString shown = shownPath(serving.mountedPath(drive));
        text = QString::fromStdU16String(ShortenFileName(shown.toStdU16String()));
        if (serving.isProtected(drive)) {
            text.prepend(QStringLiteral("[protected] "));
        }
    }
    txtFile[drive]->setText(text);
    btnLoad[drive]->setEnabled(!loaded);
    btnUnload[drive]->setEnabled(loaded);
}

void TMainForm::driveMounted(std::int32_t drive, const std::filesystem::path&) {
    showDrive(drive);
}

void TMainForm::driveUnmounted(std::int32_t drive) {
    showDrive(drive);
}

void TMainForm::driveProtectionChanged(std::int32_t drive, bool) {
    showDrive(drive);
}

int TMainForm::driveAt(const QPoint& point) const {
    for (int k = 0; k < kWindowDrives; ++k) {
        if (panels[k]->geometry().contains(point)) {
            return k;
        }
    }
    return -1;
}

std::unique_ptr<QMenu> TMainForm::makeDriveMenu(int drive) {
    auto menu = std::make_unique<QMenu>(this);
    const bool loaded = serving.isLoaded(drive);
    QAction* load =
        menu->addAction(QStringLiteral("Load\u2026"), this, [this, drive] { loadInto(drive); });
    load->setEnabled(!loaded);
    QAction* unload = menu->addAction(QStringLiteral("Unload"), this, [this, drive] {
        serving.unmount(drive);
        showDrive(drive);
    });
    unload->setEnabled(loaded);
    menu->addSeparator();
    QAction* protect = menu->addAction(QStringLiteral("Write-protect"));
    protect->setCheckable(true);
    protect->setChecked(loaded && serving.isProtected(drive));
    protect->setEnabled(loaded);
    connect(protect, &QAction::triggered, this, [this, drive](bool on) {
        if (!serving.setProtected(drive, on) && serving.isLoaded(drive) && !on) {
            services.boxes->showError(
                this, QStringLiteral("%1 can only be read, so it stays write-protected.")
                          .arg(shownPath(serving.mountedPath(drive))));
        }
        showDrive(drive);
    });
    QMenu* shapes = menu->addMenu(QStringLiteral("New image\u2026"));
    for (int choice = 0; choice < static_cast<int>(kOfferedGeometries.size()); ++choice) {
        shapes->addAction(QString::fromUtf8(kOfferedGeometries[choice].label), this,
                          [this, drive, choice] { newImage(drive, choice); });
    }
    return menu;
}

bool TMainForm::newImage(int drive, int geometryChoice) {
    if (drive < 0 || drive >= kWindowDrives || geometryChoice < 0 ||
        geometryChoice >= static_cast<int>(kOfferedGeometries.size())) {
        return false;
    }
    const GeometryParse shape = parseGeometry(kOfferedGeometries[geometryChoice].name);
    const std::optional<QString> chosen = services.chooser->chooseNewImage(this);
    if (!chosen || !shape.geometry) {
        return false;
    }
    const BlankImageResult made = createBlankImage(filePath(*chosen), *shape.geometry);
    if (!made.created) {
        services.boxes->showError(this, QString::fromStdString(made.error));
        return false;
    }
    serving.unmount(drive);
    return mountImage(drive, *chosen);
}

void TMainForm::contextMenuEvent(QContextMenuEvent* event) {
    const int drive = driveAt(event->pos());
    if (drive < 0) {
        event->ignore();
        return;
    }
    const std::unique_ptr<QMenu> menu = makeDriveMenu(drive);
    services.popupMenu(*menu, event->globalPos());
}

void TMainForm::dragEnterEvent(QDragEnterEvent* event) {
    if (driveAt(event->position().toPoint()) >= 0 && !droppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    }
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event) {
    if (driveAt(event->position().toPoint()) >= 0 && !droppedFile(event->mimeData()).isEmpty()) {
        event->acceptProposedAction();
    } else {
        event->ignore();
    }
}

void TMainForm::dropEvent(QDropEvent* event) {
    const int drive = driveAt(event->position().toPoint());
    const QString file = droppedFile(event->mimeData());
    if (drive < 0 || file.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // The dropped image takes the drive's place, as Unload then Load would.
    serving.unmount(drive);
    mountImage(drive, file);
}

void TMainForm::btnUnloadClick(QObject* sender) {
    const int k = driveOf(sender, btnUnload);
    if (k < 0) {
        return;
    }
    serving.unmount(k);
    // An empty drive's controls are reset too, as if it had held an image.
    showDrive(k);
}

void TMainForm::UpdateIndicators(std::int32_t driveNum, std::int32_t headStatus,
                                 std::int32_t trackNum, std::int32_t trackLen) {
    serving.UpdateIndicators(driveNum, headStatus, trackNum, trackLen);
}

void TMainForm::setTrackText(int drive, std::string_view text) {
    txtTrack[drive]->setText(latin1(text));
}

void TMainForm::setGauge(int drive, std::int32_t, std::int32_t, int percent) {
    trkGraph[drive]->setPercent(percent);
}

void TMainForm::setTrackCaption(int drive, std::string_view caption) {
    trackLabel[drive]->setText(latin1(caption));
}

void TMainForm::setLamp(Lamp lamp, LampColour colour) {
    lamps[static_cast<int>(lamp)]->setColour(colourOf(colour));
}

void TMainForm::showPortError(std::string_view message) {
    services.boxes->showPortError(
        this, QString::fromUtf8(message.data(), static_cast<qsizetype>(message.size())));
}

void TMainForm::closeEvent(QCloseEvent* event) {
    FormClose();
    event->accept();
}

void TMainForm::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    FormResize();
}

}  // namespace corvid
