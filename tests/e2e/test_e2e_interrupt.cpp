// Runs stopped halfway by the user, through the window: its close during a backup's flash read
// and during an installation's write, and its "Отмена" button. The current step is finished (a
// write never cut off), what was read is archived, the device is sent back to its application,
// and the last line says that the run was interrupted and what it did not do.

#include "e2e_bed.h"
#include "test_main.h"

#include <QProgressBar>

using namespace e2e;
namespace sc = sample_controller;

namespace {

// DFU requests that move data: UPLOAD (2) or DNLOAD (1) blocks of a DfuSe transfer.
int data_blocks(const usbsim::SimDevice &dev, uint8_t request)
{
    int n = 0;
    for (const usbsim::LoggedRequest &r : dev.requests())
        if (r.kind == usbsim::LoggedRequest::Kind::Control &&
            (r.setup.bmRequestType & 0x60) == 0x20 && r.setup.bRequest == request &&
            r.setup.wValue >= 2 && r.setup.wLength > 0)
            ++n;
    return n;
}

qint64 bytes_below(const QString &folder)
{
    qint64 n = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        n += it.fileInfo().size();
    }
    return n;
}

constexpr uint8_t dnload = 1;
constexpr uint8_t upload = 2;

} // namespace

class TestE2eInterrupt : public QObject
{
    Q_OBJECT

    Bed bed;

    // With TOVRA_SCREENSHOTS set to a folder (and a real display, e.g. Xvfb), the window as the
    // user sees it at this point.
    void screenshot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("TOVRA_SCREENSHOTS");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        QVERIFY(bed.w().grab().save(folder + "/" + name + ".png"));
    }

    // The controller with a run-time DFU interface (the program switches it into its boot
    // loader itself), its flash read and written slowly enough to be interrupted midway.
    bool start_slow_controller(bool do_backup)
    {
        usbsim::TimingProfile t = usbsim::TimingProfile::stm32f4Max(true);
        t.frameUs = 5000;
        bed.timing = t;
        Bed::use_settings(5000, do_backup);
        if (!bed.start_controller(usbsim::Mode::Application, {}, true))
            return false;
        bed.open_window();
        return bed.wait_network(true) && bed.wait_for_label("dfu_status_L", in_dfu_mode);
    }

    bool wait_for(const std::function<bool()> &ready, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (!ready()) {
            if (t.elapsed() > ms)
                return false;
            QTest::qWait(5);
        }
        return true;
    }

    QPushButton *cancel_button() { return bed.w().findChild<QPushButton *>("cancel_B"); }

    // The whole package chosen with every component; the comparison of the system software
    // answered "Да". Returns once its write has begun.
    bool start_installation(ModalHelper &modal, const QString &package)
    {
        QStringList dfu_questions;
        choose_file(modal, package);
        modal.press("Загрузить отмеченное");
        answer_question(modal, &dfu_questions, "Да");
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        return wait_for([&] { return data_blocks(*bed.device, dnload) >= 1; });
    }

    QString make_package()
    {
        const QString package = bed.dir->path() + "/tovra-plc32-1.1.3.zip";
        return sc::write_zip(package, sc::package()) ? package : QString();
    }

    // After an installation stopped during its write of the system software: that written
    // whole, nothing else on the device changed, the device back in its application.
    void expect_system_software_only(const QByteArray &flash_before, const Files &tree_before)
    {
        const QByteArray now = bytes(bed.device->read(sc::flash_base, flash_size));
        const QByteArray system = sc::package_system_software();
        QCOMPARE(now.left(system.size()), system);
        QCOMPARE(now.mid(int(sc::system_area_length)),
                 flash_before.mid(int(sc::system_area_length)));
        QCOMPARE(read_tree(bed.net->root()), tree_before);
        QVERIFY(bed.http_record().isEmpty());
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
    }

