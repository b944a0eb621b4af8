#include "device_catalog.h"
#include "dfu_window_bed.h"
#include "file_log.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadqueue.h"
#include "window_log.h"

#include <QAbstractButton>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTextEdit>
#include <QTimer>

#include <algorithm>

using namespace dfu_window;

class TestDfuWindow : public QObject, private DfuWindowBed
{
    Q_OBJECT

private slots:
    void init() { start_case(); }
    void cleanup() { end_case(); }

    // Takes the bus from no device to one, two and back to one, and checks the status label, the
    // log and the buttons at each stage.
    void presenceFollowsTheBus()
    {
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_for_dfu_text("Устройство не переведено в режим обновления ПО"));
        QTest::qWait(600); // several polls: the same state is reported once
        QCOMPARE(window_log_lines(w()).filter("Устройство вышло из режима обновления ПО.").size(),
                 1);

        usbsim::SimDevice &first = add_device();
        QVERIFY(wait_in_dfu_mode());
        QVERIFY(window_log_lines(w()).contains("Устройство переведено в режим обновления ПО."));
        auto *upload = w().findChild<QPushButton *>("btnUpload");
        QVERIFY(upload->isEnabled());

        // With two boot loaders the target of a transfer would be ambiguous, so neither upload nor
        // download may be offered.
        add_device(2);
        QVERIFY(wait_for_dfu_text("Более одного устройства в режим обновления ПО"));
        QVERIFY(window_log_lines(w()).contains(
            "Подключено более одного устройства в режим обновления ПО."));
        QVERIFY(!upload->isEnabled());
        QVERIFY(!w().findChild<QPushButton *>("btnDownload")->isEnabled());

