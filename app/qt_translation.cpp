/*
 * Installs Qt's Russian texts for the whole application and reports which file supplied them.
 */
#include "qt_translation.h"

#include <QCoreApplication>
#include <QDir>
#include <QLibraryInfo>
#include <QTranslator>

QString install_qt_translation(QCoreApplication &app)
{
    const QString folder = QLibraryInfo::location(QLibraryInfo::TranslationsPath);
    auto *translator = new QTranslator(&app);
    if (!translator->load(QStringLiteral("qtbase_ru"), folder)) {
        delete translator;
        return QString();
    }
    // The translator is a child of app, so it stays alive as long as the application uses it.
    app.installTranslator(translator);
    return QDir(folder).filePath(QStringLiteral("qtbase_ru.qm"));
}
