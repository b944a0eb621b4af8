#include "ftpclient.h"

#include "ftplistparser.h"
#include "ftpwire.h"

#include <QHostAddress>
#include <QIODevice>
#include <QLoggingCategory>
#include <QTcpSocket>
#include <QTimer>

// Protocol trace, off unless enabled with QT_LOGGING_RULES="tovra.ftp.debug=true".
Q_LOGGING_CATEGORY(lcFtp, "tovra.ftp", QtWarningMsg)

FtpClient::FtpClient(QObject *parent) : QObject(parent), m_ctrl(new QTcpSocket(this))
{
    qRegisterMetaType<FtpUrlInfo>();
    m_idleTimer = new QTimer(this);
    m_idleTimer->setSingleShot(true);
    connect(m_idleTimer, &QTimer::timeout, this, &FtpClient::onInactivity);
    connect(m_ctrl, &QTcpSocket::connected, this, &FtpClient::onControlConnected);
    connect(m_ctrl, &QTcpSocket::readyRead, this, &FtpClient::onControlReadyRead);
    connect(m_ctrl, &QTcpSocket::disconnected, this, &FtpClient::onControlDisconnected);
    connect(m_ctrl, &QAbstractSocket::errorOccurred, this, &FtpClient::onControlError);
    // Only the two states before the connection stands are taken from the socket; the later ones
    // are set where the protocol reaches them.
    connect(m_ctrl, &QAbstractSocket::stateChanged, this, [this](QAbstractSocket::SocketState s) {
        if (s == QAbstractSocket::HostLookupState)
            setState(HostLookup);
        else if (s == QAbstractSocket::ConnectingState)
            setState(Connecting);
    });
}

FtpClient::~FtpClient()
{
    // The signals are cut first, since abort() would otherwise call slots of an object that is
    // being destroyed.
    m_ctrl->disconnect(this);
    if (m_data)
        m_data->disconnect(this);
    m_ctrl->abort();
}

int FtpClient::connectToHost(const QString &host, quint16 port)
{
    Cmd c;
    c.kind = ConnectToHost;
    c.arg = host;
    c.port = port;
    return addCommand(c);
}

int FtpClient::login(const QString &user, const QString &password)
{
    Cmd c;
    c.kind = Login;
    // An empty user means an anonymous login, where a missing password is filled in; a named
    // user's password is passed on as given.
    if (user.isEmpty() || user == QLatin1String("anonymous")) {
        c.arg = QStringLiteral("anonymous");
        c.arg2 = password.isEmpty() ? QStringLiteral("anonymous@") : password;
    } else {
        c.arg = user;
        c.arg2 = password;
    }
    return addCommand(c);
}

int FtpClient::close() { return addCommand(command(Close)); }

// Listings come in binary like the files: one TYPE per session, and the parser takes either line end.
int FtpClient::list(const QString &dir) { return addCommand(command(List, dir)); }

int FtpClient::cd(const QString &dir) { return addCommand(command(Cd, dir)); }

int FtpClient::get(const QString &file, QIODevice *dev, TransferType type, qint64 size)
{
    Cmd c = command(Get, file, dev, type);
    c.size = size;
    return addCommand(c);
}

int FtpClient::put(QIODevice *dev, const QString &file, TransferType type)
{
    return addCommand(command(Put, file, dev, type));
}

int FtpClient::remove(const QString &file) { return addCommand(command(Remove, file)); }

int FtpClient::mkdir(const QString &dir) { return addCommand(command(Mkdir, dir)); }

int FtpClient::rmdir(const QString &dir) { return addCommand(command(Rmdir, dir)); }

FtpClient::Cmd FtpClient::command(Command kind, const QString &arg, QIODevice *dev,
                                  TransferType type)
{
    Cmd c;
    c.kind = kind;
    c.arg = arg;
    c.dev = dev;
    c.type = type;
    return c;
}

int FtpClient::currentId() const
{
    return m_queue.isEmpty() ? 0 : m_queue.first().id;
}

FtpClient::Command FtpClient::currentCommand() const
{
    return m_queue.isEmpty() ? None : m_queue.first().kind;
}

QIODevice *FtpClient::currentDevice() const
{
    return m_queue.isEmpty() ? nullptr : m_queue.first().dev.data();
}

bool FtpClient::hasPendingCommands() const
{
    // The head is the current command, started or not, so only what stands behind it is pending.
    return m_queue.size() > 1;
}

void FtpClient::clearPendingCommands()
{
    while (m_queue.size() > 1)
        m_queue.removeLast();
}