        // The device that was there first is the one removed: the window has to recover with the
        // later one, not only when the bus returns to its earlier state.
        bed.remove(first);
        QVERIFY(wait_in_dfu_mode());
        QVERIFY(upload->isEnabled());
    }

    // check_usb_device_count() returns true when the operation may go on. One device passes
    // without a question; two open a modal box, and each block below gives it a different answer:
    // cancel, close, continue anyway, retry.
    void singleDeviceGuard()
    {
        usbsim::SimDevice &first = add_device(1);
        window = std::make_unique<MainWindow>();
        QVERIFY(w().check_usb_device_count()); // one device: no question
        QVERIFY(file_log_text().contains("Найдено устройство: 0483:df11"));

        usbsim::SimDevice &second = add_device(2);
        const QString question = "Подключено более одного устройства. Для корректной работы "
                                 "программы отключите все, кроме одного.";
        {
            // The answer is set up before the call, because check_usb_device_count() does not
            // return until the box has been answered.
            ModalHelper modal;
            modal.press("Отмена");
            QVERIFY(!w().check_usb_device_count());
            QCOMPARE(modal.seen().size(), 1);
            QCOMPARE(modal.seen()[0].title, QString("Выбор действия."));
            QCOMPARE(modal.seen()[0].text, question);
            QVERIFY(window_log_lines(w()).contains("Подключено более одного устройства: 2"));
            QVERIFY(window_log_lines(w()).contains("Отмена операции пользователем."));
        }
        {
            // The window's close button means "Отмена".
            ModalHelper modal;
            // Closing the box and pressing "Отмена" both make the check return false, so the
            // result alone cannot show which one happened. This flag is set only by the fallback
            // below.
            bool stayed_open = false;
            modal.act([&stayed_open](QWidget *box) {
                // Posted with a delay of 0, so that the box closes from its own event loop. The
                // second timer is the fallback: a box still open after 2 s is cancelled by its
                // button, and the case fails instead of hanging. Both timers have the box as
                // context, so they die with it.
                QTimer::singleShot(0, box, [box] { box->close(); });
                QTimer::singleShot(2000, box, [box, &stayed_open] {
                    stayed_open = true;
                    for (QAbstractButton *b : box->findChildren<QAbstractButton *>())
                        if (b->text() == "Отмена")
                            b->click();
                });
            });
            // The block above has already logged a cancel line, so looking for the text would pass
            // even if closing logged nothing. Comparing counts asks for exactly one new line.
            const int cancels =
                window_log_lines(w()).filter("Отмена операции пользователем.").size();
            QVERIFY(!w().check_usb_device_count());
            QVERIFY(!stayed_open);
            QCOMPARE(window_log_lines(w()).filter("Отмена операции пользователем.").size(),
                     cancels + 1);
        }
        {
            ModalHelper modal;
            modal.press("Все равно продолжить");
            QVERIFY(w().check_usb_device_count());
            QVERIFY(window_log_lines(w()).contains("Пропуск проверки пользователем."));
        }
        {
            ModalHelper modal;
            // The second device is removed before the button is pressed, so the retry counts one
            // device and passes. If the old count were used again, a second box would open and the
            // count of seen boxes would be 2.
            modal.act([&](QWidget *) { bed.remove(second); }); // unplugged while asked
            modal.press("Повторить");
            QVERIFY(w().check_usb_device_count());
            QVERIFY(modal.unexpected().isEmpty());
            QCOMPARE(modal.seen().size(), 1);
            QVERIFY(window_log_lines(w()).contains("Повторная попытка операции пользователем."));
        }
        Q_UNUSED(first);
    }

    // Follows one raw image from the job queue to flash. No address is given, and the data has to
    // appear at flash_base.
    void rawImageWrittenAtTheDefaultAddress()
    {
        usbsim::SimDevice &dev = add_device();
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear(); // no catalog: written without compatibility questions
        const QByteArray image = random_bytes(40000, 7);
        const QString path = write_file("raw/system_app.bin", image);
        auto *bar = w().findChild<QProgressBar *>("progressBar");
        QList<int> steps;
        // The values are collected as they pass, since the bar has moved on by the time run_jobs()
        // returns.
        connect(bar, &QProgressBar::valueChanged, this, [&steps](int v) { steps << v; });
        // Drops the requests made while the window was finding the device, so that the log
        // examined below belongs to this run.
        dev.clearRequests();

        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        QVERIFY(window_log_lines(w()).contains("Отсутсттвуют конфигурации устройств."));
        QVERIFY(window_log_lines(w()).contains("Обновление ПО успешно завершено."));
        QCOMPARE(dev.read(flash_base, size_t(image.size())), as_vector(image));
        QVERIFY(steps.contains(25));
        QVERIFY(!bar->isVisible());

        // The presence monitor stayed out of the engine while the worker wrote.
        const auto log = dev.requests();
        // Finds the span from the first DNLOAD to the last. Descriptor reads before and after it
        // are allowed; with writes at indexes 12 and 90, only entries 12 to 90 are searched.
        int first_write = -1, last_write = -1;
        for (int i = 0; i < int(log.size()); ++i)
            if (is_dnload(log[size_t(i)])) {
                if (first_write < 0)
                    first_write = i;
                last_write = i;
            }
        // Needed before the loop: with no write in the log both indexes stay at -1, and the loop
        // would begin by reading log[size_t(-1)].
        QVERIFY(first_write >= 0);
        for (int i = first_write; i <= last_write; ++i)
            QVERIFY2(!is_get_descriptor(log[size_t(i)]), usbsim::describe(log[size_t(i)]).c_str());
    }

    // A params.json in the image's folder sets the address. Here it is 0x08008000, which is 0x8000
    // bytes above flash_base; the 20000 bytes then end at 0x0800CE20, well inside the 64 KiB of
    // flash.
    void paramsJsonChoosesTheAddressOfARawImage()
    {
        usbsim::SimDevice &dev = add_device();
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        const QByteArray image = random_bytes(20000, 9);
        const QString path = write_file("p/system_app.bin", image);
        write_file("p/params.json", R"({"upload_config": {"index_command": "0x08008000"}})");
        // The 32 KiB below the chosen address are kept for comparison. They must survive, which
        // also shows that the erase before the write did not reach below the address.
        const auto before = dev.read(flash_base, 0x8000);
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        QVERIFY(window_log_lines(w()).contains("Обновление ПО успешно завершено."));
        QCOMPARE(dev.read(flash_base + 0x8000, size_t(image.size())), as_vector(image));
        QCOMPARE(dev.read(flash_base, 0x8000), before);
    }

    void capitalBinSuffixIsNotARawImage()
    {
        usbsim::SimDevice &dev = add_device();
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        const auto before = dev.read(flash_base, flash_size);
        const QString path = write_file("caps/system_app.BIN", random_bytes(4096, 3));
        QVERIFY(run_jobs({{"upload_dfu_file", path}, {"leave_dfu", ""}}));
        // Taken as a DFU file, which is not what a DfuSe boot loader takes: refused, with why.
        QVERIFY(window_log_lines(w()).contains(
            "Файл system_app.BIN — не файл DfuSe, а устройство работает по протоколу DfuSe и "
            "прочло бы его как команды. Файл не записан: выберите файл DfuSe (.dfu) или образ "
            "(.bin) с адресом записи."));
        QCOMPARE(window_log_lines(w()).filter("Процесс обновления системного ПО прерван.").size(),
                 1);
        QVERIFY(w().jobs()->isEmpty()); // the failure emptied the run: no leave request
        QVERIFY(dev.present() && dev.mode() == usbsim::Mode::Bootloader);
        QCOMPARE(dev.read(flash_base, flash_size), before);
    }

    // The rows sit on both sides of the limit, which lies 500 bytes above the flash size: 65536 +
    // 501 = 66037 bytes are refused for their size, while 66036 bytes get past that test and are
    // stopped by the next one.
    void sizeChecksBeforeAnyWrite_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<QString>("refusal");
        QTest::newRow("empty") << 0 << "Выбранный пустой файл.";
        QTest::newRow("501 over") << flash_size + 501 << "Превышен допустимый размер файла.";
        QTest::newRow("500 over") << flash_size + 500 << "";
    }

    void sizeChecksBeforeAnyWrite()
    {
        QFETCH(int, size);
        QFETCH(QString, refusal);
        usbsim::SimDevice &dev = add_device();
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        // The temporary folder is shared by the rows, so the size goes into the path and each row
        // has its own file, such as size66037/system_app.bin.
        const QString path = write_file(QString("size%1/system_app.bin").arg(size),
                                        random_bytes(size, 5));
        dev.clearRequests();
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        // is_dnload() matches erase and address commands too, so a false result means that not
        // even the erase was started.
        bool wrote = false;
        for (const auto &r : dev.requests())
            wrote = wrote || is_dnload(r);
        if (refusal.isEmpty()) {
            // Passes the size test; the file check then finds the image larger than the flash.
            QVERIFY(!window_log_lines(w()).contains("Превышен допустимый размер файла."));
            QVERIFY(window_log_lines(w()).contains(
                QString("Образ в файле system_app.bin (%1 байт) больше памяти устройства "
                        "(%2 байт).")
                    .arg(size)
                    .arg(flash_size)));
            QVERIFY(!wrote);
        } else {
            QVERIFY(window_log_lines(w()).contains(refusal));
            QVERIFY(!wrote);
        }
    }

    // A damaged file gets its own red line, before any request of the write.
    void damagedFileIsRefused()
    {
        usbsim::SimDevice &dev = add_device();
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        const auto before = dev.read(flash_base, flash_size);
        // The hex string gives 17 bytes and chop() takes one off again, which leaves 16, the
        // length of a DFU suffix. The file is therefore 3016 bytes long and ends in a suffix whose
        // checksum does not match the content.
        QByteArray image = random_bytes(3000, 4);
        image += QByteArray::fromHex("ffffffffffff1a01554644100000000000"); // suffix, wrong CRC
        image.chop(1);
        const QString path = write_file("crc/system_app.dfu", image);
        dev.clearRequests();
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        QVERIFY(window_log_lines(w()).contains(
            "Файл system_app.dfu повреждён: контрольная сумма не совпадает."));
        QCOMPARE(window_log_lines(w()).filter("Процесс обновления системного ПО прерван.").size(),
                 1);
        // Unchanged flash alone would not prove the refusal came early enough, so the requests are
        // searched as well; a failing check prints the request it found.
        for (const auto &r : dev.requests())
            QVERIFY2(!is_dnload(r), usbsim::describe(r).c_str());
        QCOMPARE(dev.read(flash_base, flash_size), before);
    }

    // The read-back check fails: a red line, the step shown, and the retry question; a
    // rewrite is checked again.
    void verificationFailureAsksToRetry()
    {
        usbsim::SimDevice &dev = add_device();
        usbsim::Faults weak;
        weak.unprogrammedBits.address = flash_base + 0x10;
        weak.unprogrammedBits.mask = 0x01;
        dev.setFaults(weak);
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        QByteArray image(20000, '\0');
        const QString path = write_file("verify/system_app.bin", image);
        auto *label = w().findChild<QLabel *>("progressBarLabel");
        QStringList labels;
        QTimer watch;
        connect(&watch, &QTimer::timeout, this, [&] {
            if (labels.isEmpty() || labels.last() != label->text())
                labels << label->text();
        });
        watch.start(1);
        ModalHelper modal;
        // First answer: the weak cell is mended (as by a second try on real flash), then retry.
        modal.act([&dev](QWidget *) { dev.setFaults({}); });
        modal.press("Повторить");
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QString line =
            "Проверка записи не пройдена: адрес 0x08000010, ожидалось 0x00, прочитано 0x01.";
        QCOMPARE(window_log_lines(w()).filter(line).size(), 1);
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].title, QString("Выбор действия."));
        QCOMPARE(modal.seen()[0].text, line);
        QVERIFY(window_log_lines(w()).contains("Повторная попытка операции пользователем."));
        QVERIFY(window_log_lines(w()).contains("Обновление ПО успешно завершено."));
        QCOMPARE(dev.read(flash_base, size_t(image.size())), as_vector(image));
        // The read-back is shown as such, by its bytes once they come.
        QVERIFY2(std::any_of(labels.cbegin(), labels.cend(),
                             [](const QString &l) { return l.startsWith("Проверка записи"); }),
                 qPrintable(labels.join(" | ")));
        QVERIFY(!window_log_lines(w()).contains("Обновление системного ПО завершилось неудачно."));
    }

    // The device leaves the bus halfway through: one red line says so, then the retry question.
    void deviceLeavingDuringTheWriteAsksToRetry()
    {
        usbsim::SimDevice &dev = add_device();
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        const QString path = write_file("gone/system_app.bin", random_bytes(40000, 2));
        usbsim::Faults gone;
        // The device drops off the bus after five blocks, with the image only partly written. The
        // fault is set after the window has found the device and before the run begins.
        gone.disconnectAfterBlocks = 5;
        dev.setFaults(gone);
        ModalHelper modal;
        modal.press("Отмена");
        // The leave_dfu job is queued to show that cancelling empties the rest of the run: a
        // device with half an image must not be told to start it.
        QVERIFY(run_jobs({{"upload_dfu_file", path}, {"leave_dfu", ""}}));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        const QString line = "Устройство отключилось во время записи: ПО записано не полностью. "
                             "Не отключайте устройство, переведите его в режим обновления ПО и "
                             "повторите запись.";
        QCOMPARE(window_log_lines(w()).filter(line).size(), 1);
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].title, QString("Выбор действия."));
        QCOMPARE(modal.seen()[0].text, line);
        // The disconnect line replaces the general failure line; showing both would report one
        // event twice.
        QVERIFY(!window_log_lines(w()).contains("Обновление системного ПО завершилось неудачно."));
        QVERIFY(window_log_lines(w()).contains("Отмена операции пользователем."));
        QVERIFY(w().jobs()->isEmpty());
        // Like a real device after a glitch, it re-enumerates as a boot loader.
        QVERIFY(dev.waitPresent(true));
        QCOMPARE(dev.mode(), usbsim::Mode::Bootloader);
    }

    // Two ways to decline the same question: the button, and closing the box without choosing.
    // Both must lead to the same result.
    void questionAnswersDecideTheWrite_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::newRow("Нет") << "Нет";
        QTest::newRow("closed") << "";
    }

    void questionAnswersDecideTheWrite()
    {
        QFETCH(QString, answer);
        usbsim::SimDevice &dev = add_device();
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        // With an entry in the catalog the write is preceded by a compatibility question; the
        // cases that clear device_types are written without it.
        device_types = {{"Tovra PLC-32", "32"}};
        const auto before = dev.read(flash_base, flash_size);
        const QString path = write_file("q/system_app.bin", random_bytes(8192, 11));
        ModalHelper modal;
        if (answer.isEmpty())
            modal.closeWindow();
        else
            modal.press(answer);
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        // Exactly one box: a declined question must end the write and not lead to another
        // question.
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].title, QString("Предупреждение"));
        // Declined, not a misfit.
        QVERIFY(window_log_lines(w()).contains("Установка отменена пользователем."));
        QVERIFY(!window_log_lines(w()).contains("Файл не соответствует конфигурации устройства"));
        QCOMPARE(dev.read(flash_base, flash_size), before);
    }

    // A job without a file name has to ask and then go on. "Пропустить" moves to the next job,
    // whose name is unknown, and the run must still reach its closing line; if either job stood
    // still, run_jobs() would give up after 60 s and return false.
    void anEmptyImageNameAsksInsteadOfStandingStill()
    {
        add_device();
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        ModalHelper modal;
        modal.press("Пропустить");
        QVERIFY(run_jobs({{"upload_dfu_file", ""}, {"no_such_job", ""}}));
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].text, QString("Имя файла не может быть пустым."));
        QVERIFY(window_log_lines(w()).contains("Имя файла не может быть пустым."));
        // The button has to be usable again, so that the user can start another upload after a
        // skipped one.
        QVERIFY(w().findChild<QPushButton *>("btnUpload")->isEnabled());
    }

    // Nothing to start: the run ends with the reason instead of waiting for a device that never
    // comes up on the network. Something that does not start is asked to leave, and the boot
    // loader is back at once; an erased flash or a broken-off write (its start erased, data
    // after it) is not asked at all.
    void leaveToNothingEndsTheRun_data()
    {
        QTest::addColumn<QByteArray>("start");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<int>("leaves");
        QTest::newRow("no sane vector table")
            << QByteArray(4096, char(0x11))
            << "Устройство не запустило системное ПО и вернулось в режим обновления." << 1;
        QTest::newRow("erased flash") << QByteArray(int(flash_size), char(0xFF))
                                      << "Запуск не выполнен: в устройстве нет системного ПО "
                                         "(память пуста)."
                                      << 0;
        QTest::newRow("a broken-off write")
            << QByteArray(8, char(0xFF)) + QByteArray(4096, char(0x11))
            << "Запуск не выполнен: системное ПО в устройстве записано не полностью (начало "
               "образа не записано, запись была прервана)."
            << 0;
    }

    void leaveToNothingEndsTheRun()
    {
        QFETCH(QByteArray, start);
        QFETCH(QString, reason);
        QFETCH(int, leaves);
        const int expected_leaves = leaves;
        usbsim::SimDevice &dev = add_device();
        dev.write(flash_base, as_vector(start));
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        dev.clearRequests();
        QVERIFY(run_jobs({{"leave_dfu", ""}, {"upload_FTP", "boards"}}, 20000));
        const QStringList lines = window_log_lines(w());
        QVERIFY2(lines.filter(reason).size() == 1, qPrintable(lines.join('\n')));
        QVERIFY(lines.contains("Операция прервана."));
        QVERIFY(!file_log_text().contains("command: upload_FTP"));
        QCOMPARE(dev.mode(), usbsim::Mode::Bootloader);
        int sent = 0;
        for (const auto &r : dev.requests())
            sent += is_dnload(r) && r.setup.wValue == 2 && r.setup.wLength == 0;
        QCOMPARE(sent, expected_leaves);
    }

    // A read-protected device: the backup ends with the reason, and no file looks like a copy.
    void backupOfAProtectedDevice()
    {
        // The device is described here and not by add_device(), since the protection has to be in
        // place when it is created. On the STM32F4 an RDP byte other than 0xAA or 0xCC, such as
        // 0x55, means read protection level 1.
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        devdef.optionBytes.rdp = 0x55;
        bed.add(devdef);
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        const QString folder = files.path() + "/backup/firmware/system_app/";
        // zip_backup would pack whatever the download left behind. The failed read therefore has
        // to stop the queue, which the missing "command: zip_backup" in the file log shows.
        QVERIFY(run_jobs({{"download_dfu", folder}, {"zip_backup", ""}}));
        QVERIFY(window_log_lines(w()).contains("Память устройства защищена от чтения."));
        QVERIFY(window_log_lines(w()).contains("Создание резервной копии системного ПО прервано."));
        QVERIFY(!QFile::exists(folder + "backup_system_app.bin"));
        QVERIFY(!file_log_text().contains("command: zip_backup"));
    }

    void backupReadsTheWholeFlash()
    {
        usbsim::SimDevice &dev = add_device(21);
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        const QString folder = files.path() + "/backup/firmware/system_app/";
        QDir().mkpath(folder);
        // A 3-byte file already has the copy's name. The size and content checks below thus also
        // show that the new read-out replaces an old one completely.
        write_file("backup/firmware/system_app/backup_system_app.bin", "old");
        QVERIFY(run_jobs({{"download_dfu", folder}}));
        QVERIFY(window_log_lines(w()).contains(
            "Выгрузка копии системного ПО из устройства успешно завершена."));
        QVERIFY(window_log_lines(w()).contains("Создание резервной копии ПО успешно завершено."));
        QFile copy(folder + "backup_system_app.bin");
        QVERIFY(copy.open(QIODevice::ReadOnly));
        const QByteArray content = copy.readAll();
        // The size is compared first: a short read then fails with two plain numbers instead of a
        // difference between two long vectors.
        QCOMPARE(content.size(), flash_size);
        QCOMPARE(as_vector(content), dev.read(flash_base, flash_size));
    }

    // A link planted under the read-out's name (pointing nowhere yet): the copy goes into the
    // folder, not to where the link points.
    void backupIsNotWrittenThroughALink()
    {
        usbsim::SimDevice &dev = add_device(22);
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        const QString folder = files.path() + "/planted/firmware/system_app/";
        QVERIFY(QDir().mkpath(folder));
        const QString victim = files.path() + "/victim.bin";
        // The first argument is the target, the second the link's name. The target does not exist,
        // so opening the link's name for writing in the ordinary way would create victim.bin
        // through it.
        QVERIFY(QFile::link(victim, folder + "backup_system_app.bin"));
        QVERIFY(run_jobs({{"download_dfu", folder}}));
        QVERIFY(!QFileInfo::exists(victim));
        // Under the copy's name there must now be an ordinary file of 65536 bytes: the link was
        // replaced, not followed.
        const QFileInfo copy(folder + "backup_system_app.bin");
        QVERIFY(!copy.isSymLink());
        QCOMPARE(copy.size(), qint64(flash_size));
        Q_UNUSED(dev);
    }

    void leaveStartsTheApplication()
    {
        // add_device() fills flash with random bytes, which are no usable start address. The first
        // 8 bytes are overwritten so that the boot loader has something to start, the opposite of
        // leaveToNothingEndsTheRun().
        usbsim::SimDevice &dev = add_device();
        // An application's vector table: stack pointer in RAM, reset vector in flash.
        dev.write(flash_base, {0x00, 0x00, 0x02, 0x20, 0x99, 0x01, 0x00, 0x08});
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        // The file log also holds earlier text. Remembering its length lets the checks below look
        // only at what this run added, without which the exact count of one end would not hold.
        const int log_before = file_log_text().size();
        QVERIFY(run_jobs({{"leave_dfu", ""}}));
        QVERIFY(window_log_lines(w()).contains("Выход из режима обновления ПО..."));
        QVERIFY(wait_for_dfu_text("Устройство не переведено в режим обновления ПО"));
        // Once it has left, the device may be off the bus or run as an application. Only a device
        // still present in another mode is a failure.
        QVERIFY(!dev.present() || dev.mode() == usbsim::Mode::Application);
        const QString log = file_log_text().mid(log_before);
        QCOMPARE(log.count("dfuProcessEnded"), 1);
        QVERIFY(log.contains("Операция успешно завершена."));
        QVERIFY(!window_log_lines(w()).contains("Операция успешно завершена.")); // diagnostic only
    }

    void closingDuringAWriteWaitsForIt()
    {
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        devdef.timing = usbsim::TimingProfile::stm32f4(); // a write that takes a while
        usbsim::SimDevice &dev = bed.add(devdef);
        window = std::make_unique<MainWindow>();
        // A child widget counts as visible only when its window is shown, so without show() the
        // wait for the progress bar below could not succeed.
        w().show();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        const QByteArray image = random_bytes(20 * 1024, 13);
        const QString path = write_file("slow/system_app.bin", image);
        // The jobs are started by hand, because run_jobs() would return only at the end of the
        // run, too late to close the window during it.
        w().jobs()->add("upload_dfu_file", path);
        w().jobs()->add("leave_dfu");
        w().uploadQueueNext();
        // The visible bar tells that the run is under way. Closing earlier would only test an idle
        // window.
        QTRY_VERIFY_WITH_TIMEOUT(w().findChild<QProgressBar *>("progressBar")->isVisible(), 10000);
        QVERIFY(!w().close()); // refused while the device is being written
        QVERIFY(w().isVisible());
        QVERIFY(window_log_lines(w()).contains(
            "Идёт операция с устройством по USB: программа закроется после её завершения."));
        QTRY_VERIFY_WITH_TIMEOUT(!w().isVisible(), 120000); // closes once the write is done
        QVERIFY(window_log_lines(w()).contains("Обновление ПО успешно завершено."));
        QCOMPARE(dev.read(flash_base, size_t(image.size())), as_vector(image));
        // leave_dfu was queued behind the write but did not run: a pending close lets the current
        // job finish and drops the rest, so the device is still in its boot loader.
        QVERIFY(dev.present() && dev.mode() == usbsim::Mode::Bootloader); // the run was ended
    }

    // Runs last: leaving the event loop this way ends every later modal loop at once.
    void exitDuringAWriteWaitsForIt()
    {
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        devdef.timing = usbsim::TimingProfile::stm32f4();
        usbsim::SimDevice &dev = bed.add(devdef);
        window = std::make_unique<MainWindow>();
        w().show();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        const QByteArray image = random_bytes(20 * 1024, 17);
        w().jobs()->add("upload_dfu_file", write_file("exit/system_app.bin", image));
        // exitAllWorkers must be sent once, even though the exit has to wait for a worker that is
        // still writing.
        QSignalSpy exits(&w(), &MainWindow::exitAllWorkers);
        w().uploadQueueNext();
        QTRY_VERIFY_WITH_TIMEOUT(w().findChild<QProgressBar *>("progressBar")->isVisible(), 10000);
        // Posted and not called, so that onExit() runs inside the loop started below. Leaving an
        // event loop has no effect before the loop is running.
        QTimer::singleShot(0, &w(), &MainWindow::onExit);
        QEventLoop loop; // ends when the program leaves its event loop
        // A way out if the exit never comes: after 120 s the loop returns 99, which cannot be
        // mistaken for the 0 of a regular exit.
        QTimer::singleShot(120000, &loop, [&loop] { loop.exit(99); });
        QCOMPARE(loop.exec(), 0);
        QCOMPARE(exits.count(), 1);
        QVERIFY(window_log_lines(w()).contains("Обновление ПО успешно завершено."));
        // Compared without a further wait: the whole image has to be in flash by the time the loop
        // has ended.
        QCOMPARE(dev.read(flash_base, size_t(image.size())), as_vector(image));
    }
};

int run_TestDfuWindowLock(int argc, char **argv);     // test_dfu_window_lock.cpp
int run_TestDfuWindowRefusals(int argc, char **argv); // test_dfu_window_refusals.cpp
int run_TestDfuWorker(int argc, char **argv);         // test_dfu_worker.cpp
int run_TestDfuWorkerLines(int argc, char **argv);    // test_dfu_worker_lines.cpp
int run_TestDfuWindowCauses(int argc, char **argv);   // test_dfu_window_causes.cpp
TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestDfuWindow, run_TestDfuWindowLock,
                run_TestDfuWindowRefusals, run_TestDfuWorkerLines, run_TestDfuWindowCauses,
                run_TestDfuWorker)
#include "test_dfu_window.moc"
