// tovra-fwu against a controller that falls off the bus during an installation of a raw system
// image of 192 KiB (six sectors): while its memory is read for the compatibility check, while
// its first page is written, in the middle of the write, while the write is read back, and while
// the leave reads its flash. After each: what the flash holds, what `status` says, what `leave`
// does, and the same command again, which ends with the whole image verified.

#include "cli_bed.h"
#include "data_paths.h"
#include "fasthash.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QtTest>

using namespace cli_bed;

Q_DECLARE_METATYPE(usbsim::Faults)

namespace {

constexpr uint32_t big_flash = 256 * 1024;
constexpr int image_size = 192 * 1024;
constexpr int blocks = image_size / 2048;
constexpr int first_page_blocks = 8;           // 16 KiB
constexpr int check_blocks = 64 * 1024 / 2048; // the first flash segment, read by the check

void put_le(QByteArray &b, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        b.append(char((v >> (8 * i)) & 0xff));
}

QByteArray code_bytes(int size, uint32_t seed)
{
    QByteArray b(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (char &c : b) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        const uint8_t v = uint8_t(x);
        c = char(v == '_' || v == 'M' || v == 0xff ? 0x20 : v);
    }
    return b;
}

// System software 32.1.2.minor of `size` bytes for the catalog's "Tovra PLC-32": its vector
// table, its information block at 0x200 (the system in [0x08000000, +size), the application's
// area after it), code.
QByteArray system_image(uint8_t minor, int size)
{
    QByteArray b;
    put_le(b, 0x20020000u, 4); // stack pointer at the top of RAM
    put_le(b, 0x08000199u, 4); // reset vector in flash
    b += code_bytes(0x200 - 8, minor);
    QByteArray info("_FWINFO_");
    info.append(4, '\0');
    put_le(info, 1, 2);
    info.append(8, '\0');
    put_le(info, 32u | (1u << 8) | (2u << 16) | (uint32_t(minor) << 24), 4);
    put_le(info, 0x100u + minor, 4);
    put_le(info, 1765000000u, 4);
    info.append(8, '\0');
    put_le(info, 2, 4);
    info.append(char(0x11));
    put_le(info, 0x08000000u, 4);
    put_le(info, uint32_t(size), 4);
    info.append(9, '\0');
    info.append(char(0x21));
    put_le(info, 0x08000000u + uint32_t(image_size), 4);
    put_le(info, 0x10000u, 4);
    info.append(9, '\0');
    put_le(info, fasthash64(info.constData(), size_t(info.size()), 0), 8);
    b += info;
    b += code_bytes(size - b.size(), 100u + minor);
    return b;
}

QStringList log_texts(const QList<QJsonObject> &objects)
{
    QStringList out;
    for (const QJsonObject &o : of_type(objects, "log"))
        out << o["text"].toString();
    return out;
}

} // namespace

