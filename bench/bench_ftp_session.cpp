// One session of the FTP layer as the program's jobs run it, in a process of its own, so that
// bench_ftp times it the way it times wget and lftp (a process from its start to its end):
//   bench_ftp_session put FOLDER              the folder into the device's root (the upload job)
//   bench_ftp_session get FOLDER              the device's whole tree into FOLDER (the backup's)
//   bench_ftp_session getfile FOLDER NAME DIR one file DIR/NAME into FOLDER
//   bench_ftp_session --meter idle            no session: the meter's reference, one second
// with the settings of the benchmark that starts it (its private home). It ends when the
// session does, as the run reacts to the session's end. With --meter first it also prints the
// longest gap of its event loop ("gap MS"); bench_ftp runs that in sessions it does not time.
#include "bench_util.h"
#include "file_log.h"
#include "ftp_facade.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <cstdio>
#include <memory>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool metered = !args.isEmpty() && args.first() == "--meter";
    if (metered)
        args.removeFirst();
    const QString mode = args.value(0);
    if (!((mode == "put" || mode == "get") && args.size() == 2) &&
        !(mode == "getfile" && args.size() == 4) && !(metered && mode == "idle" && args.size() == 1)) {
        std::fprintf(stderr, "usage: bench_ftp_session [--meter] put|get FOLDER | getfile FOLDER "
                             "NAME DIR | --meter idle\n");
        return 2;
    }
    QCoreApplication::setOrganizationName("bervana");
    QCoreApplication::setApplicationName("TovraFirmwareUpgrade");
    global_log = std::make_unique<File_Log>(
        qEnvironmentVariable("XDG_DATA_HOME") + "/bench-session-log/", "bench");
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
    std::unique_ptr<bench::StallMeter> meter;
    if (metered) {
        meter = std::make_unique<bench::StallMeter>();
        meter->start();
    }
    if (mode == "idle") {
        QTimer::singleShot(1000, &loop, &QEventLoop::quit);
    } else {
        facade.connect_to_host();
        if (mode == "put")
            facade.FTP_upload(args[1], "");
        else if (mode == "get")
            facade.FTP_download(args[1] + "/");
        else
            facade.FTP_download_file(args[1] + "/", args[2], args[3]);
    }
    loop.exec();
    if (!failure.isEmpty()) {
        std::fprintf(stderr, "bench_ftp_session: %s\n", qPrintable(failure));
        return 1;
    }
    if (meter) {
        meter->stop();
        std::printf("gap %.3f\n", meter->maxGapMs);
    }
    return 0;
}
