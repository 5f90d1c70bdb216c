#pragma once

#include <QColor>
#include <QWidget>

namespace corvid {

// A lamp: a filled circle as tall as the box, centred across it, with a one-pixel black
// outline. Being disabled changes nothing of its look.
class LampWidget : public QWidget {
    Q_OBJECT
  public:
    explicit LampWidget(QWidget* parent = nullptr);

    QColor colour() const { return fill; }
    // Repaints only when the colour changes: the poller sets every lamp on every request.
    void setColour(const QColor& colour);

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QColor fill{128, 128, 128};
};

}  // namespace corvid
