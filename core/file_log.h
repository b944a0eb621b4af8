#pragma once

#include <QFile>
#include <QString>

#include <memory>
#include <mutex>

// Writes the log file of one program start: one time-stamped line per message, flushed at once.
class File_Log
{
public:
    File_Log(QString path, QString name);
    ~File_Log();

    void write(QString msg);
    // Lines written from now on are kept, in order and time-stamped as written, until
    // release(): for a line that must come before them but is known only later.
    void hold();
    // Writes `first`, time-stamped as of hold(), then the lines kept since; the hold ends.
    // Without a hold, `first` is written as any line.
    void release(const QString &first);
    QString get_file_path();
    // Full name of the open log file.
    QString file_name() const { return name; }
    // The folder, or one above it, that is a link and kept the log from being opened.
    QString link() const { return refused_link; }

private:
    QFile file;
    QString path;
    QString name; // a file opened by its descriptor does not keep its name
    QString refused_link;
    std::mutex lock;
    bool holding = false;
    QString held_stamp;
    QByteArray held; // the kept lines, ready to write
};

extern std::unique_ptr<File_Log> global_log;
