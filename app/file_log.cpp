/*
 * Appends lines stamped to the millisecond to a log file named after the minute it was opened, one
 * caller at a time, so that lines from several threads stay whole.
 */
#include "file_log.h"

#include <QDateTime>
#include <QDir>
#include <QMutexLocker>

std::unique_ptr<File_Log> global_log;

File_Log::File_Log(QString path, QString name) : path(path)
{
    QDir().mkpath(path);
    const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd_hhmm");
    file.setFileName(QString("%1firmware_upgrade_%2_%3.log").arg(path, name, stamp));
    // A log that cannot be opened is not reported: window logging goes on regardless.
    file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text);
}

void File_Log::write(QString msg)
{
    QMutexLocker locker(&lock);
    if (!file.isOpen())
        return;
    const QString line =
        QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz ") + msg + "\n";
    file.write(line.toUtf8());
    // Flushed line by line, so a logged line is not left in the program's own buffer if it ends
    // abruptly.
    file.flush();
}

QString File_Log::get_file_path() { return path; }
