// The data side of the client: TYPE, SIZE, PASV, the data connection, and the end of a transfer.
#include "ftpclient.h"

#include "ftplistparser.h"

#include <QFileDevice>
#include <QHostAddress>
#include <QIODevice>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTcpSocket>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <unistd.h>

Q_DECLARE_LOGGING_CATEGORY(lcFtp)

namespace {
constexpr qint64 kChunk = 64 * 1024;
constexpr qint64 kMaxQueuedWrite = 256 * 1024;
constexpr qint64 kReadChunk = 256 * 1024;
// A put from a local file: read in blocks of this size and written to the socket straight, up to
// kDirectPerTurn per turn of the event loop (a turn stays short, the socket stays full). 32 KiB
// blocks kept loopback uploads to vsftpd and pyftpdlib fastest (8 to 256 KiB tried; see
// bench/README.md).
constexpr int kDirectBlock = 32 * 1024;
constexpr qint64 kDirectPerTurn = 4 * 1024 * 1024;
} // namespace

void FtpClient::beginDataCommand()
{
    Cmd &c = m_queue.first();
    m_finalReply = false;
    m_finalOk = false;
    m_finalText.clear();
    m_dataClosed = false;
    m_dataStarted = false;
    m_putEnded = false;
    m_putDirect = false;
    m_putOffset = 0;
    m_putBlockPos = 0;
    m_putBlockLen = 0;
    m_localError.clear();
    m_bytesDone = 0;
    m_bytesTotal = 0;
    m_sizeKnown = false;
    m_sizeFromServer = false;
    m_finalCode = 0;
    m_unreadableLines = 0;
    m_listLines.clear();

    if (c.kind == Put) {
        if (!c.dev || (!c.dev->isOpen() && !c.dev->open(QIODevice::ReadOnly))) {
            m_failure = LocalFailure;
            failLater(UnknownError, c.dev ? c.dev->errorString() : QStringLiteral("No device"));
            return;
        }
        m_bytesTotal = c.dev->isSequential() ? 0 : c.dev->size();
    } else if (c.kind == Get && c.dev) {
        // Unbuffered: the blocks are large already, a second copy would only cost.
        if (!c.dev->isOpen() && !c.dev->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            m_failure = LocalFailure;
            failLater(UnknownError, c.dev->errorString());
            return;
        }
    }
    if (c.kind == Get && c.size >= 0) {
        m_bytesTotal = c.size;
        m_sizeKnown = true;
    }
    // TYPE only when it changes: once per session for the usual all-binary work.
    if (m_typeSent == int(c.type)) {
        sendAfterType();
        return;
    }
    m_step = StepType;
    sendLine("TYPE", c.type == Binary ? QStringLiteral("I") : QStringLiteral("A"));
}

void FtpClient::sendAfterType()
{
    const Cmd &c = m_queue.first();
    if (c.kind == Get && c.size < 0) {
        m_step = StepSize;
        sendLine("SIZE", c.arg);
    } else {
        m_step = StepPasv;
        sendLine("PASV");
    }
}

void FtpClient::openDataConnection(const QString &pasvReply)
{
    const quint16 port = ftpPasvPort(pasvReply);
    if (port == 0) {
        failAs(OtherFailure, QStringLiteral("Bad passive reply"));
        return;
    }
    // The data connection goes to the server we are talking to, whatever address the reply
    // names: servers behind NAT announce the wrong one, and a hostile one could aim us elsewhere.
    const QHostAddress peer = m_ctrl->peerAddress();
    m_step = StepDataConnect;
    m_data = new QTcpSocket(this);
    connect(m_data, &QTcpSocket::connected, this, &FtpClient::onDataConnected);
    connect(m_data, &QTcpSocket::readyRead, this, &FtpClient::onDataReadyRead);
    connect(m_data, &QTcpSocket::disconnected, this, &FtpClient::onDataDisconnected);
    connect(m_data, &QAbstractSocket::errorOccurred, this, &FtpClient::onDataError);
    connect(m_data, &QTcpSocket::bytesWritten, this, [this](qint64 n) {
        noteActivity();
        m_bytesDone += n;
        emit dataTransferProgress(m_bytesDone, m_bytesTotal);
        writeMoreData();
    });
    m_data->connectToHost(peer, quint16(port));
}

