#include "file_log.h"

#include "private_files.h"

#include <QDateTime>
#include <QDir>

#include <unistd.h>

std::unique_ptr<File_Log> global_log;

File_Log::File_Log(QString folder, QString name_part) : path(folder)
{
    const QString stamp = QDateTime::currentDateTime().toString("yyyy-MM-dd_hhmm");
    name = QString("%1firmware_upgrade_%2_%3.log").arg(path, name_part, stamp);
    // The name is predictable: a link planted under it, or in place of the folder, would make
    // a program run through sudo append to any file. The window reports such a folder.
    if (!make_private_folder(path, &refused_link))
        return;
    const int fd = open_private_file(this->name, true);
    // A log that cannot be opened is not reported: window logging goes on regardless.
    if (fd >= 0 && !file.open(fd, QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text,
                              QFileDevice::AutoCloseHandle))
        ::close(fd);
}

namespace {
QString stamp_now() { return QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss.zzz "); }
} // namespace

File_Log::~File_Log()
{
    // Nothing kept is lost, even when the line it waited for never came.
    std::lock_guard<std::mutex> locker(lock);
    if (holding && file.isOpen()) {
        file.write(held);
        file.flush();
    }
}

void File_Log::write(QString msg)
{
    std::lock_guard<std::mutex> locker(lock);
    if (!file.isOpen())
        return;
    const QByteArray line = (stamp_now() + msg + "\n").toUtf8();
    if (holding) {
        held += line;
        return;
    }
    file.write(line);
    file.flush();
}

void File_Log::hold()
{
    std::lock_guard<std::mutex> locker(lock);
    if (holding)
        return;
    holding = true;
    held_stamp = stamp_now();
}

void File_Log::release(const QString &first)
{
    std::lock_guard<std::mutex> locker(lock);
    const QString stamp = holding ? held_stamp : stamp_now();
    holding = false;
    if (!file.isOpen())
        return;
    file.write((stamp + first + "\n").toUtf8());
    file.write(held);
    held.clear();
    file.flush();
}

QString File_Log::get_file_path() { return path; }
