#pragma once

#include "CredentialPrompt.h"
#include "NotificationCenter.h"

#include <memory>

class QLabel;
class QLineEdit;
class QWidget;

namespace vorda::agent {

/// A plain credential window: login and password fields, Print and Cancel. It remembers
/// nothing. Main thread only.
class PlaceholderPrompt : public CredentialPrompt
{
public:
    explicit PlaceholderPrompt(NotificationCenter& notifications);
    ~PlaceholderPrompt() override;

    void showWindow() override;
    void reset() override;
    void loadCredentials() override {}
    void showPasswordTextField() override;
    void showRetryMessage() override;

    void print();
    void cancelPrint();

    QWidget* window() const { return m_window.get(); }

private:
    NotificationCenter& m_notifications;
    std::unique_ptr<QWidget> m_window;
    QLineEdit* m_loginEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QLabel* m_passwordLabel = nullptr;
    QLabel* m_retryMessageLabel = nullptr;
};

} // namespace vorda::agent
