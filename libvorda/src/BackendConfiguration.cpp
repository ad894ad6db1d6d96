#include "vorda/BackendConfiguration.h"

#include "vorda/KerberosTicket.h"
#include "vorda/Utf8.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace vorda {

namespace {

constexpr const char* kAuthMethod = "authMethod";
constexpr const char* kAuthText = "authText";
constexpr const char* kWebApp = "isWebAppEnabled";
constexpr const char* kEncryption = "isEncryptionEnabled";
constexpr const char* kRoaming = "isDHCPPrintRoamingEnabled";
constexpr const char* kControlCommands = "controlCommands";

std::string describe(const PropertyValue* value)
{
    return value ? value->describe() : "(null)";
}

/// The "authMethod" entry of a stored "global" value, for the "Read %@" lines.
std::string storedMethod(const std::optional<PropertyValue>& global)
{
    if (!global) {
        return "(null)";
    }
    const PropertyDictionary* dictionary = global->get<PropertyDictionary>();
    if (!dictionary) {
        return "(null)";
    }
    auto it = dictionary->find(kAuthMethod);
    return describe(it == dictionary->end() ? nullptr : &it->second);
}

bool isTrimmedCodePoint(char32_t c)
{
    switch (c) {
    case 0x0009:
    case 0x000A:
    case 0x000B:
    case 0x000C:
    case 0x000D:
    case 0x0020:
    case 0x0085:
    case 0x00A0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
        return true;
    default:
        return c >= 0x2000 && c <= 0x200A;
    }
}

/// The escape of a line break other than LF and CR that starts at `pos` (U+0085 is C2 85,
/// U+2028 and U+2029 are E2 80 A8 and E2 80 A9), with the bytes it takes; none: length 0.
/// Neither lead byte can be a continuation byte, so the match holds in invalid UTF-8 too.
std::pair<std::string_view, std::size_t> unicodeLineBreakAt(std::string_view value, std::size_t pos)
{
    const std::string_view rest = value.substr(pos);
    if (rest.starts_with("\xC2\x85")) {
        return {"\\U0085", 2};
    }
    if (rest.starts_with("\xE2\x80\xA8")) {
        return {"\\U2028", 3};
    }
    if (rest.starts_with("\xE2\x80\xA9")) {
        return {"\\U2029", 3};
    }
    return {{}, 0};
}

/// Places a value between quotation marks, escaping what would end or break the line.
void appendQuoted(std::string& out, std::string_view value, char quote)
{
    out.push_back(quote);
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '\\' || c == quote) {
            out.push_back('\\');
            out.push_back(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\v') {
            out += "\\v";
        } else if (c == '\f') {
            out += "\\f";
        } else if (const auto [escape, length] = unicodeLineBreakAt(value, i); length > 0) {
            out += escape;
            i += length - 1;
        } else {
            out.push_back(c);
        }
    }
    out.push_back(quote);
}

} // namespace

BackendConfiguration::BackendConfiguration(std::shared_ptr<SystemLog> log,
                                           std::optional<std::string> preferencesDirectory)
    : m_log(log ? std::move(log) : SystemLog::standard()),
      m_domain(kDomain, std::move(preferencesDirectory))
{}

void BackendConfiguration::load()
{
    m_domain.reload();
    // Moved, not copied: save() reloads again before it reads the domain.
    std::optional<PropertyValue> global = m_domain.takeValue(kGlobalKey);
    PropertyDictionary* stored = global ? global->get<PropertyDictionary>() : nullptr;
    if (stored) {
        m_log->writeAt(SystemLog::Priority::Debug, "Configuration found");
        m_defaults = std::move(*stored);
    } else {
        m_log->writeAt(SystemLog::Priority::Debug, "No configuration found");
        m_defaults.emplace();
    }
    // try_emplace keeps whatever is present, empty texts and lists included.
    m_filledIn.clear();
    const auto fillIn = [this](const char* key, auto&& value) {
        if (m_defaults->try_emplace(key, std::forward<decltype(value)>(value)).second) {
            m_filledIn.insert(key);
        }
    };
    fillIn(kAuthMethod, "password");
    fillIn(kAuthText, "");
    fillIn(kWebApp, "1");
    fillIn(kEncryption, "1");
    fillIn(kRoaming, "0");
    fillIn(kControlCommands, PropertyArray{});
    loadedIsCurrent();
    // Every job of the backend loads the settings: these lines are details, not news.
    m_log->writeAt(SystemLog::Priority::Debug,
                   "Authentication method: " + describe(find(kAuthMethod)));
}

