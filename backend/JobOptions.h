#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace vorda::backend {

/// One job template attribute for the print server, its values as text: keywords as they are,
/// integers and enums in decimal, ranges as "LOW-HIGH".
struct JobAttribute
{
    enum class Type
    {
        Keyword,
        Integer,
        Enum,
        Range,
    };
    std::string name;
    Type type = Type::Keyword;
    std::vector<std::string> values;
    bool operator==(const JobAttribute&) const = default;
};

/// What a print server says it supports: each "*-supported" attribute's values as text, in
/// the same forms (a boolean as "true"/"false").
using ServerSupport = std::map<std::string, std::vector<std::string>>;

struct JobOptions
{
    std::vector<JobAttribute> attributes;
    /// How often the job goes to the server: more than once when it cannot make the copies.
    int repeat = 1;
    /// Why an option was left out, one line each, for DEBUG lines.
    std::vector<std::string> leftOut;
};

/// The job's options as CUPS gives them to a backend (argv[5], parsed; the PPD's choices such
/// as Duplex=DuplexNoTumble among them) and its copies, as the job template attributes this
/// server supports. An option the server does not support is left out and said why.
JobOptions jobOptionsFor(int copies,
                         const std::vector<std::pair<std::string, std::string>>& options,
                         const ServerSupport& support);

/// The "*-supported" attributes jobOptionsFor reads.
const std::vector<const char*>& supportedAttributeNames();

/// argv[5] as name/value pairs (libcups's option syntax; a bare name is "true").
std::vector<std::pair<std::string, std::string>> parseOptions(const std::string& text);

} // namespace vorda::backend
