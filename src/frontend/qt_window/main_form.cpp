#include "frontend/qt_window/main_form.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QSignalBlocker>
#include <QtDebug>

#include <filesystem>

#include "core/images/file_names.h"
#include "core/serial/baud_rates.h"
#include "core/settings/settings_rules.h"
#include "frontend/qt_window/app_icon.h"
#include "frontend/qt_window/gauge_widget.h"
#include "frontend/qt_window/lamp_widget.h"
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

    // The numbers: white and bold straight on the black panel.
    for (QLineEdit* number : txtTrack) {
        number->setFont(pixelFont(family, kLabelText_px, true));
        QPalette shown = number->palette();
        shown.setColor(QPalette::Base, Qt::black);
        shown.setColor(QPalette::Text, Qt::white);
        number->setPalette(shown);
    }
}

void TMainForm::connectHandlers() {
    for (QComboBox* list : {ui->ComPorts, ui->baudRates}) {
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
        // The rest of start-up is skipped: no port list, no port, no poller.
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
    serving.start();
}

void TMainForm::FormClose() {
    if (closed) {
        return;
    }
    closed = true;
    loop.stop();
    serving.unmountAll();
    serving.closePort();
    if (!services.saveSettings) {
        return;
    }
    const std::unique_ptr<QSettings> settings = services.openSettings();
    const QString comToSave = portOverridden ? storedComName : currentComName;
    const int baudToSave = baudOverridden ? storedBaudIndex : selectedEntry(*ui->baudRates);
    const std::vector<SettingWrite> writes =
        settingsToWrite(comToSave.toStdString(), baudToSave, y(), x());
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

void TMainForm::ComPortsChange(ChangedList changed) {
    serving.closePort();
    const int chosenPort = selectedEntry(*ui->ComPorts);
    if (chosenPort >= 0) {
        currentComName = ui->ComPorts->itemText(chosenPort);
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

void TMainForm::portChanged(const PortStatus& status) {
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
    const int k = driveOf(sender, btnLoad);
    if (k < 0) {
        return;
    }
    // Load is enabled only while the drive is empty, so the dialog opens with no name.
    const std::optional<QString> chosen = services.chooser->chooseImage(this, txtFile[k]->text());
    if (!chosen) {
        return;
    }
    mountImage(k, *chosen);
}

bool TMainForm::mountImage(int drive, const QString& path) {
    if (drive < 0 || drive >= kWindowDrives) {
        return false;
    }
    const MountResult result = serving.mount(drive, filePath(path));
    if (!result.mounted) {
        services.boxes->showError(this, QString::fromStdString(result.error));
        return false;
    }
    return true;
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

// Draws a drive's path field and buttons from the session, whoever changed it: these
// buttons, the command line or the control page.
void TMainForm::showDrive(std::int32_t drive) {
    if (drive < 0 || drive >= kWindowDrives) {
        return;
    }
    const bool loaded = serving.isLoaded(drive);
    if (loaded) {
        const QString shown = QString::fromStdU16String(
            ShortenFileName(shownPath(serving.mountedPath(drive)).toStdU16String()));
        txtFile[drive]->setText(serving.isProtected(drive) ? QStringLiteral("[protected] ") + shown
                                                           : shown);
    } else {
        txtFile[drive]->clear();
    }
    btnLoad[drive]->setEnabled(!loaded);
    btnUnload[drive]->setEnabled(loaded);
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