bool BackendConfiguration::save()
{
    m_domain.reload();
    m_log->write("Read " + storedMethod(m_domain.copyValue(kGlobalKey)));
    bool ok = false;
    if (m_defaults && !m_loadedIsCurrent && !m_loaded) {
        // Never loaded: nothing to compare with, so the working copy is "global" whole.
        m_domain.updateValue(kGlobalKey, [whole = *m_defaults](std::optional<PropertyValue>) {
            return std::optional<PropertyValue>(whole);
        });
        ok = m_domain.writeStaged();
    } else if (m_defaults) {
        // Only what this store changed goes onto "global" as the file holds it under the
        // write lock, so that a concurrent save of other settings is not undone.
        m_domain.updateValue(kGlobalKey,
                             [changes = changesSinceLoad()](std::optional<PropertyValue> stored) {
                                 PropertyDictionary global;
                                 if (PropertyDictionary* dictionary =
                                         stored ? stored->get<PropertyDictionary>() : nullptr) {
                                     global = std::move(*dictionary);
                                 }
                                 applyChanges(global, changes);
                                 return std::optional<PropertyValue>(std::move(global));
                             });
        ok = m_domain.writeStaged();
    }
    if (ok) {
        loadedIsCurrent();
        m_filledIn.clear();
    }
    m_log->write(ok ? "Update values - ok" : "Update values - failed");
    m_log->write("Read " + storedMethod(m_domain.copyValue(kGlobalKey)));
    return ok;
}

BackendConfiguration::Changes BackendConfiguration::changesSinceLoad() const
{
    Changes changes;
    static const PropertyDictionary kNothingLoaded;
    const PropertyDictionary& before = m_loadedIsCurrent ? *m_defaults
                                       : m_loaded        ? *m_loaded
                                                         : kNothingLoaded;
    for (const auto& [key, value] : *m_defaults) {
        auto old = before.find(key);
        if (old == before.end() || !(old->second == value)) {
            changes.emplace(key, Change{value, false});
        } else if (m_filledIn.contains(key)) {
            changes.emplace(key, Change{value, true});
        }
    }
    for (const auto& [key, value] : before) {
        if (!m_defaults->contains(key)) {
            changes.emplace(key, Change{std::nullopt, false});
        }
    }
    return changes;
}

void BackendConfiguration::keepLoaded()
{
    if (m_loadedIsCurrent) {
        m_loaded = m_defaults;
        m_loadedIsCurrent = false;
    }
}

void BackendConfiguration::loadedIsCurrent()
{
    m_loadedIsCurrent = true;
    if (m_referenceOut) {
        keepLoaded(); // a change may come without a call of ours
    }
}

void BackendConfiguration::applyChanges(PropertyDictionary& global, const Changes& changes)
{
    for (const auto& [key, change] : changes) {
        if (!change.value) {
            global.erase(key);
        } else if (change.onlyWhereAbsent) {
            global.try_emplace(key, *change.value);
        } else {
            global.insert_or_assign(key, *change.value);
        }
    }
}

std::string BackendConfiguration::getAsDefaultsString() const
{
    std::string commands = "(";
    bool first = true;
    for (const std::string& command : controlCommands()) {
        if (command.empty()) {
            continue;
        }
        if (!first) {
            commands.push_back(',');
        }
        first = false;
        appendQuoted(commands, command, '"');
    }
    commands.push_back(')');

    const auto flag = [](bool on) { return on ? "1" : "0"; };
    std::string out = "global={authMethod=";
    appendQuoted(out, describe(find(kAuthMethod)), '\'');
    out += ";authText=";
    appendQuoted(out, getAuthText().value_or(""), '\'');
    out += ";isWebAppEnabled='";
    out += flag(isWebAppEnabled());
    out += "';isEncryptionEnabled='";
    out += flag(isEncryptionEnabled());
    out += "';isDHCPPrintRoamingEnabled='";
    out += flag(isDHCPPrintRoamingEnabled());
    out += "';controlCommands=";
    out += commands;
    out += ";};";
    return out;
}

