#include "Translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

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
    m_qtLoaded = m_qt.load(QLocale(m_own.language()), QStringLiteral("qtbase"), QStringLiteral("_"),
                           QLibraryInfo::path(QLibraryInfo::TranslationsPath));
    if (m_qtLoaded) {
        QCoreApplication::installTranslator(&m_qt);
    }
}

Translations::~Translations()
{
    QCoreApplication::removeTranslator(&m_own);
    QCoreApplication::removeTranslator(&m_qt);
}

} // namespace vorda::i18n
