// A whole backup and a whole installation run by JobRun alone: no window, no widget library,
// its questions answered from a script, against the USB stand-in and the network stand-in.

#include "data_paths.h"
#include "device_catalog.h"
#include "dfu_ops.h"
#include "dfucheckworker.h"
#include "file_trees.h"
#include "ftp_servers.h"
#include "ipcheckworker.h"
#include "job_command.h"
#include "job_planner.h"
#include "job_run.h"
#include "package_layout.h"
#include "plan_check.h"
#include "run_monitors.h"
#include "sample_controller.h"
#include "scripted_answerer.h"
#include "settings_adapter.h"
#include "settings_fixture.h"
#include "test_main.h"
#include "uploadqueue.h"

#include <usbsim/presets.h>
#include <usbsim/testbed.h>

#include <quazip.h>
#include <quazipfile.h>

#include <QCoreApplication>
#include <QDirIterator>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>

namespace sc = sample_controller;

namespace {

constexpr uint32_t flash_size = 64 * 1024;
const char *const device_address = "127.0.0.2";
const char *const put_in_dfu_mode =
    "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.";

// The device's tree below resources/, its settings where a package keeps them, and its flash.
Files backup_of(const Files &device_tree, const QByteArray &flash)
{
    Files want;
    for (auto it = device_tree.cbegin(); it != device_tree.cend(); ++it)
        if (!it.key().endsWith('/')) // folders get no entries of their own
            want["resources/" + it.key()] = it.value();
    want["resources/upload/settings1.bin"] = device_tree["settings1.bin"];
    want["resources/upload/settings2.bin"] = device_tree["settings2.bin"];
    want["firmware/system_app/backup_system_app.bin"] = flash;
    return want;
}

// Waits in an event loop of its own, as a question's dialog does: objects the run has handed
// to deleteLater stay until the run's own loop gets back (QTest::qWait would delete them).
bool wait_until(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

// True when every line of `in_order` is found in `lines`, each after the one before.
QString first_out_of_order(const QStringList &lines, const QStringList &in_order)
{
    int at = -1;
    for (const QString &line : in_order) {
        const int next = lines.indexOf(line, at + 1);
        if (next <= at)
            return line;
        at = next;
    }
    return QString();
}

// The FTP sessions' progress as told, one list per session (each ends with `over`).
QList<QList<TransferProgress>> transfer_sessions(const QList<TransferProgress> &told)
{
    QList<QList<TransferProgress>> sessions;
    QList<TransferProgress> current;
    for (const TransferProgress &p : told) {
        if (!p.over) {
            current << p;
        } else if (!current.isEmpty()) {
            sessions << current;
            current.clear();
        }
    }
    return sessions;
}

// What is wrong with one session's progress: counts that go back, done beyond what is known,
// totals that change once final, or an end short of the totals. Empty when it is sound.
QString transfer_fault(const QList<TransferProgress> &session)
{
    for (int i = 0; i < session.size(); ++i) {
        const TransferProgress &p = session[i];
        if (p.files_done > p.files_total || p.bytes_done > p.bytes_total)
            return QString("more done than known at %1").arg(i);
        if (i == 0)
            continue;
        const TransferProgress &b = session[i - 1];
        if (p.files_done < b.files_done || p.bytes_done < b.bytes_done ||
            p.files_total < b.files_total || p.bytes_total < b.bytes_total)
            return QString("went back at %1").arg(i);
        if (b.totals_final && (!p.totals_final || p.files_total != b.files_total ||
                               p.bytes_total != b.bytes_total))
            return QString("final totals changed at %1").arg(i);
    }
    const TransferProgress &last = session.last();
    if (!last.totals_final || last.files_done != last.files_total ||
        last.bytes_done != last.bytes_total)
        return QString("ended at %1 of %2 files, %3 of %4 bytes")
            .arg(last.files_done)
            .arg(last.files_total)
            .arg(last.bytes_done)
            .arg(last.bytes_total);
    return QString();
}

} // namespace

class TestJobRun : public QObject
{
    Q_OBJECT

    usbsim::Testbed usb;
    usbsim::SimDevice *device = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<DeviceSimProcess> net;
    ScriptedAnswerer *answerer = nullptr;
    JobRun *run = nullptr;
    std::unique_ptr<RunMonitors> monitors;
    bool dfu_up = false;
    bool ip_up = false;
    QString data;

    QString mode_file() const { return dir->path() + "/device.mode"; }

    QString mode_file_text() const
    {
        QFile f(mode_file());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
    }

    QList<QJsonObject> http_record() const
    {
        QList<QJsonObject> out;
        QFile f(net->recordPath());
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }

