/*
 * Shared fixture for the window tests: WindowTest points user settings at a scratch folder and
 * fills WindowServices with a scripted serial line on a fake clock, a file chooser fed from
 * queues, and message boxes that record what they show. open() builds TMainForm from those
 * services and stops its session loop, so tests call the timer by hand. A test seeds settings with
 * store(), queues chooser answers before the action that opens a dialog, and may replace a service
 * after WindowTest::SetUp but before open().
 */
#pragma once

#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>

#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "frontend/qt_window/gauge_widget.h"
#include "frontend/qt_window/lamp_widget.h"
#include "frontend/qt_window/main_form.h"
#include "platform/qt/settings.h"
#include "scripted_device.h"
#include "temp_image.h"

namespace corvid::testing {

// The scripted line behind the window's port choice.
using ScriptedLine = ScriptedDevice;

// Answers the file dialog from a queue; an empty answer is a cancel.
class QueuedChooser final : public ImageChooser {
  public:
    // Records the file name the dialog was offered, then pops the next queued answer; nullopt
    // means a cancel, and an empty queue fails the test and also counts as a cancel.
    std::optional<QString> chooseImage(QWidget*, const QString& fileName) override {
        namesOffered.push_back(fileName);
        if (answers.empty()) {
            ADD_FAILURE() << "the dialog was shown with no answer queued";
            return std::nullopt;
        }
        // Read before pop_front, since the front entry is gone afterwards.
        const bool cancelled = !answers.front().has_value();
        const QString answer = answers.front().value_or(QString());
        answers.pop_front();
        if (cancelled) {
            return std::nullopt;
        }
        return answer;
    }
    // Same queue rule as chooseImage, but drawn from newAnswers and recording no name.
    std::optional<QString> chooseNewImage(QWidget*) override {
        if (newAnswers.empty()) {
            ADD_FAILURE() << "the save dialog was shown with no answer queued";
            return std::nullopt;
        }
        const bool cancelled = !newAnswers.front().has_value();
        const QString answer = newAnswers.front().value_or(QString());
        newAnswers.pop_front();
        if (cancelled) {
            return std::nullopt;
        }
        return answer;
    }
    std::deque<std::optional<QString>> answers;
    std::deque<std::optional<QString>> newAnswers;
    std::vector<QString> namesOffered;
};

class RecordingBoxes final : public MessageBoxes {
  public:
    // whileShown runs right after the text is recorded, so a test can act while the window is
    // showing its error.
    void showError(QWidget*, const QString& text) override {
        errors.push_back(text);
        if (whileShown) {
            whileShown();
        }
    }
    void showPortError(QWidget*, const QString& text) override { portErrors.push_back(text); }
    // Records the question and gives answerYes, which defaults to yes.
    bool askYesNo(QWidget*, const QString& question) override {
        questions.push_back(question);
        return answerYes;
    }
    std::vector<QString> errors;
    std::vector<QString> questions;
    bool answerYes = true;
    std::vector<QString> portErrors;
    std::function<void()> whileShown;
};

// A window over a scripted line, with settings in a scratch folder.
class WindowTest : public ::testing::Test {
  protected:
    void SetUp() override {
        settingsRoot = QString::fromStdString((dir.path() / "config").string());
        // Native-format user-scope settings from here on live under the scratch folder, away from
        // the real user's.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, settingsRoot);
        services.device = &line;
        services.run = &run;
        services.clock = [this] { return ServingSession::Time(clock.now()); };
        services.chooser = &chooser;
        services.boxes = &boxes;
        services.openSettings = openUserSettings;
        services.defaultComName = QStringLiteral("COM1");
        // The list is read each time the window asks for it, so a test may change listed after
        // open(); listings counts the requests.
        services.listPorts = [this] {
            ++listings;
            return listed;
        };
    }

    // Builds the window, which runs start-up; its loop is then stopped so the test ticks by
    // hand.
    TMainForm& open() {
        form = std::make_unique<TMainForm>(services);
        // The loop is stopped so nothing ticks on its own and each test calls the timer itself.
        form->sessionLoop().stop();
        return *form;
    }

    void store(const QString& name, const QVariant& value) {
        // Synced at once so a window built afterwards reads the value.
        std::unique_ptr<QSettings> settings = openUserSettings();
        settings->setValue(name, value);
        settings->sync();
    }
    // A new settings object each time, so it reads what the window wrote when it closed.
    QVariant stored(const QString& name) { return openUserSettings()->value(name); }

    template <typename T = QWidget>
    T* control(const char* name) {
        T* found = form->findChild<T*>(QString::fromLatin1(name));
        // A missing widget fails the test but still returns null to the caller.
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QPushButton* button(const char* name) { return control<QPushButton>(name); }
    QComboBox* list(const char* name) { return control<QComboBox>(name); }

    // Declared in construction order: scripted needs clock and line needs scripted, and C++ builds
    // members in declaration order.
    FakeClock clock;
    ScriptedPort scripted{clock};
    ScriptedLine line{scripted};
    QueuedChooser chooser;
    RecordingBoxes boxes;
    QList<ListedPort> listed;
    int listings = 0;
    TempDir dir;
    QString settingsRoot;
    // The command line's choices for the run open() starts.
    ServerOptions run;
    WindowServices services;
    // Declared last so it is destroyed first, before the services and fakes it was given.
    std::unique_ptr<TMainForm> form;
};

}  // namespace corvid::testing
