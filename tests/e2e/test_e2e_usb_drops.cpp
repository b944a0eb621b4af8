// The controller falls off USB during an installation, as a cable pulled or a glitch does it, and
// comes back in its boot loader a moment later, or not at all: what the run says it did and
// what it leaves the controller running. No line of success for what was not done.
#include "e2e_bed.h"
#include "test_files.h"
#include "test_main.h"

#include <QTimer>

using namespace e2e;
namespace sc = sample_controller;

class TestE2eUsbDrops : public QObject
{
    Q_OBJECT

    Bed bed;

    QString write_file(const QString &name, const QByteArray &content)
    {
        return write_file_below(bed.dir->path(), name, content);
    }

    QByteArray flash() { return bytes(bed.device->read(sc::flash_base, flash_size)); }

    // With TOVRA_SCREENSHOTS set to a folder (and a real display, e.g. Xvfb), the window as the
    // user sees it at this point.
    void screenshot(const QString &name)
    {
        const QString folder = qEnvironmentVariable("TOVRA_SCREENSHOTS");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        QTest::qWait(300);
        QVERIFY(bed.w().grab().save(folder + "/" + name + ".png"));
    }

    // The running controller (its application with a run-time DFU interface), the window
    // watching it.
    void start(bool do_backup = false)
    {
        Bed::use_settings(3000, do_backup);
        QVERIFY(bed.start_controller(usbsim::Mode::Application, {}, true));
        bed.open_window();
        QVERIFY(bed.wait_network(true));
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode)); // its run-time interface
    }

    // Falls off after `blocks` data blocks (read or written) and stays away; when `back_ms` is
    // not negative, it is back in its boot loader that long after it fell off.
    void fall_off_after(int blocks, int back_ms, QTimer *watch)
    {
        usbsim::Faults faults;
        faults.disconnectAfterBlocks = blocks;
        faults.disconnectReturns = false;
        bed.device->setFaults(faults);
        if (back_ms < 0)
            return;
        watch->setInterval(20);
        // Gone after it was seen in its boot loader: the detach into it takes it off the bus too.
        auto seen_in_bootloader = std::make_shared<bool>(false);
        connect(watch, &QTimer::timeout, this, [this, watch, back_ms, seen_in_bootloader] {
            if (bed.device->present()) {
                *seen_in_bootloader =
                    *seen_in_bootloader || bed.device->mode() == usbsim::Mode::Bootloader;
                return;
            }
            if (!*seen_in_bootloader)
                return;
            watch->stop();
            QTimer::singleShot(back_ms, watch, [this] { // not after the test
                bed.device->setFaults({});
                bed.device->plug(usbsim::Mode::Bootloader);
            });
        });
        watch->start();
    }

    QString system_image()
    {
        return write_file("system.dfu",
                          sc::dfuse_file(sc::flash_base, sc::system_software(1, 3, 0x33)));
    }

    bool install(ModalHelper &modal, const QString &file)
    {
        choose_file(modal, file);
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        return bed.wait_run_end(modal, before, 120000);
    }

