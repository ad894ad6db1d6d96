#include "CredentialWindowController.h"

#include "PasswordAccessibility.h"
#include "VordaIcons.h"
#include "ui_CredentialWindowController.h"
#include "vorda/JobInfo.h"
#include "vorda/Wipe.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QGuiApplication>
#include <QHideEvent>
#include <QScreen>
#include <QShowEvent>
#include <QTimer>

#include <functional>
#include <system_error>

namespace vorda::agent {

namespace {

/// Longer job ids are cut, so the window keeps its size.
constexpr qsizetype kMaxShownJobIdLength = 64;

/// The window itself. Every way the user has of leaving it without printing (Escape, the
/// title bar's close) is a cancel, so the backend always gets an answer; hiding it from
/// the controller posts nothing. The application quitting (Quit, logout, the session bus
/// gone) closes it too, and that is no decision of the user's: it posts nothing, so the
/// request stays unanswered and the backend holds the job.
class CredentialWindow : public QDialog
{
public:
    CredentialWindow(std::function<void()> onCancel, std::function<void()> onHidden)
        : m_onCancel(std::move(onCancel)), m_onHidden(std::move(onHidden))
    {
        // Qt's quit closes every window after the Quit event reached the application.
        QCoreApplication::instance()->installEventFilter(this);
    }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
            m_quitting = true;
        }
        return false;
    }

    void reject() override
    {
        if (isVisible()) {
            m_onCancel();
        }
    }

protected:
    void showEvent(QShowEvent* event) override
    {
        m_quitting = false; // a quit that did not happen
        QDialog::showEvent(event);
    }

    void closeEvent(QCloseEvent* event) override
    {
        if (m_quitting) {
            event->accept();
            return;
        }
        // The controller hides the window after the decision has been sent.
        if (isVisible()) {
            m_onCancel();
        }
        // Accepted once hidden: the application's quit closes every window and stops at the
        // first one that refuses, so a refusal here could keep the agent from quitting.
        event->setAccepted(!isVisible());
        if (event->isAccepted()) {
            // An accepted close takes the native window with it; made again while nobody waits,
            // the next prompt only maps it.
            QTimer::singleShot(0, this, [this] {
                if (!m_quitting && !isVisible()) {
                    winId();
                }
            });
        }
    }

    void hideEvent(QHideEvent* event) override
    {
        QDialog::hideEvent(event);
        if (!event->spontaneous()) {
            m_onHidden();
        }
    }

private:
    std::function<void()> m_onCancel;
    std::function<void()> m_onHidden;
    bool m_quitting = false;
};

} // namespace

CredentialWindowController::CredentialWindowController(NotificationCenter& notificationCenter,
                                                       PasswordStore& passwordStore)
    : m_notificationCenter(notificationCenter), m_passwordStore(passwordStore)
{}

CredentialWindowController::~CredentialWindowController()
{
    if (m_window && m_window->isVisible() && m_onHidden) {
        m_onHidden();
    }
}

void CredentialWindowController::setUnnoticedHandler(
    std::function<void(const QString& jobId)> handler)
{
    m_onUnnoticed = std::move(handler);
}

void CredentialWindowController::setHiddenHandler(std::function<void()> handler)
{
    m_onHidden = std::move(handler);
}

QWidget* CredentialWindowController::window()
{
    if (!m_window) {
        loadWindow();
    }
    return m_window.get();
}

