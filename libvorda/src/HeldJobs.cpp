#include "vorda/HeldJobs.h"

#include <algorithm>

namespace vorda {

namespace {

constexpr std::string_view kPrefix = "Held: the Vorda agent of ";
constexpr std::string_view kHowToResume = " (or: lp -i ";
constexpr std::string_view kEnd = " -H resume)";

std::string_view whyText(HeldForAgent::Why why)
{
    switch (why) {
    case HeldForAgent::Why::NotRunning:
        return " is not running; ";
    case HeldForAgent::Why::EndedBeforeAnswer:
        return " ended before the job was decided; ";
    }
    return " is not running; ";
}

/// A login as CUPS passes it: printable, no blank, not empty, not endless.
bool isUserName(std::string_view name)
{
    return !name.empty() && name.size() <= 256 && std::all_of(name.begin(), name.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte > 0x20 && byte != 0x7f && c != ';' && c != ':';
    });
}

bool isJobId(std::string_view id)
{
    return !id.empty() && id.size() <= 10 && id.front() != '0' &&
           std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

} // namespace

std::string heldForAgentMessage(const HeldForAgent& held)
{
    std::string line(kPrefix);
    line += held.user;
    line += whyText(held.why);
    line += kReleasedWhenAgentStarts;
    line += kHowToResume;
    line += held.jobId.empty() ? std::string("JOB") : held.jobId;
    line += kEnd;
    return line;
}

std::optional<HeldForAgent> parseHeldForAgent(std::string_view stateMessage)
{
    if (!stateMessage.starts_with(kPrefix) || !stateMessage.ends_with(kEnd)) {
        return std::nullopt;
    }
    const std::string_view body =
        stateMessage.substr(kPrefix.size(), stateMessage.size() - kPrefix.size() - kEnd.size());
    for (const auto why : {HeldForAgent::Why::NotRunning, HeldForAgent::Why::EndedBeforeAnswer}) {
        std::string middle(whyText(why));
        middle += kReleasedWhenAgentStarts;
        middle += kHowToResume;
        const auto at = body.find(middle);
        if (at == std::string_view::npos) {
            continue;
        }
        HeldForAgent held{why, std::string(body.substr(0, at)),
                          std::string(body.substr(at + middle.size()))};
        // Read back exactly: the line is this hold's and nothing more.
        if (isUserName(held.user) && isJobId(held.jobId) &&
            heldForAgentMessage(held) == stateMessage) {
            return held;
        }
    }
    return std::nullopt;
}

} // namespace vorda
