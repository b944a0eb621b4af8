// The reference of bench_first_frame: a bare QMainWindow with the main window's form, started
// as the program starts (same application attributes), with nothing else.
#include "ui_mainwindow.h"

#include <QApplication>
#include <QMainWindow>
#include <QTextCodec>

int main(int argc, char *argv[])
{
    QCoreApplication::setOrganizationName("bervana");
    QCoreApplication::setApplicationName("TovraFirmwareUpgrade");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication app(argc, argv);
    QMainWindow window;
    Ui::MainWindow ui;
    ui.setupUi(&window);
    window.show();
    return app.exec();
}
