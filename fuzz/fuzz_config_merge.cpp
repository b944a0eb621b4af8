// The configuration step's input: a package's and a device's copy of a configuration file,
// compared line by line, and the merge command (from the settings) with the paths made of a
// file name from the package. The input: a byte with the command's length, the command, a byte
// with the name's length, the name, two bytes with the package copy's length, the package
// copy, and the device copy.
//
// The comparison must say what a plain reading of both files says; a path must never add,
// split or change an argument of the command.
#include "config_merge.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>

namespace {

struct Input
{
    const uint8_t *data;
    size_t size;

    QByteArray take(size_t n)
    {
        n = n < size ? n : size;
        QByteArray out(reinterpret_cast<const char *>(data), int(n));
        data += n;
        size -= n;
        return out;
    }
    size_t length(int bytes)
    {
        size_t n = 0;
        for (int i = 0; i < bytes && size; i++, data++, size--)
            n |= size_t(*data) << (8 * i);
        return n;
    }
};

// The lines of a file as the step must read them: without their LF or CR LF end.
QList<QByteArray> lines_of(const QByteArray &text)
{
    QList<QByteArray> lines = text.split('\n');
    if (lines.last().isEmpty())
        lines.removeLast(); // after the last line end, or an empty file
    for (QByteArray &line : lines)
        if (line.endsWith('\r'))
            line.chop(1);
    return lines;
}

bool plainly_equal(const QByteArray &a, const QByteArray &b)
{
    const QList<QByteArray> la = lines_of(a), lb = lines_of(b);
    // A file that has ended reads as empty lines.
    for (int i = 0; i < la.size() || i < lb.size(); i++)
        if ((i < la.size() ? la[i] : QByteArray()) != (i < lb.size() ? lb[i] : QByteArray()))
            return false;
    return true;
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) ||
        file.write(bytes) != bytes.size())
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir dir;
    Input in{data, size};
    const QString command = QString::fromUtf8(in.take(in.length(1)));
    const QString name = QString::fromUtf8(in.take(in.length(1)));
    const QByteArray archive = in.take(in.length(2));
    const QByteArray device = in.take(in.size);

    const QString archive_path = dir.path() + "/archive.cfg";
    const QString device_path = dir.path() + "/device.cfg";
    write(archive_path, archive);
    write(device_path, device);
    const MergeOutput out{[](const QString &) {}, [](const QString &, bool) {},
                          [](const QString &) {}};
    if (config_files_equal(archive_path, device_path, out) != plainly_equal(archive, device))
        std::abort();

    // The paths the step gives the merge program.
    const QString base = "/tmp/tovra 'x\" $MERGE/";
    const QStringList paths = {base + "upload/resources/" + name, base + "device/" + name,
                               base + "output/" + name};
    const QStringList parts = QProcess::splitCommand(command);
    const QStringList arguments = merge_command_arguments(command, paths[0], paths[1], paths[2]);
    if (arguments.size() != parts.size())
        std::abort();
    // The same with one character in place of each path: putting the paths back gives the
    // same arguments, so no path text was read as a placeholder or a separator.
    const QString marks[] = {QString(QChar(0xE000)), QString(QChar(0xE001)),
                             QString(QChar(0xE002))};
    for (const QString &m : marks)
        if (command.contains(m) || paths.join(QString()).contains(m))
            return 0;
    const QStringList marked = merge_command_arguments(command, marks[0], marks[1], marks[2]);
    if (marked.size() != arguments.size())
        std::abort();
    for (int i = 0; i < marked.size(); i++) {
        QString expected = marked[i];
        for (int p = 0; p < 3; p++)
            expected.replace(marks[p], paths[p]);
        if (expected != arguments[i])
            std::abort();
    }
    // Each placeholder becomes its file; nothing else in an argument changes.
    for (int i = 0; i < parts.size(); i++) {
        QString expected = parts[i];
        expected.replace("$REMOTE", marks[0]).replace("$LOCAL", marks[1]).replace("$MERGE", marks[2]);
        if (expected != marked[i])
            std::abort();
    }
    return 0;
}
