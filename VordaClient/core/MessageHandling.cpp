#include "MessageHandling.h"

#include "LanguageCode.h"
#include "vorda/Utf8.h"

namespace vorda::agent {

std::optional<std::string> textFromMessage(std::string_view bytes)
{
    std::string_view text = bytes.substr(0, kMaxRequestBytes);
    if (const auto nul = text.find('\0'); nul != std::string_view::npos) {
        text = text.substr(0, nul);
    }
    if (!isValidUtf8(text)) {
        return std::nullopt;
    }
    return std::string(text);
}

RequestOutcome handleRequest(const std::optional<std::string>& text,
                             const std::function<std::string()>& localeIdentifier)
{
    RequestOutcome outcome;
    outcome.record = JobInfo::initWithJSON(text);
    const auto& type = outcome.record.messageType();
    outcome.steps = windowSteps(type);
    if (!outcome.steps.empty()) {
        return outcome;
    }
    if (type && *type == "BrowserLink") {
        // The reply repeats the request as it came; only the launched address gets the code.
        outcome.reply = outcome.record.serialize();
        std::vector<std::string> arguments{"-url"};
        if (const auto& address = outcome.record.browserLink()) {
            const std::string code = languageCode(localeIdentifier ? localeIdentifier() : "");
            arguments.push_back(fillInLanguage(*address, code));
        }
        outcome.launchArguments = std::move(arguments);
        return outcome;
    }
    // Answered all the same, so that the endpoint takes the next request.
    outcome.logLine = "Unknown message: " + type.value_or("(null)");
    outcome.reply = outcome.record.serialize();
    return outcome;
}

std::string completePrint(JobInfo& current, const std::optional<std::string>& login,
                          const std::optional<std::string>& password)
{
    current.setMessageType("Print");
    current.setLogin(login);
    current.setPassword(password);
    return current.serialize();
}

std::string completeCancel(JobInfo& current)
{
    current.setMessageType("CancelPrint");
    return current.serialize();
}

} // namespace vorda::agent