private slots:
    void init() { remove_backups_and_leftovers(); }
    void cleanup() { bed.tear_down(); }

    // It falls off while its memory is read for the check and is back in its boot loader a
    // second later: the run says the check broke off, and sends it back to its application
    // once it is there again; nothing is written.
    void dropDuringTheCheckThenBack()
    {
        start();
        const QByteArray before = flash();
        const int log_before = file_log_text().size();
        QTimer watch;
        fall_off_after(3, 1000, &watch);
        ModalHelper modal;
        QVERIFY(install(modal, system_image()));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.seen().isEmpty()); // no question of the check: it read nothing whole
        const QStringList lines = bed.window_lines();
        QVERIFY2(lines.contains("Устройство отключилось во время чтения его памяти для проверки "
                                "совместимости: ничего не записано. Переведите устройство в "
                                "режим обновления ПО и повторите установку."),
                 qPrintable(lines.join("\n")));
        QVERIFY(!lines.contains("Файл не соответствует конфигурации устройства"));
        const QString file_log = file_log_text().mid(log_before);
        QVERIFY2(!file_log.contains("выход из режима обновления ПО не требуется"),
                 qPrintable(file_log));
        QVERIFY(lines.contains("Выход из режима обновления ПО..."));
        QCOMPARE(bed.last_line(), QString("Загрузка завершена с ошибками: процесс обновления "
                                          "системного ПО прерван."));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
        QCOMPARE(bed.device->mode(), usbsim::Mode::Application);
        QCOMPARE(flash(), before);
        screenshot("drop-during-check");
    }

    // It falls off during the check and does not come back: the run cannot send it back, and
    // says so, with what to do; no line says the leave was done or not needed.
    void dropDuringTheCheckNotBack()
    {
        start();
        const int log_before = file_log_text().size();
        QTimer watch;
        fall_off_after(3, -1, &watch);
        ModalHelper modal;
        QVERIFY(install(modal, system_image()));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QStringList lines = bed.window_lines();
        const QString not_back =
            "Выход из режима обновления ПО не выполнен: устройство отключилось от USB и не "
            "вернулось. Подключите устройство к USB; если оно осталось в режиме обновления "
            "ПО, повторите установку или резервное копирование.";
        QVERIFY2(lines.contains(not_back), qPrintable(lines.join("\n")));
        QCOMPARE(colour_of(not_back), QString("red"));
        const QString file_log = file_log_text().mid(log_before);
        QVERIFY2(!file_log.contains("выход из режима обновления ПО не требуется"),
                 qPrintable(file_log));
        QVERIFY2(!file_log.contains("Операция успешно завершена."), qPrintable(file_log));
        QCOMPARE(bed.last_line(), QString("Загрузка завершена с ошибками: процесс обновления "
                                          "системного ПО прерван; выход из режима обновления ПО "
                                          "не выполнен."));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QVERIFY(!bed.device->present());
        screenshot("drop-during-check-not-back");
    }

    // It falls off while the backup reads its memory and is back in its boot loader a second
    // later: the backup says the copy was not made, and the run sends it back to its
    // application once it is there again.
    void dropDuringTheBackupReadThenBack()
    {
        start();
        const int log_before = file_log_text().size();
        QTimer watch;
        fall_off_after(3, 1000, &watch);
        ModalHelper modal;
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnDownload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 120000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QStringList lines = bed.window_lines();
        const QString lost = "Устройство отключилось от USB во время чтения его памяти: копия "
                             "системного ПО не сделана. Подключите устройство и повторите.";
        QVERIFY2(lines.contains(lost), qPrintable(lines.join("\n")));
        QVERIFY(lines[lines.indexOf(lost) - 1].startsWith("Причина: чтение памяти по адресу"));
        QVERIFY(!lines.contains("Выгрузка копии системного ПО из устройства успешно завершена."));
        const QString file_log = file_log_text().mid(log_before);
        QVERIFY2(!file_log.contains("выход из режима обновления ПО не требуется"),
                 qPrintable(file_log));
        QVERIFY(lines.contains("Выход из режима обновления ПО..."));
        QVERIFY2(bed.last_line().startsWith("Загрузка завершена с ошибками: "),
                 qPrintable(bed.last_line()));
        QCOMPARE(bed.last_line_colour(), QString("red"));
        QTRY_COMPARE_WITH_TIMEOUT(bed.mode_file_text(), QString("application"), 10000);
        QVERIFY(backup_archives().isEmpty());
        screenshot("drop-during-backup-read");
    }

    // It falls off while the image is written; the retry finds it back in its boot loader and
    // falls off again while the check reads it: each said as the USB drop it is, never as a file
    // that does not fit. A new installation then finds it in its boot loader, off the network,
    // and asks about that, not to connect a device that is on USB.
    void retryAfterADropDuringTheWrite()
    {
        start(true);
        usbsim::Faults faults;
        faults.disconnectAfterDownloadBlocks = 1;
        bed.device->setFaults(faults);
        ModalHelper modal;
        choose_file(modal, system_image());
        modal.press("Да"); // the comparison of system software
        modal.act([this](QWidget *) {
            usbsim::Faults again;
            again.disconnectAfterBlocks = 3; // back, it falls off during the next check
            bed.device->setFaults(again);
        });
        modal.press("Повторить");
        const int before = bed.finished_count();
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QVERIFY(bed.wait_run_end(modal, before, 120000));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QStringList lines = bed.window_lines();
        const QString in_write = "Устройство отключилось во время записи: ПО записано не "
                                 "полностью. Не отключайте устройство, переведите его в режим "
                                 "обновления ПО и повторите запись.";
        const QString in_check = "Устройство отключилось во время чтения его памяти для проверки "
                                 "совместимости: ничего не записано. Переведите устройство в "
                                 "режим обновления ПО и повторите установку.";
        QVERIFY2(lines.contains(in_write) && lines.contains(in_check),
                 qPrintable(lines.join("\n")));
        QVERIFY(lines.indexOf(in_write) < lines.indexOf(in_check));
        QVERIFY(!lines.contains("Файл не соответствует конфигурации устройства"));
        QVERIFY(lines.contains(
            "Устройство оставлено в режиме обновления ПО: системное ПО записано не полностью."));
        QCOMPARE(bed.last_line(), QString("Загрузка завершена с ошибками: процесс обновления "
                                          "системного ПО прерван."));
        QCOMPARE(flash().left(2048), QByteArray(2048, char(0xFF))); // nothing of it starts

        QVERIFY(bed.device->waitPresent(true));
        bed.device->setFaults({});
        QVERIFY(bed.wait_for_label("dfu_status_L", in_dfu_mode));
        QVERIFY(bed.wait_network(false));
        const QString package = bed.dir->path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
        ModalHelper next;
        choose_file(next, package);
        next.press("Загрузить отмеченное");
        next.press("Нет");
        bed.w().findChild<QPushButton *>("btnUpload")->click();
        QTRY_COMPARE_WITH_TIMEOUT(bed.last_line(),
                                  QString("Установка не начата: устройство не затронуто."), 20000);
        QVERIFY2(next.unexpected().isEmpty(), qPrintable(next.unexpected().join("; ")));
        QCOMPARE(next.seen().size(), 2); // the options and the question
        QCOMPARE(next.seen()[1].title, QString("Устройство в режиме обновления ПО"));
        QVERIFY(!bed.window_lines().contains(connect_device));
    }

private:
    QString colour_of(const QString &line)
    {
        const QTextDocument *doc = bed.w().findChild<QTextEdit *>("teLog")->document();
        for (QTextBlock b = doc->lastBlock(); b.isValid(); b = b.previous())
            if (b.text().endsWith(line)) {
                const QColor c = b.begin().fragment().charFormat().foreground().color();
                return c == QColor("red") ? "red" : c == QColor("blue") ? "blue" : c.name();
            }
        return QString();
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestE2eUsbDrops)
#include "test_e2e_usb_drops.moc"
