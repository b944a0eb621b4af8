/*
 * Passes DFU transfers, their progress reports and the questions they raise on to the JobRun
 * without keeping any state here. The exception is get_params_from_json(), which reads a package's
 * JSON file itself and reports failures in the log.
 */
#include "mainwindow.h"

#include "job_run.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

// DFU commands run on the JobRun's worker; the window's slots call it.

void MainWindow::dfu_thread_init() { job_run->dfu_thread_init(); }

void MainWindow::onDfuUpload(QString file_name) { job_run->onDfuUpload(file_name); }

// Does not signal failure to the caller: an unreadable file or broken JSON is logged and gives a
// default JsonParams, the same result as a valid file without the command.
MainWindow::JsonParams MainWindow::get_params_from_json(QString file_name)
{
    JsonParams params;
    QFile file(file_name);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        toLog("Не удалось открыть файл: " + file_name, false);
        return params;
    }
    const QByteArray content = file.readAll();
    file.close();
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(content, &error);
    if (error.error != QJsonParseError::NoError) {
        toLog("Ошибка парсинга: " + error.errorString(), false);
        return params;
    }
    // Needs no checks on the way down: in Qt a missing key or a value of another type becomes an
    // empty object, and the last lookup is then undefined. A numeric index_command such as 3 is
    // passed over too, because only a string is taken.
    const QJsonValue command = doc.object().value("upload_config").toObject().value("index_command");
    if (command.isString())
        params.upload_config.index_command = command.toString();
    return params;
}

void MainWindow::onDfuDownload(QString dir_name) { job_run->onDfuDownload(dir_name); }

void MainWindow::leave_dfu() { job_run->leave_dfu(); }

void MainWindow::dfuCommandStarted() { job_run->dfuCommandStarted(); }

void MainWindow::dfuProcessEnded(bool res) { job_run->dfuProcessEnded(res); }

void MainWindow::dfuVerifyStarted() { job_run->dfuVerifyStarted(); }

void MainWindow::dfuRetryAsked(QString message) { job_run->dfuRetryAsked(message); }

void MainWindow::askUserSlot(QString msg, bool alert) { job_run->askUser(msg, alert); }

void MainWindow::alertUserSlot(QString msg, bool alert) { job_run->alertUser(msg, alert); }
