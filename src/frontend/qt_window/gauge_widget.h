#pragma once

#include <QWidget>

namespace corvid {

// A bar gauge without border or text: white ground, a lime bar from the left as long as the
// whole percent of progress to maximum.
class GaugeWidget : public QWidget {
    Q_OBJECT
  public:
    explicit GaugeWidget(QWidget* parent = nullptr);

    // The activity model keeps the maximum and the progress and works out the whole percent;
    // the bar repaints only when that percent changes.
    void setPercent(int percent);
    int percent() const { return shownPercent; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int shownPercent = 0;
};

}  // namespace corvid
