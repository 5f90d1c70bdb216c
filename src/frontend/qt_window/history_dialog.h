#pragma once

#include <QDialog>

#include "frontend/presenter/window_presenter.h"

class QListWidget;
class QPushButton;

namespace corvid {

// The history dialog as the presenter describes it: the heading, the checkpoints in a list,
// Revert (enabled while a row is selected; a double click does the same), Checkpoint now and
// Close.
class CheckpointDialog final : public QDialog {
    Q_OBJECT
  public:
    CheckpointDialog(const HistoryDialog& described, QWidget* parent);

    // Revert with the row selected, Checkpoint now, or Close.
    HistoryChoice chosen() const;

  private:
    QListWidget* list = nullptr;
    QPushButton* revert = nullptr;
    bool checkpointNow = false;
};

}  // namespace corvid
