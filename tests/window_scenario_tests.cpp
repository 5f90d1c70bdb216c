// The operator scenarios through the Qt window's seams: its buttons, its drive menu, dropped
// files, its settings file, its message boxes and dialogs.

#include <QApplication>
#include <QContextMenuEvent>
#include <QDialog>
#include <QDropEvent>
#include <QFile>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QUrl>

#include "window_fixture.h"
#include "window_scenarios.h"

namespace corvid::testing {
namespace {

// The path's narrow string is decoded as a file name with QFile::decodeName.
QString qpathOf(const std::filesystem::path& path) {
    return QFile::decodeName(QByteArray::fromStdString(path.string()));
}

// Converted with an explicit length because a string_view need not end in a null; the search is
// depth-first through submenus.
QAction* actionNamed(QMenu& menu, std::string_view text) {
    const QString wanted = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    for (QAction* action : menu.actions()) {
        if (action->text() == wanted) {
            return action;
        }
        if (QMenu* inner = action->menu()) {
            if (QAction* found = actionNamed(*inner, text)) {
                return found;
            }
        }
    }
    return nullptr;
}

// The chooser and the boxes answer from the scenario's queues.
class ScenarioChooser final : public ImageChooser {
  public:
    explicit ScenarioChooser(ScenarioRecord& said) : said(said) {}
    std::optional<QString> chooseImage(QWidget*, const QString&) override {
        return shown(said.answerOpen());
    }
    std::optional<QString> chooseNewImage(QWidget*) override {
        return shown(said.answerNewImage());
    }

  private:
    // A missing answer becomes a cancelled dialog.
    static std::optional<QString> shown(const std::optional<std::filesystem::path>& answer) {
        if (!answer) {
            return std::nullopt;
        }
        return qpathOf(*answer);
    }
    ScenarioRecord& said;
};

// Error texts go to the scenario record; port errors are dropped; questions are answered by the
// scenario.
class ScenarioBoxes final : public MessageBoxes {
  public:
    explicit ScenarioBoxes(ScenarioRecord& said) : said(said) {}
    void showError(QWidget*, const QString& text) override {
        said.errors.push_back(text.toStdString());
    }
    void showPortError(QWidget*, const QString&) override {}
    bool askYesNo(QWidget*, const QString& question) override {
        return said.answerQuestion(question.toStdString());
    }

  private:
    ScenarioRecord& said;
};

// Runs the shared window scenarios on the real TMainForm, with the same kind of fakes as
// WindowTest but owned here, so each scenario gets its own settings folder and window.
class QtScenarioWindow final : public ScenarioWindow {
  public:
    explicit QtScenarioWindow(const std::filesystem::path& scratch) {
        // Set in the constructor, so a setting stored before start() already lands in the scratch
        // folder.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope,
                           qpathOf(scratch / "config"));
        services.device = &line;
        services.clock = [this] { return ServingSession::Time(clock.now()); };
        services.chooser = &chooser;
        services.boxes = &boxes;
        services.openSettings = openUserSettings;
        services.defaultComName = QStringLiteral("COM1");
        services.listPorts = [this] { return listed; };
        // The menu is not shown: the scenario's pick is triggered.
        services.popupMenu = [this](QMenu& menu, const QPoint&) {
            QAction* chosen = actionNamed(menu, pick);
            ASSERT_NE(chosen, nullptr) << pick;
            if (chosen->isEnabled()) {
                chosen->trigger();
            }
        };
        // The real dialog, answered through its widgets as the operator would.
        services.runDialog = [this](QDialog& dialog) { answerHistory(dialog); };
    }
    // The window is destroyed in the destructor body, before any member it uses.
    ~QtScenarioWindow() override { form.reset(); }

    void store(std::string_view name, const StoredSetting& value) override {
        std::unique_ptr<QSettings> settings = openUserSettings();
        const QString key = QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
        // Any kind other than Text is written as a string list, a value of the wrong type for
        // every setting.
        if (value.kind == StoredSetting::Kind::Text) {
            settings->setValue(key, QString::fromStdString(value.text));
        } else {
            settings->setValue(key, QStringList{QStringLiteral("1"), QStringLiteral("2")});
        }
        settings->sync();
    }
    StoredSetting stored(std::string_view name) override {
        return storedSetting(*openUserSettings(), name);
    }
    void listPorts(std::vector<std::string> names) override {
        listed.clear();
        for (const std::string& name : names) {
            listed.push_back({QString::fromStdString(name), {}});
        }
    }

    // Closes any earlier window first so its settings are written, then builds a new one with this
    // start's options and stops its loop.
    void start(const ScenarioStart& given) override {
        close();
        form.reset();
        run = runOf(given);
        services.run = &run;
        form = std::make_unique<TMainForm>(services);
        form->sessionLoop().stop();
    }
    void close() override {
        if (form) {
            form->close();
        }
    }

