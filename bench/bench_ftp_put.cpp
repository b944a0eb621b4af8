// One upload as the program's upload job runs it, one session of the FTP layer, in a process of
// its own: `bench_ftp_put FOLDER` puts the folder into the device's root with the settings of
// the benchmark that starts it (its private home). bench_ftp times it against lftp, process
// against process. It ends when the session does, as the run reacts to the session's end.
#include "file_log.h"
#include "ftp_facade.h"

#include <QCoreApplication>
#include <QEventLoop>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_ftp_put FOLDER\n");
        return 2;
    }
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName("bervana");
    QCoreApplication::setApplicationName("TovraFirmwareUpgrade");
    global_log = std::make_unique<File_Log>(
        qEnvironmentVariable("XDG_DATA_HOME") + "/bench-put-log/", "bench");
    FTP_Facade facade;
    QEventLoop loop;
    QString failure;
    QObject::connect(&facade, &FTP_Facade::commandFinished, &loop,
                     [&](int, bool error, QString text, QString file) {
                         if (!error)
                             return;
                         // The failing second close is the normal end.
                         if (facade.currentCommand() != FtpClient::Close)
                             failure = text + " " + file;
                         loop.quit();
                     });
    QObject::connect(&facade, &FTP_Facade::aborted, &loop, [&](QString text) {
        failure = "aborted: " + text;
        loop.quit();
    });
    facade.connect_to_host();
    facade.FTP_upload(QString::fromLocal8Bit(argv[1]), "");
    loop.exec();
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "bench_ftp_put: %s\n", qPrintable(failure));
        return 1;
    }
    return 0;
}
