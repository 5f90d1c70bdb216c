#pragma once

#include <QWidget>

#include <cstdint>

namespace corvid {

// A bar gauge without border or text: white ground, a lime bar from the left as long as the
// whole percent of progress to maximum.
class GaugeWidget : public QWidget {
    Q_OBJECT
  public:
    explicit GaugeWidget(QWidget* parent = nullptr);

    // The activity model keeps the numbers and works out the percent; the bar repaints only
    // when that percent changes.
    void setValues(std::int32_t maximum, std::int32_t progress, int percent);

    std::int32_t maximum() const { return max; }
    std::int32_t progress() const { return value; }
    int percent() const { return shownPercent; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    std::int32_t max = 76;
    std::int32_t value = 0;
    int shownPercent = 0;
};

}  // namespace corvid
