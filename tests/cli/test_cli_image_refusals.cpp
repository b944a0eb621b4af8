// tovra-fwu install of images that must never reach the flash: a plain file for the DfuSe boot
// loader, a damaged DfuSe container named .bin, a file with images for other memories, a
// suffix naming a device that is not allowed, an element outside the flash. Each is refused
// with its reason; what the device holds stays as it was and nothing is erased or written.

#include "cli_bed.h"
#include "data_paths.h"
#include "dfu_file.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QtTest>

using namespace cli_bed;

namespace {

void put_le32(QByteArray &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
}

void put_le16(QByteArray &b, uint16_t v)
{
    b.append(char(v & 0xFF));
    b.append(char(v >> 8));
}

QByteArray with_suffix(QByteArray b, uint16_t vendor, uint16_t product, uint16_t bcd_dfu)
{
    put_le16(b, 0xFFFF);
    put_le16(b, product);
    put_le16(b, vendor);
    put_le16(b, bcd_dfu);
    b += "UFD";
    b.append(char(16));
    uint32_t crc = 0xFFFFFFFF;
    for (char c : b)
        crc = crc32_byte(crc, uint8_t(c));
    put_le32(b, crc);
    return b;
}

struct Target
{
    uint8_t alt;
    QByteArray name;
    uint32_t address;
    QByteArray data;
};

// A DfuSe container of one element per target, without its suffix.
QByteArray container(const QList<Target> &targets)
{
    QByteArray body;
    for (const Target &t : targets) {
        QByteArray element;
        put_le32(element, t.address);
        put_le32(element, uint32_t(t.data.size()));
        element += t.data;
        QByteArray prefix("Target");
        prefix.append(char(t.alt));
        put_le32(prefix, t.name.isEmpty() ? 0 : 1);
        prefix += t.name + QByteArray(255 - t.name.size(), '\0');
        put_le32(prefix, uint32_t(element.size()));
        put_le32(prefix, 1);
        body += prefix + element;
    }
    QByteArray file("DfuSe");
    file.append(char(1));
    put_le32(file, uint32_t(body.size() + 11));
    file.append(char(targets.size()));
    return file + body;
}

QByteArray dfuse(const QList<Target> &targets, uint16_t vendor = 0x0483, uint16_t product = 0xDF11)
{
    return with_suffix(container(targets), vendor, product, 0x011A);
}

// A request that erases or writes: any DNLOAD but SET_ADDRESS and the zero-length leave.
bool writes(const usbsim::LoggedRequest &r)
{
    if (r.kind != usbsim::LoggedRequest::Kind::Control || r.setup.bmRequestType != 0x21 ||
        r.setup.bRequest != 1 || r.setup.wLength == 0)
        return false;
    return !(r.setup.wValue == 0 && r.data.size() == 5 && uint8_t(r.data[0]) == 0x21);
}

} // namespace

