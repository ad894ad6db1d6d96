<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="fr_FR">
<context>
    <name>CredentialWindowController</name>
    <message>
        <source>Release Print Job</source>
        <translation>Libérer le travail d’impression</translation>
    </message>
    <message>
        <source>Release print job</source>
        <translation>Libérer le travail d’impression</translation>
    </message>
    <message>
        <source>Sign in to release your print job.</source>
        <translation>Connectez-vous pour libérer votre travail d’impression.</translation>
    </message>
    <message>
        <source>The login or password was not accepted. Please check them and try again.</source>
        <translation>L’identifiant ou le mot de passe n’a pas été accepté. Vérifiez-les et réessayez.</translation>
    </message>
    <message>
        <source>&amp;Login:</source>
        <translation>&amp;Identifiant :</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Identifiant</translation>
    </message>
    <message>
        <source>Password</source>
        <translation>Mot de passe</translation>
    </message>
    <message>
        <source>&amp;Remember my login and password</source>
        <translation>&amp;Retenir mon identifiant et mon mot de passe</translation>
    </message>
    <message>
        <source>Remember my login and password</source>
        <translation>Retenir mon identifiant et mon mot de passe</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Annuler</translation>
    </message>
    <message>
        <source>Cancel print job</source>
        <translation>Annuler le travail d’impression</translation>
    </message>
    <message>
        <source>&amp;Print</source>
        <translation>Im&amp;primer</translation>
    </message>
    <message>
        <source>Print</source>
        <translation>Imprimer</translation>
    </message>
    <message>
        <source>Print job: %1</source>
        <translation>Travail d’impression : %1</translation>
    </message>
    <message>
        <source>Your login was not remembered: the keyring is locked or did not answer.</source>
        <translation>Votre identifiant n’a pas été retenu : le trousseau est verrouillé ou n’a pas répondu.</translation>
    </message>
    <message>
        <source>Pass&amp;word:</source>
        <translation>&amp;Mot de passe :</translation>
    </message>
    <message>
        <source>Remembered password</source>
        <translation>Mot de passe retenu</translation>
    </message>
    <message>
        <source>The remembered password is used unless you type another.</source>
        <translation>Le mot de passe retenu est utilisé, sauf si vous en saisissez un autre.</translation>
    </message>
    <message>
        <source>&amp;Remember my login</source>
        <translation>&amp;Retenir mon identifiant</translation>
    </message>
    <message>
        <source>Remember my login</source>
        <translation>Retenir mon identifiant</translation>
    </message>
    <message>
        <source>The remembered password could not be read: the keyring is locked or did not answer. Please type your password.</source>
        <translation>Le mot de passe retenu n’a pas pu être lu : le trousseau est verrouillé ou n’a pas répondu. Veuillez saisir votre mot de passe.</translation>
    </message>
</context>
<context>
    <name>WaitingRequestNotice</name>
    <message>
        <source>A print job is waiting for your login</source>
        <translation>Un travail d’impression attend votre identification</translation>
    </message>
    <message>
        <source>Print job %1 is waiting for your login</source>
        <translation>Le travail d’impression %1 attend votre identification</translation>
    </message>
    <message>
        <source>Click here to open the window where you log in to print.</source>
        <translation>Cliquez ici pour ouvrir la fenêtre où vous vous identifiez pour imprimer.</translation>
    </message>
    <message>
        <source>Log in</source>
        <translation>S’identifier</translation>
    </message>
