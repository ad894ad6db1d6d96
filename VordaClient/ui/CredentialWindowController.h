#pragma once

#include "CredentialPrompt.h"
#include "NotificationCenter.h"
#include "PasswordStore.h"

#include <QString>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

class QCheckBox;
class QDialog;
class QLabel;
class QLineEdit;
class QPushButton;
class QWidget;

namespace vorda::agent {

/// The credential window: asks for a login, or a login and a password, and posts the
/// user's decision as "Print" (object: a vorda::JobInfo with only login and password) or
/// "CancelPrint" (object: this controller as CredentialPrompt*), then hides the window.
/// Remembers at most one login and password in the keychain. Main thread only.
///
/// The window loads at the first use of its controls (normally the first showWindow):
/// windowDidLoad then centres it on the screen and fills in the remembered credentials.
/// Enter prints (on a focused button it presses that button); Escape and closing the window
/// by its title bar cancel.
///
/// The decision is posted before the keychain is written, so the reply never waits for it;
/// when remembering fails (the keyring is locked or does not answer), the next prompt says so.
/// Once the decision is out, the password no longer stays in the window. A remembered
/// password never enters it: the field says that one is remembered, and Print reads it from
/// the keychain, so no accessibility client is ever told its text. When that read fails,
/// Print sends nothing: the window stays and asks the user to type the password.
/// A password retry never offers the remembered password (the server may just have refused
/// it): the field is empty and asks for one. The keychain keeps its item until the user's
/// next Print replaces it (check box on) or removes it (check box off).
/// A request is for the user now: the window is raised and activated, and where the window
/// manager keeps the focus elsewhere it asks for attention instead (urgency hint) and tells
/// the unnoticed handler, which lets the user know another way (a desktop notification).
class CredentialWindowController : public CredentialPrompt
{
public:
    CredentialWindowController(NotificationCenter& notificationCenter,
                               PasswordStore& passwordStore);
    ~CredentialWindowController() override;
    CredentialWindowController(const CredentialWindowController&) = delete;
    CredentialWindowController& operator=(const CredentialWindowController&) = delete;

    /// How long the window manager gets to give the shown window the focus.
    static constexpr std::chrono::milliseconds kActivationGrace{500};

    void showWindow() override;
    void reset() override;
    void loadCredentials() override;
    void showPasswordTextField() override;
    void showRetryMessage() override;
    void setJobId(const std::optional<std::string>& jobId) override;
    void setRequest(std::uint64_t request) override { m_request = request; }
    /// Hides the window and posts nothing: the backend stopped waiting for this job.
    void closeWindow() override;

    /// Sends the fields as "Print" (object: a std::shared_ptr<const JobInfo>), hides the
    /// window, then remembers them when the check box is on and forgets every remembered item
    /// when it is off.
    void print();
    /// Sends "CancelPrint" and hides the window; the keychain, the login and the check box
    /// stay as they are.
    void cancelPrint();
    /// Makes the keychain hold exactly this login and password (nothing for an empty login).
    /// Returns false when the keychain failed to store them.
    bool savePassword(const std::string& password, const std::string& login);
    /// Deletes every remembered item of the service.
    void removePasswords();

    /// Called on the main thread when the shown window is still not the active one a moment
    /// after showWindow (the window manager kept the focus elsewhere, or on Wayland nothing
    /// gave it the focus), with the job id the window names (empty when none).
    void setUnnoticedHandler(std::function<void(const QString& jobId)> handler);
    /// Called when the shown window is hidden: the request is answered or given up.
    void setHiddenHandler(std::function<void()> handler);
    /// Brings the shown window to the front (raise, activate). On Wayland a non-empty
    /// activation token, handed over by whoever the user asked (the notification server),
    /// lets the compositor give the window the focus.
    void bringToFront(const QString& activationToken);
    /// What Print would send as the password: the field's text, or the remembered password,
    /// read from the keychain, while the field stands for it; nothing when that read fails
    /// (rather than finding no item or an empty password, which give "").
    std::optional<std::string> passwordToSend();
    /// Whether the (empty) password field stands for a remembered password: it says so, and the
    /// password itself stays in the keychain.
    bool standsForRememberedPassword() const { return m_rememberedAccount.has_value(); }

    /// The window, loaded on first use.
    QWidget* window();
    bool isWindowLoaded() const { return m_window != nullptr; }

protected:
    /// Runs once, right after the window has been loaded.
    virtual void windowDidLoad();

private:
    void loadWindow();
    void focusFirstEmptyField();
    void forgetTypedPassword();
    /// The check box names what it keeps: the login alone while no password is asked for.
    void updateRememberText();
    void askForAttentionUnlessActive();
    /// Shows the retry, "not remembered" and "could not be read" messages as the window's and
    /// the login field's accessible description while they are shown.
    void describeMessages();
    void forgetRememberedPassword();

    NotificationCenter& m_notificationCenter;
    PasswordStore& m_passwordStore;
    std::unique_ptr<QDialog> m_window;
    // Owned by m_window.
    QLineEdit* m_loginEdit = nullptr;
    QLineEdit* m_passwordEdit = nullptr;
    QLabel* m_passwordLabel = nullptr;
    QCheckBox* m_rememberCheckBox = nullptr;
    QLabel* m_retryMessageLabel = nullptr;
    QPushButton* m_printButton = nullptr;
    QLabel* m_notRememberedLabel = nullptr;
    QLabel* m_passwordUnreadableLabel = nullptr;
    /// The last print asked to remember the credentials and the keychain did not take them.
    bool m_notRemembered = false;
    QLabel* m_jobLabel = nullptr;
    QString m_jobId;
    /// The request the shown prompt answers; its decision names it.
    std::uint64_t m_request = 0;
    std::function<void(const QString&)> m_onUnnoticed;
    std::function<void()> m_onHidden;
    /// The account whose remembered password an empty, untouched password field stands for;
    /// the password itself stays in the keychain until Print.
    std::optional<std::string> m_rememberedAccount;
    /// The keychain's list asked for when the window started loading; taken by the first
    /// loadCredentials.
    std::future<PasswordStoreEntries> m_accountsAhead;
};

} // namespace vorda::agent