class TestCliImageRefusals : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;

    QString image(const QString &name, const QByteArray &content)
    {
        const QString path = files.path() + "/" + name;
        return write_text(path, content) ? path : QString();
    }

    // Nothing asked of the boot loader: the presence monitor's reads of its descriptors only.
    bool descriptorsOnly() const
    {
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            if (req.setup.bmRequestType != 0x80 || req.setup.bRequest != 6) {
                qWarning("sent: %s", usbsim::describe(req).c_str());
                return false;
            }
        return true;
    }

    bool nothingWritten() const
    {
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            if (writes(req)) {
                qWarning("sent: %s", usbsim::describe(req).c_str());
                return false;
            }
        return true;
    }

    void inBootloader()
    {
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
    }

    void init()
    {
        fresh();
        QVERIFY(controller->start(&usb));
    }

    void cleanup() { clear(); }

    // The DfuSe boot loader reads block 0 of a plain download as a command: "A" alone is a
    // mass erase, 41 00 40 00 08 the erase of the sector at 0x08004000.
    void plainFileForTheBootLoader_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("mass erase") << QByteArray("A");
        QTest::newRow("erase of sector 1") << QByteArray("\x41\x00\x40\x00\x08", 5);
        QTest::newRow("suffix of DFU 1.1")
            << with_suffix(QByteArray(3000, '\x5A'), 0xFFFF, 0xFFFF, 0x0110);
    }

    void plainFileForTheBootLoader()
    {
        QFETCH(QByteArray, content);
        const QString file = image("plain.dfu", content);
        const QByteArray flash_before = controller->flash();
        const Run r = fwu({"install", file, "--yes", "--no-backup"});
        QVERIFY2(r.code == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains("Файл plain.dfu — не файл DfuSe, а устройство работает по "
                                    "протоколу DfuSe и прочло бы его как команды. Файл не "
                                    "записан: выберите файл DfuSe (.dfu) или образ (.bin) с "
                                    "адресом записи."),
                 qPrintable(r.out));
        QCOMPARE(r.lines().last(), QString("Загрузка завершена с ошибками: процесс обновления "
                                           "системного ПО прерван."));
        QVERIFY(nothingWritten());
        QCOMPARE(controller->flash(), flash_before);
        // Sent back to its application, untouched.
        QTRY_COMPARE_WITH_TIMEOUT(controller->mode(), QString("application"), 5000);

        // Found in its boot loader, it is refused from its descriptors: nothing asked of it.
        inBootloader();
        controller->usb->clearRequests();
        const Run again = fwu({"install", file, "--yes", "--no-backup"});
        QVERIFY2(again.code == 1, qPrintable(again.out + again.err));
        QVERIFY2(again.lines().contains("Файл plain.dfu — не файл DfuSe, а устройство работает по "
                                        "протоколу DfuSe и прочло бы его как команды. Файл не "
                                        "записан: выберите файл DfuSe (.dfu) или образ (.bin) с "
                                        "адресом записи."),
                 qPrintable(again.out));
        QCOMPARE(again.lines().last(), QString("Загрузка завершена с ошибками: процесс "
                                               "обновления системного ПО прерван."));
        QVERIFY(descriptorsOnly());
        QCOMPARE(controller->flash(), flash_before);
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Bootloader);
    }

    // Refused when the plan is made: the device is not even put into its boot loader.
    void refusedByThePlan_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        const QList<Target> flash = {{0, "ST...", 0x08000000, QByteArray(1000, '\x33')}};
        QByteArray flipped = dfuse(flash);
        flipped[flipped.size() - 16 + 8] = char(flipped[flipped.size() - 16 + 8] ^ 0x01);
        const QString no_suffix =
            " повреждён: в нём контейнер DfuSe без действительного суффикса DfuSe.";
        QTest::newRow("DfuSe named .bin, one bit of its suffix flipped")
            << "system_app.bin" << flipped << "Файл system_app.bin" + no_suffix;
        QTest::newRow("DfuSe named .bin, no suffix")
            << "system_app.bin" << container(flash) << "Файл system_app.bin" + no_suffix;
        QTest::newRow("images for other memories")
            << "full.dfu"
            << dfuse(flash + QList<Target>{{1, "Option Bytes", 0x1FFFC000, QByteArray(16, 'o')},
                                           {2, "", 0x1FFF7800, QByteArray(32, 'p')}})
            << "Файл full.dfu содержит образы для другой памяти устройства, которые программа "
               "не записывает: образ 2 для альтернативной настройки 1 «Option Bytes», образ 3 "
               "для альтернативной настройки 2 (без имени). Файл не записан: запишите эти "
               "образы другим средством или удалите их из файла.";
        QTest::newRow("a device that is not allowed")
            << "other.dfu" << dfuse(flash, 0x1234, 0x5678)
            << "Файл other.dfu предназначен для устройства 1234:5678, которого нет среди "
               "разрешённых (vid_pid_configuration.txt): записать его нельзя.";
    }

    void refusedByThePlan()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        const QString file = image(name, content);
        const QByteArray flash_before = controller->flash();
        controller->usb->clearRequests();
        const Run r = fwu({"install", file, "--yes", "--no-backup"});
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains(reason), qPrintable(r.out));
        QCOMPARE(r.lines().last(), QString("Установка не начата: устройство не затронуто."));
        QVERIFY(descriptorsOnly());
        QCOMPARE(controller->flash(), flash_before);
        QCOMPARE(controller->mode(), QString("application"));
    }

    // An element beyond the device's 64 KiB: refused when the plan is made once the size is
    // known (the device in its boot loader), else before the read-back and the write.
    void elementOutsideTheFlash()
    {
        const QString file =
            image("outside.dfu", dfuse({{0, "", 0x08010000, QByteArray(256, '\x44')}}));
        const QString reason = "Элемент 1 образа 1 файла outside.dfu (0x08010000-0x080100FF) "
                               "лежит вне памяти устройства (0x08000000-0x0800FFFF). Файл не "
                               "записан.";
        const QByteArray flash_before = controller->flash();

        Run r = fwu({"install", file, "--yes", "--no-backup"});
        QVERIFY2(r.code == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains(reason), qPrintable(r.out));
        QCOMPARE(r.lines().last(), QString("Загрузка завершена с ошибками: процесс обновления "
                                           "системного ПО прерван."));
        QVERIFY(nothingWritten());
        QCOMPARE(controller->flash(), flash_before);

        inBootloader();
        controller->usb->clearRequests();
        r = fwu({"install", file, "--yes", "--no-backup"});
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains(reason), qPrintable(r.out));
        QCOMPARE(r.lines().last(), QString("Установка не начата: устройство не затронуто."));
        QVERIFY(descriptorsOnly());
        QCOMPARE(controller->flash(), flash_before);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliImageRefusals)

#include "test_cli_image_refusals.moc"
