#include "job_run.h"

#include "address_validator.h"
#include "job_run_answerer.h"
#include "settings_adapter.h"
#include "uploadqueue.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {
const char *const takeover_query = "0x2002_1=0x00060000";
} // namespace

void JobRun::set_od_data(QString get_string)
{
    // The address the run's FTP jobs and the monitor use, not whatever the field shows now.
    const QString host = host_for_connection(run_host());
    const QUrl url(QString("http://%1/set_od_data.form?%2").arg(host, get_string));
    if (!network)
        network = new QNetworkAccessManager(this);
    // The reply is never read; it is released as soon as it has finished.
    QNetworkReply *reply = network->get(QNetworkRequest(url));
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    if (get_string == takeover_query)
        takeover_reply = reply;
    run.changed_on_network = true;
    upload_queue->dequeue();
    uploadQueueNext();
}

void JobRun::try_upload_settings()
{
    if (!ip_connected) {
        tcp_connection_wait();
        return;
    }
    toLog("Запрос на перезапись настроек устройства.", true);
    set_od_data(takeover_query);
}

void JobRun::try_restart_device()
{
    testLog("try_restart_device");
    if (!ip_connected) {
        tcp_connection_wait();
        return;
    }
    if (takeover_reply && takeover_reply->isRunning()) {
        // The two requests travel on separate connections: a reboot that overtook the
        // take-over would lose the uploaded settings. Wait for its answer, at most as long as
        // the device is given to come back.
        testLog("Ожидание ответа на запрос перезаписи настроек.");
        QNetworkReply *pending = takeover_reply;
        connect(pending, &QNetworkReply::finished, this,
                [this] { QTimer::singleShot(0, this, &JobRun::try_restart_device); });
        QTimer::singleShot(SettingsAdapter().TCP_connect_time, pending, &QNetworkReply::abort);
        return;
    }
    toLog("Перезагрузка устройства.", true);
    set_od_data("0x2002_1=0x746f6f62");
}

void JobRun::tcp_connection_wait()
{
    testLog("tcp_connection_wait");
    answerer->progressBusy();
    disconnect(tcp_wait_timer, &QTimer::timeout, this, &JobRun::tcp_connect_TimerTick);
    connect(tcp_wait_timer, &QTimer::timeout, this, &JobRun::tcp_connect_TimerTick);
    tcp_wait_timer->start(200);
    // Each wait ends at its own deadline; the deadline of an earlier wait is ignored.
    const int wait = ++tcp_wait_generation;
    QTimer::singleShot(SettingsAdapter().TCP_connect_time, this, [this, wait] {
        if (wait == tcp_wait_generation)
            tcp_connect_TimerStop();
    });
    testLog("tcp_connection_wait end");
}

void JobRun::tcp_connect_TimerTick()
{
    if (tcp_wait_timer->isActive() && ip_connected) {
        answerer->progressBarHide();
        tcp_wait_timer->stop();
        uploadQueueNext();
    }
}

void JobRun::tcp_connect_TimerStop()
{
    testLog("tcp_connect_TimerStop");
    if (!tcp_wait_timer->isActive())
        return;
    answerer->progressBarHide();
    tcp_wait_timer->stop();
    if (ip_connected)
        uploadQueueNext();
    else
        reUpload(QuestionKind::RetryNotOnNetwork,
                 "Подключите устройство и нажмите кнопку 'Повторить'.");
}

void JobRun::try_files_upload(QString full_name, QString FTP_path)
{
    if (!ip_connected) {
        tcp_connection_wait();
        return;
    }
    FTP_upload(full_name, FTP_path);
}

void JobRun::try_files_download()
{
    if (!ip_connected) {
        tcp_connection_wait();
        return;
    }
    FTP_download();
}

void JobRun::try_download_file(QString resources_path, QString file_name, QString FTP_path)
{
    testLog("try_download_file");
    testLog(resources_path);
    testLog(file_name);
    testLog(FTP_path);
    if (!ip_connected) {
        tcp_connection_wait();
        return;
    }
    FTP_download_file(resources_path, file_name, FTP_path);
}

void JobRun::try_remove_ftp_file(QString file_name, QString FTP_path)
{
    testLog("try_remove_ftp_file");
    if (!ip_connected) {
        tcp_connection_wait();
        return;
    }
    FTP_remove_file(file_name, FTP_path);
}
