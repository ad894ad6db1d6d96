/*
 * Asks for a login, and when told to also for a password, in a small window, and reports the
 * outcome through the NotificationCenter rather than by a return value. print posts the typed text
 * as a JobInfo, cancelPrint posts the prompt itself, and both then hide the window, which is kept
 * for the next use. The caller picks what is visible: reset returns to the login alone, and
 * showPasswordTextField and showRetryMessage add to that.
 */
#include "PlaceholderPrompt.h"

#include "vorda/JobInfo.h"

#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace vorda::agent {

PlaceholderPrompt::PlaceholderPrompt(NotificationCenter& notifications)
    : m_notifications(notifications), m_window(std::make_unique<QWidget>())
{
    m_window->setObjectName("credentialWindow");
    m_window->setWindowTitle(QObject::tr("Print job: sign in"));
    auto* layout = new QVBoxLayout(m_window.get());
    m_retryMessageLabel = new QLabel(QObject::tr("The login or password was not accepted."));
    m_retryMessageLabel->setObjectName("retryMessageLabel");
    layout->addWidget(m_retryMessageLabel);
    // The form and its fields have no parent until addLayout below puts them under m_window, which
    // then owns them; the raw member pointers are valid only as long as the window.
    auto* form = new QFormLayout;
    m_loginEdit = new QLineEdit;
    m_loginEdit->setObjectName("loginEdit");
    form->addRow(QObject::tr("Login:"), m_loginEdit);
    m_passwordEdit = new QLineEdit;
    m_passwordEdit->setObjectName("passwordEdit");
    m_passwordEdit->setEchoMode(QLineEdit::Password);
    m_passwordLabel = new QLabel(QObject::tr("Password:"));
    m_passwordLabel->setObjectName("passwordLabel");
    form->addRow(m_passwordLabel, m_passwordEdit);
    layout->addLayout(form);
    auto* buttons = new QHBoxLayout;
    auto* cancel = new QPushButton(QObject::tr("Cancel"));
    cancel->setObjectName("cancelButton");
    auto* print = new QPushButton(QObject::tr("Print"));
    print->setObjectName("printButton");
    print->setDefault(true);
    buttons->addStretch();
    buttons->addWidget(cancel);
    buttons->addWidget(print);
    layout->addLayout(buttons);
    QObject::connect(print, &QPushButton::clicked, [this] { this->print(); });
    QObject::connect(cancel, &QPushButton::clicked, [this] { cancelPrint(); });
    // Gives a new prompt the same state as a reused one.
    reset();
}

PlaceholderPrompt::~PlaceholderPrompt() = default;

void PlaceholderPrompt::showWindow()
{
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
}

void PlaceholderPrompt::reset()
{
    m_loginEdit->clear();
    m_passwordEdit->clear();
    m_passwordLabel->hide();
    m_passwordEdit->hide();
    m_retryMessageLabel->hide();
}

void PlaceholderPrompt::showPasswordTextField()
{
    m_passwordLabel->show();
    m_passwordEdit->show();
}

void PlaceholderPrompt::showRetryMessage()
{
    m_retryMessageLabel->show();
}

void PlaceholderPrompt::print()
{
    JobInfo credentials;
    credentials.setLogin(m_loginEdit->text().toStdString());
    // If the password row was not shown since reset, its field is empty and an empty password is
    // sent.
    credentials.setPassword(m_passwordEdit->text().toStdString());
    m_notifications.post(kPrintNotification, credentials);
    m_window->hide();
}

void PlaceholderPrompt::cancelPrint()
{
    // Cast so that the notification carries the interface pointer, not one to this class.
    m_notifications.post(kCancelPrintNotification, static_cast<CredentialPrompt*>(this));
    m_window->hide();
}

} // namespace vorda::agent