void FtpClient::onDataConnected()
{
    if (m_step != StepDataConnect)
        return;
    m_step = StepTransfer;
    const Cmd &c = m_queue.first();
    keepAlive(m_data);
    if (c.kind != Put)
        resetOnClose(m_data);
    if (c.kind == List)
        sendLine("LIST", c.arg);
    else if (c.kind == Get)
        sendLine("RETR", c.arg);
    else
        sendLine("STOR", c.arg);
}

void FtpClient::onTransferReply(int code, const QString &text)
{
    const int cls = code / 100;
    if (cls == 1) {
        m_dataStarted = true;
        if (m_queue.first().kind == Put)
            writeMoreData();
        return;
    }
    m_finalReply = true;
    m_finalOk = cls == 2;
    m_finalCode = code;
    if (!m_finalOk) {
        m_finalText = text;
        // Whatever came on the data connection is not a complete result.
        dropDataSocket();
        m_dataClosed = true;
    }
    checkTransferComplete();
}

void FtpClient::onDataReadyRead()
{
    if (!m_data || m_step != StepTransfer)
        return;
    const Cmd &c = m_queue.first();
    if (c.kind == List) {
        const QByteArray chunk = m_data->readAll();
        if (chunk.isEmpty())
            return;
        noteActivity();
        m_listLines.append(chunk);
        parseListLines(false);
        return;
    }
    if (c.kind != Get || !m_localError.isEmpty()) {
        m_data->readAll();
        return;
    }
    // A file goes from the socket's buffer through one reused block straight to the device.
    if (m_chunk.size() < kReadChunk)
        m_chunk.resize(int(kReadChunk));
    qint64 got = 0;
    while (m_data) {
        const qint64 n = m_data->read(m_chunk.data(), kReadChunk);
        if (n <= 0)
            break;
        got += n;
        if (!c.dev) {
            m_readBuffer.append(m_chunk.constData(), int(n));
        } else if (c.dev->write(m_chunk.constData(), n) != n) {
            failTransferLocally(LocalFailure, QStringLiteral("Cannot write the local file: ") +
                                                  c.dev->errorString());
            return;
        }
    }
    if (got == 0)
        return;
    noteActivity();
    m_bytesDone += got;
    if (!c.dev)
        emit readyRead();
    emit dataTransferProgress(m_bytesDone, m_bytesTotal);
}

void FtpClient::parseListLines(bool flush)
{
    const QString user = m_user;
    const QDateTime now = QDateTime::currentDateTime();
    QByteArray line;
    while (m_listLines.next(&line, flush)) {
        FtpUrlInfo info;
        switch (readFtpListLine(line, user, &info, now)) {
        case FtpListLine::Entry:
            emit listInfo(info);
            break;
        case FtpListLine::NoEntry:
            break;
        case FtpListLine::Unreadable:
            // Read on to stay in step; the listing fails at its end.
            if (m_unreadableLines++ == 0) {
                m_unreadableLine = line.left(kMaxShownLine);
                while (m_unreadableLine.endsWith('\r'))
                    m_unreadableLine.chop(1);
            }
            break;
        }
        if (!m_running || m_step != StepTransfer)
            return; // a receiver aborted
    }
}

void FtpClient::onDataDisconnected()
{
    if (!m_data)
        return;
    if (m_data->bytesAvailable() > 0)
        onDataReadyRead();
    if (!m_data)
        return;
    dropDataSocket();
    m_dataClosed = true;
    checkTransferComplete();
}

void FtpClient::onDataError()
{
    if (!m_data)
        return;
    const QAbstractSocket::SocketError e = m_data->error();
    if (m_step == StepDataConnect) {
        const QString why = m_data->errorString();
        dropDataSocket();
        failAs(ConnectionLost, QStringLiteral("Data connection failed: ") + why);
        return;
    }
    if (e == QAbstractSocket::RemoteHostClosedError)
        return; // the normal end; disconnected() follows
    failTransferLocally(ConnectionLost,
                        QStringLiteral("Data connection failed: ") + m_data->errorString());
}

