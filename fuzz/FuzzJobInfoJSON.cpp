// Any bytes through initWithJSON and serialize: nothing may crash or throw, serialize must
// give a JSON object of the expected members, and reading that text back must give the
// same message.
#include "vorda/JobInfo.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

using vorda::JobInfo;
using vorda::OptString;

namespace {

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

std::array<OptString, 5> fieldsOf(const JobInfo& info)
{
    return {info.messageType(), info.jobId(), info.login(), info.password(), info.browserLink()};
}

const std::array<const char*, 5> kKeys{"messageType", "jobId", "login", "password", "browserLink"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const JobInfo info = JobInfo::initWithJSON(text);
    const auto fields = fieldsOf(info);
    check(!info.queue() && !info.title() && !info.printServers(), "only message fields are set");

    // serialize writes the members in order, stopping at the first absent messageType/jobId.
    const std::string out = info.serialize();
    const auto written = nlohmann::ordered_json::parse(out, nullptr, false);
    check(written.is_object(), "serialize gives a JSON object");
    const std::size_t expectedMembers = !fields[0] ? 0 : !fields[1] ? 1 : 5;
    check(written.size() == expectedMembers, "member count");
    check(written.dump(4) == out, "pretty printed like dump(4)");
    std::size_t i = 0;
    for (const auto& [key, value] : written.items()) {
        check(key == kKeys[i], "member order");
        check(value.is_string(), "members are texts");
        check(value.get<std::string>() == fields[i].value_or(""), "member value");
        ++i;
    }

    // The written text reads back as the same message, and writes the same text again.
    const JobInfo again = JobInfo::initWithJSON(out);
    const auto back = fieldsOf(again);
    for (std::size_t k = 0; k < expectedMembers; ++k)
        check(back[k].value_or("") == fields[k].value_or(""), "round trip");
    check(again.serialize() == out, "serialize is stable");

    // Cross-check with a document parse: a text member there is the field here.
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (document.is_object()) {
        const bool tooDeep =
            std::count(text.begin(), text.end(), '[') + std::count(text.begin(), text.end(), '{') >
            JobInfo::kMaxJSONDepth;
        for (std::size_t k = 0; k < kKeys.size() && !tooDeep; ++k) {
            const auto it = document.find(kKeys[k]);
            if (it == document.end() || !(it->is_string() || it->is_number()))
                check(!fields[k], "non-text is absent");
            else if (it->is_string())
                check(fields[k] == it->get<std::string>(), "text is kept");
            else
                check(fields[k].has_value(), "number is kept");
        }
    } else {
        for (const auto& field : fields)
            check(!field, "a text that is not an object gives no field");
    }
    return 0;
}
