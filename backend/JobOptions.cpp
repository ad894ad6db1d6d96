/*
 * Turns a job's CUPS options and copy count into the job template attributes one print server
 * accepts. parseOptions splits the option text into pairs. jobOptionsFor settles the copies first,
 * then takes one attribute at a time, finds its value under the IPP name or a PPD-style one and
 * hands it to a Mapper. The Mapper checks the value's form and looks it up in the server's
 * "-supported" lists. A value that fails either check costs the job that attribute and leaves a
 * line in leftOut, but does not stop the job.
 */
#include "JobOptions.h"

#include <cups/cups.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace vorda::backend {

namespace {

using Options = std::vector<std::pair<std::string, std::string>>;

std::optional<std::string> find(const Options& options, std::string_view name)
{
    // The last one given wins, as with lp.
    for (auto it = options.rbegin(); it != options.rend(); ++it) {
        if (it->first == name) {
            return it->second;
        }
    }
    return std::nullopt;
}

// The whole text has to be a decimal int: "12" gives 12, while "", "12a", "+5" and a value too
// large for int give nullopt. A minus sign is read, so callers that need a positive number check
// for that themselves.
std::optional<int> number(std::string_view text)
{
    int value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

const std::vector<std::string>* supportOf(const ServerSupport& support, const std::string& name)
{
    // nullptr means the server named no such attribute, which add() reports differently from a
    // value missing in the list. The pointer leads into `support`, so it lasts only as long as
    // that map.
    const auto it = support.find(name + "-supported");
    return it == support.end() ? nullptr : &it->second;
}

/// Whether `value` is one of the supported values, or inside one of its ranges.
bool allows(const std::vector<std::string>& supported, const std::string& value)
{
    const auto wanted = number(value);
    for (const std::string& entry : supported) {
        if (entry == value) {
            return true;
        }
        const auto dash = entry.find('-');
        // Ranges count only for a numeric value: "12" lies inside "1-99". A keyword such as
        // "two-sided-long-edge" also has dashes, but "two" is no number, so it can only match as a
        // whole. An entry that begins with a minus sign is not taken for a range.
        if (wanted && dash != std::string::npos && dash > 0) {
            const auto low = number(std::string_view(entry).substr(0, dash));
            const auto high = number(std::string_view(entry).substr(dash + 1));
            if (low && high && *low <= *wanted && *wanted <= *high) {
                return true;
            }
        }
    }
    return false;
}

/// The values of a text such as "1-3,5" or "4,5": each a number or a range of numbers.
std::optional<std::vector<std::string>> numbers(const std::string& text, bool ranges)
{
    std::vector<std::string> values;
    std::size_t from = 0;
    // With <= the loop still sees the empty item after a trailing comma: for "1," the first item
    // leaves `from` at 2, the text's size, and the empty second item refuses the list. Empty text
    // is refused the same way. After the last item `from` is one past the size, which ends the
    // loop.
    while (from <= text.size()) {
        const std::size_t comma = std::min(text.find(',', from), text.size());
        std::string item = text.substr(from, comma - from);
        const auto dash = item.find('-');
        if (ranges && dash != std::string::npos) {
            const auto low = number(std::string_view(item).substr(0, dash));
            const auto high = number(std::string_view(item).substr(dash + 1));
            // Both ends are needed and must be in order: "3-", "-3", "0-2" and "5-3" are refused,
            // and one bad item refuses the whole list.
            if (!low || !high || *low < 1 || *high < *low) {
                return std::nullopt;
            }
        } else if (const auto n = number(item); !n || *n < 1) {
            return std::nullopt;
        } else if (ranges) {
            // A single page becomes a range of itself, as Range values have the form LOW-HIGH:
            // "1-3,5" gives "1-3" and "5-5".
            item += "-" + item;
        }
        values.push_back(std::move(item));
        from = comma + 1;
    }
    return values;
}

// Gathers the result of one jobOptionsFor call. It holds references, so the options and the
// support map have to outlive it. keyword, list and integer look at a value's form, then pass it
// to add, which compares it with the server's list.
struct Mapper
{
    const Options& options;
    const ServerSupport& support;
    JobOptions result;

    /// Adds the attribute when the server supports each value; else says why not.
    void add(JobAttribute attribute)
    {
        const std::vector<std::string>* supported = supportOf(support, attribute.name);
        if (!supported) {
            result.leftOut.push_back(attribute.name + " left out: the print server names no " +
                                     attribute.name + "-supported");
            return;
        }
        // This attribute's support is a boolean, not a list of pages, so the ranges themselves are
        // not compared with it.
        if (attribute.name == "page-ranges") {
            if (!allows(*supported, "true")) {
                result.leftOut.push_back("page-ranges left out: the print server takes none");
                return;
            }
        } else {
            // One unsupported value drops the whole attribute: finishings 4,5 on a server that
            // lists 3 and 4 sends no finishings at all, and the line names 5.
            for (const std::string& value : attribute.values) {
                if (!allows(*supported, value)) {
                    result.leftOut.push_back(attribute.name + "=" + value +
                                             " left out: the print server does not support it");
                    return;
                }
            }
        }
        result.attributes.push_back(std::move(attribute));
    }

    void keyword(const char* name, std::optional<std::string> value)
    {
        if (value && !value->empty()) {
            add({name, JobAttribute::Type::Keyword, {*value}});
        }
    }

    /// A list of numbers, or of pages and page ranges (Type::Range).
    void list(const char* name, JobAttribute::Type type, const std::optional<std::string>& value)
    {
        if (!value) {
            return;
        }
        if (auto values = numbers(*value, type == JobAttribute::Type::Range)) {
            add({name, type, std::move(*values)});
        } else {
            result.leftOut.push_back(std::string(name) + "=" + *value +
                                     " left out: not a list of " +
                                     (type == JobAttribute::Type::Range ? "pages" : "numbers"));
        }
    }

    void integer(const char* name, JobAttribute::Type type, const std::optional<std::string>& value)
    {
        if (!value) {
            return;
        }
        // Words that quality() or orientation() passed through unchanged, such as
        // print-quality=best, stop here, as do zero and negative numbers.
        if (const auto n = number(*value); n && *n > 0) {
            add({name, type, {*value}});
        } else {
            result.leftOut.push_back(std::string(name) + "=" + *value + " left out: not a number");
        }
    }
};

// Translates a PPD choice to its IPP keyword. A choice that is not in the map gives nullopt, just
// like an absent option, so the attribute is skipped without a leftOut line.
std::optional<std::string>
fromChoice(const Options& options, const char* name,
           std::initializer_list<std::pair<const char*, const char*>> map)
{
    const auto choice = find(options, name);
    if (!choice) {
        return std::nullopt;
    }
    for (const auto& [from, to] : map) {
        if (*choice == from) {
            return std::string(to);
        }
    }
    return std::nullopt;
}

// Gives the size under its PWG name, the form IPP servers list: PageSize=A4 becomes
// iso_a4_210x297mm. "media" is tried before "PageSize", and an empty value falls through to the
// next name.
std::optional<std::string> media(const Options& options)
{
    for (const char* name : {"media", "PageSize"}) {
        const auto value = find(options, name);
        if (!value || value->empty()) {
            continue;
        }
        // "media" may list a size, a source and a type ("A4,Tray1"); the size is what counts.
        const std::string size = value->substr(0, value->find(','));
        if (const pwg_media_t* pwg = pwgMediaForPWG(size.c_str())) {
            return std::string(pwg->pwg);
        }
        if (const pwg_media_t* pwg = pwgMediaForPPD(size.c_str())) {
            return std::string(pwg->pwg);
        }
        if (const pwg_media_t* pwg = pwgMediaForLegacy(size.c_str())) {
            return std::string(pwg->pwg);
        }
        // A name libcups does not know goes on as it is, since the server may list that very name;
        // add() decides.
        return size;
    }
    return std::nullopt;
}

std::optional<std::string> orientation(const Options& options)
{
    if (auto value = find(options, "orientation-requested")) {
        return value;
    }
    // A bare "landscape" arrives from libcups as "true" and "nolandscape" as "false", so the value
    // has to be looked at, not just the option's presence. An explicit orientation-requested has
    // already won by now.
    if (const auto landscape = find(options, "landscape");
        landscape && *landscape != "false" && *landscape != "no" && *landscape != "off") {
        return std::string("4");
    }
    return std::nullopt;
}

// Maps the three words to the IPP enum numbers. Anything else passes unchanged, so a job that
// already says print-quality=5 works too; integer() sorts out the rest.
std::optional<std::string> quality(const Options& options)
{
    const auto value = find(options, "print-quality");
    if (!value) {
        return std::nullopt;
    }
    if (*value == "draft") {
        return std::string("3");
    }
    if (*value == "normal") {
        return std::string("4");
    }
    if (*value == "high") {
        return std::string("5");
    }
    return value;
}

} // namespace

const std::vector<const char*>& supportedAttributeNames()
{
    // Each entry is an attribute name from jobOptionsFor with "-supported" added, the key
    // supportOf builds. An attribute added there needs its entry here too: if the server is asked
    // only for these, it would otherwise look unsupported.
    static const std::vector<const char*> names = {"copies-supported",
                                                   "sides-supported",
                                                   "print-color-mode-supported",
                                                   "media-supported",
                                                   "page-ranges-supported",
                                                   "number-up-supported",
                                                   "orientation-requested-supported",
                                                   "print-quality-supported",
                                                   "output-bin-supported",
                                                   "finishings-supported"};
    return names;
}

JobOptions jobOptionsFor(int copies, const Options& options, const ServerSupport& support)
{
    Mapper map{options, support, {}};
    // Copies end up either in the attribute or in `repeat`, never in both, or the two would
    // multiply. For 3 copies, a server listing "1-99" gets copies=3 and repeat stays 1; one
    // listing "1-1", or nothing, gets no copies attribute and repeat is 3.
    if (copies > 1) {
        const std::vector<std::string>* supported = supportOf(support, "copies");
        if (supported && allows(*supported, std::to_string(copies))) {
            map.result.attributes.push_back(
                {"copies", JobAttribute::Type::Integer, {std::to_string(copies)}});
        } else {
            // The server makes one copy: the backend sends the job that often.
            map.result.repeat = copies;
            map.result.leftOut.push_back("copies=" + std::to_string(copies) +
                                         " left out: the print server cannot make them; the "
                                         "job goes " +
                                         std::to_string(copies) + " times");
        }
    }
    // The IPP option wins over the PPD choice: sides=one-sided with Duplex=DuplexTumble prints
    // one-sided. The colour mode below follows the same rule.
    auto sides = find(options, "sides");
    if (!sides) {
        sides = fromChoice(options, "Duplex",
                           {{"None", "one-sided"},
                            {"DuplexNoTumble", "two-sided-long-edge"},
                            {"DuplexTumble", "two-sided-short-edge"}});
    }
    map.keyword("sides", sides);
    auto colour = find(options, "print-color-mode");
    if (!colour) {
        colour = fromChoice(options, "ColorModel",
                            {{"Gray", "monochrome"}, {"RGB", "color"}, {"CMYK", "color"}});
    }
    map.keyword("print-color-mode", colour);
    map.keyword("media", media(options));
    map.list("page-ranges", JobAttribute::Type::Range, find(options, "page-ranges"));
    map.integer("number-up", JobAttribute::Type::Integer, find(options, "number-up"));
    map.integer("orientation-requested", JobAttribute::Type::Enum, orientation(options));
    map.integer("print-quality", JobAttribute::Type::Enum, quality(options));
    map.keyword("output-bin", find(options, "output-bin"));
    map.list("finishings", JobAttribute::Type::Enum, find(options, "finishings"));
    return map.result;
}

std::vector<std::pair<std::string, std::string>> parseOptions(const std::string& text)
{
    cups_option_t* parsed = nullptr;
    const int count = cupsParseOptions(text.c_str(), 0, &parsed);
    std::vector<std::pair<std::string, std::string>> options;
    for (int i = 0; i < count; ++i) {
        options.emplace_back(parsed[i].name, parsed[i].value ? parsed[i].value : "");
    }
    // The names and values belong to libcups's array, so they are copied into strings before it is
    // freed.
    cupsFreeOptions(count, parsed);
    return options;
}

} // namespace vorda::backend