void FtpClient::writeMoreData()
{
    if (!m_data || !m_dataStarted || m_putEnded || m_step != StepTransfer)
        return;
    QIODevice *dev = m_queue.first().dev.data();
    if (!dev) {
        failTransferLocally(LocalFailure, QStringLiteral("The local file went away"));
        return;
    }
    if (writeFileDirectly(dev))
        return;
    while (m_data && m_data->bytesToWrite() < kMaxQueuedWrite) {
        QByteArray chunk(int(kChunk), Qt::Uninitialized);
        const qint64 n = dev->read(chunk.data(), kChunk);
        if (n < 0) {
            failTransferLocally(LocalFailure, QStringLiteral("Cannot read the local file: ") +
                                                  dev->errorString());
            return;
        }
        if (n == 0) {
            m_putEnded = true;
            m_data->disconnectFromHost(); // flushes, then the server sees the end
            return;
        }
        chunk.truncate(int(n));
        m_data->write(chunk);
    }
}

// A local file goes from the file to the data connection through one reused block: no copy
// into the socket's own buffer, no allocation per block, and as many blocks per turn of the
// event loop as the socket takes (through QTcpSocket, one block per turn). False when the put
// cannot go that way (no file, or something already queued on the socket): it then goes through
// the socket as any device does.
bool FtpClient::writeFileDirectly(QIODevice *dev)
{
    auto *file = qobject_cast<QFileDevice *>(dev);
    const int in = file ? file->handle() : -1;
    const int out = int(m_data->socketDescriptor());
    if (!m_putDirect) {
        if (in < 0 || out < 0 || dev->isSequential() || m_data->bytesToWrite() > 0)
            return false;
        m_putDirect = true;
        m_putOffset = dev->pos();
        m_putBlock.resize(kDirectBlock);
    }
    qint64 sent = 0;
    bool more = true;
    while (sent < kDirectPerTurn) {
        if (m_putBlockPos == m_putBlockLen) {
            const ssize_t n =
                ::pread(in, m_putBlock.data(), size_t(kDirectBlock), off_t(m_putOffset));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                failTransferLocally(LocalFailure, QStringLiteral("Cannot read the local file: ") +
                                                      QString::fromLocal8Bit(std::strerror(errno)));
                return true;
            }
            if (n == 0) {
                more = false; // the end of the file
                break;
            }
            m_putOffset += n;
            m_putBlockPos = 0;
            m_putBlockLen = int(n);
        }
        // Never SIGPIPE: a server that reset the connection ends the transfer, not the program.
        const ssize_t n =
            ::send(out, m_putBlock.data() + m_putBlockPos, size_t(m_putBlockLen - m_putBlockPos),
                   MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            m_putBlockPos += int(n);
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break; // the socket is full: on when it takes more
        failTransferLocally(ConnectionLost, QStringLiteral("Data connection failed: ") +
                                                QString::fromLocal8Bit(std::strerror(errno)));
        return true;
    }
    if (sent > 0) {
        noteActivity();
        m_bytesDone += sent;
        emit dataTransferProgress(m_bytesDone, m_bytesTotal);
        if (!m_data || m_step != StepTransfer)
            return true; // a receiver aborted
    }
    if (more) {
        // Made only when the socket is full once: a small file goes in one turn without it.
        if (!m_putNotifier) {
            m_putNotifier = new QSocketNotifier(out, QSocketNotifier::Write, this);
            connect(m_putNotifier, &QSocketNotifier::activated, this, [this] {
                m_putNotifier->setEnabled(false);
                writeMoreData();
            });
        }
        m_putNotifier->setEnabled(true);
        return true;
    }
    m_putEnded = true;
    releasePutNotifier();
    // Nothing waits in the socket's own buffer: it closes now, the kernel sends what it holds,
    // then the server sees the end.
    m_data->disconnectFromHost();
    return true;
}