    QStringList backup_archives() const
    {
        QStringList out;
        for (const QString &n : QDir(data + "/backup").entryList({"*.zip"}, QDir::Files))
            out << data + "/backup/" + n;
        return out;
    }

    // The controller runs its application: on the network, not on USB.
    bool start_controller()
    {
        dir = std::make_unique<QTemporaryDir>();
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        devdef.label = "controller";
        devdef.modeFile = mode_file().toStdString();
        devdef.startMode = usbsim::Mode::Application;
        device = &usb.add(devdef);
        const QByteArray flash = sc::flash_image(flash_size);
        device->write(sc::flash_base, std::vector<uint8_t>(flash.begin(), flash.end()));
        net = std::make_unique<DeviceSimProcess>();
        if (!net->start(device_address, {"--mode-file", mode_file(), "--reboot-down-ms", "1500"},
                        false)) {
            qWarning("devicesim: %s", qPrintable(net->error));
            return false;
        }
        return sc::write_tree(net->root(), sc::ftp_tree());
    }

    // The run and the two presence monitors wired to it.
    void start_run()
    {
        answerer = new ScriptedAnswerer;
        run = new JobRun(answerer, data + "/temp/", data + "/backup/");
        monitors = std::make_unique<RunMonitors>(run, device_address);
        connect(monitors.get(), &RunMonitors::ipPresenceChanged, this,
                [this](bool up) { ip_up = up; });
        connect(monitors.get(), &RunMonitors::dfuPresenceChanged, this,
                [this](int presence) { dfu_up = presence == DFU_PRESENCE_ONE; });
    }

    // The user presses the boot button, then "Повторить".
    ScriptedAnswerer::Answer boot_button_then_retry()
    {
        return {put_in_dfu_mode, "Повторить", [this] {
                    device->plug(usbsim::Mode::Bootloader);
                    QVERIFY(wait_until([this] { return dfu_up; }, 10000));
                }};
    }

    bool wait_run_end(int ms)
    {
        return wait_until(
            [this] {
                return !answerer->lines().filter("Загрузка завершена").isEmpty() &&
                       run->jobs()->isEmpty() && !run->dfuCommandRunning() &&
                       !run->archiveRunning();
            },
            ms);
    }

