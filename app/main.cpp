#include "command_line.h"
#include "mainwindow.h"
#include "qt_translation.h"

#include <QApplication>
#include <QTextCodec>

#include <cstdio>
#include <sys/stat.h>

int main(int argc, char *argv[])
{
    if (const auto answered = answer_command_line(argc, argv))
        return *answered;

    // Logs, backups and what is downloaded from the device are the user's alone, whichever part
    // of the program creates them.
    ::umask(077);
    QCoreApplication::setOrganizationName("bervana");
    QCoreApplication::setApplicationName("TovraFirmwareUpgrade");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    QApplication app(argc, argv);
    if (install_qt_translation(app).isEmpty())
        std::fputs("tovra-firmware-upgrade: перевод Qt (qtbase_ru.qm) не найден, стандартные "
                   "кнопки и диалоги будут на английском (пакет qttranslations5-l10n)\n",
                   stderr);
    // Shown first; the start-up work the first frame does not need follows it.
    MainWindow window(MainWindow::StartUp::AfterFirstFrame);
    window.show();
    return app.exec();
}