void CredentialWindowController::loadWindow()
{
    // The keychain answers while the window is built: nothing here touches the store until
    // loadCredentials takes the answer, and the call keeps its own time bound.
    try {
        m_accountsAhead = std::async(std::launch::async, [&store = m_passwordStore] {
            return store.listAccounts(kPasswordService);
        });
    } catch (const std::system_error&) {
        // No thread to spare: loadCredentials asks the keychain itself.
    }
    installPasswordEventGuard();
    m_window = std::make_unique<CredentialWindow>([this] { cancelPrint(); },
                                                  [this] {
                                                      if (m_onHidden) {
                                                          m_onHidden();
                                                      }
                                                  });
    Ui::CredentialWindowController ui;
    ui.setupUi(m_window.get());
    m_loginEdit = ui.loginEdit;
    m_passwordEdit = ui.passwordEdit;
    m_passwordLabel = ui.passwordLabel;
    m_rememberCheckBox = ui.rememberCheckBox;
    m_retryMessageLabel = ui.retryMessageLabel;
    m_printButton = ui.printButton;
    m_notRememberedLabel = ui.notRememberedLabel;
    m_passwordUnreadableLabel = ui.passwordUnreadableLabel;
    m_jobLabel = ui.jobLabel;
    m_window->setWindowIcon(icons::applicationIcon());

    // Initial layout: a login prompt; the listener shows the rest as the request asks.
    m_passwordLabel->hide();
    m_passwordEdit->hide();
    m_retryMessageLabel->hide();
    m_notRememberedLabel->hide();
    m_passwordUnreadableLabel->hide();
    m_jobLabel->hide();
    m_rememberCheckBox->setChecked(false);
    updateRememberText();
    describeMessages();

    // Typing replaces a remembered password; emptying the field again does not bring it back.
    QObject::connect(m_passwordEdit, &QLineEdit::textEdited, m_window.get(),
                     [this] { forgetRememberedPassword(); });

    // Only a shown window takes a decision: a click that lands after the window was hidden
    // must not answer a second time.
    QObject::connect(ui.printButton, &QPushButton::clicked, m_window.get(), [this] {
        if (m_window->isVisible()) {
            print();
        }
    });
    QObject::connect(ui.cancelButton, &QPushButton::clicked, m_window.get(), [this] {
        if (m_window->isVisible()) {
            cancelPrint();
        }
    });

    windowDidLoad();
    if (m_accountsAhead.valid()) {
        m_accountsAhead.get();
    }
}

void CredentialWindowController::windowDidLoad()
{
    m_window->ensurePolished();
    m_window->adjustSize();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame = m_window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        m_window->move(frame.topLeft());
    }
    loadCredentials();
}

void CredentialWindowController::showWindow()
{
    window();
    // Told once, in the prompt that follows the failure.
    m_notRememberedLabel->setVisible(m_notRemembered);
    m_notRemembered = false;
    describeMessages();
    // Shown again right after it was hidden (a retry that follows the reply at once), the
    // window can still be Qt's focus window while no widget is active: the window manager's
    // focus then comes back unnoticed and the keyboard reaches no control. Make it active.
    const bool staleFocus =
        m_window->windowHandle() && QGuiApplication::focusWindow() == m_window->windowHandle();
    m_window->show();
    m_window->raise();
    m_window->activateWindow();
    if (staleFocus && !m_window->isActiveWindow()) {
        QApplication::setActiveWindow(m_window.get());
    }
    focusFirstEmptyField();
    // The window manager answers the activation asynchronously, and may refuse it to keep
    // the focus where the user works; then the window asks for attention.
    QTimer::singleShot(kActivationGrace, m_window.get(), [this] { askForAttentionUnlessActive(); });
}

void CredentialWindowController::askForAttentionUnlessActive()
{
    if (m_window->isVisible() && !m_window->isActiveWindow()) {
        QApplication::alert(m_window.get());
        // The urgency hint is all X11 gives, and Qt on Wayland has none: tell the user another
        // way too.
        if (m_onUnnoticed) {
            m_onUnnoticed(m_jobId);
        }
    }
}

void CredentialWindowController::bringToFront(const QString& activationToken)
{
    if (!m_window || !m_window->isVisible()) {
        return;
    }
    if (!activationToken.isEmpty() && QGuiApplication::platformName() == QLatin1String("wayland")) {
        // Qt 6.4 takes a handed-over xdg-activation token only from the environment, at the
        // next activation request (and then removes it).
        qputenv("XDG_ACTIVATION_TOKEN", activationToken.toUtf8());
    }
    m_window->raise();
    m_window->activateWindow();
}