// Off before its socket closes; deleted later, as this may run inside its own signal.
void FtpClient::releasePutNotifier()
{
    if (!m_putNotifier)
        return;
    m_putNotifier->setEnabled(false);
    m_putNotifier->disconnect(this);
    m_putNotifier->deleteLater();
    m_putNotifier = nullptr;
}

void FtpClient::failTransferLocally(Failure why, const QString &text)
{
    if (m_localError.isEmpty()) {
        m_localError = text;
        m_failure = why;
    }
    dropDataSocket();
    m_dataClosed = true;
    // The server answers the broken transfer; wait for that reply to stay in step.
    checkTransferComplete();
}

void FtpClient::checkTransferComplete()
{
    if (!m_finalReply || !m_dataClosed || m_step != StepTransfer)
        return;
    const Command kind = m_queue.first().kind;
    if (kind == List && m_finalOk && m_localError.isEmpty())
        parseListLines(true);
    if (!m_running || m_step != StepTransfer)
        return;
    const Cmd &c = m_queue.first();
    if (!m_localError.isEmpty()) {
        finishCommand(true, UnknownError, failurePrefix(kind) + m_localError);
        return;
    }
    if (!m_finalOk) {
        failOnReply(m_finalCode, m_finalText);
        return;
    }
    if (kind == List) {
        const int unreadable = m_unreadableLines + m_listLines.droppedLines();
        if (unreadable > 0) {
            if (m_unreadableLine.isEmpty())
                m_unreadableLine =
                    "<line longer than " + QByteArray::number(FtpListBuffer::kMaxLine) + " bytes>";
            failAs(UnreadableListing,
                   QStringLiteral("%1 unreadable line(s), the first: ").arg(unreadable) +
                       QString::fromLatin1(m_unreadableLine));
            return;
        }
    }
    // A data connection that ends early still ends with 226 on many servers: only the count
    // tells a cut file from a whole one. More than announced is a file that grew meanwhile (a
    // log the device writes); fewer than the listing said may be one that shrank: the server's
    // SIZE now decides.
    if (kind == Get && c.type == Binary && m_sizeKnown && m_bytesDone < m_bytesTotal) {
        if (!m_sizeFromServer) {
            m_step = StepSizeCheck;
            sendLine("SIZE", c.arg);
            return;
        }
        failCut(m_bytesTotal);
        return;
    }
    finishCommand(false);
}

void FtpClient::onSizeCheckReply(int code, const QString &text)
{
    bool ok = false;
    const qint64 now = code == 213 ? text.trimmed().toLongLong(&ok) : -1;
    if (ok && now >= 0 && m_bytesDone >= now) {
        finishCommand(false);
        return;
    }
    failCut(ok && now >= 0 ? now : m_bytesTotal);
}

void FtpClient::failCut(qint64 announced)
{
    m_failReceived = m_bytesDone;
    m_failAnnounced = announced;
    failAs(CutTransfer, QStringLiteral("Transfer incomplete: %1 of %2 bytes received")
                            .arg(m_bytesDone)
                            .arg(announced));
}

// A file or listing ends with the server's close, after which nothing of ours is left to send:
// the connection is reset instead of closed, so the server keeps no TIME_WAIT entry for it. One
// per file fills the server's port range in a tree of thousands of small files, and each PASV then
// waits while the server looks for a free port (the slow runs of tree downloads). Never for an
// upload: a reset would throw away what still sits in the send buffer.
void FtpClient::resetOnClose(QTcpSocket *socket)
{
    const qintptr fd = socket->socketDescriptor();
    if (fd < 0)
        return;
    const linger reset{1, 0};
    if (::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0)
        qCDebug(lcFtp) << "cannot set SO_LINGER on the data connection";
}

void FtpClient::dropDataSocket()
{
    releasePutNotifier();
    if (!m_data)
        return;
    QTcpSocket *s = m_data;
    m_data = nullptr;
    s->disconnect(this);
    s->abort();
    s->deleteLater();
}