bool BackendConfiguration::isAuthMethodLoginAndPassword() const
{
    return textEquals(kAuthMethod, "password");
}

bool BackendConfiguration::isAuthMethodLogin() const
{
    return textEquals(kAuthMethod, "login");
}

bool BackendConfiguration::isAuthMethodOwner() const
{
    return textEquals(kAuthMethod, "owner");
}

bool BackendConfiguration::isAuthMethodText() const
{
    return textEquals(kAuthMethod, "text");
}

bool BackendConfiguration::isAuthMethodKerberos() const
{
    return textEquals(kAuthMethod, "kerberos");
}

bool BackendConfiguration::isWebAppEnabled() const
{
    return textEquals(kWebApp, "1");
}

bool BackendConfiguration::isDHCPPrintRoamingEnabled() const
{
    return textEquals(kRoaming, "1");
}

bool BackendConfiguration::isEncryptionEnabled() const
{
    return textEquals(kEncryption, "1");
}

std::vector<std::string> BackendConfiguration::texts(std::string_view key) const
{
    std::vector<std::string> texts;
    const PropertyValue* value = find(key);
    const PropertyArray* stored = value ? value->get<PropertyArray>() : nullptr;
    if (!stored) {
        return texts;
    }
    texts.reserve(stored->size());
    for (const PropertyValue& entry : *stored) {
        const std::string* text = entry.get<std::string>();
        texts.push_back(text ? *text : std::string());
    }
    return texts;
}

std::vector<std::string> BackendConfiguration::controlCommands() const
{
    std::vector<std::string> commands = texts(kControlCommands);
    for (std::string& command : commands) {
        command = trimmed(command);
    }
    return commands;
}

std::optional<std::string> BackendConfiguration::getAuthText() const
{
    const PropertyValue* value = find(kAuthText);
    const std::string* text = value ? value->get<std::string>() : nullptr;
    if (!text) {
        return std::nullopt;
    }
    return *text;
}

void BackendConfiguration::setAuthMethodLogin()
{
    set(kAuthMethod, PropertyValue("login"));
}

void BackendConfiguration::setAuthMethodLoginAndPassword()
{
    set(kAuthMethod, PropertyValue("password"));
}

void BackendConfiguration::setAuthMethodOwner()
{
    set(kAuthMethod, PropertyValue("owner"));
}

void BackendConfiguration::setAuthMethodKerberos()
{
    set(kAuthMethod, PropertyValue("kerberos"));
}

std::string BackendConfiguration::kerberosServiceName() const
{
    const PropertyValue* value = find(kKerberosServiceKey);
    const std::string* text = value ? value->get<std::string>() : nullptr;
    if (!text || !kerberos_ticket::isServiceName(*text)) {
        return kDefaultKerberosServiceName;
    }
    return *text;
}

void BackendConfiguration::setKerberosServiceName(const std::string& name)
{
    set(kKerberosServiceKey, kerberos_ticket::isServiceName(name)
                                 ? std::optional<PropertyValue>(PropertyValue(name))
                                 : std::nullopt);
}

void BackendConfiguration::setAuthMethodText(const std::optional<std::string>& text)
{
    set(kAuthMethod, PropertyValue("text"));
    set(kAuthText, text ? std::optional<PropertyValue>(*text) : std::nullopt);
}

void BackendConfiguration::setWebAppEnabled(bool enabled)
{
    set(kWebApp, PropertyValue(enabled ? "1" : "0"));
}

void BackendConfiguration::setEncryptionEnabled(bool enabled)
{
    set(kEncryption, PropertyValue(enabled ? "1" : "0"));
}

void BackendConfiguration::setDHCPPrintRoamingEnabled(bool enabled)
{
    set(kRoaming, PropertyValue(enabled ? "1" : "0"));
}

void BackendConfiguration::setControlCommands(
    const std::optional<std::vector<std::string>>& commands)
{
    if (!commands) {
        set(kControlCommands, std::nullopt);
        return;
    }
    PropertyArray list(commands->begin(), commands->end());
    set(kControlCommands, PropertyValue(std::move(list)));
}

std::optional<PropertyDictionary>& BackendConfiguration::defaults()
{
    keepLoaded();
    m_referenceOut = true;
    return m_defaults;
}

