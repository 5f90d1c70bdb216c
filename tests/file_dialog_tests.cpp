// The real file dialog behind the Load buttons, answered by the test on the offscreen
// platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

#include <filesystem>
#include <functional>

#include "frontend/qt_window/window_seams.h"
#include "temp_image.h"

namespace corvid::testing {
namespace {

// Waits for the dialog to show, then acts on it once. A dialog that stays open after that
// is a failure and is closed, so the test cannot hang.
void whenDialogShows(std::function<void(QFileDialog&)> act) {
    auto* poll = new QTimer;
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
            auto* dialog = qobject_cast<QFileDialog*>(widget);
            if (dialog != nullptr && dialog->isVisible()) {
                poll->stop();
                poll->deleteLater();
                act(*dialog);
                QTimer::singleShot(2000, dialog, [dialog] {
                    if (dialog->isVisible()) {
                        ADD_FAILURE() << "the dialog did not close";
                        dialog->reject();
                    }
                });
                return;
            }
        }
    });
    poll->start(10);
}

// What the operator does: types a name into the file name field and presses Open.
void typeAndOpen(QFileDialog& dialog, const QString& name) {
    auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    ASSERT_NE(edit, nullptr);
    edit->setText(name);
    static_cast<QDialog&>(dialog).accept();
}

QString fileNameShown(QFileDialog& dialog) {
    const auto* edit = dialog.findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
    return edit != nullptr ? edit->text() : QStringLiteral("(no file name field)");
}

TEST(FileDialogChooserTest, OffersTheFiltersAndRemembersTheOneLastConfirmed) {
    TempDir dir;
    const QString image = QString::fromStdString(dir.makeImage("a.img", 100).string());
    const QString disk = "Disk Image Files (*.dsk)";
    const QString all = "All Files (*)";
    FileDialogChooser chooser;

    QStringList filters;
    QString preselected;
    whenDialogShows([&](QFileDialog& dialog) {
        filters = dialog.nameFilters();
        preselected = dialog.selectedNameFilter();
        dialog.selectNameFilter(all);
        typeAndOpen(dialog, image);
    });
    EXPECT_EQ(chooser.chooseImage(nullptr, QString()), std::optional<QString>(image));
    EXPECT_EQ(filters, QStringList({disk, all}));
    EXPECT_EQ(preselected, disk) << "the first entry at start";

    // The next Load, for any drive: the confirmed filter, no name; a cancel remembers nothing.
    QString shownName;
    whenDialogShows([&](QFileDialog& dialog) {
        preselected = dialog.selectedNameFilter();
        shownName = fileNameShown(dialog);
        dialog.selectNameFilter(disk);
        dialog.reject();
    });
    EXPECT_EQ(chooser.chooseImage(nullptr, QString()), std::nullopt);
    EXPECT_EQ(preselected, all);
    EXPECT_EQ(shownName, "");

    // A typed name that does not exist is handed back: the open reports it.
    const QString missing = QString::fromStdString((dir.path() / "missing.img").string());
    whenDialogShows([&](QFileDialog& dialog) {
        preselected = dialog.selectedNameFilter();
        typeAndOpen(dialog, missing);
    });
    EXPECT_EQ(chooser.chooseImage(nullptr, QString()), std::optional<QString>(missing));
    EXPECT_EQ(preselected, all) << "still the entry last confirmed with OK";
}

TEST(FileDialogChooserTest, TheNextDialogOpensInTheFolderOfTheFileLastChosen) {
    TempDir dir;
    std::filesystem::create_directories(dir.path() / "images");
    const QString image = QString::fromStdString(dir.makeImage("images/a.dsk", 100).string());
    const QString folder = QString::fromStdString((dir.path() / "images").string());
    FileDialogChooser chooser;
    EXPECT_EQ(chooser.lastFolder(), "") << "nothing chosen yet";

    whenDialogShows([&](QFileDialog& dialog) { typeAndOpen(dialog, image); });
    ASSERT_EQ(chooser.chooseImage(nullptr, QString()), std::optional<QString>(image));
    EXPECT_EQ(chooser.lastFolder(), folder);

    // Load again, then New image: both start there; the save dialog asks nothing of a file
    // that exists (the making refuses it with its own message).
    QString openedIn;
    whenDialogShows([&](QFileDialog& dialog) {
        openedIn = dialog.directory().absolutePath();
        dialog.reject();
    });
    EXPECT_EQ(chooser.chooseImage(nullptr, QString()), std::nullopt);
    EXPECT_EQ(openedIn, folder);

    const QString made = folder + "/new";
    bool asksToReplace = true;
    QFileDialog::AcceptMode mode = QFileDialog::AcceptOpen;
    whenDialogShows([&](QFileDialog& dialog) {
        openedIn = dialog.directory().absolutePath();
        asksToReplace = !dialog.testOption(QFileDialog::DontConfirmOverwrite);
        mode = dialog.acceptMode();
        typeAndOpen(dialog, made);
    });
    const std::optional<QString> chosen = chooser.chooseNewImage(nullptr);
    EXPECT_EQ(openedIn, folder);
    EXPECT_FALSE(asksToReplace);
    EXPECT_EQ(mode, QFileDialog::AcceptSave);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_TRUE(chosen->endsWith("new.dsk")) << "the suffix is added: " << chosen->toStdString();
}

}  // namespace
}  // namespace corvid::testing