</context>
<context>
    <name>vorda::agent::AppDelegate</name>
    <message>
        <source>Preferences…</source>
        <translation>Préférences…</translation>
    </message>
    <message>
        <source>Quit</source>
        <translation>Quitter</translation>
    </message>
    <message>
        <source>Vorda printing</source>
        <translation>Impression Vorda</translation>
    </message>
    <message>
        <source>Printing works without the tray icon</source>
        <translation>L’impression fonctionne sans l’icône de la barre</translation>
    </message>
    <message>
        <source>This desktop shows no tray icons, so the print agent runs without one. Your print jobs are released as usual. To open its preferences, start &quot;Vorda Client&quot; from the applications menu.</source>
        <translation>Ce bureau n’affiche pas d’icônes dans la barre, l’agent d’impression fonctionne donc sans icône. Vos travaux d’impression sont libérés comme d’habitude. Pour ouvrir ses préférences, lancez « Vorda Client » depuis le menu des applications.</translation>
    </message>
    <message>
        <source>Print jobs released</source>
        <translation>Travaux d’impression libérés</translation>
    </message>
    <message>
        <source>&quot;%1&quot; (job %2 on %3)</source>
        <translation>« %1 » (travail %2 sur %3)</translation>
    </message>
    <message>
        <source>These print jobs waited for Vorda to start and now go on: %1</source>
        <translation>Ces travaux d’impression attendaient le démarrage de Vorda et se poursuivent maintenant : %1</translation>
    </message>
</context>
<context>
    <name>vorda::agent::PreferencesWindow</name>
    <message>
        <source>Vorda Printing Preferences</source>
        <translation>Préférences d’impression Vorda</translation>
    </message>
    <message>
        <source>Print settings</source>
        <translation>Réglages d’impression</translation>
    </message>
    <message>
        <source>Sign-in:</source>
        <translation>Connexion :</translation>
    </message>
    <message>
        <source>Web pages from the print server:</source>
        <translation>Pages web du serveur d’impression :</translation>
    </message>
    <message>
        <source>Encryption:</source>
        <translation>Chiffrement :</translation>
    </message>
    <message>
        <source>Print roaming:</source>
        <translation>Impression itinérante :</translation>
    </message>
    <message>
        <source>Control commands:</source>
        <translation>Commandes de contrôle :</translation>
    </message>
    <message>
        <source>These settings are shared by every user of this computer. Administrators change them with vorda-config.</source>
        <translation>Ces réglages sont communs à tous les utilisateurs de cet ordinateur. Les administrateurs les modifient avec vorda-config.</translation>
    </message>
    <message>
        <source>Remembered logins</source>
        <translation>Identifiants retenus</translation>
    </message>
    <message>
        <source>Connection</source>
        <translation>Connexion</translation>
    </message>
    <message>
        <source>Endpoint:</source>
        <translation>Point d’accès :</translation>
    </message>
    <message>
        <source>%1 (you)</source>
        <translation>%1 (vous)</translation>
    </message>
    <message>
        <source>Programs of these users may connect:</source>
        <translation>Les programmes de ces utilisateurs peuvent se connecter :</translation>
    </message>
    <message>
        <source>Version:</source>
        <translation>Version :</translation>
    </message>
    <message>
        <source>On</source>
        <translation>Activé</translation>
    </message>
    <message>
        <source>Off</source>
        <translation>Désactivé</translation>
    </message>
    <message>
        <source>Login and password</source>
        <translation>Identifiant et mot de passe</translation>
    </message>
    <message>
        <source>Login</source>
        <translation>Identifiant</translation>
    </message>
    <message>
        <source>The job&apos;s owner, without asking</source>
        <translation>Le propriétaire du travail, sans demander</translation>
    </message>
    <message>
        <source>A fixed text: &quot;%1&quot;</source>
        <translation>Un texte fixe : « %1 »</translation>
    </message>
    <message>
        <source>Unknown</source>
        <translation>Inconnu</translation>
    </message>
    <message>
        <source>None</source>
        <translation>Aucune</translation>
    </message>
    <message>
        <source>Settings file: %1</source>
        <translation>Fichier de réglages : %1</translation>
    </message>
    <message>
        <source>Settings file: %1 (not present; the defaults apply)</source>
        <translation>Fichier de réglages : %1 (absent ; les valeurs par défaut s’appliquent)</translation>
    </message>
    <message>
        <source>Forget</source>
        <translation>Oublier</translation>
    </message>
    <message>
        <source>Forget %1</source>
        <translation>Oublier %1</translation>
    </message>
    <message>
        <source>No login is remembered.</source>
        <translation>Aucun identifiant n’est retenu.</translation>
    </message>
</context>
<context>
    <name>vorda::browser::BrowserWindow</name>
    <message>
        <source>Close</source>
        <translation>Fermer</translation>
    </message>
</context>
</TS>
