#pragma once

#include "ftpurlinfo.h"
#include "ftpwire.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>

#include <vector>

class QIODevice;
class QSocketNotifier;
class QTcpSocket;
class QTimer;

// Asynchronous FTP client on the event loop. Commands are queued, each gets an id, and they run
// strictly one after the other; results arrive through signals. Command, state and error numbers
// follow the classic Qt FTP add-on. Names are handed to the server as Latin-1 bytes unchanged and
// listing names come back the same way. Data connections are always passive.
class FtpClient : public QObject
{
    Q_OBJECT
public:
    enum State
    {
        Unconnected,
        HostLookup,
        Connecting,
        Connected,
        LoggedIn,
        Closing
    };
    Q_ENUM(State)
    enum Error
    {
        NoError,
        UnknownError,
        HostNotFound,
        ConnectionRefused,
        NotConnected,
        TimedOut // the server sent nothing for the inactivity time-out
    };
    Q_ENUM(Error)
    // Why the last command failed, as a fact its caller can act on.
    enum Failure
    {
        NoFailure,
        ServerReply,       // the server refused it: replyCode(), replyText()
        CutTransfer,       // fewer bytes than announced: bytesReceived(), bytesAnnounced()
        UnreadableListing, // a listing line in no known form: unreadableLine()
        LocalFailure,      // the local file could not be read or written
        ConnectionLost,    // the control or data connection went away
        NoResponse,        // nothing from the server for the time-out (TimedOut)
        OtherFailure       // a name that cannot be sent, an unusable reply, an abort
    };
    Q_ENUM(Failure)
    enum Command
    {
        None,
        SetTransferMode,
        SetProxy,
        ConnectToHost,
        Login,
        Close,
        List,
        Cd,
        Get,
        Put,
        Remove,
        Mkdir,
        Rmdir,
        Rename,
        RawCommand
    };
    Q_ENUM(Command)
    enum TransferType
    {
        Binary,
        Ascii
    };

    explicit FtpClient(QObject *parent = nullptr);
    ~FtpClient() override;

    int connectToHost(const QString &host, quint16 port = 21);
    int login(const QString &user = QString(), const QString &password = QString());
    int close();
    int list(const QString &dir = QString());
    int cd(const QString &dir);
    // Without a device the data is kept and read with readAll(). `size` is what a listing said
    // (then no SIZE is sent); -1 asks the server. A binary download whose byte count differs
    // from the known size fails.
    int get(const QString &file, QIODevice *dev = nullptr, TransferType type = Binary,
            qint64 size = -1);
    int put(QIODevice *dev, const QString &file, TransferType type = Binary);
    int remove(const QString &file);
    int mkdir(const QString &dir);
    int rmdir(const QString &dir);

    // Drops the waiting commands and stops the running one. A running command ends with an
    // error from the event loop, and the connection is dropped with it.
    void abort();

    // A command that receives no reply byte and no data byte for `ms` milliseconds fails with
    // TimedOut and drops the connection. 0 (the default) waits for ever.
    void setTimeout(int ms);
    // After the last byte of a put, the server may still be writing the file (a device's
    // flash): its final reply is waited for at least `minMs`, and for one second per
    // `bytesPerSecond` of the file, whichever is longer (never less than the time-out). While
    // data still flows, the time-out stays as it is. 0 (the default): the time-out alone.
    void setPutConfirmTimeout(int minMs, qint64 bytesPerSecond);
    // A get that fails while the connection stays in step (refused by the server, local file
    // failed, size wrong) ends alone: the commands behind it still run.
    void setGetFailuresEndAlone(bool on) { m_getFailuresEndAlone = on; }
    // The same for a cd the server refuses (550, say a folder without permission); the caller
    // drops what depended on it with dropPendingThrough().
    void setCdFailuresEndAlone(bool on) { m_cdFailuresEndAlone = on; }

    int currentId() const;
    Command currentCommand() const;
    QIODevice *currentDevice() const;
    bool hasPendingCommands() const;
    void clearPendingCommands();
    // Drops the waiting commands in front of the queue up to and including `id`; the rest stay.
    void dropPendingThrough(int id);
    // While on, commands are queued right after the running one (in the order queued) instead
    // of at the end: called inside commandFinished, they run next, where that command left
    // the server.
    void setQueueNext(bool on);

    State state() const { return m_state; }
    Error error() const { return m_error; }
    QString errorString() const { return m_errorString; }
    Failure failure() const { return m_failure; }
    // The server's reply that failed the command (ServerReply), else 0 and empty.
    int replyCode() const { return m_failReplyCode; }
    QString replyText() const { return m_failReplyText; }
    // A cut download: what came, and what the listing or the server's SIZE announced.
    qint64 bytesReceived() const { return m_failReceived; }
    qint64 bytesAnnounced() const { return m_failAnnounced; }
    // What went wrong on this side (LocalFailure, ConnectionLost in a transfer), as the system
    // said it.
    QString localFailureText() const { return m_localError; }
    // The first listing line no known form fits (at most kMaxShownLine bytes of it).
    QByteArray unreadableLine() const { return m_unreadableLine; }
    static constexpr int kMaxShownLine = 300;

