// tovra-fwu with a DFU 1.1 boot loader that has no DfuSe extensions (no memory layout, no
// addresses): a plain DFU file is written byte for byte, its size checked against what the
// device's own read-out tells; what would reach it as DfuSe requests is refused before any.

#include "cli_bed.h"
#include "data_paths.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QtTest>

#include <zlib.h>

using namespace cli_bed;

namespace {

constexpr uint32_t area_size = 64 * 1024;

// A plain DFU file: the firmware and a DFU 1.1 suffix.
QByteArray plain_file(const QByteArray &firmware)
{
    QByteArray file = firmware;
    const uint8_t suffix[] = {0xff, 0xff, 0x11, 0xdf, 0x83, 0x04, 0x10, 0x01, 'U', 'F', 'D', 16};
    file.append(reinterpret_cast<const char *>(suffix), sizeof(suffix));
    const uint32_t crc =
        ~uint32_t(crc32(0, reinterpret_cast<const Bytef *>(file.constData()), uInt(file.size())));
    for (int i = 0; i < 4; ++i)
        file.append(char((crc >> (8 * i)) & 0xff));
    return file;
}

QByteArray firmware(int size, uint32_t seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char((i * 131 + seed) % 251);
    return b;
}

// Requests that would change the device: DFU downloads (data, commands, the end of a transfer).
QStringList downloads(const usbsim::SimDevice &dev)
{
    QStringList out;
    for (const usbsim::LoggedRequest &r : dev.requests())
        if (r.kind == usbsim::LoggedRequest::Kind::Control && r.setup.bmRequestType == 0x21 &&
            r.setup.bRequest == 1)
            out << QString::fromStdString(usbsim::describe(r));
    return out;
}

} // namespace

class TestCliPlainDfu : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    usbsim::SimDevice *device = nullptr;
    QByteArray before; // what the device held before the test

    QByteArray area() const { return bytes(device->read(0, area_size)); }

    void add_device(bool tolerant)
    {
        usbsim::DeviceSpec devdef = usbsim::plainDfu(area_size, tolerant);
        devdef.dfu.vendor = 0x0483; // an allowed identity
        devdef.dfu.product = 0xdf11;
        device = &usb.add(devdef);
        before = firmware(int(area_size), 7);
        device->write(0, std::vector<uint8_t>(before.begin(), before.end()));
        device->clearRequests();
    }

    QString write_file(const QString &name, const QByteArray &content)
    {
        const QString path = files.path() + "/" + name;
        return write_text(path, content) ? path : QString();
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
    }

    void init() { fresh(); }

    void cleanup()
    {
        clear();
        device = nullptr;
    }

    // Written as the engine writes it: the firmware byte for byte from the start of the area,
    // the rest erased. A device that is not manifestation tolerant starts it after the bus
    // reset that ends the transfer.
    void plainFileIsWritten()
    {
        add_device(false);
        const QByteArray image = firmware(5000, 1);
        const QString path = write_file("plain.dfu", plain_file(image));
        const Run r = fwu({"install", path, "--yes", "--no-backup"});
        QVERIFY2(r.code == 0, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QCOMPARE(r.lines().last(), QString("Загрузка завершена."));
        QVERIFY(!r.out.contains("Неудалось определить размер памяти устройства."));
        QCOMPARE(area(), image + QByteArray(int(area_size) - image.size(), char(0xff)));
        QCOMPARE(device->mode(), usbsim::Mode::Application);
    }

    // With a backup first (the whole area, read from block 0), and a device that stays in
    // its boot loader after the write: the leave is a bus reset, never a DfuSe request, which
    // such a device would take for the start of a new firmware. Nothing is written after the
    // image, and the run says that the device did not start it.
    void backupWriteAndLeave()
    {
        add_device(true);
        const QByteArray image = firmware(3000, 2);
        const QString path = write_file("plain.dfu", plain_file(image));
        const Run r = fwu({"install", path, "--yes"});
        QVERIFY2(r.code == 1, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QCOMPARE(r.lines().last(),
                 QString("Загрузка завершена с ошибками: выход из режима обновления ПО не "
                         "выполнен."));
        QVERIFY(r.out.contains("Обновление ПО успешно завершено."));
        const QByteArray written = image + QByteArray(int(area_size) - image.size(), char(0xff));
        QCOMPARE(area(), written);
        // The write's three blocks and its end; nothing after it.
        QCOMPARE(downloads(*device).size(), 4);
        QVERIFY2(downloads(*device).last().startsWith("DNLOAD wValue=3 wLength=0"),
                 qPrintable(downloads(*device).join('\n')));
        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        QVERIFY(archive_entries(archives[0]) ==
                (Files{{"firmware/system_app/backup_system_app.bin", before}}));

        // The leave alone: a bus reset, nothing downloaded, the firmware as it was.
        device->clearRequests();
        const Run leave = fwu({"leave"});
        QVERIFY2(leave.code == 1, qPrintable(QString("exit %1\n").arg(leave.code) + leave.out + leave.err));
        QVERIFY(downloads(*device).isEmpty());
        QCOMPARE(area(), written);
    }

    // What a DFU 1.1 device cannot take is refused before any download: a raw image (it is
    // written at a DfuSe address), a DfuSe file, and a file larger than the area the device's
    // read-out ends at.
    void refusedBeforeAnyDownload_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("reason");
        QTest::newRow("raw image")
            << "system.bin" << firmware(4000, 3)
            << QString("Устройство поддерживает только DFU без расширений DfuSe: образ system.bin "
                       "нельзя записать по адресу.");
        QTest::newRow("DfuSe file")
            << "system.dfu" << sample_controller::dfuse_file(0x08000000, firmware(4000, 4))
            << QString("Файл system.dfu — файл DfuSe, а устройство поддерживает только DFU без "
                       "расширений DfuSe.");
        QTest::newRow("larger than the device")
            << "big.dfu" << plain_file(firmware(int(area_size) + 1, 5))
            << QString("Файл больше памяти устройства: %1 байт, память устройства %2 байт.")
                   .arg(area_size + 1)
                   .arg(area_size);
    }

    void refusedBeforeAnyDownload()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, reason);
        add_device(true);
        const QString path = write_file(name, content);
        const Run r = fwu({"install", path, "--yes", "--no-backup"});
        QVERIFY2(r.code == 1, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QVERIFY2(r.out.contains(reason), qPrintable(r.out));
        QVERIFY2(downloads(*device).isEmpty(), qPrintable(downloads(*device).join('\n')));
        QCOMPARE(area(), before);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliPlainDfu)

#include "test_cli_plain_dfu.moc"
