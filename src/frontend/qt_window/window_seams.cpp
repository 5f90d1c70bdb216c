/*
 * Qt implementations of the window's seams: file choosers for opening and for making disk images,
 * blocking runners for menus and dialogs, and message boxes. FileDialogChooser keeps state across
 * calls, namely the folder of the last file either dialog returned and the filter last accepted in
 * the open dialog, so each dialog starts where the previous one ended. Every dialog and menu here
 * runs modally through exec(), so each call returns only after the operator has answered.
 */
#include "frontend/qt_window/window_seams.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <QMessageBox>

namespace corvid {

const QString& FileDialogChooser::diskImageFilter() {
    // Built once; chooseImage compares filters against this same text.
    static const QString filter = QStringLiteral("Disk Image Files (*.dsk)");
    return filter;
}

const QString& FileDialogChooser::allFilesFilter() {
    static const QString filter = QStringLiteral("All Files (*)");
    return filter;
}

std::optional<QString> FileDialogChooser::chooseImage(QWidget* parent, const QString& fileName) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    // A name that cannot be opened is reported by the open itself, with the system's reason.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setNameFilters({diskImageFilter(), allFilesFilter()});
    dialog.selectNameFilter(lastFilter);
    // Under the disk-image filter a name typed without a suffix gets .dsk added; under All Files
    // nothing is added.
    const auto suffixFor = [](const QString& filter) {
        return filter == diskImageFilter() ? QStringLiteral("dsk") : QString();
    };
    dialog.setDefaultSuffix(suffixFor(lastFilter));
    // Keeps the suffix in step when the operator switches filters while the dialog is open.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                     [&dialog, suffixFor](const QString& filter) {
                         dialog.setDefaultSuffix(suffixFor(filter));
                     });
    // Empty until a file has been chosen, and then the dialog opens in its own default folder.
    if (!folder.isEmpty()) {
        dialog.setDirectory(folder);
    }
    dialog.selectFile(fileName);
    // Cancel and an empty selection both give nullopt and leave the remembered folder and filter
    // unchanged.
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    // The filter is remembered only on acceptance, so the next open dialog starts with it
    // selected.
    lastFilter = dialog.selectedNameFilter();
    remember(dialog.selectedFiles().first());
    return dialog.selectedFiles().first();
}

std::optional<QString> FileDialogChooser::chooseNewImage(QWidget* parent) {
    QFileDialog dialog(parent);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    // An existing file is refused by the making itself, with its own message.
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setNameFilters({diskImageFilter()});
    // A name typed without a suffix gets .dsk added.
    dialog.setDefaultSuffix(QStringLiteral("dsk"));
    if (!folder.isEmpty()) {
        dialog.setDirectory(folder);
    }
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return std::nullopt;
    }
    remember(dialog.selectedFiles().first());
    return dialog.selectedFiles().first();
}

void FileDialogChooser::remember(const QString& chosen) {
    // The chosen file's folder: choosing /images/a.dsk leaves /images for the next dialog.
    folder = QFileInfo(chosen).absolutePath();
}

void execMenu(QMenu& menu, const QPoint& globalPos) {
    menu.exec(globalPos);
}

void execDialog(QDialog& dialog) {
    dialog.exec();
}

void QtMessageBoxes::showError(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, kApplicationTitle, text, QMessageBox::Ok, parent);
    box.exec();
}

void QtMessageBoxes::showPortError(QWidget* parent, const QString& text) {
    QMessageBox box(QMessageBox::Critical, kApplicationTitle, text, QMessageBox::Ok, parent);
    box.exec();
}

bool QtMessageBoxes::askYesNo(QWidget* parent, const QString& question) {
    QMessageBox box(QMessageBox::Question, kApplicationTitle, question,
                    QMessageBox::Yes | QMessageBox::No, parent);
    // No is the default, so pressing Return alone never answers yes.
    box.setDefaultButton(QMessageBox::No);
    // Only the Yes button gives true; Escape or closing the box counts as no.
    return box.exec() == QMessageBox::Yes;
}

}  // namespace corvid
