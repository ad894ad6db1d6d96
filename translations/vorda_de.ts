<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
<context>
    <name>CredentialWindowController</name>
    <message>
        <source>Release Print Job</source>
        <translation>Druckauftrag freigeben</translation>
    </message>
    <message>
        <source>Release print job</source>
        <translation>Druckauftrag freigeben</translation>
    </message>
    <message>
        <source>Sign in to release your print job.</source>
        <translation>Melden Sie sich an, um Ihren Druckauftrag freizugeben.</translation>
    </message>
    <message>
        <source>The login or password was not accepted. Please check them and try again.</source>
        <translation>Anmeldename oder Passwort wurden nicht angenommen. Bitte prüfen Sie sie und versuchen Sie es erneut.</translation>
    </message>
    <message>
        <source>&amp;Login:</source>
        <translation>&amp;Anmeldename:</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Anmeldename</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Passwort</translation>
    </message>
    <message>
        <source>&amp;Remember my login and password</source>
        <translation>Anmeldename und Passwort &amp;merken</translation>
    </message>
    <message>
        <source>Remember my login and password</source>
        <translation>Anmeldename und Passwort merken</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>Cancel print job</source>
        <translation>Druckauftrag abbrechen</translation>
    </message>
    <message>
        <source>&amp;Print</source>
        <translation>&amp;Drucken</translation>
    </message>
    <message>
        <source>Print</source>
        <translation>Drucken</translation>
    </message>
    <message>
        <source>Print job: %1</source>
        <translation>Druckauftrag: %1</translation>
    </message>
    <message>
        <source>Your login was not remembered: the keyring is locked or did not answer.</source>
        <translation>Ihre Anmeldung wurde nicht gemerkt: Der Schlüsselbund ist gesperrt oder hat nicht geantwortet.</translation>
    </message>
    <message>
        <source>Pass&amp;word:</source>
        <translation>&amp;Passwort:</translation>
    </message>
    <message>
        <source>Remembered password</source>
        <translation>Gemerktes Passwort</translation>
    </message>
    <message>
        <source>The remembered password is used unless you type another.</source>
        <translation>Das gemerkte Passwort wird verwendet, außer Sie geben ein anderes ein.</translation>
    </message>
    <message>
        <source>&amp;Remember my login</source>
        <translation>Anmeldenamen &amp;merken</translation>
    </message>
    <message>
        <source>Remember my login</source>
        <translation>Anmeldenamen merken</translation>
    </message>
    <message>
        <source>The remembered password could not be read: the keyring is locked or did not answer. Please type your password.</source>
        <translation>Das gemerkte Passwort konnte nicht gelesen werden: Der Schlüsselbund ist gesperrt oder hat nicht geantwortet. Bitte geben Sie Ihr Passwort ein.</translation>
    </message>
</context>
<context>
    <name>WaitingRequestNotice</name>
    <message>
        <source>A print job is waiting for your login</source>
        <translation>Ein Druckauftrag wartet auf Ihre Anmeldung</translation>
    </message>
    <message>
        <source>Print job %1 is waiting for your login</source>
        <translation>Druckauftrag %1 wartet auf Ihre Anmeldung</translation>
    </message>
    <message>
        <source>Click here to open the window where you log in to print.</source>
        <translation>Klicken Sie hier, um das Fenster zu öffnen, in dem Sie sich zum Drucken anmelden.</translation>
    </message>
    <message>
        <source>Log in</source>
        <translation>Anmelden</translation>
    </message>
