#include "mainwindow.h"

#include "dfucheckworker.h"
#include "dfuthread.h"
#include "job_planner.h"
#include "plan_check.h"
#include "private_files.h"
#include "questions.h"
#include "uploadqueue.h"
#include "ui_mainwindow.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QMessageBox>

namespace {

struct CommandTexts
{
    const char *label;
    const char *success;
    const char *failure;
};

// Indexed by dfu_command_kind.
const CommandTexts command_texts[] = {
    {"Создание резервной копии...", "Создание резервной копии ПО успешно завершено.",
     "Создание резервной копии системного ПО прервано."},
    {"Загрузка ПО...", "Обновление ПО успешно завершено.",
     "Процесс обновления системного ПО прерван."},
    {"Очистка ПО...", "Очистка ПО успешно завершена.", "Очистка системного ПО прервана."},
    {"...", "Операция успешно завершена.", "Операция прервана."},
    {"...", "Операция успешно завершена.", "Операция прервана."},
};

const CommandTexts &texts_of(int kind)
{
    return command_texts[(kind >= 0 && kind <= 4) ? kind : 4];
}

const char *const not_in_dfu_mode =
    "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.";

} // namespace

void MainWindow::dfu_thread_init()
{
    // While a command runs, its worker stays the current one: a second command then meets
    // that worker's own guard, never a second worker beside it.
    if (dfu_thread && dfu_thread_started && dfu_thread->isRunning())
        return;
    // A worker that was made but never started would otherwise stay for ever.
    if (dfu_thread && !dfu_thread->isRunning() && !dfu_thread_started)
        dfu_thread->deleteLater();
    dfu_thread = new DfuThread();
    dfu_thread_started = false;
    connect(dfu_thread, &DfuThread::logSignal, this, &MainWindow::toLog);
    connect(dfu_thread, &DfuThread::logToFileSignal, this, &MainWindow::testLog);
    connect(dfu_thread, &DfuThread::progressBarStepSignal, this,
            &MainWindow::progressBarChangeStepSlot);
    connect(dfu_thread, &DfuThread::askUserSignal, this, &MainWindow::askUserSlot);
    connect(dfu_thread, &DfuThread::alertUserSignal, this, &MainWindow::alertUserSlot);
    connect(dfu_thread, &DfuThread::processEnded, this, &MainWindow::dfuProcessEnded);
    connect(dfu_thread, &DfuThread::fileProcessChanged, this, &MainWindow::dfuCommandStarted);
    connect(dfu_thread, &DfuThread::flashLengthKnown, this,
            [this](int bytes) { known_flash_size = bytes; });
    connect(dfu_thread, &DfuThread::deviceDetached, this, [this] {
        if (run.active)
            run.put_in_bootloader = true;
    });
    connect(dfu_thread, &DfuThread::deviceLeft, this, [this] {
        // Known now, before the monitor's next poll: a leave step that follows soon must not
        // send another request to a boot loader that is gone.
        if (dfu_check_worker)
            dfu_check_worker->assume_gone();
        if (dfu_connected)
            dfuStateChange(0);
    });
    connect(dfu_thread, &DfuThread::retryAsked, this, &MainWindow::dfuRetryAsked);
    connect(dfu_thread, &DfuThread::verifyStarted, this, &MainWindow::dfuVerifyStarted);
    connect(dfu_thread, &QThread::finished, dfu_thread, &QObject::deleteLater);
}

void MainWindow::startDfuCommand(const std::function<void(DfuThread *)> &command)
{
    // The engine may be entered by one thread at a time: the monitor is out of it from here
    // until the command has ended.
    dfuCheckThreadStop();
    dfu_thread_started = true;
    // A device that was not in its boot loader when the run began is there now because of it.
    if (run.active && !run.started_in_bootloader)
        run.put_in_bootloader = true;
    run.write_started = false;
    command(dfu_thread);
}

void MainWindow::onDfuUpload(QString file_name)
{
    testLog("onDfuUpload: " + file_name);
    dfu_thread_init();
    dfu_command_kind = file_name.contains("_erase") ? 2 : 1;
    QString address = "0x08000000";
    const QFileInfo image(file_name);
    const QString params = image.path() + "/params.json";
    if (image.suffix() == "bin" && QFile::exists(params)) {
        const ImageParams p = read_image_params(params, image_from_package);
        if (!p.ok) {
            // An empty address would be read as address 0: never written that way.
            toLog(p.reason);
            note_problem(job_title({"upload_dfu_file", file_name}) + " (отклонено)");
            upload_queue->clear();
            uploadQueueNext();
            return;
        }
        address = p.address;
    }
    if (!dfu_connected) {
        reUpload(not_in_dfu_mode);
        return;
    }
    if (file_name.isEmpty()) {
        toLog("Имя файла не может быть пустым.", false);
        // Nothing was started: without a question the run would stand still.
        reUpload("Имя файла не может быть пустым.");
        return;
    }
    startDfuCommand([this, file_name, address](DfuThread *worker) {
        testLog("dfuThread->upload: " + file_name);
        worker->upload(file_name, address);
    });
}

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
    const QJsonValue command = doc.object().value("upload_config").toObject().value("index_command");
    if (command.isString())
        params.upload_config.index_command = command.toString();
    return params;
}

