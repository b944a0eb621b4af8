/*
 * Turns report HTML into a file, either as UTF-8 text or as an A4 PDF. Both public functions build
 * the complete bytes in memory and pass them to write_bytes, so a PDF that cannot be produced
 * leaves the target untouched. A failure returns false with the reason in *error, which must not
 * be null; on success it is left as it was.
 */
#include "report_pdf.h"

#include "private_files.h"

#include <QBuffer>
#include <QFile>
#include <QFont>
#include <QMarginsF>
#include <QPageLayout>
#include <QPageSize>
#include <QPainter>
#include <QPdfWriter>
#include <QTextDocument>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A new file is private to its owner (under sudo, the user who called it); one that exists
// keeps its rights. A link in its place is not followed.
bool write_bytes(const QString &path, const QByteArray &bytes, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_EXCL tells a file made here from one already there, so only a new file is given to the
    // data owner. It also refuses a link, with EEXIST.
    int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0)
        give_to_data_owner(path);
    // Without O_CREAT, a file that vanished in between is an error. O_NOFOLLOW turns a link into
    // ELOOP, reported below, and O_NONBLOCK keeps a FIFO without a reader from hanging the
    // program.
    if (fd < 0 && errno == EEXIST)
        fd = ::open(name.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        *error = errno == ELOOP ? QString("%1 является ссылкой: файл не записан").arg(path)
                                : QString("файл %1 не открыт для записи: %2")
                                      .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    struct stat st;
    // Emptied only once the descriptor is known to be a regular file, which is why the open above
    // has no O_TRUNC.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(fd, 0) != 0) {
        ::close(fd);
        *error = QString("%1 не является обычным файлом: файл не записан").arg(path);
        return false;
    }
    qint64 done = 0;
    // write may take fewer bytes than asked: if 4096 of 10000 go out, the next turn offers the
    // remaining 5904.
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (put < 0 && errno == EINTR)
            continue;
        // A return of 0 sets no errno, so it is reported as a full disk.
        if (put <= 0) {
            *error = QString("запись в файл %1 не выполнена: %2")
                         .arg(path, QString::fromLocal8Bit(strerror(put < 0 ? errno : ENOSPC)));
            ::close(fd);
            return false;
        }
        done += put;
    }
    // Delayed write errors can surface here, before success is reported.
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (!synced) {
        *error = QString("запись в файл %1 не выполнена: %2")
                     .arg(path, QString::fromLocal8Bit(strerror(errno)));
        return false;
    }
    return true;
}

} // namespace

bool write_report_html(const QString &html, const QString &path, QString *error)
{
    return write_bytes(path, html.toUtf8(), error);
}

bool write_report_pdf(const QString &html, const QString &path, const QString &title,
                      QString *error)
{
    QByteArray pdf;
    {
        // The block destroys the document, the writer and the buffer before pdf is examined.
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setTitle(title);
        writer.setCreator("Tovra Firmware Upgrade");
        writer.setResolution(300);
        // Without margins of its own: the document prints with its 2 cm.
        writer.setPageLayout(QPageLayout(QPageSize(QPageSize::A4), QPageLayout::Portrait,
                                         QMarginsF(0, 0, 0, 0), QPageLayout::Millimeter));
        QTextDocument document;
        document.setDefaultFont(QFont("DejaVu Sans", 10));
        document.setHtml(html);
        // Laid out on the page as on a screen, and scaled to the writer's resolution.
        document.print(&writer);
    }
    if (pdf.isEmpty()) {
        *error = "документ PDF не создан";
        return false;
    }
    return write_bytes(path, pdf, error);
}