</context>
<context>
    <name>vorda::agent::AppDelegate</name>
    <message>
        <source>Preferences…</source>
        <translation>Einstellungen …</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Beenden</translation>
    </message>
    <message>
        <source>Vorda printing</source>
        <translation>Vorda-Drucken</translation>
    </message>
    <message>
        <source>Printing works without the tray icon</source>
        <translation>Drucken funktioniert auch ohne Symbol in der Leiste</translation>
    </message>
    <message>
        <source>This desktop shows no tray icons, so the print agent runs without one. Your print jobs are released as usual. To open its preferences, start &quot;Vorda Client&quot; from the applications menu.</source>
        <translation>Diese Arbeitsumgebung zeigt keine Symbole in der Leiste, deshalb läuft der Druckagent ohne Symbol. Ihre Druckaufträge werden wie gewohnt freigegeben. Um seine Einstellungen zu öffnen, starten Sie „Vorda Client“ aus dem Anwendungsmenü.</translation>
    </message>
    <message>
        <source>Print jobs released</source>
        <translation>Druckaufträge freigegeben</translation>
    </message>
    <message>
        <source>&quot;%1&quot; (job %2 on %3)</source>
        <translation>„%1“ (Auftrag %2 auf %3)</translation>
    </message>
    <message>
        <source>These print jobs waited for Vorda to start and now go on: %1</source>
        <translation>Diese Druckaufträge haben auf den Start von Vorda gewartet und werden jetzt fortgesetzt: %1</translation>
    </message>
</context>
<context>
    <name>vorda::agent::PreferencesWindow</name>
    <message>
        <source>Vorda Printing Preferences</source>
        <translation>Vorda-Druckeinstellungen</translation>
    </message>
    <message>
        <source>Print settings</source>
        <translation>Druckeinstellungen</translation>
    </message>
    <message>
        <source>Sign-in:</source>
        <translation>Anmeldung:</translation>
    </message>
    <message>
        <source>Web pages from the print server:</source>
        <translation>Webseiten vom Druckserver:</translation>
    </message>
    <message>
        <source>Encryption:</source>
        <translation>Verschlüsselung:</translation>
    </message>
    <message>
        <source>Print roaming:</source>
        <translation>Druck-Roaming:</translation>
    </message>
    <message>
        <source>Control commands:</source>
        <translation>Steuerbefehle:</translation>
    </message>
    <message>
        <source>These settings are shared by every user of this computer. Administrators change them with vorda-config.</source>
        <translation>Diese Einstellungen gelten für alle Benutzer dieses Computers. Administratoren ändern sie mit vorda-config.</translation>
    </message>
    <message>
        <source>Remembered logins</source>
        <translation>Gemerkte Anmeldungen</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>Verbindung</translation>
    </message>
    <message>
        <source>Endpoint:</source>
        <translation>Endpunkt:</translation>
    </message>
    <message>
        <source>%1 (you)</source>
        <translation>%1 (Sie)</translation>
    </message>
    <message>
        <source>Programs of these users may connect:</source>
        <translation>Programme dieser Benutzer dürfen sich verbinden:</translation>
    </message>
    <message>
        <source>Version:</source>
        <translation>Version:</translation>
    </message>
    <message>
        <source>On</source>
        <translation>Ein</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>Aus</translation>
    </message>
    <message>
        <source>Login and password</source>
        <translation>Anmeldename und Passwort</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Anmeldename</translation>
    </message>
    <message>
        <source>The job&apos;s owner, without asking</source>
        <translation>Besitzer des Auftrags, ohne Nachfrage</translation>
    </message>
    <message>
        <source>A fixed text: &quot;%1&quot;</source>
        <translation>Ein fester Text: „%1“</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Unbekannt</translation>
    </message>
    <message>
        <source>None</source>
        <translation>Keine</translation>
    </message>
    <message>
        <source>Settings file: %1</source>
        <translation>Einstellungsdatei: %1</translation>
    </message>
    <message>
        <source>Settings file: %1 (not present; the defaults apply)</source>
        <translation>Einstellungsdatei: %1 (nicht vorhanden; es gelten die Standardwerte)</translation>
    </message>
    <message>
        <source>Forget</source>
        <translation>Vergessen</translation>
    </message>
    <message>
        <source>Forget %1</source>
        <translation>%1 vergessen</translation>
    </message>
    <message>
        <source>No login is remembered.</source>
        <translation>Keine Anmeldung gemerkt.</translation>
    </message>
</context>
<context>
    <name>vorda::browser::BrowserWindow</name>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
</context>
</TS>