void FtpClient::dropPendingThrough(int id)
{
    // The search starts behind the head, which stays. With ids 5, 6, 7, 8 and id 7, commands 6 and
    // 7 go and 8 remains.
    int last = 1;
    while (last < m_queue.size() && m_queue.at(last).id != id)
        ++last;
    if (last == m_queue.size())
        return;
    m_queue.erase(m_queue.begin() + 1, m_queue.begin() + last + 1);
}

void FtpClient::setQueueNext(bool on)
{
    // Position 0 would displace a running command, so insertion then starts at 1; -1 means append.
    // addCommand moves the position on, so with A running and B waiting, adding X and Y gives A,
    // X, Y, B.
    m_insertAt = on ? (m_running ? 1 : 0) : -1;
}

QByteArray FtpClient::readAll()
{
    QByteArray out;
    out.swap(m_readBuffer);
    return out;
}

void FtpClient::abort()
{
    if (m_queue.isEmpty())
        return;
    clearPendingCommands();
    if (!m_running) {
        // Not started yet: it is dropped like the others.
        m_queue.clear();
        return;
    }
    if (m_finishing || m_abortedRunning)
        return;
    m_abortedRunning = true;
    m_step = StepNone;
    dropDataSocket();
    const bool wasConnected = m_state != Unconnected;
    m_ctrl->blockSignals(true);
    m_ctrl->abort();
    m_ctrl->blockSignals(false);
    m_replies.clear();
    m_typeSent = -1;
    m_state = Unconnected;
    m_failure = OtherFailure;
    // Callers abort from inside our own signals; the end comes from the event loop.
    const int id = m_queue.first().id;
    QTimer::singleShot(0, this, [this, id, wasConnected]() {
        if (wasConnected)
            emit stateChanged(Unconnected);
        if (m_running && !m_queue.isEmpty() && m_queue.first().id == id)
            finishCommand(true, UnknownError, QStringLiteral("Aborted"));
    });
}

int FtpClient::addCommand(Cmd cmd)
{
    cmd.id = m_nextId++;
    if (m_insertAt >= 0) {
        // The queue may have become shorter since the position was set.
        const int at = qMin(m_insertAt, m_queue.size());
        m_queue.insert(at, cmd);
        m_insertAt = at + 1;
    } else {
        m_queue.append(cmd);
    }
    // Only a command that finds the queue empty needs a start; otherwise finishCommand gets to it.
    // Posting the start lets the caller receive the id before commandStarted.
    if (m_queue.size() == 1)
        QTimer::singleShot(0, this, &FtpClient::startNextCommand);
    return cmd.id;
}

void FtpClient::setState(State s)
{
    if (m_state == s)
        return;
    m_state = s;
    emit stateChanged(s);
}

// The line break puts the server's own text on a separate line. Close has no prefix.
QString FtpClient::failurePrefix(Command kind) const
{
    switch (kind) {
    case ConnectToHost:
        return QStringLiteral("Connecting to host failed:\n");
    case Login:
        return QStringLiteral("Login failed:\n");
    case List:
        return QStringLiteral("Listing directory failed:\n");
    case Cd:
        return QStringLiteral("Changing directory failed:\n");
    case Get:
        return QStringLiteral("Downloading file failed:\n");
    case Put:
        return QStringLiteral("Uploading file failed:\n");
    case Remove:
        return QStringLiteral("Removing file failed:\n");
    case Mkdir:
        return QStringLiteral("Creating directory failed:\n");
    case Rmdir:
        return QStringLiteral("Removing directory failed:\n");
    default:
        return QString();
    }
}

void FtpClient::startNextCommand()
{
    if (m_running || m_queue.isEmpty())
        return;
    m_running = true;
    m_abortedRunning = false;
    m_error = NoError;
    m_errorString = QStringLiteral("Unknown error");
    m_failure = NoFailure;
    m_failReplyCode = 0;
    m_failReplyText.clear();
    m_failReceived = -1;
    m_failAnnounced = -1;
    m_unreadableLine.clear();
    m_readBuffer.clear();
    m_idleTimer->stop();
    noteActivity();
    const Cmd c = m_queue.first();
    emit commandStarted(c.id);
    if (m_abortedRunning || !m_running || m_queue.isEmpty() || m_queue.first().id != c.id)
        return;

    switch (c.kind) {
    case ConnectToHost:
        if (m_ctrl->state() != QAbstractSocket::UnconnectedState) {
            m_ctrl->blockSignals(true);
            m_ctrl->abort();
            m_ctrl->blockSignals(false);
            setState(Unconnected);
        }
        m_replies.clear();
        m_typeSent = -1;
        m_host = c.arg;
        m_step = StepConnect;
        m_ctrl->connectToHost(c.arg, c.port);
        break;
    case Login:
        m_user = c.arg;
        m_step = StepUser;
        sendLine("USER", c.arg);
        break;
    case Close:
        if (m_ctrl->state() != QAbstractSocket::ConnectedState) {
            failLater(NotConnected, QStringLiteral("Not connected"));
            break;
        }
        setState(Closing);
        m_step = StepQuit;
        sendLine("QUIT");
        break;
    case Cd:
        m_step = StepSimple;
        sendLine("CWD", c.arg);
        break;
    case Mkdir:
        m_step = StepSimple;
        sendLine("MKD", c.arg);
        break;
    case Remove:
        m_step = StepSimple;
        sendLine("DELE", c.arg);
        break;
    case Rmdir:
        m_step = StepSimple;
        sendLine("RMD", c.arg);
        break;
    case List:
    case Get:
    case Put:
        beginDataCommand();
        break;
    default:
        failLater(UnknownError, QStringLiteral("Unsupported command"));
        break;
    }
}

