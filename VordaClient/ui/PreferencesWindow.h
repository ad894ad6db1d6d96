#pragma once

#include "PasswordStore.h"

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

class QLabel;
class QVBoxLayout;

namespace vorda::agent {

/// What the preferences window shows about the running agent.
struct PreferencesInfo
{
    /// The endpoint, e.g. ipc:///tmp/vorda-alice.
    std::string endpoint;
    /// Users whose programs may connect, besides the agent's own user and root.
    std::vector<std::string> allowedUsers;
    std::string version;
    /// Folder of the backend's settings file; PreferencesDomain's default when absent.
    std::optional<std::string> preferencesDirectory;
};

/// The agent's preferences: the backend's settings (read only: administrators change them
/// with vorda-config), the remembered logins with a button that forgets each, and the
/// endpoint. Everything is read again each time the window is shown.
class PreferencesWindow : public QDialog
{
    Q_OBJECT

public:
    PreferencesWindow(PreferencesInfo info, PasswordStore& passwordStore,
                      QWidget* parent = nullptr);

    /// Reads the settings file and the keychain again.
    void refresh();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refreshSettings();
    void refreshLogins();
    void forget(const std::string& login);

    PreferencesInfo m_info;
    PasswordStore& m_passwordStore;
    QLabel* m_authMethodValue = nullptr;
    QLabel* m_webAppValue = nullptr;
    QLabel* m_encryptionValue = nullptr;
    QLabel* m_roamingValue = nullptr;
    QLabel* m_controlCommandsValue = nullptr;
    QLabel* m_settingsFileLabel = nullptr;
    QVBoxLayout* m_loginsLayout = nullptr;
    QWidget* m_loginsBox = nullptr;
};

} // namespace vorda::agent