    static void use_settings() { settings_fixture::store_stand_in_settings(device_address); }

private slots:
    void initTestCase()
    {
        // The data folder as the program makes it.
        data = app_data_path();
        QCOMPARE(data, qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade");
        QVERIFY(QFileInfo(data).isDir());
        QVERIFY(read_device_types(QCoreApplication::applicationDirPath() +
                                      "/ConfigurationData/controllers_dfu.xml",
                                  device_types));
    }

    void init()
    {
        QDir(data + "/backup").removeRecursively();
        QDir(data + "/temp").removeRecursively();
        use_settings();
        dfu_up = ip_up = false;
    }

    void cleanup()
    {
        monitors.reset();
        delete run;
        run = nullptr;
        delete answerer;
        answerer = nullptr;
        for (usbsim::SimDevice *d : usb.devices())
            usb.remove(*d);
        device = nullptr;
        net.reset();
        dir.reset();
    }

    void wholeBackup()
    {
        QVERIFY(start_controller());
        const Files device_before = read_tree(net->root());
        const QByteArray flash = sc::flash_image(flash_size);
        start_run();
        QVERIFY(wait_until([this] { return ip_up; }, 10000));

        // As the backup button plans it: copy, read-out, archive, and back to the application.
        answerer->script = {boot_button_then_retry()};
        run->add_download_queue(true);
        run->jobs()->add(JobCommand::LeaveDfu);
        run->uploadQueueNext();
        QVERIFY(wait_run_end(60000));

        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        QCOMPARE(answerer->asked, QStringList{QString("Выбор действия.|") + put_in_dfu_mode});
        QCOMPARE(answerer->kinds, QList<QuestionKind>{QuestionKind::RetryNotInBootloader});
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        // The run's end told as a value, with the archive it made.
        QCOMPARE(answerer->outcomes.size(), 1);
        QCOMPARE(answerer->outcomes[0].end, RunEnd::Done);
        QCOMPARE(answerer->outcomes[0].archives, archives);
        QCOMPARE(answerer->outcomes[0].last_line, QString("Загрузка завершена."));
        QVERIFY(!answerer->outcomes[0].flash_only);
        const Files want = backup_of(device_before, flash);
        const Files got = archive_entries(archives[0]);
        QCOMPARE(got.keys(), want.keys());
        QVERIFY(got == want);

        const QStringList lines = answerer->lines();
        const QString missing = first_out_of_order(
            lines, {"Выгрузка по FTP...", "Копирование: settings1.bin",
                    "Создание резервной копии ПО успешно завершено.",
                    "Архивирование: " + archives[0], "Выход из режима обновления ПО...",
                    "Загрузка завершена."});
        QVERIFY2(missing.isEmpty(), qPrintable("not in order: " + missing));
        QCOMPARE(lines.filter("Загрузка завершена").size(), 1);
        QVERIFY2(answerer->red_lines().isEmpty(), qPrintable(answerer->red_lines().join("; ")));

        // The device is as it was, running its application again, and heard no HTTP command.
        QCOMPARE(read_tree(net->root()), device_before);
        QCOMPARE(bytes(device->read(sc::flash_base, flash_size)), flash);
        QCOMPARE(device->mode(), usbsim::Mode::Application);
        QCOMPARE(mode_file_text(), QString("application"));
        QVERIFY(http_record().isEmpty());
        QCOMPARE(answerer->options_again, 0);

        // The copy of the tree told its files and bytes as it went, its totals found as the
        // listings came, and ended at all of them.
        const QList<QList<TransferProgress>> sessions = transfer_sessions(answerer->transfers);
        QCOMPARE(sessions.size(), 1);
        const QList<TransferProgress> &copy = sessions[0];
        QVERIFY2(transfer_fault(copy).isEmpty(), qPrintable(transfer_fault(copy)));
        int files = 0;
        qint64 bytes = 0;
        for (auto it = device_before.cbegin(); it != device_before.cend(); ++it) {
            if (!it.key().endsWith('/')) {
                ++files;
                bytes += it.value().size();
            }
        }
        QVERIFY(!copy[0].upload);
        QCOMPARE(copy.last().files_total, files);
        QCOMPARE(copy.last().bytes_total, bytes);
        QVERIFY(copy.size() > files); // files one by one, and listings between them
        QVERIFY(!copy[0].totals_final); // the sub-folders were still to be listed
        QVERIFY(std::any_of(copy.cbegin(), copy.cend(), [](const TransferProgress &p) {
            return p.files_done > 0 && p.files_done < p.files_total;
        }));
    }

    // A controller whose application is not on USB: the leave's watch ends when the run sees
    // the application answer on the network, not when the watch has run its whole length.
    void leaveWatchEndsWhenTheNetworkIsBack()
    {
        QVERIFY(start_controller());
        start_run();
        QVERIFY(wait_until([this] { return ip_up; }, 10000));
        device->plug(usbsim::Mode::Bootloader); // the boot button
        QVERIFY(wait_until([this] { return dfu_up && !ip_up; }, 10000));
        const unsigned saved = dfu_leave_watch_ms;
        dfu_leave_watch_ms = 120000; // far longer than the run may take below
        auto restore = qScopeGuard([saved] { dfu_leave_watch_ms = saved; });

        run->jobs()->add(JobCommand::LeaveDfu);
        run->uploadQueueNext();
        QVERIFY(wait_run_end(60000));
        QCOMPARE(answerer->lines().last(), QString("Загрузка завершена."));
        QVERIFY2(answerer->red_lines().isEmpty(), qPrintable(answerer->red_lines().join("; ")));
        QCOMPARE(device->mode(), usbsim::Mode::Application);
        QVERIFY(ip_up);
    }

    // A controller whose application has a run-time DFU interface and is off the network: a
    // read of its flash puts it into its boot loader, and it stays there, its flash holding
    // no system software to start. The USB monitor, off during the commands and not polling
    // again for a long while, knows it at once: the window plans right after such a run for a
    // device in its boot loader off the network, not for the application it last saw.
    void bootloaderKnownAfterTheRunBeforeTheNextPoll()
    {
        dir = std::make_unique<QTemporaryDir>();
        usbsim::Identity app;
        app.product = 0xA3C5;
        app.productName = "Controller";
        usbsim::DeviceSpec devdef = usbsim::withRuntime(usbsim::stm32f4(flash_size / 1024), app);
        devdef.label = "controller";
        devdef.modeFile = mode_file().toStdString();
        devdef.startMode = usbsim::Mode::Application;
        device = &usb.add(devdef);
        const QByteArray blank(int(flash_size), '\xff');
        QCOMPARE(bytes(device->read(sc::flash_base, flash_size)), blank);
        start_run();
        QVERIFY(wait_until([this] { return dfu_up; }, 10000));
        DfuCheckWorker *monitor = monitors->dfu();
        QCOMPARE(int(monitor->mode()), int(DFU_MODE_APPLICATION));
        // From here no poll before the end: a pause begun on the old period has run out before
        // the run starts (a poll then, or one the run's switching off waits for, still finds
        // the application), and every later pause lasts an hour (a stop ends it at once).
        monitor->period_ms = 3600 * 1000;
        QTest::qWait(400);
        QCOMPARE(int(monitor->mode()), int(DFU_MODE_APPLICATION));
        QVERIFY(!run->deviceOnlyInBootloader());

        // The flash alone, as a backup of a device off the network plans it.
        run->add_download_queue(false);
        run->uploadQueueNext();
        QVERIFY(wait_until(
            [this] {
                return !answerer->outcomes.isEmpty() && run->jobs()->isEmpty() &&
                       !run->dfuCommandRunning() && !run->archiveRunning();
            },
            60000));
        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        QVERIFY(answerer->asked.isEmpty());
        QCOMPARE(answerer->outcomes.size(), 1);
        QCOMPARE(answerer->outcomes[0].end, RunEnd::Failed);
        QCOMPARE(answerer->outcomes[0].last_line,
                 QString("Загрузка завершена с ошибками: выход из режима обновления ПО не "
                         "выполнен."));
        const QString missing = first_out_of_order(
            answerer->lines(), {"Создание резервной копии ПО успешно завершено.",
                                "Возврат устройства из режима обновления ПО.",
                                "Выход из режима обновления ПО..."});
        QVERIFY2(missing.isEmpty(), qPrintable("not in order: " + missing));
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        QCOMPARE(archive_entries(archives[0])["firmware/system_app/backup_system_app.bin"], blank);
        QCOMPARE(device->mode(), usbsim::Mode::Bootloader);
        QVERIFY(!ip_up);

        QCOMPARE(int(monitor->mode()), int(DFU_MODE_BOOTLOADER));
        QVERIFY(run->deviceOnlyInBootloader());
    }

    void wholeInstallation_data()
    {
        QTest::addColumn<bool>("boards");
        QTest::addColumn<int>("monitor_ms");
        QTest::newRow("without boards") << false << 200;
        // The boards go up in a moment, long before a slow presence monitor has reported that
        // the device left its boot loader: the next leave step meets a device that is gone.
        QTest::newRow("with boards, slow monitor") << true << 1500;
    }

    void wholeInstallation()
    {
        QFETCH(bool, boards);
        QFETCH(int, monitor_ms);
        QVERIFY(start_controller());
        const Files device_before = read_tree(net->root());
        const QByteArray flash_before = sc::flash_image(flash_size);
        const QString package = dir->path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        start_run();
        monitors->dfu()->period_ms = monitor_ms; // read by its loop at each poll
        QVERIFY(wait_until([this] { return ip_up; }, 10000));

        // As the upload button and the options dialog plan it, with what the dialog offers ticked.
        run->setPackagePath(data + "/temp/upload/");
        QVERIFY(run->unpackPackage(package));
        QVERIFY(package_has_components(run->packagePath()));
        UploadChoice choice;
        choice.system_app = choice.user_app = choice.web_interface = choice.settings = true;
        choice.boards = boards;
        const bool resources = package_has_resources(run->packagePath());
        QVERIFY(resources);
        run->add_backup_queue(resources);
        run->appendJobs(
            choice_jobs(choice, resources, search_cfg_files(run->packagePath())));
        QVERIFY(run->planFits());
        answerer->script = {boot_button_then_retry(),
                            {"Версия системного ПО: &nbsp;32.1.1.3", "Да", {}},
                            {"Файлы настройки network.cfg имеют отличия.", "Перезаписать", {}}};
        run->uploadQueueNext();
        QVERIFY(wait_run_end(120000));

        QVERIFY2(answerer->unexpected.isEmpty(), qPrintable(answerer->unexpected.join("; ")));
        QCOMPARE(answerer->lines().last(), QString("Загрузка завершена."));
        QVERIFY2(answerer->script.isEmpty(), "not every scripted question was asked");
        QCOMPARE(answerer->asked.size(), 3);
        QVERIFY(answerer->asked[1].startsWith("Предупреждение|"));
        QCOMPARE(answerer->asked[2],
                 QString("Выбор действия|Файлы настройки network.cfg имеют отличия."));
        QCOMPARE(answerer->kinds, (QList<QuestionKind>{QuestionKind::RetryNotInBootloader,
                                                       QuestionKind::SystemSoftwareComparison,
                                                       QuestionKind::ConfigurationDiffers}));
        QCOMPARE(answerer->options_again, 1); // the options dialog would come back

        // Flash: the new system software and application in their erased sectors.
        const QByteArray want_flash = sc::flash_with_package_software(flash_before);
        QCOMPARE(bytes(device->read(sc::flash_base, flash_size)), want_flash);

        // FTP tree: the package's resources, the old eds files gone, network.cfg overwritten,
        // the settings taken over from upload/.
        const Files pkg = as_files(sc::package());
        Files want = device_before;
        for (auto it = pkg.cbegin(); it != pkg.cend(); ++it) {
            if (!it.key().startsWith("resources/") || it.key().startsWith("resources/upload/"))
                continue;
            want[it.key().mid(QString("resources/").size())] = it.value();
        }
        want.remove("www/system_od.eds.gz");
        want.remove("www/app_sw_od.eds.gz");
        want["settings1.bin"] = pkg["resources/upload/settings1.bin"];
        want["settings2.bin"] = pkg["resources/upload/settings2.bin"];
        const Files device_after = read_tree(net->root());
        QCOMPARE(device_after.keys(), want.keys());
        QVERIFY(device_after == want);

        // HTTP: the settings take-over and the reboot; the device runs its application.
        QTRY_COMPARE_WITH_TIMEOUT(http_record().size(), 2, 5000);
        QStringList commands;
        for (const QJsonObject &r : http_record())
            commands << r["command"].toString();
        commands.sort();
        QCOMPARE(commands, (QStringList{"apply_settings", "reboot"}));
        QCOMPARE(device->mode(), usbsim::Mode::Application);
        QCOMPARE(mode_file_text(), QString("application"));

        // The backup made first holds the device as it was.
        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        QVERIFY(archive_entries(archives[0]) == backup_of(device_before, flash_before));
        QCOMPARE(answerer->outcomes.size(), 1);
        QCOMPARE(answerer->outcomes[0].end, RunEnd::Done);
        QCOMPARE(answerer->outcomes[0].archives, archives);

        const QStringList lines = answerer->lines();
        const QString missing = first_out_of_order(
            lines, {"Выгрузка по FTP...", "Создание резервной копии ПО успешно завершено.",
                    "Архивирование: " + archives[0], "Обновление ПО успешно завершено.",
                    "Выход из режима обновления ПО...", "Удаление файлов на устройстве...",
                    "Выбрана перезапись.", "Загрузка по FTP...",
                    "Запрос на перезапись настроек устройства.", "Перезагрузка устройства.",
                    "Загрузка завершена."});
        QVERIFY2(missing.isEmpty(), qPrintable("not in order: " + missing));
        QCOMPARE(lines.filter("Обновление ПО успешно завершено.").size(), 2);
        QCOMPARE(lines.filter("Загрузка завершена").size(), 1);
        QVERIFY(answerer->diagnostics().contains("Файл modbus_mappings.cfg на устройстве идентичен"));
        // One leave request; the later leave steps send none: the run saw the device leave,
        // and the engine, asked at the step, finds it gone from its boot loader.
        QCOMPARE(lines.filter("Выход из режима обновления ПО...").size(), 1);
        QCOMPARE(answerer->diagnostics().contains("command: upload_FTP, file_name: boards"), boards);

        // Every FTP session told its files and bytes; an upload knew its totals before its
        // first file, and the package's resources went up as the package holds them, but for
        // the names the root upload leaves out.
        const QList<QList<TransferProgress>> sessions = transfer_sessions(answerer->transfers);
        QVERIFY(sessions.size() >= 3);
        const QStringList left_out = PackageLayout(run->packagePath()).rootUploadLeftOut();
        int www_files = 0;
        qint64 www_bytes = 0;
        for (auto it = pkg.cbegin(); it != pkg.cend(); ++it) {
            QStringList parts = it.key().split('/', Qt::SkipEmptyParts);
            if (it.key().endsWith('/') || parts.isEmpty() || parts.takeFirst() != "resources")
                continue;
            if (std::none_of(parts.cbegin(), parts.cend(),
                             [&left_out](const QString &part) { return left_out.contains(part); })) {
                ++www_files;
                www_bytes += it.value().size();
            }
        }
        bool www_seen = false;
        for (const QList<TransferProgress> &session : sessions) {
            QVERIFY2(transfer_fault(session).isEmpty(), qPrintable(transfer_fault(session)));
            if (!session[0].upload)
                continue;
            QVERIFY(session[0].totals_final);
            QCOMPARE(session[0].files_done, 0);
            www_seen = www_seen || (session[0].files_total == www_files &&
                                    session[0].bytes_total == www_bytes && www_files > 1);
        }
        QVERIFY(www_seen);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestJobRun)

#include "test_job_run.moc"
