#include "job_run.h"

#include "ftp_facade.h"
#include "ftpclient.h"
#include "job_run_answerer.h"
#include "package_layout.h"
#include "settings_adapter.h"
#include "uploadqueue.h"

#include <QTimer>

void JobRun::FTP_upload(QString full_name, QString FTP_path)
{
    testLog("FTP_upload");
    testLog("full_name: " + full_name);
    ftp_init();
    ftp_session_writes = true;
    ftp->add_ignore_file_list(ftp_ignore_list);
    ftp_connect();
    toLog("Загрузка по FTP...", true);
    ftp->FTP_upload(full_name, FTP_path);
}

void JobRun::FTP_download()
{
    ftp_init();
    ftp_connect();
    toLog("Выгрузка по FTP...", true);
    ftp->FTP_download(PackageLayout(download_path).resources());
}

void JobRun::FTP_download_file(QString resources_path, QString file_name, QString FTP_path)
{
    testLog("FTP_download_file");
    testLog(QString("resources_path: %1").arg(resources_path));
    testLog(QString("file_name: %1").arg(file_name));
    testLog(QString("FTP_path: %1").arg(FTP_path));
    ftp_init();
    ftp_connect();
    toLog("Выгрузка файла по FTP...", true);
    ftp->FTP_download_file(resources_path, file_name, FTP_path);
}

void JobRun::FTP_remove_file(QString file_name, QString FTP_path)
{
    testLog("FTP_remove_file");
    testLog(QString("file_name: %1").arg(file_name));
    testLog(QString("FTP_path: %1").arg(FTP_path));
    ftp_init();
    ftp_session_writes = true;
    ftp_connect();
    toLog("Удаление файлов на устройстве...", true);
    ftp->FTP_remove_file(file_name, FTP_path);
}

void JobRun::ftp_init()
{
    testLog("ftp_init");
    answerer->progressBusy();
    // The monitor's probes connect to the same FTP port.
    ipCheckThreadStop();
    ftp_session_over = false;
    ftp_session_writes = false;
    ftp = new FTP_Facade();
    connect(ftp, &FTP_Facade::aborted, this, &JobRun::FTPaborted);
    connect(ftp, &FTP_Facade::done, this, &JobRun::FTPcommandDone);
    connect(ftp, &FTP_Facade::commandStarted, this, &JobRun::FTPcommandStarted);
    connect(ftp, &FTP_Facade::commandFinished, this, &JobRun::FTPcommandFinished);
    connect(ftp, &FTP_Facade::stateChanged, this, &JobRun::FTPstateChanged);
    connect(ftp, &FTP_Facade::dataTransferProgress, this, &JobRun::FTPcommandProgress);
    connect(ftp, &FTP_Facade::transferProgress, this,
            [this, session = ftp.data()](const TransferProgress &progress) {
                if (!ftp_session_over && ftp == session)
                    answerer->progressTransfer(progress);
            });
    // Only while the session is the run's: nothing of it comes after the run has ended.
    connect(ftp, &FTP_Facade::logMessage, this,
            [this, session = ftp.data()](QString text, bool success) {
                if (!ftp_session_over && ftp == session)
                    toLog(text, success);
            });
    ftp->clear_ignore_file_list();
}

// Each session gets a fresh single-shot timer, and ftp_connect_timer then points to the new one. A
// timeout of the replaced timer is recognised by its sender and ignored.
void JobRun::ftp_connect()
{
    testLog("ftp_connect");
    if (ftp_connect_timer)
        ftp_connect_timer->deleteLater();
    ftp_connect_timer = new QTimer(this);
    ftp_connect_timer->setSingleShot(true);
    connect(ftp_connect_timer, &QTimer::timeout, this, &JobRun::ftp_connect_timeout);
    ftp_connect_timer->start(SettingsAdapter().FTP_connect_time);
    ftp->connect_to_host();
}

// True while the session is open and the signal comes from the current facade. After a retry, for
// example, a late finish from the old facade has a sender other than ftp and gives false. A direct
// call has no sender and depends on the flag alone.
bool JobRun::ftpSessionSignal() const
{
    return !ftp_session_over && (!sender() || sender() == ftp.data());
}

void JobRun::ftp_connect_timeout()
{
    if (ftp_session_over || (sender() && sender() != ftp_connect_timer.data()))
        return;
    answerer->progressBarHide();
    const QString text = "Ошибка подключения по FTP. Вышло время ожидания.";
    toLog(text, false);
    if (ftp)
        ftp->abort(text);
}

void JobRun::FTPstateChanged(int state)
{
    testLog(QString("FTPstateChanged: %2").arg(state));
    if (state == FtpClient::Connected) {
        // The time-out keeps running until the server has greeted (the connection command
        // finishes): a device that takes the connection and then says nothing is no session.
        testLog("ftp changestate connected");
    } else if (state == FtpClient::Unconnected) {
        testLog("ftp changestate unconnected");
        if (ftpSessionSignal() && ftp && ftp->has_commands()) {
            const QString text = "Подключения по FTP разъединилось. Проверьте соединение с "
                                 "устройством и попробуйте повторить.";
            // The line first: the abort may end the run, and nothing comes after its last line.
            toLog(text, false);
            ftp->abort(text);
        }
    }
}

