#pragma once

#include <string>
#include <string_view>

namespace vorda::agent {

inline constexpr std::string_view kLanguagePlaceholder = "%%%lang%%%";

/// The two-letter language code of a locale identifier ("en_GB" gives "en"); "en" when the
/// identifier is shorter than two characters.
std::string languageCode(std::string_view localeIdentifier);

/// The address with every "%%%lang%%%" replaced by the code.
std::string fillInLanguage(std::string_view address, std::string_view code);

} // namespace vorda::agent
