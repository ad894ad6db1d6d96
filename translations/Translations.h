#pragma once

#include <QLocale>
#include <QTranslator>

#include <memory>
#include <vector>

namespace vorda::i18n {

/// The programs' own translations and Qt's (standard buttons and dialogs) for one locale,
/// installed in the application while this object lives. The language falls back as users
/// expect: de_AT uses German; a language without a translation stays English, Qt's texts too.
class Translations
{
public:
    explicit Translations(const QLocale& locale = QLocale::system());
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;

    /// Whether the programs' own texts are translated (false for English and unknown languages).
    bool ownLoaded() const { return m_ownLoaded; }
    /// Whether Qt's own texts (qtbase) are translated.
    bool qtLoaded() const { return m_qtLoaded; }

private:
    QTranslator m_own;
    /// qtbase, and the web engine's menus where Qt has them in that language.
    std::vector<std::unique_ptr<QTranslator>> m_qt;
    bool m_ownLoaded = false;
    bool m_qtLoaded = false;
};

} // namespace vorda::i18n
