#pragma once

#include <QObject>
#include <QTimer>

#include <chrono>
#include <initializer_list>

class QWidget;

namespace corvid {

// A text cursor that blinks for ever wakes the program twice a second while the window sits
// untouched. The cursor of the watched fields blinks while the operator works in them and
// holds still once they have been left alone for `calm`, as many desktops do.
class CursorBlinkLimit final : public QObject {
  public:
    static constexpr std::chrono::seconds kCalm{10};

    explicit CursorBlinkLimit(std::initializer_list<QWidget*> fields,
                              std::chrono::milliseconds calm = kCalm);
    ~CursorBlinkLimit() override;

    bool blinking() const;

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void wakeUp();
    void holdStill();

    QTimer calmTimer;
    int flashTime_ms = 0;
};

}  // namespace corvid
