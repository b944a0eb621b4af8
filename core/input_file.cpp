#include "input_file.h"

#include <QFile>
#include <QTextCodec>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

InputFileProblem problem_of(int error)
{
    return error == ENOENT || error == ENOTDIR ? InputFileProblem::Missing
           : error == EACCES || error == EPERM ? InputFileProblem::NoAccess
                                               : InputFileProblem::Unreadable;
}

InputFileProblem kind_problem(const struct stat &st)
{
    if (S_ISDIR(st.st_mode))
        return InputFileProblem::Folder;
    return S_ISREG(st.st_mode) ? InputFileProblem::None : InputFileProblem::NotRegular;
}

InputFile failed(InputFileProblem problem, int error = 0)
{
    InputFile f;
    f.problem = problem;
    f.error = error;
    return f;
}

} // namespace

InputFile read_input_file(const QString &path, qint64 max_size)
{
    const QByteArray name = QFile::encodeName(path);
    // Looked at before it is opened: opening some devices already does something.
    struct stat st;
    if (::stat(name.constData(), &st) != 0) {
        const int error = errno;
        return failed(problem_of(error), error);
    }
    if (kind_problem(st) != InputFileProblem::None)
        return failed(kind_problem(st));
    if (st.st_size > max_size)
        return failed(InputFileProblem::TooLarge);
    // Swapped for a pipe meanwhile, it still does not block the open.
    const int fd = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        return failed(problem_of(error), error);
    }
    InputFile f;
    if (::fstat(fd, &st) != 0 || kind_problem(st) != InputFileProblem::None) {
        ::close(fd);
        return failed(InputFileProblem::NotRegular);
    }
    f.mode = unsigned(st.st_mode & 07777);
    f.owner = unsigned(st.st_uid);
    // One byte over the bound tells a file that grew meanwhile.
    f.bytes.resize(int(max_size + 1));
    qint64 got = 0;
    while (got <= max_size) {
        const ssize_t n = ::read(fd, f.bytes.data() + got, size_t(max_size + 1 - got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(InputFileProblem::Unreadable, error);
        }
        if (n == 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got > max_size)
        return failed(InputFileProblem::TooLarge);
    f.bytes.resize(int(got));
    return f;
}

QString input_file_problem_text(const InputFile &file, qint64 max_size)
{
    switch (file.problem) {
    case InputFileProblem::None:
        return QString();
    case InputFileProblem::Missing:
        return "файл не найден";
    case InputFileProblem::NoAccess:
        return "нет прав на чтение";
    case InputFileProblem::Folder:
        return "это папка";
    case InputFileProblem::NotRegular:
        return "это не обычный файл (канал, устройство или сокет)";
    case InputFileProblem::TooLarge:
        return QString("файл больше %1 байт").arg(max_size);
    case InputFileProblem::Unreadable:
        break;
    }
    return file.error != 0 ? QString::fromLocal8Bit(std::strerror(file.error))
                           : QString("ошибка чтения");
}

bool is_plain_text(const QByteArray &bytes)
{
    for (const char c : bytes) {
        const uchar u = uchar(c);
        if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f)
            return false;
    }
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}
