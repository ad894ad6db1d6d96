/*
 * Takes a language code from a locale identifier and puts it into address templates.
 */
#include "LanguageCode.h"

namespace vorda::agent {

std::string languageCode(std::string_view localeIdentifier)
{
    if (localeIdentifier.size() < 2) {
        return "en";
    }
    return std::string(localeIdentifier.substr(0, 2));
}

std::string fillInLanguage(std::string_view address, std::string_view code)
{
    std::string result;
    result.reserve(address.size());
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = address.find(kLanguagePlaceholder, from);
        if (at == std::string_view::npos) {
            result.append(address.substr(from));
            return result;
        }
        result.append(address.substr(from, at - from));
        result.append(code);
        // Continues behind the placeholder in the source address, so inserted code is never
        // searched again. An address without placeholders comes back unchanged.
        from = at + kLanguagePlaceholder.size();
    }
}

} // namespace vorda::agent