class TestCliTornWrite : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString image_path;
    QByteArray image;
    QByteArray old_flash;
    usbsim::SimDevice *dev = nullptr;

    QList<QJsonObject> run_json(const QStringList &args, int *code)
    {
        const Run r = fwu(args + QStringList{"--json"});
        *code = r.code;
        QString error;
        const QList<QJsonObject> objects = r.objects(&error);
        if (!error.isEmpty())
            qWarning("%s", qPrintable(error + "\n" + r.err));
        return objects;
    }

    QByteArray flash() const { return bytes(dev->read(sc::flash_base, big_flash)); }

    // Bytes of the compatibility check's read-back: the run of UPLOADs right before the write's
    // first erase.
    int check_read_bytes() const
    {
        const std::vector<usbsim::LoggedRequest> log = dev->requests();
        size_t erase = 0;
        while (erase < log.size() &&
               !(log[erase].setup.bmRequestType == 0x21 &&
                 log[erase].setup.bRequest == usbsim::DFU_DNLOAD && log[erase].setup.wValue == 0 &&
                 !log[erase].data.empty() && log[erase].data[0] == 0x41))
            ++erase;
        if (erase == log.size())
            return -1;
        auto upload = [](const usbsim::LoggedRequest &r) {
            return r.setup.bmRequestType == 0xA1 && r.setup.bRequest == usbsim::DFU_UPLOAD;
        };
        size_t i = erase;
        while (i > 0 && !upload(log[i - 1]))
            --i;
        int bytes = 0;
        for (; i > 0 && upload(log[i - 1]); --i)
            bytes += int(log[i - 1].data.size());
        return bytes;
    }

    int leave_requests() const
    {
        int n = 0;
        for (const usbsim::LoggedRequest &r : dev->requests())
            n += r.setup.bmRequestType == 0x21 && r.setup.bRequest == usbsim::DFU_DNLOAD &&
                 r.setup.wValue == 2 && r.setup.wLength == 0;
        return n;
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        image = system_image(2, image_size);
        image_path = files.path() + "/system.bin";
        QVERIFY(write_text(image_path, image));
        old_flash = system_image(1, int(big_flash)); // 32.1.2.1 over the whole flash
    }

    void init()
    {
        fresh();
        usbsim::DeviceSpec devdef = usbsim::stm32f4(big_flash / 1024);
        devdef.label = "controller";
        dev = &usb.add(devdef); // in its boot loader, its application not on USB
        dev->write(sc::flash_base, std::vector<uint8_t>(old_flash.begin(), old_flash.end()));
    }

    void cleanup()
    {
        clear();
        dev = nullptr;
    }

    void brokenOffInstall_data()
    {
        QTest::addColumn<usbsim::Faults>("faults");
        QTest::addColumn<QString>("reason");   // the line that says what happened
        QTest::addColumn<QString>("holds");    // the old flash, a torn write, the whole image
        QTest::addColumn<QString>("status");   // system_info of the status after it
        QTest::addColumn<QString>("question"); // in the next install's check
        usbsim::Faults check, erase, first_page, middle, read_back;
        check.disconnectAfterBlocks = 3;
        erase.disconnectAfterErases = 2;
        first_page.disconnectAfterDownloadBlocks = blocks - first_page_blocks + 2;
        middle.disconnectAfterDownloadBlocks = blocks / 2;
        read_back.disconnectAfterBlocks = check_blocks + blocks + 40;
        const QString lost_in_write = "Устройство отключилось во время записи: ПО записано не "
                                      "полностью.";
        const QString incomplete = "записано не полностью (начало образа не записано)";
        QTest::newRow("during the compatibility read")
            << check
            << "Устройство отключилось во время чтения его памяти для проверки совместимости: "
               "ничего не записано."
            << "old"
            << "read"
            << "Версия системного ПО:  32.1.2.1";
        QTest::newRow("during the erase") << erase << lost_in_write << "torn"
                                          << "incomplete" << incomplete;
        QTest::newRow("during the first page") << first_page << lost_in_write << "torn"
                                               << "incomplete" << incomplete;
        QTest::newRow("in the middle") << middle << lost_in_write << "torn"
                                       << "incomplete" << incomplete;
        QTest::newRow("during the read-back")
            << read_back
            << "Устройство отключилось во время проверки записи: ПО записано, но не проверено."
            << "image"
            << "read"
            << "Версия системного ПО:  32.1.2.2";
    }

    void brokenOffInstall()
    {
        QFETCH(usbsim::Faults, faults);
        QFETCH(QString, reason);
        QFETCH(QString, holds);
        QFETCH(QString, status);
        QFETCH(QString, question);
        const QStringList install = {"install", image_path, "--no-backup", "--yes"};

        dev->setFaults(faults);
        int code = -1;
        QList<QJsonObject> objects = run_json(install, &code);
        QCOMPARE(code, 1);
        QStringList lines = log_texts(objects);
        QVERIFY2(lines.filter(reason).size() == 1, qPrintable(lines.join('\n')));
        // Before it, where it broke off: the step, its address and the USB error.
        const int said = lines.indexOf(lines.filter(reason).value(0));
        QVERIFY2(said > 0 && lines[said - 1].startsWith("Причина: ") &&
                     lines[said - 1].contains(" по адресу 0x080") &&
                     lines[said - 1].contains("(LIBUSB_ERROR_"),
                 qPrintable(lines.join('\n')));
        QVERIFY2(!lines.contains("Файл не соответствует конфигурации устройства"),
                 qPrintable(lines.join('\n')));
        QVERIFY(dev->waitPresent(true));
        dev->setFaults({});
        if (holds == "torn") // no vector table, no information block
            QCOMPARE(flash().left(2048), QByteArray(2048, char(0xFF)));
        else if (holds == "old") // nothing written
            QCOMPARE(flash(), old_flash);
        else // all written, not checked
            QCOMPARE(flash().left(image_size), image);

        objects = run_json({"status"}, &code);
        QCOMPARE(code, 0);
        const QList<QJsonObject> st = of_type(objects, "status");
        QCOMPARE(st.size(), 1);
        QCOMPARE(st[0]["system_info"].toString(), status);
        if (status == "incomplete")
            QVERIFY2(log_texts(objects).contains(
                         "Системное ПО: отсутствует или записано не полностью: начало образа в "
                         "памяти устройства не записано (запись была прервана). Повторите "
                         "установку системного ПО."),
                     qPrintable(log_texts(objects).join('\n')));

        dev->clearRequests();
        objects = run_json({"leave"}, &code);
        lines = log_texts(objects);
        if (status == "incomplete") {
            QCOMPARE(code, 1);
            QVERIFY2(lines.filter("Запуск не выполнен: системное ПО в устройстве записано не "
                                  "полностью")
                             .size() == 1,
                     qPrintable(lines.join('\n')));
            QCOMPARE(leave_requests(), 0);
            QVERIFY(!lines.contains("Возврат устройства из режима обновления ПО."));
            QCOMPARE(dev->mode(), usbsim::Mode::Bootloader);
        } else {
            QVERIFY2(code == 0, qPrintable(lines.join('\n')));
            QCOMPARE(leave_requests(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(dev->mode(), usbsim::Mode::Application, 5000);
            dev->plug(usbsim::Mode::Bootloader); // the boot button, for the next install
            QVERIFY(dev->waitPresent(true));
        }

        // The same command again: the check says what the device holds, the image is written
        // whole and verified, and the controller starts it.
        objects = run_json(install, &code);
        lines = log_texts(objects);
        QVERIFY2(code == 0, qPrintable(lines.join('\n')));
        QCOMPARE(lines.last(), QString("Загрузка завершена."));
        QVERIFY(lines.contains("Обновление ПО успешно завершено."));
        QStringList asked;
        for (const QJsonObject &q : of_type(objects, "question"))
            asked << q["text"].toString();
        QVERIFY2(asked.join('\n').contains(question), qPrintable(asked.join('\n')));
        QCOMPARE(flash(), image + QByteArray(int(big_flash) - image_size, char(0xFF)));
        QTRY_COMPARE_WITH_TIMEOUT(dev->mode(), usbsim::Mode::Application, 5000);
    }

    // The check before a write reads what it needs, the first flash segment, also after the
    // backup of the same run has read the whole flash.
    void checkAfterABackupReadsWhatItNeeds()
    {
        int code = -1;
        dev->clearRequests();
        QStringList lines =
            log_texts(run_json({"install", image_path, "--no-backup", "--yes"}, &code));
        QVERIFY2(code == 0, qPrintable(lines.join('\n')));
        const int alone = check_read_bytes();
        QCOMPARE(alone, check_blocks * 2048);

        dev->plug(usbsim::Mode::Bootloader); // the boot button: its application is not on USB
        QVERIFY(dev->waitPresent(true));
        dev->clearRequests();
        lines = log_texts(run_json({"install", image_path, "--yes"}, &code));
        QVERIFY2(lines.contains("Выгрузка копии системного ПО из устройства успешно завершена."),
                 qPrintable(lines.join('\n')));
        QVERIFY2(lines.contains("Обновление ПО успешно завершено."), qPrintable(lines.join('\n')));
        QCOMPARE(check_read_bytes(), alone);
        QCOMPARE(flash().left(image_size), image);
    }

    // The device falls off while the leave reads its flash: said as such, not tried again at
    // the run's end; the same command again starts it.
    void brokenOffLeave()
    {
        dev->write(sc::flash_base, std::vector<uint8_t>(image.begin(), image.end()));
        usbsim::Faults faults;
        faults.disconnectAfterBlocks = 3;
        dev->setFaults(faults);
        int code = -1;
        QList<QJsonObject> objects = run_json({"leave"}, &code);
        QStringList lines = log_texts(objects);
        QVERIFY2(code == 1, qPrintable(lines.join('\n')));
        QVERIFY2(lines.filter("Устройство отключилось перед запуском системного ПО: запуск не "
                              "выполнен.")
                         .size() == 1,
                 qPrintable(lines.join('\n')));
        QCOMPARE(leave_requests(), 0);
        QVERIFY(dev->waitPresent(true));
        dev->setFaults({});
        QCOMPARE(dev->mode(), usbsim::Mode::Bootloader);

        objects = run_json({"status"}, &code);
        QCOMPARE(code, 0);
        QCOMPARE(of_type(objects, "status").value(0)["system_version"].toString(),
                 QString("32.1.2.2"));

        objects = run_json({"leave"}, &code);
        QVERIFY2(code == 0, qPrintable(log_texts(objects).join('\n')));
        QTRY_COMPARE_WITH_TIMEOUT(dev->mode(), usbsim::Mode::Application, 5000);
        QCOMPARE(flash().left(image_size), image);
    }

    // A controller that asks for a ten-minute wait after a data block and stays busy: the wait
    // is cut to what programming one block may take, and the run ends with a line that says
    // so (ten minutes would outlast the test).
    void stuckDeviceIsGivenUp()
    {
        usb.remove(*dev);
        usbsim::DeviceSpec devdef = usbsim::stm32f4(big_flash / 1024);
        devdef.timing.nakWhileBusy = false;
        devdef.timing.programBaseUs = 600u * 1000 * 1000;
        devdef.timing.pollProgramMs = 600000;
        dev = &usb.add(devdef);
        dev->write(sc::flash_base, std::vector<uint8_t>(old_flash.begin(), old_flash.end()));
        int code = -1;
        const QList<QJsonObject> objects =
            run_json({"install", image_path, "--no-backup", "--yes"}, &code);
        const QStringList lines = log_texts(objects);
        QCOMPARE(code, 1);
        QVERIFY2(lines.contains("Устройство не завершило запись блока данных за 2 с, дольше, "
                                "чем допускает его память: операция прервана. Отключите "
                                "устройство, снова переведите его в режим обновления ПО и "
                                "повторите."),
                 qPrintable(lines.join('\n')));
        QVERIFY(lines.contains("Обновление системного ПО завершилось неудачно."));
        QCOMPARE(flash().left(2048), QByteArray(2048, char(0xFF))); // nothing of it starts
    }

    // A controller switched into its boot loader by the run falls off while the write is read
    // back: it stays there for the write to be repeated, and the run says the write was not
    // checked, not that it is incomplete.
    void readBackFallOffOfASwitchedController()
    {
        usb.remove(*dev);
        QVERIFY(controller->start(&usb));
        dev = controller->usb;
        const QString app = files.path() + "/app.dfu";
        QVERIFY(write_text(app, sc::dfuse_file(sc::user_app_start, sc::application_software(7))));
        usbsim::Faults faults;
        faults.disconnectAfterBlocks = check_blocks + 2 + 1; // the check, the write, one more
        dev->setFaults(faults);
        int code = -1;
        const QStringList lines =
            log_texts(run_json({"install", app, "--no-backup", "--yes"}, &code));
        QCOMPARE(code, 1);
        QVERIFY2(lines.contains("Устройство оставлено в режиме обновления ПО: запись системного "
                                "ПО не проверена."),
                 qPrintable(lines.join('\n')));
        QVERIFY(!lines.filter("записано не полностью").size());
        QVERIFY(dev->waitPresent(true));
        QCOMPARE(dev->mode(), usbsim::Mode::Bootloader);
    }

    // A leave that fails (the boot loader finds nothing it can start and comes back) is said
    // once; the run that switched the controller into its boot loader does not try it again
    // at its end.
    void failedLeaveIsNotTriedTwice()
    {
        usb.remove(*dev);
        dev = nullptr;
        QVERIFY(controller->start(&usb));
        dev = controller->usb;

        QByteArray flash = sc::flash_image(flash_size);
        flash.replace(0, 8, QByteArray(8, char(0x11))); // no stack pointer in RAM
        dev->write(sc::flash_base, std::vector<uint8_t>(flash.begin(), flash.end()));
        dev->clearRequests();
        int code = -1;
        const QList<QJsonObject> objects = run_json({"backup"}, &code);
        const QStringList lines = log_texts(objects);
        QVERIFY2(code == 1, qPrintable(lines.join('\n')));
        QCOMPARE(lines
                     .filter("Устройство не запустило системное ПО и вернулось в режим "
                             "обновления.")
                     .size(),
                 1);
        QVERIFY2(!lines.contains("Возврат устройства из режима обновления ПО."),
                 qPrintable(lines.join('\n')));
        QCOMPARE(leave_requests(), 1);
        QCOMPARE(lines.last(), QString("Загрузка завершена с ошибками: выход из режима "
                                       "обновления ПО не выполнен."));
        QCOMPARE(zips_in(data + "/backup").size(), 1); // the backup itself was made
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliTornWrite)
#include "test_cli_torn_write.moc"
