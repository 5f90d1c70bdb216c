// The real file dialog behind the Load buttons, answered by the test on the offscreen
// platform.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QTimer>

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

}  // namespace
}  // namespace corvid::testing