    void clickLoad(std::int32_t drive) override { button("btnLoad", drive)->click(); }
    void clickUnload(std::int32_t drive) override { button("btnUnload", drive)->click(); }
    void chooseFromMenu(std::int32_t drive, DriveAction action) override {
        pick = menuText(drive, action);
        QWidget* field = named<QLineEdit>("txtFile", drive);
        QContextMenuEvent click(QContextMenuEvent::Mouse, QPoint(5, 5),
                                field->mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(field, &click);
    }
    DriveMenuItem menuItem(std::int32_t drive, DriveAction action) override {
        // Builds a menu from makeDriveMenu instead of opening one, so the item's enabled and
        // checked state can be read without triggering it.
        const std::unique_ptr<QMenu> menu = form->makeDriveMenu(drive);
        QAction* found = actionNamed(*menu, menuText(drive, action));
        if (found == nullptr) {
            ADD_FAILURE() << "no such menu item";
            return {};
        }
        return {action, {}, found->isEnabled(), found->isChecked()};
    }
    // The drop aims at the centre of the drive's path field; the drag enter must be accepted, but
    // the drop's own result is not checked.
    void dropFile(std::int32_t drive, const std::filesystem::path& path) override {
        QWidget* field = named<QLineEdit>("txtFile", drive);
        const QPoint at = field->geometry().center();
        QMimeData data;
        data.setUrls({QUrl::fromLocalFile(qpathOf(path))});
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &enter);
        ASSERT_TRUE(enter.isAccepted());
        QDropEvent dropped(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(form.get(), &dropped);
    }

    std::string pathField(std::int32_t drive) override {
        return named<QLineEdit>("txtFile", drive)->text().toStdString();
    }
    bool loadEnabled(std::int32_t drive) override { return button("btnLoad", drive)->isEnabled(); }
    std::string portBox() override {
        return form->findChild<QComboBox*>(QStringLiteral("ComPorts"))->currentText().toStdString();
    }
    std::string portState() override { return form->portStateText().toStdString(); }
    int baudEntry() override {
        return form->findChild<QComboBox*>(QStringLiteral("baudRates"))->currentIndex();
    }
    std::pair<std::int32_t, std::int32_t> topLeft() override {
        return {form->pos().x(), form->pos().y()};
    }
    ServingSession& session() override { return form->session(); }
    ScriptedPort& controllerLine() override { return scripted; }

  private:
    // Keeps what the dialog shows, then selects the answer's row and presses Revert, or
    // presses Close.
    void answerHistory(QDialog& dialog) {
        // All four widgets must be found, or the dialog is not answered.
        auto* list = dialog.findChild<QListWidget*>(QStringLiteral("checkpoints"));
        auto* revert = dialog.findChild<QPushButton*>(QStringLiteral("revert"));
        auto* close = dialog.findChild<QPushButton*>(QStringLiteral("close"));
        auto* checkpoint = dialog.findChild<QPushButton*>(QStringLiteral("checkpointNow"));
        ASSERT_TRUE(list != nullptr && revert != nullptr && close != nullptr &&
                    checkpoint != nullptr);
        HistoryDialog shown;
        shown.title = dialog.windowTitle().toStdString();
        shown.revertText = revert->text().toStdString();
        shown.closeText = close->text().toStdString();
        shown.checkpointText = checkpoint->text().toStdString();
        for (int row = 0; row < list->count(); ++row) {
            shown.rows.push_back(list->item(row)->text().toStdString());
        }
        // The texts and rows are captured before answering, and Revert must be greyed until a row
        // is chosen.
        EXPECT_FALSE(revert->isEnabled()) << "Revert waits for a selection";
        const HistoryChoice answer = said.answerHistory(shown);
        if (answer.action == HistoryChoice::Action::CheckpointNow) {
            checkpoint->click();
            return;
        }
        if (answer.action == HistoryChoice::Action::Close) {
            close->click();
            return;
        }
        // Choosing the row must enable Revert before it is clicked.
        list->setCurrentRow(static_cast<int>(answer.row));
        ASSERT_TRUE(revert->isEnabled());
        revert->click();
    }

    template <typename T>
    T* named(const char* role, std::int32_t drive) {
        T* found = form->findChild<T*>(QString::fromLatin1(role) + QString::number(drive));
        EXPECT_NE(found, nullptr) << role << drive;
        return found;
    }
    QPushButton* button(const char* role, std::int32_t drive) {
        return named<QPushButton>(role, drive);
    }
    // Searches the drive's menu items, then its New image entries; returns an empty string when
    // neither holds the action.
    std::string menuText(std::int32_t drive, DriveAction action) {
        const DriveMenu menu = form->presenter().driveMenu(drive);
        for (const DriveMenuItem& item : menu.items) {
            if (item.action == action) {
                return std::string(item.text);
            }
        }
        for (const DriveMenuItem& item : menu.newImage) {
            if (item.action == action) {
                return std::string(item.text);
            }
        }
        return {};
    }

    FakeClock clock;
    ScriptedPort scripted{clock};
    ScriptedDevice line{scripted};
    ScenarioChooser chooser{said};
    ScenarioBoxes boxes{said};
    // The port list starts with COM1, the default port name set in the constructor.
    QList<ListedPort> listed{{QStringLiteral("COM1"), {}}};
    std::string pick;
    ServerOptions run;
    WindowServices services;
    std::unique_ptr<TMainForm> form;
};

class QtWindowScenarios : public ::testing::TestWithParam<Scenario> {};

// Each scenario gets a fresh scratch folder and window, destroyed when the test ends.
TEST_P(QtWindowScenarios, Hold) {
    TempDir scratch;
    QtScenarioWindow window(scratch.path());
    GetParam().run(window, scratch.path());
}

// One test per entry of windowScenarios(), each named by scenarioName.
INSTANTIATE_TEST_SUITE_P(Table, QtWindowScenarios, ::testing::ValuesIn(windowScenarios()),
                         scenarioName);

}  // namespace
}  // namespace corvid::testing