private slots:
    void init() { remove_backups_and_leftovers(); }

    void cleanup() { bed.tear_down(); }

    // Closed while the backup reads the flash: the read is finished and archived with the
    // device's files, the device sent back, the scratch folder gone with the window.
    void closeDuringABackup()
    {
        QVERIFY(start_slow_controller(true));
        const Files device_before = read_tree(bed.net->root());
        const QByteArray flash = sc::flash_image(flash_size);

        bed.w().findChild<QPushButton *>("btnDownload")->click();
        QVERIFY(wait_for([this] { return data_blocks(*bed.device, upload) >= 2; }));
        QVERIFY(!bed.w().close()); // held back: the read goes on
        QVERIFY(bed.w().isVisible());
        QVERIFY(bed.window_lines().contains(
            "Идёт операция с устройством по USB: программа закроется после её завершения."));
        screenshot("close-during-backup");
        QVERIFY(wait_for([this] { return !bed.w().isVisible(); }, 60000));
        screenshot("close-during-backup-ended");

        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        Files want;
        for (auto it = device_before.cbegin(); it != device_before.cend(); ++it)
            want["resources/" + it.key()] = it.value();
        want["resources/upload/settings1.bin"] = device_before["settings1.bin"];
        want["resources/upload/settings2.bin"] = device_before["settings2.bin"];
        want.remove("resources/upload/");
        want["firmware/system_app/backup_system_app.bin"] = flash;
        verify_archive(archives[0], want);
        if (QTest::currentTestFailed())
            return;

        const QStringList lines = bed.window_lines();
        QCOMPARE(lines.last(), QString("Выполнение прервано закрытием программы: резервная копия "
                                       "сохранена: %1; невыполненных шагов не осталось.")
                                   .arg(archives[0]));
        QVERIFY(lines.contains("Архивирование: " + archives[0]));
        QVERIFY2(lines.filter("Загрузка завершена").isEmpty(), qPrintable(lines.join("\n")));
        // The scratch folder is removed when the window is closed; the staging folder before.
        QVERIFY(!QFileInfo::exists(data_folder() + "/temp/download"));
        QVERIFY(!QFileInfo::exists(data_folder() + "/temp"));
        QVERIFY(bed.window_lines().indexOf("Выход из режима обновления ПО...") >
                lines.indexOf("Архивирование: " + archives[0]));
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
        QCOMPARE(read_tree(bed.net->root()), device_before);
    }

    // Closed while the device's files are copied: the copy, which writes nothing to the device,
    // stops at once; the files that came over are archived whole, the flash is not read, the
    // device never leaves its application, and the window closes.
    void closeDuringTheFileCopy()
    {
        QVERIFY(start_slow_controller(true));
        QByteArray big(24 * 1024 * 1024, '\0');
        quint32 x = 11;
        for (char &c : big) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        QVERIFY(sc::write_tree(bed.net->root(), {{"events/trace.bin", big}}));
        const Files device_before = read_tree(bed.net->root());

        bed.w().findChild<QPushButton *>("btnDownload")->click();
        QVERIFY(wait_for([] { return bytes_below(data_folder() + "/temp") > (1 << 20); }));
        bed.w().close();
        QVERIFY(wait_for([this] { return !bed.w().isVisible(); }, 30000));
        screenshot("close-during-file-copy-ended");

        const QStringList archives = backup_archives();
        QCOMPARE(archives.size(), 1);
        const Files got = archive_entries(archives[0]);
        QVERIFY(!got.isEmpty());
        for (auto it = got.cbegin(); it != got.cend(); ++it) {
            QVERIFY2(it.key().startsWith("resources/"), qPrintable(it.key()));
            const QString name = it.key().mid(QString("resources/").size());
            QVERIFY2(device_before.value(name) == it.value(), qPrintable(name));
        }
        QCOMPARE(bed.last_line(),
                 QString("Выполнение прервано закрытием программы: резервная копия сохранена: %1; "
                         "не скопировано: часть файлов и настроек устройства, системное ПО.")
                     .arg(archives[0]));
        QCOMPARE(bed.detach_requests(), 0);
        QCOMPARE(bed.mode_file_text(), QString("application"));
        QVERIFY(!QFileInfo::exists(data_folder() + "/temp"));
    }

    // Closed while the system software is written: the write is finished, nothing after it is
    // done, and the last line names what was not installed.
    void closeDuringAnInstallation()
    {
        QVERIFY(start_slow_controller(false));
        const QByteArray flash_before = sc::flash_image(flash_size);
        const Files tree_before = read_tree(bed.net->root());
        const QString package = make_package();
        QVERIFY(!package.isEmpty());

        ModalHelper modal;
        QVERIFY(start_installation(modal, package));
        QVERIFY(!bed.w().close());
        QVERIFY(bed.w().isVisible());
        screenshot("close-during-install");
        QVERIFY(wait_for([this] { return !bed.w().isVisible(); }, 120000));
        screenshot("close-during-install-ended");
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.allAnswered()); // no options dialog again, no configuration question

        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains("Обновление ПО успешно завершено."));
        QCOMPARE(lines.last(), QString("Выполнение прервано закрытием программы: не установлено: "
                                       "прикладное ПО, Web интерфейс, настройки."));
        QVERIFY2(lines.filter("Загрузка завершена").isEmpty(), qPrintable(lines.join("\n")));
        expect_system_software_only(flash_before, tree_before);
        QVERIFY(!QFileInfo::exists(data_folder() + "/temp"));
    }

    // "Отмена" during the write: shown while the run goes on, it ends the run after the write
    // as the close does; the window stays, its buttons usable again.
    void cancelButtonEndsTheRunAfterTheCurrentStep()
    {
        QVERIFY(start_slow_controller(false));
        const QByteArray flash_before = sc::flash_image(flash_size);
        const Files tree_before = read_tree(bed.net->root());
        const QString package = make_package();
        QVERIFY(!package.isEmpty());
        QVERIFY(cancel_button());
        QVERIFY(!cancel_button()->isVisible()); // no run yet

        ModalHelper modal;
        QVERIFY(start_installation(modal, package));
        QVERIFY(cancel_button()->isVisible());
        QVERIFY(cancel_button()->isEnabled());
        screenshot("cancel-button-during-run");
        QTest::mouseClick(cancel_button(), Qt::LeftButton);
        QVERIFY(bed.window_lines().contains(
            "Отмена: текущий шаг будет завершён, дальше в устройство ничего не записывается."));
        QVERIFY(!cancel_button()->isEnabled());
        QVERIFY(bed.w().jobs()->all().size() > 1); // the write still runs, the rest waits
        screenshot("cancel-button-pressed");
        QVERIFY(wait_for([this] { return bed.w().jobs()->isEmpty() && !cancel_button()->isVisible(); },
                         120000));
        QVERIFY(bed.w().isVisible());
        QVERIFY(bed.w().findChild<QPushButton *>("btnUpload")->isEnabled());
        screenshot("cancel-button-run-ended");
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.allAnswered());

        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains("Обновление ПО успешно завершено."));
        QCOMPARE(lines.last(), QString("Выполнение прервано пользователем: не установлено: "
                                       "прикладное ПО, Web интерфейс, настройки."));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QVERIFY2(lines.filter("Загрузка завершена").isEmpty(), qPrintable(lines.join("\n")));
        expect_system_software_only(flash_before, tree_before);
    }

    // "Отмена" while the check before the write reads the device: the write is not begun, its
    // question not asked, the flash left as it was, the device sent back to its application.
    void cancelButtonBeforeTheWriteBegins()
    {
        QVERIFY(start_slow_controller(false));
        const QByteArray flash_before = sc::flash_image(flash_size);
        const QString package = make_package();
        QVERIFY(!package.isEmpty());

        ModalHelper modal;
        choose_file(modal, package);
        modal.press("Загрузить отмеченное");
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(wait_for([this] { return data_blocks(*bed.device, upload) >= 2; }));
        QTest::mouseClick(cancel_button(), Qt::LeftButton);
        QVERIFY(wait_for([this] { return bed.w().jobs()->isEmpty() && !cancel_button()->isVisible(); },
                         120000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(modal.seen().size(), 1); // the options dialog: no question after it
        QCOMPARE(modal.seen()[0].title, QString("Опции загрузки"));

        QCOMPARE(data_blocks(*bed.device, dnload), 0);
        QCOMPARE(bytes(bed.device->read(sc::flash_base, flash_size)), flash_before);
        const QStringList lines = bed.window_lines();
        QVERIFY(lines.contains("Выполнение прервано: запись в устройство не начинается."));
        QCOMPARE(lines.last(),
                 QString("Выполнение прервано пользователем: не установлено: системное ПО, "
                         "прикладное ПО, Web интерфейс, настройки; процесс обновления системного "
                         "ПО прерван."));
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eInterrupt)
#include "test_e2e_interrupt.moc"
