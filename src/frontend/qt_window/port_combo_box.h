#pragma once

#include <QComboBox>

#include <functional>

namespace corvid {

// The port box: an editable list that asks to be refilled each time it drops down, so a
// port plugged in after start-up is offered without restarting.
class PortComboBox final : public QComboBox {
    Q_OBJECT
  public:
    explicit PortComboBox(QWidget* parent = nullptr) : QComboBox(parent) {}

    // Runs just before the list is shown.
    void setRefill(std::function<void()> refill) { refillList = std::move(refill); }

    void showPopup() override;

  private:
    std::function<void()> refillList;
};

}  // namespace corvid