void CredentialWindowController::setJobId(const std::optional<std::string>& jobId)
{
    window();
    // The id comes from the peer: plain text, one line, and short enough for the window.
    QString id = QString::fromStdString(jobId.value_or("")).simplified();
    if (id.size() > kMaxShownJobIdLength) {
        id = id.left(kMaxShownJobIdLength) + QChar(0x2026);
    }
    m_jobId = id;
    m_jobLabel->setText(
        id.isEmpty()
            ? QString()
            : QCoreApplication::translate("CredentialWindowController", "Print job: %1").arg(id));
    m_jobLabel->setVisible(!m_jobLabel->text().isEmpty());
}

void CredentialWindowController::reset()
{
    window();
    m_loginEdit->setText(QString());
    m_passwordLabel->hide();
    m_passwordEdit->hide();
    m_passwordEdit->setText(QString());
    forgetRememberedPassword();
    m_retryMessageLabel->hide();
    m_passwordUnreadableLabel->hide();
    updateRememberText();
    describeMessages();
}

void CredentialWindowController::updateRememberText()
{
    const bool withPassword = !m_passwordEdit->isHidden();
    m_rememberCheckBox->setText(
        withPassword
            ? QCoreApplication::translate("CredentialWindowController",
                                          "&Remember my login and password")
            : QCoreApplication::translate("CredentialWindowController", "&Remember my login"));
    m_rememberCheckBox->setAccessibleName(
        withPassword
            ? QCoreApplication::translate("CredentialWindowController",
                                          "Remember my login and password")
            : QCoreApplication::translate("CredentialWindowController", "Remember my login"));
}

void CredentialWindowController::loadCredentials()
{
    window();
    const PasswordStoreEntries entries = m_accountsAhead.valid()
                                             ? m_accountsAhead.get()
                                             : m_passwordStore.listAccounts(kPasswordService);
    if (!entries) {
        m_loginEdit->setText(QString());
        m_passwordEdit->setText(QString());
        forgetRememberedPassword();
        return;
    }
    if (entries->empty()) {
        return;
    }
    const std::string login = entries->front().account.value_or("");
    m_loginEdit->setText(QString::fromStdString(login));
    // The password stays in the keychain until Print needs it: put into the field, its text
    // would go to every program listening on the accessibility bus.
    m_passwordEdit->setText(QString());
    m_rememberedAccount = login;
    m_passwordEdit->setPlaceholderText(
        QCoreApplication::translate("CredentialWindowController", "Remembered password"));
    m_passwordEdit->setAccessibleDescription(QCoreApplication::translate(
        "CredentialWindowController", "The remembered password is used unless you type another."));
    m_rememberCheckBox->setChecked(true);
}

void CredentialWindowController::forgetRememberedPassword()
{
    m_rememberedAccount.reset();
    m_passwordEdit->setPlaceholderText(QString());
    m_passwordEdit->setAccessibleDescription(QString());
}

std::optional<std::string> CredentialWindowController::passwordToSend()
{
    if (!m_rememberedAccount) {
        return m_passwordEdit->text().toStdString();
    }
    std::optional<std::string> stored =
        m_passwordStore.readPassword(kPasswordService, *m_rememberedAccount);
    // No item, or an empty password, reads as nothing too: that is sent as the empty password.
    if (!stored && !m_passwordStore.lastReadFailed()) {
        return std::string();
    }
    return stored;
}

void CredentialWindowController::describeMessages()
{
    // A screen reader reads the window's and the focused field's description when the window
    // opens; the messages alone are labels it would pass over.
    QStringList shown;
    for (const QLabel* label :
         {m_retryMessageLabel, m_notRememberedLabel, m_passwordUnreadableLabel}) {
        if (!label->isHidden()) {
            shown << label->text();
        }
    }
    const QString description = shown.join(QLatin1Char(' '));
    m_window->setAccessibleDescription(description);
    m_loginEdit->setAccessibleDescription(description);
}

void CredentialWindowController::showPasswordTextField()
{
    window();
    m_passwordLabel->show();
    m_passwordEdit->show();
    updateRememberText();
    if (m_window->isVisible()) {
        focusFirstEmptyField();
    }
}