    qint64 bytesAvailable() const { return m_readBuffer.size(); }
    QByteArray readAll();

signals:
    void stateChanged(int state);
    void listInfo(const FtpUrlInfo &info);
    void readyRead();
    void dataTransferProgress(qint64 done, qint64 total);
    void commandStarted(int id);
    void commandFinished(int id, bool error);
    void done(bool error);

private:
    enum Step
    {
        StepNone,
        StepConnect,
        StepUser,
        StepPass,
        StepQuit,
        StepSimple, // CWD, MKD, DELE, RMD: one reply decides
        StepType,
        StepSize,
        StepSizeCheck, // after a get with fewer bytes than listed: has the file shrunk?
        StepPasv,
        StepDataConnect,
        StepTransfer
    };

    struct Cmd
    {
        int id = 0;
        Command kind = None;
        QString arg;
        QString arg2;
        QPointer<QIODevice> dev;
        TransferType type = Binary;
        quint16 port = 21;
        qint64 size = -1;
    };

    static Cmd command(Command kind, const QString &arg = QString(), QIODevice *dev = nullptr,
                       TransferType type = Binary);
    int addCommand(Cmd cmd);
    void startNextCommand();
    void finishCommand(bool failed, Error code = NoError, const QString &text = QString());
    void failOnReply(int code, const QString &text);
    void failAs(Failure why, const QString &text);
    void onSizeCheckReply(int code, const QString &text);
    int inactivityLimit() const;
    static void keepAlive(QTcpSocket *socket);
    void failLater(Error code, const QString &text);
    void setState(State s);
    bool sendLine(const QByteArray &verb, const QString &arg = QString());
    void beginDataCommand();
    void sendAfterType();
    void onControlReadyRead();
    void onControlConnected();
    void onControlDisconnected();
    void handleConnectionLost();
    void onControlError();
    void onReply(int code, const QString &text);
    void onTransferReply(int code, const QString &text);
    void openDataConnection(const QString &pasvReply);
    void onDataConnected();
    static void resetOnClose(QTcpSocket *socket);
    void onDataReadyRead();
    void onDataDisconnected();
    void onDataError();
    void writeMoreData();
    bool writeFileDirectly(QIODevice *dev);
    void releasePutNotifier();
    void failTransferLocally(Failure why, const QString &text);
    void failCut(qint64 announced);
    void checkTransferComplete();
    void parseListLines(bool flush);
    void dropDataSocket();
    void noteActivity();
    void onInactivity();
    QString failurePrefix(Command kind) const;

    QTcpSocket *m_ctrl = nullptr;
    QTcpSocket *m_data = nullptr;
    QList<Cmd> m_queue; // the front one runs once m_running is set
    bool m_running = false;
    bool m_finishing = false;
    bool m_abortedRunning = false; // abort() stopped the running command; its end is queued
    bool m_getFailuresEndAlone = false;
    bool m_cdFailuresEndAlone = false;
    int m_insertAt = -1; // queue position of the next command while queueing next, else -1
    int m_nextId = 1;
    QTimer *m_idleTimer = nullptr;
    QElapsedTimer m_lastActivity;
    int m_timeoutMs = 0;
    int m_putConfirmMinMs = 0;
    qint64 m_putConfirmRate = 0;
    int m_typeSent = -1; // the TYPE the server has, -1 unknown

    State m_state = Unconnected;
    Error m_error = NoError;
    QString m_errorString = QStringLiteral("Unknown error");
    Failure m_failure = NoFailure;
    int m_failReplyCode = 0;
    QString m_failReplyText;
    qint64 m_failReceived = -1;
    qint64 m_failAnnounced = -1;
    QByteArray m_unreadableLine;
    QString m_host;
    QString m_user;

    Step m_step = StepNone;
    FtpReplyReader m_replies;

    // The running data transfer.
    bool m_finalReply = false;
    bool m_finalOk = false;
    QString m_finalText;
    bool m_dataClosed = false;
    bool m_dataStarted = false; // 1xx seen: a put may start sending
    bool m_putEnded = false;
    bool m_putDirect = false; // the put goes from the file's descriptor, m_putOffset on
    qint64 m_putOffset = 0;
    std::vector<char> m_putBlock; // read from the file, not all of it sent yet
    int m_putBlockPos = 0;
    int m_putBlockLen = 0;
    QSocketNotifier *m_putNotifier = nullptr; // the data socket can take more
    QString m_localError;
    qint64 m_bytesDone = 0;
    qint64 m_bytesTotal = 0;
    bool m_sizeKnown = false;
    bool m_sizeFromServer = false; // the server's SIZE reply, not the caller's listing
    int m_finalCode = 0;
    int m_unreadableLines = 0;
    FtpListBuffer m_listLines;
    QByteArray m_readBuffer;
    QByteArray m_chunk; // one data read, kept from chunk to chunk: no allocation per read
};
