#pragma once

#include "vorda/PreferencesDomain.h"
#include "vorda/PropertyValue.h"
#include "vorda/SystemLog.h"

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace vorda {

/// The print backend's settings: the dictionary under "global" in the machine-wide
/// preferences domain "com.norvik.VordaBackend" (see PreferencesDomain for the file).
///
/// The working copy (`defaults`) is absent from construction until load() or setDefaults().
/// While it is absent:
///  - every predicate answers false, controlCommands() is empty, getAuthText() is absent;
///  - the setters do nothing (there is no dictionary to change);
///  - save() writes nothing, so a store that was never loaded cannot wipe the stored
///    settings: it logs "Read %@", "Update values - failed", "Read %@" and returns false;
///  - getAsDefaultsString() renders the absent method as "(null)", the rest as for an empty
///    dictionary.
///
/// Values of unexpected kinds are kept as they are and never count as a match:
///  - a switch is on only when it is the text "1" (a number 1 or a boolean true is off);
///  - an "authMethod" that is not one of the five texts matches no method predicate;
///  - a "controlCommands" value that is not a list gives an empty list; a list entry that is
///    not a text gives the empty text at its place (which never matches and is left out of
///    the text form);
///  - getAuthText() is absent when "authText" is not a text, and the text form shows "".
///
/// Log lines ("Read %@", "Authentication method: %@", and the text form's method) print an
/// absent value as "(null)", a text as it is, numbers in decimal, booleans as "1"/"0", other
/// kinds as a short description such as "(array of 2)".
///
/// The text form writes values between their quotation marks with a backslash before a
/// backslash or the enclosing quotation mark, and every line break as an escape: "\n", "\r",
/// "\v", "\f", and U+0085, U+2028, U+2029 as "\U0085", "\U2028", "\U2029" (the old-style
/// form of a Unicode escape), so it stays one line that an old-style property-list reader
/// takes back as the same values.
///
/// One thread at a time; other processes may read and write the domain at any moment.
class BackendConfiguration
{
public:
    static constexpr const char* kDomain = "com.norvik.VordaBackend";
    static constexpr const char* kGlobalKey = "global";

    /// init: a store with no settings dictionary. The preferences directory defaults to
    /// PreferencesDomain::defaultDirectory() (VORDA_PREFERENCES_DIR or /etc/norvik).
    explicit BackendConfiguration(std::shared_ptr<SystemLog> log = SystemLog::standard(),
                                  std::optional<std::string> preferencesDirectory = std::nullopt);

    /// Re-reads storage into a new working copy (unsaved changes are lost) and fills in the
    /// defaults of absent keys. Logs "Configuration found" or "No configuration found", then
    /// "Authentication method: %@", both at debug priority. Writes nothing.
    void load();
    /// Writes what changed in the working copy since load() (or since the last successful
    /// save) onto "global" as storage holds it at that moment, under the write lock: changed
    /// and new settings are written, removed ones removed, defaults that load() filled in
    /// are added where storage has none, and the settings this store did not touch keep
    /// what storage holds, so two stores saving different settings at once keep both. True
    /// when storage took it. A store that was never loaded (only setDefaults(), no load()
    /// and no successful save() before) has nothing to compare with: its working copy
    /// replaces "global" whole, keys it lacks are removed, under the same write lock. The
    /// working copy stays as it is. Logs "Read %@" (before),
    /// "Update values - ok" or "Update values - failed", "Read %@" (after).
    bool save();

    /// global={authMethod='...';authText='...';isWebAppEnabled='.';isEncryptionEnabled='.';
    /// isDHCPPrintRoamingEnabled='.';controlCommands=("a","b");}; on one line.
    std::string getAsDefaultsString() const;

    bool isAuthMethodLoginAndPassword() const;
    bool isAuthMethodLogin() const;
    bool isAuthMethodOwner() const;
    bool isAuthMethodText() const;
    /// "kerberos": the job goes out with a service ticket from the job user's own login.
    bool isAuthMethodKerberos() const;
    bool isWebAppEnabled() const;
    bool isDHCPPrintRoamingEnabled() const;
    bool isEncryptionEnabled() const;

    /// The stored commands, each trimmed of white space and line breaks at both ends, in
    /// stored order, empty entries kept; never absent.
    std::vector<std::string> controlCommands() const;
    std::optional<std::string> getAuthText() const;

    void setAuthMethodLogin();
    void setAuthMethodLoginAndPassword();
    void setAuthMethodOwner();
    void setAuthMethodKerberos();
    /// "text" as method, then the text under "authText"; an absent text removes "authText".
    void setAuthMethodText(const std::optional<std::string>& text);
    void setWebAppEnabled(bool enabled);
    void setEncryptionEnabled(bool enabled);
    void setDHCPPrintRoamingEnabled(bool enabled);
    /// Stores the list as given; an absent list removes the entry.
    void setControlCommands(const std::optional<std::vector<std::string>>& commands);

    /// How long the print backend waits for its user's decision in the credential window
    /// before it holds the job, in seconds: "agentWaitSeconds", a text of decimal digits or
    /// an integer from 1 to kMaxAgentWaitSeconds. Absent or any other value gives
    /// kDefaultAgentWaitSeconds. load() does not fill it in, and the text form leaves it out.
    static constexpr const char* kAgentWaitKey = "agentWaitSeconds";
    static constexpr int kDefaultAgentWaitSeconds = 300;
    static constexpr int kMaxAgentWaitSeconds = 86400;
    int agentWaitSeconds() const;
    /// Stores the number as a text; a number outside 1..kMaxAgentWaitSeconds removes the
    /// entry, so the default applies.
    void setAgentWaitSeconds(int seconds);

    /// How long the print backend waits for a print server that has gone silent in one
    /// exchange before it tries the next server or retries the job later, in seconds:
    /// "printServerTimeoutSeconds", read like agentWaitSeconds (1..kMaxPrintServerTimeoutSeconds,
    /// default kDefaultPrintServerTimeoutSeconds); not filled in, not in the text form.
    static constexpr const char* kPrintServerTimeoutKey = "printServerTimeoutSeconds";
    static constexpr int kDefaultPrintServerTimeoutSeconds = 60;
    static constexpr int kMaxPrintServerTimeoutSeconds = 3600;
    int printServerTimeoutSeconds() const;
    void setPrintServerTimeoutSeconds(int seconds);

    /// How long the print backend keeps trying print servers that cannot be reached (or are
    /// busy) within one run before it holds the job, in seconds: "serverWaitSeconds", read
    /// like agentWaitSeconds (1..kMaxServerWaitSeconds, default kDefaultServerWaitSeconds); not
    /// filled in, not in the text form. The default outlasts cupsd's retries of a job (5 x 5
    /// minutes), the maximum stays below cupsd's MaxJobTime (3 hours), which cancels the job.
    static constexpr const char* kServerWaitKey = "serverWaitSeconds";
    static constexpr int kDefaultServerWaitSeconds = 3600;
    static constexpr int kMaxServerWaitSeconds = 10000;
    int serverWaitSeconds() const;
    void setServerWaitSeconds(int seconds);

    /// Certificates the administrator trusts for one print server each, besides those that
    /// chain to the system's authorities: "pinnedCertificates", a list of texts
    /// "HOST:PORT=SHA256" (the certificate's SHA-256 fingerprint in hex, colons allowed).
    /// Entries that are not texts give ""; absent gives an empty list. Not filled in, not in
    /// the text form.
    static constexpr const char* kPinnedCertificatesKey = "pinnedCertificates";
    std::vector<std::string> pinnedCertificates() const;
    /// An absent or empty list removes the entry.
    void setPinnedCertificates(const std::optional<std::vector<std::string>>& pins);

    /// The Kerberos service of the print servers' tickets for the method "kerberos": the
    /// ticket is for SERVICE/<the job's server host>. "kerberosServiceName", a text of
    /// letters, digits, '-' and '_' (at most 64); absent or any other value gives
    /// kDefaultKerberosServiceName. Not filled in, not in the text form.
    static constexpr const char* kKerberosServiceKey = "kerberosServiceName";
    static constexpr const char* kDefaultKerberosServiceName = "HTTP";
    std::string kerberosServiceName() const;
    /// A name that is not a service name removes the entry, so the default applies.
    void setKerberosServiceName(const std::string& name);

    /// The working copy, changeable in place; absent before load() or setDefaults().
    const std::optional<PropertyDictionary>& defaults() const { return m_defaults; }
    std::optional<PropertyDictionary>& defaults();
    /// Installs the dictionary unchanged (no defaults filled in).
    void setDefaults(std::optional<PropertyDictionary> defaults);

    /// The domain behind the store, for its file path and the reason of a refused save.
    const PreferencesDomain& domain() const { return m_domain; }

    /// The text without the white space and line breaks at its ends: Unicode space separators
    /// (Zs), U+2028, U+2029, U+0009..U+000D and U+0085. Bytes that are not valid UTF-8 count
    /// as other characters.
    static std::string trimmed(std::string_view text);

private:
    /// One setting as save() applies it; no value removes it.
    struct Change
    {
        std::optional<PropertyValue> value;
        bool onlyWhereAbsent = false; // a default that load() filled in
    };
    using Changes = std::map<std::string, Change, std::less<>>;

    Changes changesSinceLoad() const;
    /// Keeps the working copy as loaded before its first change (or at once, once changes
    /// may come through a reference from defaults()).
    void keepLoaded();
    void loadedIsCurrent();
    static void applyChanges(PropertyDictionary& global, const Changes& changes);
    const PropertyValue* find(std::string_view key) const;
    int seconds(std::string_view key, int fallback, int max) const;
    /// A list of texts; entries that are not texts give "".
    std::vector<std::string> texts(std::string_view key) const;
    bool textEquals(std::string_view key, std::string_view expected) const;
    void set(const std::string& key, std::optional<PropertyValue> value);

    std::shared_ptr<SystemLog> m_log;
    PreferencesDomain m_domain;
    std::optional<PropertyDictionary> m_defaults;
    // What save() compares the working copy with: the working copy as load() made it (or
    // as the last successful save() wrote it), and the defaults load() filled in. Copied
    // only when a change comes: until then m_loadedIsCurrent says the working copy is it.
    std::optional<PropertyDictionary> m_loaded;
    bool m_loadedIsCurrent = false;
    bool m_referenceOut = false; // defaults() has handed out a reference to change through
    std::set<std::string, std::less<>> m_filledIn;
};

} // namespace vorda