void CredentialWindowController::showRetryMessage()
{
    window();
    m_retryMessageLabel->show();
    describeMessages();
    if (!m_passwordEdit->isHidden()) {
        // The server may just have refused the remembered password: the user types one. The
        // keychain's item stays until the user's Print decides about it.
        forgetRememberedPassword();
        m_passwordEdit->setText(QString());
        if (m_window->isVisible()) {
            focusFirstEmptyField();
        }
    }
}

void CredentialWindowController::print()
{
    window();
    std::optional<std::string> toSend = passwordToSend();
    // Only a shown password field was asked for; a login-only request goes out without the
    // remembered password when it cannot be read.
    const bool unread = !toSend;
    if (unread && !m_passwordEdit->isHidden()) {
        // Sent empty, the password would be refused, and remembered it would replace the
        // good one: the user types it instead.
        forgetRememberedPassword();
        m_passwordEdit->setText(QString());
        m_passwordUnreadableLabel->show();
        describeMessages();
        m_passwordEdit->setFocus();
        return;
    }
    m_retryMessageLabel->hide();
    m_passwordUnreadableLabel->hide();
    describeMessages();
    auto job = std::make_shared<JobInfo>();
    job->setLogin(m_loginEdit->text().toStdString());
    job->setPassword(std::move(toSend).value_or(std::string()));
    vorda::wipe(toSend);
    const bool remember = m_rememberCheckBox->isChecked();
    std::string password = *job->password();
    const std::string login = *job->login();

    // The reply goes out first: the keychain may be slow or locked, and the backend must not
    // wait for it.
    m_notificationCenter.post(kPrintNotification, std::shared_ptr<const JobInfo>(job), m_request);
    job->wipePassword();
    m_window->hide();
    forgetTypedPassword();

    if (remember) {
        // An item whose password could not be read is left as it is.
        if (!unread) {
            m_notRemembered = !savePassword(password, login);
        }
    } else {
        removePasswords();
    }
    vorda::wipe(password);
}

void CredentialWindowController::cancelPrint()
{
    window();
    m_notificationCenter.post(kCancelPrintNotification, static_cast<CredentialPrompt*>(this),
                              m_request);
    m_window->hide();
    forgetTypedPassword();
}

void CredentialWindowController::closeWindow()
{
    if (!m_window) {
        return;
    }
    // hide() is no close event: nothing is posted, the request is already let go.
    m_window->hide();
    forgetTypedPassword();
}

void CredentialWindowController::forgetTypedPassword()
{
    // setText drops the field's undo history too; the next prompt refills the field from the
    // keychain.
    m_passwordEdit->setText(QString());
    forgetRememberedPassword();
}

bool CredentialWindowController::savePassword(const std::string& password, const std::string& login)
{
    const PasswordStoreEntries entries = m_passwordStore.listAccounts(kPasswordService);
    if (entries) {
        if (entries->size() == 1 && entries->front().account == login) {
            std::optional<std::string> stored =
                m_passwordStore.readPassword(kPasswordService, login);
            const bool same = stored == password;
            vorda::wipe(stored);
            if (same) {
                return true;
            }
        }
        removePasswords();
    }
    if (login.empty()) {
        return true;
    }
    return m_passwordStore.storePassword(password, kPasswordService, login);
}

void CredentialWindowController::removePasswords()
{
    // A snapshot: deleting does not shrink the list being walked.
    const PasswordStoreEntries entries = m_passwordStore.listAccounts(kPasswordService);
    if (!entries) {
        return;
    }
    for (const PasswordStoreEntry& entry : *entries) {
        m_passwordStore.deletePassword(kPasswordService, entry.account);
    }
}

void CredentialWindowController::focusFirstEmptyField()
{
    if (m_loginEdit->text().isEmpty()) {
        m_loginEdit->setFocus();
    } else if (!m_passwordEdit->isHidden() && m_passwordEdit->text().isEmpty() &&
               !m_rememberedAccount) {
        m_passwordEdit->setFocus();
    } else {
        m_printButton->setFocus();
    }
}

} // namespace vorda::agent
