/*
 * Runs the commands backup, install, erase and leave, from the options to an exit status. Each
 * checks its files or folders and the USB devices first, then startRun builds the run and the
 * monitors that watch it, jobs are queued into the run, and runPlan drives the queue inside an
 * event loop. Checking steps return -1 to go on or an exit status, which the caller must return at
 * once. A refusal is said, recorded in the service history and closed by finish, which writes the
 * result object from the answerer's outcome and the session's own fields.
 */
#include "cli_session.h"

#include "backup_archive_target.h"
#include "backup_staging.h"
#include "build_info.h"
#include "cli_interrupt.h"
#include "data_paths.h"
#include "device_catalog.h"
#include "dfu_codes.h"
#include "dfu_diag.h"
#include "dfu_ops.h"
#include "file_log.h"
#include "job_command.h"
#include "job_planner.h"
#include "job_run.h"
#include "package_layout.h"
#include "plan_check.h"
#include "private_files.h"
#include "run_monitors.h"
#include "run_record.h"
#include "service_history.h"
#include "settings_adapter.h"
#include "temp_folder.h"
#include "uploadqueue.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QEventLoop>
#include <QJsonArray>
#include <QJsonObject>
#include <QTimer>

#include <cerrno>
#include <unistd.h>

namespace {

// The engine's developer lines go to the log file: standard output is the tool's own.
void engine_diag_to_file(dfu_stream, const char *text)
{
    // Trimming takes off line ends, and text of white space alone is not logged.
    const QString line = QString::fromUtf8(text).trimmed();
    if (global_log && !line.isEmpty())
        global_log->write(line);
}

// Waits without blocking: timers and queued signals are still handled during these milliseconds,
// which a plain sleep would hold up.
void pump(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Said when several devices are found and --allow-several-devices was not given.
const char *const several_devices = "Подключено более одного устройства. Для корректной работы "
                                    "программы отключите все, кроме одного.";

// Said when the option was given, yet the finished plan turns out to need USB.
const char *const several_for_usb =
    "Подключено более одного устройства: чтение и запись по USB выполняются только при одном "
    "подключённом устройстве (какое из них имеется в виду, программа определить не может, и "
    "запись могла бы попасть не в то устройство). С --allow-several-devices допускается только "
    "работа по сети (например, install --only web,settings --no-backup или backup --files-only). "
    "Отключите все устройства, кроме одного.";

} // namespace

// The answerer is given out, which the class declares before it and which is therefore already
// built. In the body, leftovers are cleared before this run's own folder is made, and the log is
// opened before the first line is written to it.
CliSession::CliSession(const CliOptions &options_)
    : options(options_), out(options_.json), answerer(options_, out)
{
    data = app_data_path();
    // What runs killed before left behind (their scratch folders, archives half written) goes
    // once nobody holds it any more.
    const int old_runs = remove_abandoned_run_folders(data + "/temp/");
    const int old_parts = remove_abandoned_archive_parts(data + "/backup/");
    // A scratch folder of its own: runs for other addresses may go on beside this one.
    temp_path = QString("%1/temp/cli-%2/").arg(data).arg(::getpid());
    // The process id in the path keeps runs going on at the same time apart: process 4711 gets
    // temp/cli-4711/ under the data folder.
    temp_hold = std::make_unique<TempFolderHold>(temp_path);
    // A global, so that the engine's callbacks, which get no session, can write to it too.
    global_log = std::make_unique<File_Log>(data + "/log/", QString());
    global_log->write("=========================");
    global_log->write(QString("tovra-fwu %1").arg(app_version));
    global_log->write(QString("Build: %1 %2").arg(build_date, build_time));
    global_log->write(QString("Команда: %1").arg(options.command));
    if (old_runs > 0 || old_parts > 0)
        global_log->write(QString("Удалено оставшееся от прерванных запусков: папок %1, "
                                  "незавершённых архивов %2.")
                              .arg(old_runs)
                              .arg(old_parts));
    if (!global_log->link().isEmpty())
        out.line(link_refused_message(global_log->link()), false);
    // Shared by the whole process and not owned by the session, so the destructor sets it back to
    // null.
    dfu_diag_sink = engine_diag_to_file;
    // Both configuration files are looked for beside the executable, not in the data folder. A
    // device type list that cannot be read is only reported, and the session goes on.
    vid_pid_path = QCoreApplication::applicationDirPath() + "/vid_pid_configuration.txt";
    if (!read_device_types(QCoreApplication::applicationDirPath() +
                               "/ConfigurationData/controllers_dfu.xml",
                           device_types))
        out.line("Ошибка открытия файла controllers_dfu.xml.", false);
    // An interrupt can come before startRun, while run is still null. Nothing is cancelled then;
    // runPlan finds interrupted() set and does not start the queue.
    interrupt = std::make_unique<CliInterrupt>([this] {
        out.line("Прервано: текущий шаг будет завершён, дальше в устройство ничего не "
                 "записывается. Повторное прерывание завершит программу сразу.",
                 false);
        if (run)
            run->cancelRest("выполнение прервано");
    });
}

CliSession::~CliSession()
{
    // The monitors were built with a pointer to the run, so they go first. The scratch folder is
    // removed after the run that was given it is gone. temp_hold is a member and is released only
    // after this body, so the folder stays held until it has been removed.
    monitors.reset();
    run.reset();
    dfu_diag_sink = nullptr;
    remove_temp_folder(temp_path);
}

namespace {

// The question without an answer that stopped the run, when one did (not a retry: that one
// follows a failure, which the run's last line names).
std::optional<QuestionKind> stopping_question(const std::optional<RunOutcome> &o)
{
    // The order of the tests matters: unanswered is read only once both it and the outcome are
    // known to be set.
    if (!o || o->end != RunEnd::NoOneToAsk || !o->unanswered || is_retry(*o->unanswered))
        return std::nullopt;
    return o->unanswered;
}

} // namespace

// Hands the status back unchanged, so that callers can end with "return finish(...)". Optional
// fields are added only when they hold something: a command refused before the answerer has an
// outcome gives type, status and text alone.
int CliSession::finish(int status, const QString &text)
{
    QJsonObject result{{"type", "result"}, {"status", status}, {"text", text}};
    if (!archive.isEmpty())
        result["archive"] = archive;
    const std::optional<RunOutcome> outcome = answerer.outcome();
    if (outcome)
        result["outcome"] = run_end_name(outcome->end);
    if (outcome && !outcome->not_done.isEmpty())
        result["not_done"] = QJsonArray::fromStringList(outcome->not_done);
    if (const std::optional<QuestionKind> kind = stopping_question(outcome)) {
        result["unanswered"] = outcome->unanswered_text;
        // Some questions have no option that answers them. The key is then left out, while the
        // question's text is still given.
        const QString flag = answering_flag(*kind);
        if (!flag.isEmpty())
            result["answer_flag"] = flag;
    }
    if (flash_only_backup)
        result["flash_only"] = true;
    out.object(result);
    if (global_log)
        global_log->write(QString("Код завершения: %1").arg(status));
    return status;
}

// Takes one of two ways to the same history. Once startRun has made a run, the run writes the
// record itself; before that, the record is put together here from the options and the settings.
void CliSession::recordNotStarted(const QStringList &reasons, RunEnd end, int usb_devices)
{
    const QString &command = options.command;
    // For erase the part comes first and the file second, so "erase app a.zip" has its file at
    // index 1 and "install a.zip" at index 0. The size is tested below, so a missing argument
    // gives an empty name instead of a read past the end.
    const int file_at = command == "erase" ? 1 : 0;
    const bool with_file = command == "install" || command == "erase" || command == "verify";
    const QString file =
        with_file && options.arguments.size() > file_at ? options.arguments[file_at] : QString();
    // The leave uses USB alone.
    const QString host = command == "leave" ? QString() : SettingsAdapter().FTP_host;
    if (run) {
        run->recordNotStarted(command, file, host, reasons, end, usb_devices);
        return;
    }
    RefusedRun refused;
    refused.command = command;
    refused.file = file;
    refused.host = host;
    refused.usb_devices = usb_devices;
    refused.end = end;
    refused.reasons = reasons;
    QString error;
    // A record that cannot be written is only reported; the exit status of the command stays what
    // it was.
    if (!record_refused_run(history_file_in(data), refused, &error))
        out.line(QString("Запись о работе не внесена в журнал работ: %1.").arg(error), false);
}

// The reason is the full sentence, for the user and the history alike; the text is the short form
// for the result object. With a run already started, recording also drops its queued plan, so
// nothing may be run after this.
int CliSession::refuse(int status, const QString &reason, const QString &text, RunEnd end)
{
    out.line(reason, false);
    recordNotStarted({reason}, end);
    return finish(status, text);
}

bool CliSession::waitForUsbLock(QString *busy_line, bool *open_failed, int wait_s)
{
    // The time allowed counts for the whole loop below, since one wait object serves all its
    // attempts.
    UsbLockWait wait(UsbLock::fileIn(data), wait_s);
    for (;;) {
        // The interrupt flag is read afresh at each attempt, so an interrupt that comes during the
        // wait is passed on at the next one.
        switch (wait.tryTake(interrupt->interrupted(),
                             [this](const QString &line) { out.line(line, true); })) {
        case UsbLockWait::Taken:
            // The lock moves into the session and is held until usb_lock is reset, not just until
            // this method returns.
            usb_lock = wait.lock();
            return true;
        case UsbLockWait::Waiting:
            // Pumping between the attempts keeps events handled while another process has the
            // lock.
            pump(UsbLockWait::poll_ms);
            break;
        case UsbLockWait::Refused:
            *busy_line = wait.refusal();
            *open_failed = wait.openFailed();
            return false;
        }
    }
}

int CliSession::checkUsbDevices()
{
    // An empty list must stop the command: with no pairs to compare against, no device would be
    // counted, and several connected ones would pass for none.
    const auto pairs = read_allowed_pairs(vid_pid_path);
    if (pairs.isEmpty())
        return refuse(ExitFailed,
                      QString("Не удалось считать конфигурацию из файла: %1").arg(vid_pid_path),
                      "нет списка разрешённых устройств");
    // Each number is padded to four hexadecimal digits: vendor 0x1a with product 0x2 is shown as
    // 001a:0002.
    const int count = count_allowed_devices(pairs, [this](uint vendor, uint product) {
        out.diagnostic(QString("Найдено устройство: %1:%2")
                           .arg(vendor, 4, 16, QChar('0'))
                           .arg(product, 4, 16, QChar('0')));
    });
    // No device at all passes too. A plan may work over the network alone, and the leave looks for
    // its device later by itself.
    if (count < 2)
        return -1;
    out.line(QString("Подключено более одного устройства: %1").arg(count), false);
    if (options.allow_several_devices) {
        // The plan is not known yet at this point, so the count is kept for refuseUsbWithSeveral,
        // which judges the plan once it is queued.
        usb_device_count = count;
        out.line("Продолжение с несколькими устройствами (--allow-several-devices): только "
                 "работа по сети, по USB ничего не читается и не записывается.",
                 true);
        return -1;
    }
    out.line(several_devices, false);
    // Recorded directly and not through refuse, because the record is to carry the number of
    // devices, which refuse does not pass on.
    recordNotStarted({several_devices}, RunEnd::Refused, count);
    return finish(ExitRefused, several_devices);
}

// Needs the run, and must come after the plan is queued and before runPlan. Called earlier, it
// would find no USB jobs and let the plan through.
int CliSession::refuseUsbWithSeveral()
{
    // The count stays 0 unless checkUsbDevices let several devices pass, so the usual case ends
    // here.
    if (usb_device_count < 2)
        return -1;
    // The leave queues its job only after this check, so it is known by the command's name. A
    // LeaveDfu job in the list does not count as USB use by itself.
    bool usb = options.command == "leave";
    for (const auto &job : run->jobs()->all())
        usb = usb || job.first == JobCommand::DownloadDfu ||
              job.first == JobCommand::UploadDfuDir || job.first == JobCommand::UploadDfuFile;
    if (!usb)
        return -1;
    out.line(several_for_usb, false);
    recordNotStarted({several_for_usb}, RunEnd::Refused, usb_device_count);
    return finish(ExitRefused, "несколько устройств на USB: устройство не затронуто");
}

// Everything that uses run or monitors must come after this call. The run gets the answerer's
// address, which stays valid because the destructor drops the run before the members go.
void CliSession::startRun(const QString &backup_path)
{
    run = std::make_unique<JobRun>(&answerer, temp_path, backup_path);
    // Taken at the run's first DFU command, as the window takes it: runs over the network
    // alone never wait for each other.
    run->setUsbLockFile(UsbLock::fileIn(data));
    run->setUsbLockWait(options.usb_wait_s);
    run->setHistoryFile(history_file_in(data));
    // Built last, since the monitors take a pointer to the finished run.
    monitors = std::make_unique<RunMonitors>(run.get(), SettingsAdapter().FTP_host);
}

bool CliSession::waitForMonitors(int ms)
{
    // The presence is negative until the USB monitor has reported for the first time.
    auto known = [this] { return monitors->dfuPresence() >= 0 && monitors->ipReported(); };
    // Reports that are already in may raise no further signal, so without this test the loop could
    // sit out the whole time for nothing.
    if (known())
        return true;
    // Woken by their first reports, not by a polling period.
    QEventLoop loop;
    // One report alone does not end the wait. If USB reports after 50 ms and the network after 900
    // ms, the first check finds ipReported() still false and the second one quits the loop.
    auto check = [&] {
        if (known())
            loop.quit();
    };
    const QMetaObject::Connection dfu =
        QObject::connect(monitors.get(), &RunMonitors::dfuPresenceChanged, &loop, check);
    const QMetaObject::Connection ip =
        QObject::connect(monitors.get(), &RunMonitors::ipPresenceChanged, &loop, check);
    // Bounds the wait when a monitor stays silent. The result is then false; backup, install and
    // leave go on regardless and judge by what the monitors and the run say.
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    QObject::disconnect(dfu);
    QObject::disconnect(ip);
    return known();
}

int CliSession::runPlan(QString *last_line)
{
    // An interrupt during the checks or the planning came too early or too late for a job to be
    // cancelled, so it is caught here, before the first job starts.
    if (interrupt->interrupted()) {
        const QString line = "Выполнение прервано: устройство не затронуто.";
        out.line(line, false);
        recordNotStarted({line}, RunEnd::Cancelled);
        *last_line = "выполнение прервано: устройство не затронуто";
        return ExitFailed;
    }
    bool ended = false;
    QEventLoop end_loop;
    // Connected before the queue is started, because the run may end within uploadQueueNext
    // itself. The flag remembers that: the loop is then not entered, where a quit sent earlier
    // would have no effect and nothing would wake it.
    QObject::connect(run.get(), &JobRun::runEnded, &end_loop, [&ended, &end_loop] {
        ended = true;
        end_loop.quit();
    });
    run->uploadQueueNext();
    if (!ended)
        end_loop.exec();
    // The run's last line comes before its worker or archive thread is quite done.
    while (!ended || !run->jobs()->isEmpty() || run->dfuCommandRunning() || run->archiveRunning())
        pump(2);
    // Called once no job, DFU command or archive work is left, so no more progress follows it.
    out.progressDone();
    const std::optional<RunOutcome> outcome = answerer.outcome();
    // An end without an outcome counts as a failure, not as success.
    if (!outcome) {
        *last_line = "выполнение не завершено";
        return ExitFailed;
    }
    *last_line = outcome->last_line;
    if (const std::optional<QuestionKind> kind = stopping_question(outcome)) {
        // Not the user's stop: the tool had no answer to give.
        const QString flag = answering_flag(*kind);
        out.line(flag.isEmpty()
                     ? QString("Выполнение остановлено: на вопрос некому ответить, а параметра "
                               "командной строки для ответа на него нет.")
                     : QString("Выполнение остановлено: на вопрос некому ответить. Ответ на него "
                               "задаётся параметром %1.")
                           .arg(flag),
                 false);
    }
    return exit_status(*outcome);
}

int CliSession::backup()
{
    out.line(options.files_only ? "Создание резервной копии файлов и настроек."
                                : "Создание резервной копии.",
             true);
    // A folder that cannot take the archive is known now, not after the whole device is read.
    QString backup_path = data + "/backup/";
    // Without an output folder the archive goes to the data folder's backup; both paths end in a
    // slash.
    if (!options.out_dir.isEmpty()) {
        const QString dir = QDir(options.out_dir).absolutePath();
        // Created private when missing; a folder that exists is left exactly as it is.
        const bool made = make_private_folder(dir);
        // errno is read right after the failed call, before the file checks below can overwrite
        // it. For a folder that exists but is not writable it is taken as 0.
        const int error = made ? 0 : errno;
        if (!made || !QFileInfo(dir).isWritable()) {
            const QString cause = write_failure_cause(dir, error);
            return refuse(ExitFailed,
                          QString(made ? "Папка для резервной копии недоступна для записи: %1%2"
                                       : "Не удалось создать папку для резервной копии: %1%2")
                              .arg(options.out_dir, cause.isEmpty() ? QString() : ": " + cause),
                          "нет папки для резервной копии");
        }
        backup_path = dir + "/";
    }
    // A backup of the files alone does not touch USB, so the number of devices there does not
    // matter to it.
    if (!options.files_only) {
        const int refused = checkUsbDevices();
        if (refused >= 0)
            return refused;
    }
    startRun(backup_path);
    waitForMonitors(10000);
    if (options.files_only && !monitors->ipUp())
        return refuse(ExitNoDevice,
                      QString("Устройство %1 не отвечает в сети.").arg(SettingsAdapter().FTP_host),
                      "устройство не отвечает в сети", RunEnd::NoDevice);
    run->add_download_queue(true);
    if (options.files_only) {
        // The same plan without its USB read-out.
        const auto jobs = run->jobs()->all();
        // The list above is a copy, so the queue can be emptied and filled again from it. The
        // remaining jobs keep their order and their data.
        run->jobs()->clear();
        for (const auto &job : jobs)
            if (job.first != JobCommand::DownloadDfu)
                run->jobs()->add(job.first, job.second);
    } else {
        // Queued after the read-out, so that the device is taken out of its boot loader once its
        // flash has been read.
        run->jobs()->add(JobCommand::LeaveDfu);
        const int refused = refuseUsbWithSeveral();
        if (refused >= 0)
            return refused;
        // A device left in its boot loader: its flash is read, its files cannot be.
        if (run->deviceOnlyInBootloader())
            run->planFromBootloader();
    }
    QString last_line;
    const int status = runPlan(&last_line);
    const std::optional<RunOutcome> outcome = answerer.outcome();
    // Kept in the session because finish puts it into the result object.
    flash_only_backup = outcome && outcome->flash_only;
    // Empty when nothing was archived. An archive from a run that failed in some other way than
    // the two cases below is not named in the result.
    const QString written =
        outcome && !outcome->archives.isEmpty() ? outcome->archives.last() : QString();
    // An interrupted backup archives what it had read (exit 1): named in the result, its last
    // line says it was interrupted.
    if (!written.isEmpty() && outcome->end == RunEnd::Cancelled)
        archive = written;
    // A backup of the system software alone is no complete one (exit 1), yet it is named.
    else if (!written.isEmpty() && (status == ExitDone || flash_only_backup)) {
        archive = written;
        // The archive's path alone on the last line, for scripts.
        if (!archive.isEmpty() && !out.json())
            std::printf("%s\n", archive.toUtf8().constData());
    }
    return finish(status, last_line);
}

int CliSession::checkChosenFile(const QString &file, bool erase, QString *path)
{
    const QFileInfo info(file);
    // A folder is turned away here as well as a missing path.
    if (!info.isFile())
        return refuse(ExitFailed, QString("Файл не найден: %1").arg(file), "файл не найден");
    *path = info.absoluteFilePath();
    out.line(QString("Выбран файл: %1").arg(*path), true);
    switch (chosen_file_kind(*path)) {
    case ChosenFileKind::Image:
        // Erasing takes its erase images from inside a package, so a single image cannot serve for
        // it.
        if (erase)
            return refuse(ExitFailed, "Для стирания нужен пакет (.zip).",
                          "для стирания нужен пакет");
        return -1;
    case ChosenFileKind::Package:
        return -1;
    case ChosenFileKind::Unknown:
        break;
    }
    return refuse(ExitFailed, "Выбран неверный формат файла.", "неверный формат файла");
}

// Only fills the queue; nothing is run here. Backup jobs go in before the writing jobs, so the
// device's present state is saved before it is changed.
int CliSession::planPackage(const QString &path, bool erase)
{
    // An image is written as it is: there is nothing to unpack and no part to choose, so --only
    // has no effect on it.
    if (chosen_file_kind(path) == ChosenFileKind::Image) {
        if (!options.no_backup)
            run->add_download_queue(false);
        run->appendJobs(image_jobs(path));
        return -1;
    }
    // The folder must be set before unpacking; it lies within the scratch folder, so the
    // destructor removes the unpacked package too.
    run->setPackagePath(PackageLayout::unpackFolder(temp_path));
    QStringList unpack_problems;
    if (!run->unpackPackage(path, &unpack_problems)) {
        // Recorded directly, since unpacking can give several problems and refuse takes a single
        // reason.
        recordNotStarted(unpack_problems, RunEnd::Refused);
        return finish(ExitFailed, "пакет не может быть установлен");
    }
    const QString package = run->packagePath();
    if (!package_has_components(package))
        return refuse(ExitFailed, "Архив не содержит компонентов пакета.",
                      "архив не содержит компонентов пакета");
    const PackageLayout layout(package);
    auto has = [&layout](const char *component) {
        return QFileInfo::exists(layout.component(component));
    };
    // Without --only the list is empty and each part is wanted.
    auto wanted = [this](const char *part) {
        return options.only.isEmpty() || options.only.contains(part);
    };
    UploadChoice choice;
    if (erase) {
        const QString what = options.arguments[0];
        // Expects system, app or settings as the first argument; settings is the remaining case.
        const char *component = what == "system" ? PackageLayout::SystemAppErase
                                : what == "app"  ? PackageLayout::UserAppErase
                                                 : PackageLayout::SettingsErase;
        if (!has(component))
            return refuse(ExitFailed,
                          QString("В пакете нет образа стирания: %1")
                              .arg(PackageLayout::componentInPackage(component)),
                          "в пакете нет образа стирания");
        choice.system_app_erase = what == "system";
        choice.user_app_erase = what == "app";
        choice.settings_erase = what == "settings";
    } else {
        // What the options dialog offers ticked, less what --only leaves out.
        choice.system_app = has(PackageLayout::SystemApp) && wanted("system");
        choice.user_app = has(PackageLayout::UserApp) && wanted("app");
        choice.web_interface = QFileInfo::exists(layout.webInterface()) && wanted("web");
        // The boards have no name of their own for --only: "--only web" chooses them together with
        // the web interface.
        choice.boards = QFileInfo::exists(layout.boards()) && wanted("web");
        choice.settings = QFileInfo::exists(layout.settingsFile()) && wanted("settings");
        // The boards do not count as a chosen part. A package that offers nothing but boards is
        // refused.
        if (!choice.system_app && !choice.user_app && !choice.web_interface && !choice.settings)
            return refuse(ExitFailed, "В пакете нет выбранных частей.",
                          "в пакете нет выбранных частей");
    }
    // One answer for both uses, so that the backup and the writing jobs agree on whether resources
    // are involved.
    const bool resources = package_has_resources(package);
    if (!options.no_backup)
        run->add_download_queue(resources);
    run->appendJobs(choice_jobs(choice, resources, search_cfg_files(package),
                                [this](const QString &line) { out.diagnostic(line); }));
    return -1;
}

// Serves erase as well, telling the two apart by the command. The steps depend on their order: the
// plan needs the run, and the checks for several devices, for fit and for the boot loader need the
// finished plan.
int CliSession::install()
{
    const bool erase = options.command == "erase";
    out.line(erase ? "Стирание програмного обеспечения." : "Загрузка програмного обеспечения.",
             true);
    // A file that cannot be used is refused before USB is waited for or the device touched.
    QString path;
    int refused = checkChosenFile(erase ? options.arguments[1] : options.arguments[0], erase, &path);
    if (refused >= 0)
        return refused;
    refused = checkUsbDevices();
    if (refused >= 0)
        return refused;
    startRun(data + "/backup/");
    waitForMonitors(10000);
    const int ended = planPackage(path, erase);
    if (ended >= 0)
        return ended;
    refused = refuseUsbWithSeveral();
    if (refused >= 0)
        return refused;
    // The check may already have left an outcome with the answerer, and its status is then used;
    // without one the end is a plain refusal.
    if (!run->planFits())
        return finish(answerer.outcome() ? exit_status(*answerer.outcome()) : ExitRefused,
                      "установка не начата: устройство не затронуто");
    const int resumed = planFromBootloader();
    if (resumed >= 0)
        return resumed;
    QString last_line;
    const int status = runPlan(&last_line);
    return finish(status, last_line);
}

int CliSession::planFromBootloader()
{
    if (!run->deviceOnlyInBootloader())
        return -1;
    const JobList plan = run->jobs()->all();
    // When the order for the boot loader equals the plan as it stands, nothing changes for the
    // user and --yes is not needed.
    if (bootloader_first_jobs(plan) == plan)
        return -1;
    // The writes over USB before the device's files are backed up: the order changes, so the
    // user asks for it.
    if (!options.yes)
        return refuse(ExitRefused,
                      "Устройство в режиме обновления ПО и не отвечает в сети (возможно, прежний "
                      "запуск был прерван): его файлы и настройки сейчас скопировать нельзя. "
                      "Чтобы сначала выполнить запись по USB, а файлы скопировать, когда "
                      "устройство появится в сети, повторите команду с --yes.",
                      "установка не начата: устройство не затронуто");
    run->planFromBootloader();
    return -1;
}

// install reads the command from the options, so this works only in a session whose command is
// erase.
int CliSession::erase() { return install(); }

int CliSession::leave()
{
    const int refused = checkUsbDevices();
    if (refused >= 0)
        return refused;
    startRun(data + "/backup/");
    // The queue is still empty here; the check goes by the command's name.
    const int several = refuseUsbWithSeveral();
    if (several >= 0)
        return several;
    waitForMonitors(10000);
    // Checked after the wait, since the presence is known only from the monitor's report. Only
    // exactly one device in its boot loader will do.
    if (monitors->dfuPresence() != DFU_PRESENCE_ONE)
        return refuse(ExitNoDevice, "Устройство не в режиме обновления ПО.",
                      "устройство не в режиме обновления ПО", RunEnd::NoDevice);
    // Queued only now, so that a refusal above leaves no job behind.
    run->jobs()->add(JobCommand::LeaveDfu);
    QString last_line;
    const int status = runPlan(&last_line);
    return finish(status, last_line);
}
