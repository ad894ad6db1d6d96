#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

#include <string_view>

namespace vorda::i18n {

Translations::Translations(const QLocale& locale)
{
    // QTranslator walks the locale's UI languages (de-AT, then de) to the first file found.
    m_ownLoaded =
        m_own.load(locale, QStringLiteral("vorda"), QStringLiteral("_"), QStringLiteral(":/i18n"));
    if (m_ownLoaded) {
        QCoreApplication::installTranslator(&m_own);
    }
    // Qt's texts only in the language of ours: a user whose language we lack sees English
    // throughout, not English mixed with translated standard buttons.
    if (!m_ownLoaded) {
        return;
    }
    const QLocale language(m_own.language());
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    for (const char* catalog : {"qtbase", "qtwebengine"}) {
        auto translator = std::make_unique<QTranslator>();
        if (!translator->load(language, QString::fromLatin1(catalog), QStringLiteral("_"),
                              folder)) {
            continue;
        }
        m_qtLoaded = m_qtLoaded || std::string_view(catalog) == "qtbase";
        QCoreApplication::installTranslator(translator.get());
        m_qt.push_back(std::move(translator));
    }
}

Translations::~Translations()
{
    QCoreApplication::removeTranslator(&m_own);
    for (const auto& translator : m_qt) {
        QCoreApplication::removeTranslator(translator.get());
    }
}

} // namespace vorda::i18n
