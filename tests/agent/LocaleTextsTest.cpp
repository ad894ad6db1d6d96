// What users of each language see: the system locale picks the translations, with the language
// fallback (de_AT is German, an unknown language stays English), for our texts and Qt's own.
#include "AgentTestSupport.h"
#include "AppDelegate.h"
#include "CredentialWindowController.h"
#include "MemoryPasswordStore.h"
#include "PreferencesWindow.h"
#include "QtMainQueue.h"
#include "Translations.h"
#include "WindowSteps.h"

#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QGroupBox>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QTest>

#include <map>

namespace vorda::agent::test {
namespace {

// One row of the table. `translated` is false for en_GB just as for ja_JP: English needs no
// catalog, since the texts in the code are English already.
struct Case
{
    const char* locale;
    bool translated;
    QString title, printButton, jobLine, preferencesItem, quitItem, qtClose;
};

// Runs every locale through the windows in turn. The Translations object comes first in the loop
// body, so it is destroyed last: it outlives the windows built from it and is gone before the next
// locale begins.
TEST(LocaleTexts, CredentialWindowAndMenuFollowTheSystemLanguage)
{
    const QString german[] = {"Druckauftrag freigeben", "&Drucken", "Druckauftrag: 7",
                              "Einstellungen …",        "Beenden",  "Schließen"};
    const QString french[] = {"Libérer le travail d’impression",
                              "Im&primer",
                              "Travail d’impression : 7",
                              "Préférences…",
                              "Quitter",
                              "Fermer"};
    const QString english[] = {"Release Print Job", "&Print", "Print job: 7",
                               "Preferences…",      "Quit",   "Close"};
    // The order of each text table must match the order of the fields in Case, from title (t[0])
    // to qtClose (t[5]). The parameter is a reference to an array of exactly six, so a table with
    // a text too few or too many does not compile.
    const auto row = [](const char* locale, bool translated, const QString(&t)[6]) {
        return Case{locale, translated, t[0], t[1], t[2], t[3], t[4], t[5]};
    };
    const Case cases[] = {
        row("de_DE", true, german),   row("de_AT", true, german), row("de_CH", true, german),
        row("fr_FR", true, french),   row("fr_CA", true, french), row("en_GB", false, english),
        row("ja_JP", false, english), row("C", false, english),
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.locale);
        const i18n::Translations translations{QLocale(QString::fromLatin1(c.locale))};
        EXPECT_EQ(translations.ownLoaded(), c.translated);
        EXPECT_EQ(translations.qtLoaded(), c.translated);

        NotificationCenter center;
        MemoryPasswordStore store;
        CredentialWindowController controller(center, store);
        // The number reaches the job line ("Druckauftrag: 7"), so that check covers the filled-in
        // label and not just its fixed words.
        controller.setJobId(std::string("7"));
        QWidget* window = controller.window();
        EXPECT_EQ(window->windowTitle(), c.title);
        EXPECT_EQ(window->findChild<QPushButton*>("printButton")->text(), c.printButton);
        EXPECT_EQ(window->findChild<QLabel*>("jobLabel")->text(), c.jobLine);

        QtMainQueue queue;
        LogCapture log;
        AppDelegate delegate(AgentOptions{}, queue, center, {}, log.sink(),
                             [](const QUrl&) { return true; });
        delegate.awakeFromNib();
        EXPECT_EQ(delegate.statusMenu()->findChild<QAction*>("preferencesAction")->text(),
                  c.preferencesItem);
        EXPECT_EQ(delegate.statusMenu()->findChild<QAction*>("quitAction")->text(), c.quitItem);

        // Qt's own texts, for the standard buttons of the preferences window.
        QDialogButtonBox buttons(QDialogButtonBox::Close);
        // The '&' that marks a shortcut letter is removed first, so only the word counts, wherever
        // Qt's catalog puts the marker.
        EXPECT_EQ(buttons.button(QDialogButtonBox::Close)->text().remove('&'), c.qtClose);
    }
}

/// Every keyboard shortcut (Alt + the underlined letter) of the controls `window` shows, with
/// the controls that take it: a button's or check box's own, a group's, a label's for its buddy.
std::map<QKeySequence, QStringList> shortcutsOf(QWidget* window)
{
    std::map<QKeySequence, QStringList> owners;
    const auto add = [&](QWidget* widget, const QString& text) {
        // "&Drucken" gives Alt+D. A text without a marked letter gives an empty key and is left
        // out.
        const QKeySequence key = QKeySequence::mnemonic(text);
        // isVisibleTo() asks whether the widget would show if `window` did, so the window itself
        // need not be on screen. Controls that are hidden in this state do not count and may share
        // a letter with visible ones.
        if (!key.isEmpty() && widget->isVisibleTo(window)) {
            owners[key] << text;
        }
    };
    // QAbstractButton is the common base of push buttons and check boxes, and findChildren()
    // searches all levels below the window.
    for (auto* button : window->findChildren<QAbstractButton*>()) {
        add(button, button->text());
    }
    for (auto* box : window->findChildren<QGroupBox*>()) {
        add(box, box->title());
    }
    for (auto* label : window->findChildren<QLabel*>()) {
        // Without a buddy a label has no control to hand the focus to, so its text sets no
        // shortcut.
        if (label->buddy()) {
            add(label, label->text());
        }
    }
    return owners;
}

// Fails once for each key that two or more controls share and lists their texts. A window without
// any shortcut passes, so the credential window test also asks for at least three keys.
void expectOneControlPerShortcut(QWidget* window)
{
    for (const auto& [key, texts] : shortcutsOf(window)) {
        EXPECT_EQ(texts.size(), 1)
            << key.toString().toStdString() << " is taken by " << texts.join(", ").toStdString();
    }
}

// Each message type shows its own set of controls, so a clash may exist in one state only. The
// window is therefore built afresh for each type and brought there by the same windowSteps() list
// that belongs to the type.
TEST(LocaleTexts, OneShortcutPerControlInEveryWindowAndLanguage)
{
    for (const char* locale : {"en_GB", "de_DE", "fr_FR"}) {
        const i18n::Translations translations{QLocale(QString::fromLatin1(locale))};
        for (const char* kind :
             {"Login", "LoginRetry", "LoginAndPassword", "LoginAndPasswordRetry"}) {
            SCOPED_TRACE(std::string(locale) + ", credential window, " + kind);
            NotificationCenter center;
            MemoryPasswordStore store;
            CredentialWindowController controller(center, store);
            for (const WindowStep step : windowSteps(kind)) {
                performWindowStep(controller, step, false);
            }
            EXPECT_GE(shortcutsOf(controller.window()).size(), 3u); // the check finds them
            expectOneControlPerShortcut(controller.window());
            controller.cancelPrint();
        }
        SCOPED_TRACE(std::string(locale) + ", preferences window");
        MemoryPasswordStore store;
        // Stored before the window is built, so the window opens on a store that is not empty.
        store.addItem({kPasswordService, "alice", "pw"});
        PreferencesWindow preferences(PreferencesInfo{}, store);
        expectOneControlPerShortcut(&preferences);
    }
}

} // namespace
} // namespace vorda::agent::test

// Widgets need a QApplication, so this program has its own main(). The application object keeps
// references to argc and argv, which live as long as main() does.
int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
