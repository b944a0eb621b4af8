#include "command_line.h"
#include "mainwindow.h"
#include "qt_translation.h"

#include <QApplication>
#include <QTextCodec>

#include <cstdio>

int main(int argc, char *argv[])
{
    if (const auto answered = answer_command_line(argc, argv))
        return *answered;

    QCoreApplication::setOrganizationName("bervana");
    QCoreApplication::setApplicationName("TovraFirmwareUpgrade");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    QApplication app(argc, argv);
    if (install_qt_translation(app).isEmpty())
        std::fputs("tovra-firmware-upgrade: перевод Qt (qtbase_ru.qm) не найден, стандартные "
                   "кнопки и диалоги будут на английском (пакет qttranslations5-l10n)\n",
                   stderr);
    MainWindow window;
    window.show();
    return app.exec();
}
