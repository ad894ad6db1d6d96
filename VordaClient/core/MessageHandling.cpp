/*
 * Turns the bytes of one request into a decision, without starting programs or opening windows
 * itself. textFromMessage extracts the text; handleRequest parses it into a record and returns
 * window steps, or a reply with an optional browser launch or log line. completePrint and
 * completeCancel later turn the current record into its answer.
 */
#include "MessageHandling.h"

#include "LanguageCode.h"
#include "vorda/Utf8.h"

namespace vorda::agent {

std::optional<std::string> textFromMessage(std::string_view bytes)
{
    // The size limit comes first, so a NUL beyond it is never looked for. A multi-byte character
    // cut by the limit makes the text invalid.
    std::string_view text = bytes.substr(0, kMaxRequestBytes);
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

std::string addressScheme(std::string_view address)
{
    const auto colon = address.find(':');
    if (colon == 0 || colon == std::string_view::npos) {
        return {};
    }
    std::string scheme;
    for (std::size_t i = 0; i < colon; ++i) {
        const char c = address[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
        // A letter may stand anywhere, the other characters only after the first: "a1:" has a
        // scheme, "1a:" has none.
        if (!letter && (i == 0 || !other)) {
            return {};
        }
        // Setting bit 0x20 turns an ASCII capital into its small letter, so "HTTP:" gives "http".
        scheme += letter ? static_cast<char>(c | 0x20) : c;
    }
    return scheme;
}

bool isWebAddress(std::string_view address)
{
    for (const char c : address) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= 0x20 || byte == 0x7F) {
            return false;
        }
    }
    const std::string scheme = addressScheme(address);
    if (scheme != "http" && scheme != "https") {
        return false;
    }
    // The scheme is as long as its spelling in the address, so this skips exactly the scheme and
    // its colon.
    std::string_view rest = address.substr(scheme.size() + 1);
    if (!rest.starts_with("//")) {
        return false;
    }
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    // A bracketed host keeps its colons: "[::1]:443" gives "[::1]". Without the closing bracket,
    // npos + 1 wraps to 0 and the host is empty, so the address is refused.
    const std::string_view host = authority.starts_with('[')
                                      ? authority.substr(0, authority.find(']') + 1)
                                      : authority.substr(0, authority.find(':'));
    return !host.empty() && host != "[]";
}

RequestOutcome handleRequest(const std::optional<std::string>& text,
                             const std::function<std::string()>& localeIdentifier)
{
    RequestOutcome outcome;
    outcome.record = JobInfo::initWithJSON(text);
    const auto& type = outcome.record.messageType();
    outcome.steps = windowSteps(type);
    // Requests that need windows return without a reply here.
    if (!outcome.steps.empty()) {
        return outcome;
    }
    if (type && *type == agent_protocol::kBrowserLink) {
        // The reply repeats the request as it came; only the launched address gets the code.
        outcome.reply = outcome.record.serialize();
        const auto& link = outcome.record.browserLink();
        // A peer writing a record without an address sends the empty text.
        if (!link || link->empty()) {
            outcome.launch = LaunchRequest{{"-url"}, std::nullopt};
            return outcome;
        }
        const std::string code = languageCode(localeIdentifier ? localeIdentifier() : "");
        std::string address = fillInLanguage(*link, code);
        // Checked after the code is filled in, so the test covers the exact text to be launched.
        // The reply is already set, so a refused address is still answered.
        if (!isWebAddress(address)) {
            // The scheme alone: the rest of an address may carry a session token.
            const std::string scheme = addressScheme(address);
            outcome.logLine = "Not starting the browser: the address is not an http or https "
                              "address with a host (scheme: " +
                              (scheme.empty() ? std::string("none") : scheme.substr(0, 32)) + ")";
            return outcome;
        }
        // On the child's standard input, not its command line, which every local user can read.
        outcome.launch = LaunchRequest{{"-url", "-"}, std::move(address)};
        return outcome;
    }
    // Answered all the same, so that the endpoint takes the next request.
    outcome.logLine = "Unknown message: " + type.value_or("(null)");
    outcome.reply = outcome.record.serialize();
    return outcome;
}

// Changes the caller's record in place before serializing it, so it holds the login and password
// afterwards.
std::string completePrint(JobInfo& current, const std::optional<std::string>& login,
                          const std::optional<std::string>& password)
{
    current.setMessageType(std::string(agent_protocol::kPrint));
    current.setLogin(login);
    current.setPassword(password);
    return current.serialize();
}

std::string completeCancel(JobInfo& current)
{
    current.setMessageType(std::string(agent_protocol::kCancelPrint));
    return current.serialize();
}

} // namespace vorda::agent