void JobRun::FTPcommandStarted(int id)
{
    const int kind = ftp ? ftp->currentCommand() : FtpClient::None;
    testLog(QString("FTPcommandStarted: %1 - %2").arg(id).arg(kind));
    // Only transfers get a labelled bar starting at 0; other commands leave the display as it is.
    if (kind == FtpClient::Get || kind == FtpClient::Put)
        answerer->progressStart(ftp->get_current_file_path(id));
}

void JobRun::FTPcommandProgress(qint64 readBytes, qint64 totalBytes)
{
    answerer->progressValue(readBytes, totalBytes);
}

void JobRun::FTPcommandFinished(int id, bool error, QString error_message, QString file_name)
{
    const int kind = ftp ? ftp->currentCommand() : FtpClient::None;
    testLog(QString("FTPcommandFinished: %1 - %2").arg(id).arg(kind));
    testLog(QString("error: %1").arg(error ? 1 : 0));
    answerer->progressHide();
    if (kind == FtpClient::ConnectToHost) {
        testLog("ftp connected");
        if (ftp_connect_timer)
            ftp_connect_timer->stop();
    }
    if (kind == FtpClient::Close)
        testLog("ftp closed");
    // Late finishes of a session that has already ended (aborted, say, while its retry
    // question is open, or replaced by the retry's new session) may log, but never touch the
    // run again.
    if (!ftpSessionSignal())
        return;
    if (!error) {
        const QString text = ftp ? ftp->get_message(id) : QString();
        if (!text.isEmpty())
            toLog(QString("%1. %2").arg(id).arg(text), true);
        return;
    }
    testLog("error: " + error_message);
    if (kind == FtpClient::Close) {
        // The second close fails as not connected: the session has ended normally.
        if (ftp_session_writes)
            run.changed_on_network = true;
        ftp_close();
        upload_queue->dequeue();
        uploadQueueNext();
        return;
    }
    testLog(QString("Ошибка в операции FTP №%1: %2").arg(id).arg(error_message));
    // The server's own reason, where it gave one, and what went wrong otherwise.
    const QString reason = ftp ? ftp->last_failure_reason() : QString();
    const auto with_reason = [&reason](const QString &text) {
        return reason.isEmpty() ? text : text + " " + reason;
    };
    QString message;
    switch (kind) {
    case FtpClient::Get:
        // One file that fails is named here; the facade counts it, goes on with the others and
        // ends the session as failed with what is missing.
        toLog(with_reason(QString("Ошибка записи/чтения файла: %1.").arg(file_name)), false);
        return;
    case FtpClient::Put:
        message = with_reason(QString("Ошибка записи/чтения файла: %1.").arg(file_name));
        break;
    case FtpClient::Remove:
        message = with_reason(QString("Ошибка удаления файла: %1.").arg(file_name));
        break;
    case FtpClient::ConnectToHost:
        testLog(QString("Невозможно подключиться к серверу по адресу %1.")
                    .arg(SettingsAdapter().FTP_host));
        // A server that refuses the session ("421 Too many connections") may hold the
        // connection open: nothing will come on it, the session ends now.
        if (!ftp || ftp->last_failure_reply_code() == 0)
            return;
        message = with_reason("Сервер FTP отказал в подключении.");
        break;
    case FtpClient::Login:
        message = with_reason(
            QString("Ошибка авторизации по логину: %1.").arg(SettingsAdapter().FTP_user_name));
        break;
    default:
        return;
    }
    toLog(message, false);
    ftp->abort(message);
}

// Only logs; the run goes on from FTPcommandFinished() or FTPaborted().
void JobRun::FTPcommandDone(bool error, QString error_message)
{
    testLog("FTPcommandDone");
    if (error)
        testLog("error: " + error_message);
}

void JobRun::FTPaborted(QString message)
{
    testLog("FTP ABORTED");
    if (!ftpSessionSignal())
        return;
    if (ftp_session_writes)
        run.changed_on_network = true; // some of it may have reached the device
    FTP_Facade *session = ftp.data();
    ftp_close();
    answerer->progressHide();
    // The run is being stopped: no question, it ends with its reason. The file a stopped copy
    // was fetching goes with its session, before what was copied is archived.
    if (!cancel_reason.isEmpty()) {
        if (session)
            connect(session, &QObject::destroyed, this, [this] { uploadQueueNext(); });
        else
            uploadQueueNext();
        return;
    }
    reUpload(message);
}

// A copy from the device writes nothing to it: a run told to stop ends it at once instead of
// waiting for a session that may never end (a server that holds it, a listing without end).
void JobRun::stopFtpReading()
{
    if (ftp && !ftp_session_over && !ftp_session_writes && !cancel_reason.isEmpty())
        ftp->abort(cancel_reason);
}

void JobRun::ftp_close()
{
    if (!ftp_session_over) {
        TransferProgress ended;
        ended.over = true;
        answerer->progressTransfer(ended);
    }
    ftp_session_over = true;
    if (ftp_connect_timer)
        ftp_connect_timer->stop();
    ipCheckThreadStart();
    if (ftp)
        ftp->deleteLater();
}
