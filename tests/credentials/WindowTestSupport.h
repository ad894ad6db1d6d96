#pragma once

#include "CredentialWindowController.h"
#include "Deadline.h"
#include "WindowSteps.h"
#include "vorda/JobInfo.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vorda::test {

/// What the window posted, as the listener's observers see it.
struct Posted
{
    std::string name;
    std::optional<JobInfo> job;                // "Print"
    agent::CredentialPrompt* prompt = nullptr; // "CancelPrint"
    bool windowVisibleDuringPost = false;
};

/// A controller on a notification centre that records every post.
class WindowHarness
{
public:
    explicit WindowHarness(agent::PasswordStore& store) : controller(center, store)
    {
        for (const char* name : {agent::kPrintNotification, agent::kCancelPrintNotification}) {
            center.addObserver(name, [this](const agent::Notification& n) { record(n); });
        }
    }

    /// The listener's steps for one credential request of `kind`.
    void prompt(const std::string& kind)
    {
        for (const agent::WindowStep step : agent::windowSteps(kind)) {
            agent::performWindowStep(controller, step, m_prompted);
        }
        m_prompted = true;
    }

    template <typename T> T* child(const char* name)
    {
        T* found = controller.window()->findChild<T*>(name);
        EXPECT_NE(found, nullptr) << name;
        return found;
    }
    QLineEdit* login() { return child<QLineEdit>("loginEdit"); }
    QLineEdit* password() { return child<QLineEdit>("passwordEdit"); }
    QLabel* passwordLabel() { return child<QLabel>("passwordLabel"); }
    QCheckBox* remember() { return child<QCheckBox>("rememberCheckBox"); }
    QLabel* retryMessage() { return child<QLabel>("retryMessageLabel"); }
    QPushButton* printButton() { return child<QPushButton>("printButton"); }
    QPushButton* cancelButton() { return child<QPushButton>("cancelButton"); }
    QLabel* notRemembered() { return child<QLabel>("notRememberedLabel"); }

    /// What the password field stands for: the typed text, or the remembered password, which
    /// never enters the field (it stays empty and says that one is remembered).
    std::string shownPassword()
    {
        if (controller.standsForRememberedPassword()) {
            EXPECT_EQ(password()->text(), QString());
            EXPECT_FALSE(password()->placeholderText().isEmpty());
        }
        return controller.passwordToSend().value_or("(could not be read)");
    }

    /// Replaces the text of a field the way a user does: select all, type.
    static void retype(QLineEdit* edit, const QString& text)
    {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        QTest::keyClicks(edit, text);
    }
    void setRemember(bool on)
    {
        if (remember()->isChecked() != on) {
            QTest::mouseClick(remember(), Qt::LeftButton, {}, QPoint(4, remember()->height() / 2));
        }
        EXPECT_EQ(remember()->isChecked(), on);
    }

    agent::NotificationCenter center;
    agent::CredentialWindowController controller;
    std::vector<Posted> posted;

private:
    void record(const agent::Notification& n)
    {
        Posted p{n.name, std::nullopt, nullptr, controller.window()->isVisible()};
        if (const auto* job = std::any_cast<std::shared_ptr<const JobInfo>>(&n.object)) {
            p.job = **job;
        }
        if (const auto* prompt = std::any_cast<agent::CredentialPrompt*>(&n.object)) {
            p.prompt = *prompt;
        }
        posted.push_back(std::move(p));
    }
    bool m_prompted = false;
};

} // namespace vorda::test
