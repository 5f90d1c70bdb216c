#pragma once

#include <QDialog>

#include <cstddef>
#include <optional>

#include "frontend/presenter/window_presenter.h"

class QListWidget;
class QPushButton;

namespace corvid {

// The history dialog as the presenter describes it: the heading, the checkpoints in a list,
// Revert (enabled while a row is selected; a double click does the same) and Close.
class CheckpointDialog final : public QDialog {
    Q_OBJECT
  public:
    CheckpointDialog(const HistoryDialog& described, QWidget* parent);

    // The row selected when Revert was pressed; nothing when the dialog was closed.
    std::optional<std::size_t> chosen() const;

  private:
    QListWidget* list = nullptr;
    QPushButton* revert = nullptr;
};

}  // namespace corvid