void BackendConfiguration::setDefaults(std::optional<PropertyDictionary> defaults)
{
    keepLoaded();
    m_defaults = std::move(defaults);
}

std::string BackendConfiguration::trimmed(std::string_view text)
{
    std::size_t begin = text.size();
    std::size_t end = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // Invalid bytes come as U+FFFD, one at a time, and count as text.
        const Utf8CodePoint decoded = decodeUtf8At(text, pos);
        if (!isTrimmedCodePoint(decoded.value)) {
            if (begin == text.size()) {
                begin = pos;
            }
            end = pos + decoded.length;
        }
        pos += decoded.length;
    }
    if (begin >= end) {
        return std::string();
    }
    return std::string(text.substr(begin, end - begin));
}

const PropertyValue* BackendConfiguration::find(std::string_view key) const
{
    if (!m_defaults) {
        return nullptr;
    }
    auto it = m_defaults->find(key);
    return it == m_defaults->end() ? nullptr : &it->second;
}

bool BackendConfiguration::textEquals(std::string_view key, std::string_view expected) const
{
    const PropertyValue* value = find(key);
    const std::string* text = value ? value->get<std::string>() : nullptr;
    return text && *text == expected;
}

int BackendConfiguration::seconds(std::string_view key, int fallback, int max) const
{
    const PropertyValue* value = find(key);
    std::int64_t seconds = 0;
    if (const std::string* text = value ? value->get<std::string>() : nullptr) {
        const auto [end, error] =
            std::from_chars(text->data(), text->data() + text->size(), seconds);
        if (error != std::errc{} || end != text->data() + text->size()) {
            seconds = 0;
        }
    } else if (const std::int64_t* number = value ? value->get<std::int64_t>() : nullptr) {
        seconds = *number;
    }
    return seconds >= 1 && seconds <= max ? static_cast<int>(seconds) : fallback;
}

int BackendConfiguration::agentWaitSeconds() const
{
    return seconds(kAgentWaitKey, kDefaultAgentWaitSeconds, kMaxAgentWaitSeconds);
}

int BackendConfiguration::printServerTimeoutSeconds() const
{
    return seconds(kPrintServerTimeoutKey, kDefaultPrintServerTimeoutSeconds,
                   kMaxPrintServerTimeoutSeconds);
}

void BackendConfiguration::setPrintServerTimeoutSeconds(int seconds)
{
    set(kPrintServerTimeoutKey, seconds >= 1 && seconds <= kMaxPrintServerTimeoutSeconds
                                    ? std::optional<PropertyValue>(std::to_string(seconds))
                                    : std::nullopt);
}

int BackendConfiguration::serverWaitSeconds() const
{
    return seconds(kServerWaitKey, kDefaultServerWaitSeconds, kMaxServerWaitSeconds);
}

void BackendConfiguration::setServerWaitSeconds(int seconds)
{
    set(kServerWaitKey, seconds >= 1 && seconds <= kMaxServerWaitSeconds
                            ? std::optional<PropertyValue>(std::to_string(seconds))
                            : std::nullopt);
}

std::vector<std::string> BackendConfiguration::pinnedCertificates() const
{
    return texts(kPinnedCertificatesKey);
}

void BackendConfiguration::setPinnedCertificates(
    const std::optional<std::vector<std::string>>& pins)
{
    if (!pins || pins->empty()) {
        set(kPinnedCertificatesKey, std::nullopt);
        return;
    }
    PropertyArray stored(pins->begin(), pins->end());
    set(kPinnedCertificatesKey, PropertyValue(std::move(stored)));
}

void BackendConfiguration::setAgentWaitSeconds(int seconds)
{
    set(kAgentWaitKey, seconds >= 1 && seconds <= kMaxAgentWaitSeconds
                           ? std::optional<PropertyValue>(std::to_string(seconds))
                           : std::nullopt);
}

void BackendConfiguration::set(const std::string& key, std::optional<PropertyValue> value)
{
    if (!m_defaults) {
        return; // no dictionary before load() or setDefaults()
    }
    keepLoaded();
    if (value) {
        m_defaults->insert_or_assign(key, std::move(*value));
    } else {
        m_defaults->erase(key);
    }
}

} // namespace vorda
