/*
 * Builds a dialog of labels once, in the constructor, and fills the changeable ones from the
 * settings file and the keychain whenever refresh runs. The constructor makes those labels and the
 * logins layout first and calls refresh last, because both refresh halves write through these
 * pointers without a null check. Endpoint, users and version come from m_info and are set only at
 * construction. A Forget click goes through forget, which changes the keychain and then rebuilds
 * just the login rows, so the list follows the store rather than the click.
 */
#include "PreferencesWindow.h"

#include "VordaIcons.h"
#include "vorda/BackendConfiguration.h"

#include <QDialogButtonBox>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <pwd.h>
#include <unistd.h>

namespace vorda::agent {

namespace {

/// Reading the settings for display is not worth a line in the system log.
class SilentLog : public SystemLog
{
public:
    void write(std::string_view) override {}
};

// The label has no parent yet: the layout it is added to hands it to that layout's widget, which
// then deletes it.
QLabel* valueLabel(const char* objectName)
{
    auto* label = new QLabel;
    label->setObjectName(QString::fromLatin1(objectName));
    // Logins and settings come from outside: shown as text, never as markup.
    label->setTextFormat(Qt::PlainText);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

// Goes by the real user id. An id without a passwd entry is shown as its number, e.g. "1000".
QString ownLogin()
{
    const passwd* entry = getpwuid(getuid());
    return entry ? QString::fromLocal8Bit(entry->pw_name) : QString::number(getuid());
}

} // namespace

// Keeps a reference to passwordStore, which must outlive the window. info is moved from in the
// initializer list, so the body has to read m_info.
PreferencesWindow::PreferencesWindow(PreferencesInfo info, PasswordStore& passwordStore,
                                     QWidget* parent)
    : QDialog(parent), m_info(std::move(info)), m_passwordStore(passwordStore)
{
    setObjectName("preferencesWindow");
    setWindowTitle(tr("Vorda Printing Preferences"));
    setWindowIcon(icons::applicationIcon());

    auto* settingsBox = new QGroupBox(tr("Print settings"));
    auto* settingsForm = new QFormLayout(settingsBox);
    m_authMethodValue = valueLabel("authMethodValue");
    m_webAppValue = valueLabel("webAppValue");
    m_encryptionValue = valueLabel("encryptionValue");
    m_roamingValue = valueLabel("roamingValue");
    m_controlCommandsValue = valueLabel("controlCommandsValue");
    settingsForm->addRow(tr("Sign-in:"), m_authMethodValue);
    settingsForm->addRow(tr("Web pages from the print server:"), m_webAppValue);
    settingsForm->addRow(tr("Encryption:"), m_encryptionValue);
    settingsForm->addRow(tr("Print roaming:"), m_roamingValue);
    settingsForm->addRow(tr("Control commands:"), m_controlCommandsValue);
    m_settingsFileLabel = valueLabel("settingsFileLabel");
    settingsForm->addRow(m_settingsFileLabel);
    auto* adminLabel = valueLabel("adminNoteLabel");
    adminLabel->setText(tr("These settings are shared by every user of this computer. "
                           "Administrators change them with vorda-config."));
    settingsForm->addRow(adminLabel);

    m_loginsBox = new QGroupBox(tr("Remembered logins"));
    m_loginsLayout = new QVBoxLayout(m_loginsBox);

    auto* connectionBox = new QGroupBox(tr("Connection"));
    auto* connectionForm = new QFormLayout(connectionBox);
    auto* endpointValue = valueLabel("endpointValue");
    endpointValue->setText(QString::fromStdString(m_info.endpoint));
    connectionForm->addRow(tr("Endpoint:"), endpointValue);
    QStringList users{tr("%1 (you)").arg(ownLogin())};
    // Avoids naming root twice: for alice with bob allowed the text is "alice (you), root, bob",
    // for an agent run by root it starts with "root (you)" alone.
    if (ownLogin() != QLatin1String("root")) {
        users << QStringLiteral("root");
    }
    for (const std::string& user : m_info.allowedUsers) {
        users << QString::fromStdString(user);
    }
    auto* usersValue = valueLabel("allowedUsersValue");
    usersValue->setText(users.join(QStringLiteral(", ")));
    connectionForm->addRow(tr("Programs of these users may connect:"), usersValue);
    auto* versionValue = valueLabel("versionValue");
    versionValue->setText(QString::fromStdString(m_info.version));
    connectionForm->addRow(tr("Version:"), versionValue);

    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
    // The Close button has the reject role, hence rejected. Hiding keeps the dialog and its labels
    // for the next show.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::hide);

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(settingsBox);
    layout->addWidget(m_loginsBox);
    layout->addWidget(connectionBox);
    layout->addWidget(buttons);
    refresh();
}

void PreferencesWindow::showEvent(QShowEvent* event)
{
    // Runs before the base class handles the event, so the labels are current when the window
    // appears.
    refresh();
    QDialog::showEvent(event);
}

void PreferencesWindow::refresh()
{
    refreshSettings();
    refreshLogins();
}

void PreferencesWindow::refreshSettings()
{
    // A new object for each call, so no value from an earlier read can linger in the labels.
    BackendConfiguration configuration(std::make_shared<SilentLog>(), m_info.preferencesDirectory);
    configuration.load();
    const auto onOff = [](bool on) { return on ? tr("On") : tr("Off"); };
    QString method;
    // The first test that holds decides the text; when none does, the method is shown as unknown.
    if (configuration.isAuthMethodLoginAndPassword()) {
        method = tr("Login and password");
    } else if (configuration.isAuthMethodLogin()) {
        method = tr("Login");
    } else if (configuration.isAuthMethodOwner()) {
        method = tr("The job's owner, without asking");
    } else if (configuration.isAuthMethodText()) {
        method = tr("A fixed text: \"%1\"")
                     .arg(QString::fromStdString(configuration.getAuthText().value_or("")));
    } else {
        method = tr("Unknown");
    }
    m_authMethodValue->setText(method);
    m_webAppValue->setText(onOff(configuration.isWebAppEnabled()));
    m_encryptionValue->setText(onOff(configuration.isEncryptionEnabled()));
    m_roamingValue->setText(onOff(configuration.isDHCPPrintRoamingEnabled()));
    QStringList commands;
    for (const std::string& command : configuration.controlCommands()) {
        // Empty entries are left out before the check for "None": a list holding only an empty
        // command shows "None", not a blank.
        if (!command.empty()) {
            commands << QString::fromStdString(command);
        }
    }
    m_controlCommandsValue->setText(commands.isEmpty() ? tr("None")
                                                       : commands.join(QStringLiteral(", ")));
    const QString path = QString::fromStdString(configuration.domain().path());
    m_settingsFileLabel->setText(
        QFileInfo::exists(path)
            ? tr("Settings file: %1").arg(path)
            : tr("Settings file: %1 (not present; the defaults apply)").arg(path));
}

void PreferencesWindow::refreshLogins()
{
    // A Forget button clears the rows from inside its own click: let the rows go later.
    while (QLayoutItem* item = m_loginsLayout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            // deleteLater acts only once control is back in the event loop, so the old row is
            // hidden and detached now; otherwise it would overlap the new rows until then.
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        // The layout item is separate from its widget: takeAt gave up ownership of it, and
        // deleting it leaves the widget alone.
        delete item;
    }
    const PasswordStoreEntries entries = m_passwordStore.listAccounts(kPasswordService);
    int shown = 0;
    if (entries) {
        for (const PasswordStoreEntry& entry : *entries) {
            // Entries without an account get no row and are not counted. That is why shown, not
            // the size of the list, decides on the "no login" text, which also appears when the
            // store returns no list.
            if (!entry.account) {
                continue;
            }
            auto* row = new QWidget;
            row->setObjectName("rememberedLoginRow");
            auto* rowLayout = new QHBoxLayout(row);
            rowLayout->setContentsMargins(0, 0, 0, 0);
            auto* name = valueLabel("rememberedLoginLabel");
            name->setText(QString::fromStdString(*entry.account));
            auto* forgetButton = new QPushButton(tr("Forget"));
            forgetButton->setObjectName("forgetButton");
            // Every button reads "Forget"; the accessible name tells a screen reader which login
            // it belongs to.
            forgetButton->setAccessibleName(
                tr("Forget %1").arg(QString::fromStdString(*entry.account)));
            // The lambda owns a copy of the login because entries ends with this method. The copy
            // lives as long as the button, which the deferred deletion keeps alive until forget
            // has returned.
            connect(forgetButton, &QPushButton::clicked, this,
                    [this, login = *entry.account] { forget(login); });
            // Stretch 1 gives the name all spare width and keeps the button at its own size at the
            // row's end.
            rowLayout->addWidget(name, 1);
            rowLayout->addWidget(forgetButton);
            m_loginsLayout->addWidget(row);
            ++shown;
        }
    }
    if (shown == 0) {
        auto* none = valueLabel("noLoginsLabel");
        none->setText(tr("No login is remembered."));
        m_loginsLayout->addWidget(none);
    }
}

void PreferencesWindow::forget(const std::string& login)
{
    // Must come before the refresh, which reads the store again: a login still held there after
    // this call gets its row back.
    m_passwordStore.deletePassword(kPasswordService, login);
    refreshLogins();
}

} // namespace vorda::agent
