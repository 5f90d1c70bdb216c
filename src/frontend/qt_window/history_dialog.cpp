/*
 * Builds a checkpoint dialog from the presenter's description and reads back which of three
 * outcomes the operator picked. The constructor lays out the heading, the list and the buttons,
 * then wires them so Revert, a double click and Checkpoint now all accept the dialog while Close
 * rejects it. chosen() tells these apart by the dialog's result, the checkpointNow flag and the
 * list's current row. Before the dialog has been accepted, chosen() gives the empty choice.
 */
#include "frontend/qt_window/history_dialog.h"

#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

namespace corvid {

namespace {

// The size is passed explicitly, so the view need not end in a null byte.
QString text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

}  // namespace

CheckpointDialog::CheckpointDialog(const HistoryDialog& described, QWidget* parent)
    : QDialog(parent) {
    setWindowTitle(text(described.title));
    auto* heading = new QLabel(text(described.heading), this);
    heading->setWordWrap(true);
    list = new QListWidget(this);
    list->setObjectName(QStringLiteral("checkpoints"));
    // The rows line up in columns.
    list->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    for (const std::string& row : described.rows) {
        list->addItem(text(row));
    }
    revert = new QPushButton(text(described.revertText), this);
    revert->setObjectName(QStringLiteral("revert"));
    // No row is current yet; the currentRowChanged handler enables the button once one is.
    revert->setEnabled(false);
    auto* checkpoint = new QPushButton(text(described.checkpointText), this);
    checkpoint->setObjectName(QStringLiteral("checkpointNow"));
    auto* close = new QPushButton(text(described.closeText), this);
    close->setObjectName(QStringLiteral("close"));
    close->setDefault(true);

    auto* buttons = new QHBoxLayout;
    buttons->addWidget(checkpoint);
    buttons->addStretch();
    buttons->addWidget(revert);
    buttons->addWidget(close);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(heading);
    layout->addWidget(list);
    layout->addLayout(buttons);
    resize(760, 360);

    connect(list, &QListWidget::currentRowChanged, this,
            [this](int row) { revert->setEnabled(row >= 0); });
    connect(list, &QListWidget::itemDoubleClicked, this, &QDialog::accept);
    connect(revert, &QPushButton::clicked, this, &QDialog::accept);
    // Both this button and Revert accept, so the flag is the only way chosen() can tell them
    // apart.
    connect(checkpoint, &QPushButton::clicked, this, [this] {
        checkpointNow = true;
        accept();
    });
    connect(close, &QPushButton::clicked, this, &QDialog::reject);
}

HistoryChoice CheckpointDialog::chosen() const {
    if (result() != QDialog::Accepted) {
        return {};
    }
    // Tested before the row, because a row may still be selected when Checkpoint now is pressed.
    if (checkpointNow) {
        return {HistoryChoice::Action::CheckpointNow, 0};
    }
    if (list->currentRow() < 0) {
        return {};
    }
    // Rows were added in the order of described.rows, so the index names the same checkpoint
    // there.
    return {HistoryChoice::Action::Revert, static_cast<std::size_t>(list->currentRow())};
}

}  // namespace corvid