void FtpClient::finishCommand(bool failed, Error code, const QString &text)
{
    if (!m_running || m_finishing || m_queue.isEmpty())
        return;
    m_finishing = true;
    m_idleTimer->stop();
    const int id = m_queue.first().id;
    const Command kind = m_queue.first().kind;
    const bool endsAlone = ((m_getFailuresEndAlone && kind == Get) ||
                            (m_cdFailuresEndAlone && kind == Cd)) &&
                           code != TimedOut && !m_abortedRunning &&
                           m_ctrl->state() == QAbstractSocket::ConnectedState;
    m_step = StepNone;
    dropDataSocket();
    if (failed) {
        m_error = code;
        m_errorString = text;
        if (m_failure == NoFailure)
            m_failure = code == TimedOut ? NoResponse : OtherFailure;
        if (!endsAlone)
            clearPendingCommands();
        qCDebug(lcFtp) << "command" << id << "failed:" << text;
    }
    emit commandFinished(id, failed);
    m_finishing = false;
    m_queue.removeFirst();
    m_running = false;
    m_abortedRunning = false;
    if (m_queue.isEmpty())
        emit done(failed);
    else
        startNextCommand();
}

void FtpClient::failOnReply(int code, const QString &text)
{
    m_failure = ServerReply;
    m_failReplyCode = code;
    m_failReplyText = text;
    finishCommand(true, UnknownError, failurePrefix(m_queue.first().kind) + text);
}

void FtpClient::failAs(Failure why, const QString &text)
{
    m_failure = why;
    finishCommand(true, UnknownError, failurePrefix(m_queue.first().kind) + text);
}

void FtpClient::failLater(Error code, const QString &text)
{
    if (m_queue.isEmpty())
        return;
    const int id = m_queue.first().id;
    const QString full = failurePrefix(m_queue.first().kind) + text;
    m_step = StepNone;
    if (code == NotConnected)
        m_failure = ConnectionLost;
    QTimer::singleShot(0, this, [this, id, code, full]() {
        if (m_running && !m_queue.isEmpty() && m_queue.first().id == id)
            finishCommand(true, code,
                          code == NotConnected ? QStringLiteral("Not connected") : full);
    });
}

bool FtpClient::sendLine(const QByteArray &verb, const QString &arg)
{
    if (m_ctrl->state() != QAbstractSocket::ConnectedState) {
        failLater(NotConnected, QStringLiteral("Not connected"));
        return false;
    }
    // A line break or a character outside Latin-1 would change what the server is told.
    for (const QChar ch : arg) {
        if (ch.unicode() > 0xff || ch == QLatin1Char('\r') || ch == QLatin1Char('\n') ||
            ch == QChar(0)) {
            m_failure = OtherFailure;
            failLater(UnknownError, QStringLiteral("Invalid character in name"));
            return false;
        }
    }
    QByteArray line = verb;
    if (!arg.isEmpty())
        line += ' ' + arg.toLatin1();
    if (verb == "PASS")
        qCDebug(lcFtp) << "-> PASS ****";
    else
        qCDebug(lcFtp) << "->" << line;
    line += "\r\n";
    // Out now: a buffered socket would send it only on the next turn of the event loop.
    m_ctrl->write(line);
    m_ctrl->flush();
    return true;
}

void FtpClient::onControlConnected()
{
    m_ctrl->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    keepAlive(m_ctrl);
    setState(Connected);
}

