// Any bytes through initWithJSON and serialize: nothing may crash or throw, serialize must
// give a JSON object of the expected members, and reading that text back must give the
// same message. The direct reader of plain messages reads what the JSON library reads.
#include "vorda/JobInfo.h"

#include "JobInfoMessage.h"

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

/// The deepest nesting of objects and arrays in a JSON text, brackets inside strings not
/// counted. Only used on texts that parse, so strings and escapes are well formed.
std::size_t nestingDepth(const std::string& text)
{
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool inString = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '\0') {
            break; // the parser ends the text at a NUL byte
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}

/// Whether `field` is the text of the number `value`: an integer in its decimal form, any
/// other number as written in the message (so it reads back as the same value).
bool isTextOfNumber(const std::string& field, const nlohmann::json& value, const std::string& text)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return field == std::to_string(value.get<std::int64_t>());
    if (value.is_number_unsigned())
        return field == std::to_string(value.get<std::uint64_t>());
    const auto again = nlohmann::json::parse(field, nullptr, false);
    return text.find(field) != std::string::npos && again.is_number() &&
           again.get<double>() == value.get<double>();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const JobInfo info = JobInfo::initWithJSON(text);
    // Where the direct reader of plain messages takes the text, the JSON library reads the same.
    if (const auto direct = vorda::readPlainMessage(text))
        check(direct == vorda::readMessageWithJsonLibrary(text), "direct reader as the library");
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
    if (document.is_object() && nestingDepth(text) > JobInfo::kMaxJSONDepth) {
        for (const auto& field : fields)
            check(!field, "a message nested too deep gives no field");
    } else if (document.is_object()) {
        for (std::size_t k = 0; k < kKeys.size(); ++k) {
            const auto it = document.find(kKeys[k]);
            if (it == document.end() || !(it->is_string() || it->is_number()))
                check(!fields[k], "non-text is absent");
            else if (it->is_string())
                check(fields[k] == it->get<std::string>(), "text is kept");
            else
                check(fields[k] && isTextOfNumber(*fields[k], *it, text), "number is kept");
        }
    } else {
        for (const auto& field : fields)
            check(!field, "a text that is not an object gives no field");
    }
    return 0;
}