void MainWindow::onDfuDownload(QString dir_name)
{
    testLog("onDfuDownload: " + dir_name);
    dfu_thread_init();
    dfu_command_kind = 0;
    if (!dfu_connected) {
        reUpload(not_in_dfu_mode);
        return;
    }
    // Below the staging folder: private, and never through a link.
    QString link;
    if (!make_private_folder(dir_name, &link) && !link.isEmpty()) {
        toLog(link_refused_message(link));
        reUpload(link_refused_message(link));
        return;
    }
    const QString path = dir_name + "backup_system_app.bin";
    // A link left under the name, even one that points nowhere yet, would have the read-out
    // written wherever it points: it goes first.
    const bool present = QFile::exists(path) || QFileInfo(path).isSymLink();
    if (present && !QFile::remove(path)) {
        toLog("Не удалось перезаписать файл: " + path, false);
        reUpload("Не удалось перезаписать файл: " + path);
        return;
    }
    startDfuCommand([path](DfuThread *worker) { worker->download(path); });
}

void MainWindow::leave_dfu()
{
    dfu_thread_init();
    dfu_command_kind = 3;
    // The worker says "Выход из режима обновления ПО..." once it knows the device is in its
    // boot loader: a running application is left alone.
    const bool no_software = run.system_erased;
    startDfuCommand([no_software](DfuThread *worker) { worker->leave_dfu(no_software); });
}

void MainWindow::dfuCommandStarted()
{
    if (dfu_command_kind == 1 || dfu_command_kind == 2)
        run.write_started = true;
    ui->progressBarLabel->setText(texts_of(dfu_command_kind).label);
    ui->progressBar->setValue(0);
    ui->progressBar->show();
    ui->progressBarLabel->show();
}

void MainWindow::dfuProcessEnded(bool res)
{
    testLog("dfuProcessEnded");
    dfuCheckThreadStart();
    ui->progressBarLabel->hide();
    ui->progressBar->hide();
    const CommandTexts &texts = texts_of(dfu_command_kind);
    const bool quiet_kind = dfu_command_kind >= 3;
    if (res) {
        if (dfu_command_kind == 3)
            run.put_in_bootloader = false; // left, or it ran its application already
        if (run.write_started)
            run.write_failed = false; // written again, this time whole
        upload_queue->dequeue();
        if (quiet_kind)
            testLog(texts.success);
        else
            toLog(texts.success, true);
    } else {
        if (run.write_started)
            run.write_failed = true;
        QString what = texts.failure;
        what.chop(1);
        what[0] = what[0].toLower();
        note_problem(dfu_command_kind >= 3 ? QString("выход из режима обновления ПО не выполнен")
                                           : what);
        upload_queue->clear();
        toLog(texts.failure, quiet_kind);
    }
    run.write_started = false;
    if (finishDfuCommand())
        return;
    uploadQueueNext();
}

bool MainWindow::finishDfuCommand()
{
    dfu_command_kind = 4;
    if (dfu_thread)
        dfu_thread->quit();
    dfu_thread_started = false;
    return endRunIfLeaving();
}

void MainWindow::dfuVerifyStarted()
{
    ui->progressBarLabel->setText("Проверка записи...");
    ui->progressBar->setValue(0);
}

void MainWindow::dfuRetryAsked(QString message)
{
    // The command has ended like a failed one, but the job stays: the user may write again.
    testLog("dfuProcessEnded");
    if (run.write_started)
        run.write_failed = true;
    run.write_started = false;
    dfuCheckThreadStart();
    ui->progressBarLabel->hide();
    ui->progressBar->hide();
    if (finishDfuCommand())
        return;
    reUpload(message);
}

bool MainWindow::dfuCommandRunning() const { return dfu_thread_started; }

void MainWindow::askUserSlot(QString msg, bool alert)
{
    // The answer goes to the worker that asked, even if another one is current by then.
    QPointer<DfuThread> asker = qobject_cast<DfuThread *>(sender());
    if (!asker)
        asker = dfu_thread;
    testLog(msg);
    const bool yes = ask_attention_question("Предупреждение", msg, alert);
    if (asker)
        asker->setAskUserResult(yes ? 1 : 0);
}

void MainWindow::alertUserSlot(QString msg, bool alert)
{
    QMessageBox box;
    box.setText(msg);
    if (alert)
        box.setIcon(QMessageBox::Warning);
    testLog(msg);
    box.exec();
}