void FtpClient::onControlReadyRead()
{
    if (!m_replies.append(m_ctrl->readAll())) {
        qCWarning(lcFtp) << "reply line too long, dropping the connection";
        m_ctrl->abort();
        // abort() may already have led here through onControlDisconnected; the second call then
        // finds the state Unconnected and returns.
        handleConnectionLost();
        return;
    }
    int code = 0;
    QString text;
    // A receiver that drops the connection clears the reader, which ends the loop.
    while (m_replies.next(&code, &text)) {
        qCDebug(lcFtp) << "<-" << code << text;
        // Only whole replies count as a sign of life: an endless multi-line reply does not.
        noteActivity();
        onReply(code, text);
    }
}

void FtpClient::onReply(int code, const QString &text)
{
    if (!m_running || m_abortedRunning) {
        if (code == 421)
            m_ctrl->disconnectFromHost();
        return;
    }
    const int cls = code / 100;
    switch (m_step) {
    case StepConnect:
        if (code == 220) {
            finishCommand(false);
        } else if (cls != 1) {
            // A refusal ("421 Too many connections") ends the connection too, even when the
            // server holds it open: nothing more will come on it.
            const bool wasConnected = m_state != Unconnected;
            m_ctrl->blockSignals(true);
            m_ctrl->abort();
            m_ctrl->blockSignals(false);
            m_replies.clear();
            m_state = Unconnected;
            failOnReply(code, text);
            if (wasConnected && m_state == Unconnected)
                emit stateChanged(Unconnected);
        }
        break;
    case StepUser:
        if (code == 230) {
            setState(LoggedIn);
            finishCommand(false);
        } else if (code == 331) {
            m_step = StepPass;
            sendLine("PASS", m_queue.first().arg2);
        } else {
            failOnReply(code, text);
        }
        break;
    case StepPass:
        if (cls == 2) {
            setState(LoggedIn);
            finishCommand(false);
        } else {
            failOnReply(code, text);
        }
        break;
    case StepQuit:
        // Whatever the answer, the connection ends here.
        m_ctrl->disconnectFromHost();
        break;
    case StepSimple:
        if (cls == 2)
            finishCommand(false);
        else if (cls != 1)
            failOnReply(code, text);
        break;
    case StepType:
        if (cls != 2) {
            m_typeSent = -1;
            failOnReply(code, text);
        } else {
            m_typeSent = int(m_queue.first().type);
            sendAfterType();
        }
        break;
    case StepSize:
        // Feeds the progress report and the completeness check; servers without SIZE are fine.
        if (code == 213) {
            bool ok = false;
            const qint64 n = text.trimmed().toLongLong(&ok);
            if (ok && n >= 0) {
                m_bytesTotal = n;
                m_sizeKnown = true;
                m_sizeFromServer = true;
            }
        }
        m_step = StepPasv;
        sendLine("PASV");
        break;
    case StepSizeCheck:
        onSizeCheckReply(code, text);
        break;
    case StepPasv:
        if (code == 227)
            openDataConnection(text);
        else
            failOnReply(code, text);
        break;
    case StepDataConnect:
        if (cls >= 4)
            failOnReply(code, text);
        break;
    case StepTransfer:
        onTransferReply(code, text);
        break;
    case StepNone:
        break;
    }
}

void FtpClient::onControlDisconnected()
{
    handleConnectionLost();
}

void FtpClient::onControlError()
{
    const QAbstractSocket::SocketError e = m_ctrl->error();
    if (m_step == StepConnect && m_running && m_state != Connected) {
        Error code = UnknownError;
        QString text = m_ctrl->errorString();
        if (e == QAbstractSocket::HostNotFoundError) {
            code = HostNotFound;
            text = QStringLiteral("Host %1 not found").arg(m_host);
        } else if (e == QAbstractSocket::ConnectionRefusedError) {
            code = ConnectionRefused;
            text = QStringLiteral("Connection refused to host %1").arg(m_host);
        } else if (e == QAbstractSocket::SocketTimeoutError) {
            code = ConnectionRefused;
            text = QStringLiteral("Connection timed out to host %1").arg(m_host);
        }
        m_step = StepNone;
        setState(Unconnected);
        m_failure = ConnectionLost;
        finishCommand(true, code, failurePrefix(ConnectToHost) + text);
        return;
    }
    if (m_ctrl->state() == QAbstractSocket::UnconnectedState)
        handleConnectionLost();
}

void FtpClient::handleConnectionLost()
{
    if (m_state == Unconnected)
        return;
    m_replies.clear();
    m_typeSent = -1;
    const Step step = m_step;
    dropDataSocket();
    setState(Unconnected);
    if (!m_running || m_abortedRunning || m_finishing || m_queue.isEmpty())
        return;
    const Command kind = m_queue.first().kind;
    if (kind == Close && step == StepQuit)
        finishCommand(false);
    else if (step != StepNone)
        failAs(ConnectionLost, QStringLiteral("Connection closed"));
}
