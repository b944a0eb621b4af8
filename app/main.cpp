#include "mainwindow.h"

#include <QApplication>
#include <QTextCodec>

#include <sys/stat.h>

int main(int argc, char *argv[])
{
    // Logs, backups and what is downloaded from the device are the user's alone, whichever part
    // of the program creates them.
    ::umask(077);
    QCoreApplication::setOrganizationName("bervana");
    QCoreApplication::setApplicationName("TovraFirmwareUpgrade");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);

    QApplication app(argc, argv);
    MainWindow window;
    window.show();
    return app.exec();
}
