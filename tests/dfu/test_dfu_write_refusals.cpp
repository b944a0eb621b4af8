// Writes the engine refuses before it erases or writes anything, through the Dfu_lib facade
// against the USB stand-in: a file the device cannot take (plain DFU for a DfuSe boot loader
// and the other way round, decided by the device's functional descriptor), a damaged DfuSe
// container written as a raw image, images for memories the program does not write, and the
// refusals found at the write itself (an element or image outside the writeable memory, a
// foreign identity, an option text that cannot be read), each with its Russian reason.
#include "capture.h"
#include "dfu_lib.h"
#include "dfu_ops.h"
#include "dfu_test_files.h"
#include "service_bed.h"
#include "test_main.h"

#include <QtTest>

using namespace usbsim;

Q_DECLARE_METATYPE(Bytes)

static const uint32_t FLASH = kFlashBase;

static Bytes dfuseFile(const std::vector<DfuseTarget> &targets, uint16_t vendor = 0x0483,
                       uint16_t product = 0xDF11)
{
    return withSuffix(dfuseContainer(targets), vendor, product, 0x011A);
}

static DeviceSpec plainDevice()
{
    DeviceSpec devdef = plainDfu(65536, true);
    devdef.dfu.vendor = 0x1209;
    devdef.dfu.product = 0xDF11;
    return devdef;
}

class TstDfuWriteRefusals : public QObject, private TestFiles
{
    Q_OBJECT

    // check_transfer of a file of the test's folder; the engine's output kept out of the
    // test's own (a failed comparison inside a capture would not be seen).
    int check(const QString &name, const char *address, int raw, std::string &why)
    {
        OutputCapture quiet;
        return Dfu_lib().check_transfer(path(name), address, raw, EngineUser::log, why);
    }

    int download(const QString &name, const char *address, int raw)
    {
        OutputCapture quiet;
        return Dfu_lib().download(path(name), address, raw, EngineUser::log, EngineUser::progress);
    }

    // Writes the file through the facade: raw with an address, else as a DFU or DfuSe file.
    int write(const QString &name, const Bytes &content, const char *address = nullptr)
    {
        if (!writeFile(file(name), content))
            return -100;
        return download(name, address ? address : "", address ? 1 : 0);
    }

    // The write was refused with this reason, which the log channel carried whole too.
    static bool refusedWith(const QString &reason)
    {
        Dfu_lib lib;
        if (lib.last_failure() != DFU_FAILURE_REFUSED) {
            qWarning("last failure %d", lib.last_failure());
            return false;
        }
        const QString text = QString::fromUtf8(lib.refusal_text());
        if (text != reason) {
            qWarning("refusal: %s", qPrintable(text));
            return false;
        }
        if (!EngineUser::current().logged("0 " + reason)) {
            qWarning("log: %s", qPrintable(EngineUser::current().logs.join('\n')));
            return false;
        }
        return true;
    }

    // Nothing was erased or written: no ERASE_PAGE, no DNLOAD carrying data.
    static bool nothingWritten(const SimDevice &dev)
    {
        for (const QString &line : dfuTraffic(dev)) {
            if (line.startsWith("ERASE_PAGE") || line.startsWith("MASS_ERASE") ||
                (line.startsWith("DNLOAD") && !line.endsWith(" 0"))) {
                qWarning("sent: %s", qPrintable(line));
                return false;
            }
        }
        return true;
    }

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    void init() { freshEngine(); }
    void cleanup() { restoreEngine(); }

    // A DfuSe boot loader reads block 0 as a command: a plain file sent to it block by block
    // erased its flash ("A": a mass erase; 41 00 40 00 08: the sector at 0x08004000).
    void plainFileForDfuseDevice_data()
    {
        QTest::addColumn<Bytes>("content");
        QTest::newRow("one byte A") << Bytes{0x41};
        QTest::newRow("erase of sector 1") << Bytes{0x41, 0x00, 0x40, 0x00, 0x08};
        QTest::newRow("suffix of DFU 1.0") << withSuffix(pattern(3000), 0xFFFF, 0xFFFF, 0x0100);
        QTest::newRow("suffix of DFU 1.1, this device")
            << withSuffix(pattern(300), 0x0483, 0xDF11, 0x0110);
    }

    void plainFileForDfuseDevice()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes before = pattern(0x10000, 5);
        dev.write(FLASH, before);
        QVERIFY(writeFile(file("plain.dfu"), QFETCH_REF(Bytes, content)));
        const QString reason = "Файл plain.dfu — не файл DfuSe, а устройство работает по "
                               "протоколу DfuSe и прочло бы его как команды. Файл не записан: "
                               "выберите файл DfuSe (.dfu) или образ (.bin) с адресом записи.";
        std::string why;
        QCOMPARE(check("plain.dfu", "", 0, why), int(DFU_TRANSFER_REFUSED));
        QCOMPARE(QString::fromStdString(why), reason);
        QCOMPARE(write("plain.dfu", QFETCH_REF(Bytes, content)), int(DFU_RESULT_FAILED));
        QVERIFY(refusedWith(reason));
        // Its DFU interface was not even claimed.
        QCOMPARE(dfuTraffic(dev, true), QStringList{});
        QCOMPARE(dev.read(FLASH, before.size()), before);
    }

    // A device that still runs its application is judged once it is in its boot loader.
    void plainFileForDfuseDeviceInItsApplication()
    {
        Identity app;
        app.product = 0x5740;
        Testbed bed;
        SimDevice &dev = bed.add(withRuntime(stm32f4(64), app, true));
        const Bytes before = pattern(0x10000, 5);
        dev.write(FLASH, before);
        writeAllowList("0483:5740\n0483:df11\n");
        QVERIFY(writeFile(file("a.dfu"), Bytes{0x41}));
        std::string why;
        QCOMPARE(check("a.dfu", "", 0, why), int(DFU_TRANSFER_UNKNOWN));
        QCOMPARE(write("a.dfu", Bytes{0x41}), int(DFU_RESULT_FAILED));
        QVERIFY(refusedWith("Файл a.dfu — не файл DfuSe, а устройство работает по протоколу DfuSe "
                            "и прочло бы его как команды. Файл не записан: выберите файл DfuSe "
                            "(.dfu) или образ (.bin) с адресом записи."));
        QVERIFY(nothingWritten(dev));
        QCOMPARE(dev.read(FLASH, before.size()), before);
    }

    // A plain DFU device knows no DfuSe container and no address.
    void dfuseForPlainDevice_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<QString>("address"); // empty: a DFU or DfuSe file
        QTest::addColumn<QString>("reason");
        QTest::newRow("DfuSe file")
            << "system.dfu" << dfuseFile({{0, "", {{FLASH, pattern(1000)}}}}, 0xFFFF, 0xFFFF)
            << ""
            << "Файл system.dfu — файл DfuSe, а устройство поддерживает только DFU без "
               "расширений DfuSe. Файл не записан: выберите для него файл DFU без контейнера "
               "DfuSe.";
        QTest::newRow("raw image at an address")
            << "system.bin" << pattern(1000) << "0x08000000"
            << "Устройство поддерживает только DFU без расширений DfuSe: образ system.bin "
               "нельзя записать по адресу. Файл не записан: выберите для него файл DFU (.dfu).";
    }

    void dfuseForPlainDevice()
    {
        QFETCH(QString, name);
        QFETCH(Bytes, content);
        QFETCH(QString, address);
        Testbed bed;
        SimDevice &dev = bed.add(plainDevice());
        const Bytes before = pattern(0x10000, 6);
        dev.write(0, before);
        const QByteArray a = address.toLatin1();
        QCOMPARE(write(name, content, address.isEmpty() ? nullptr : a.constData()),
                 int(DFU_RESULT_FAILED));
        QVERIFY(refusedWith(QFETCH_REF(QString, reason)));
        QCOMPARE(dfuTraffic(dev, true), QStringList{});
        QCOMPARE(dev.read(0, before.size()), before);
        std::string why;
        QCOMPARE(check(name, a.constData(), address.isEmpty() ? 0 : 1, why),
                 int(DFU_TRANSFER_REFUSED));
        QCOMPARE(QString::fromStdString(why), QFETCH_REF(QString, reason));
    }

    // What each device takes is still written, byte for byte.
    void eachDeviceItsOwnKind()
    {
        std::string why;
        {
            Testbed bed;
            SimDevice &dev = bed.add(plainDevice());
            const Bytes firmware = pattern(5000, 3);
            QVERIFY(writeFile(file("plain.dfu"), withSuffix(firmware, 0x1209, 0xDF11, 0x0100)));
            QCOMPARE(check("plain.dfu", "", 0, why), int(DFU_TRANSFER_FITS));
            QCOMPARE(download("plain.dfu", "", 0), 0);
            QCOMPARE(dev.read(0, firmware.size()), firmware);
        }
        {
            Testbed bed;
            SimDevice &dev = bed.add(stm32f4(64));
            const Bytes a = pattern(3000, 1), b = pattern(100, 2);
            QVERIFY(writeFile(file("system.dfu"),
                              dfuseFile({{0, "", {{FLASH + 0x4000, b}, {FLASH, a}}}})));
            QCOMPARE(check("system.dfu", "", 0, why), int(DFU_TRANSFER_FITS));
            QCOMPARE(download("system.dfu", "", 0), 0);
            QCOMPARE(dev.read(FLASH, a.size()), a);
            QCOMPARE(dev.read(FLASH + 0x4000, b.size()), b);
            const Bytes raw = pattern(0x10000, 9);
            QVERIFY(writeFile(file("system.bin"), raw));
            QCOMPARE(check("system.bin", "0x08000000", 1, why), int(DFU_TRANSFER_FITS));
            QCOMPARE(download("system.bin", "0x08000000", 1), 0);
            QCOMPARE(dev.read(FLASH, raw.size()), raw);
        }
    }

    // A DfuSe container whose suffix is broken or missing is no raw image, whatever its name.
    void damagedDfuseAsRawImage_data()
    {
        QTest::addColumn<Bytes>("content");
        Bytes flipped = dfuseFile({{0, "", {{FLASH, pattern(1000)}}}});
        flipped[flipped.size() - 16 + 9] ^= 0x04; // 'F' of the signature
        QTest::newRow("suffix signature with one bit flipped") << flipped;
        QTest::newRow("no suffix") << dfuseContainer({{0, "", {{FLASH, pattern(1000)}}}});
    }

    void damagedDfuseAsRawImage()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes before = pattern(0x10000, 5);
        dev.write(FLASH, before);
        QCOMPARE(write("system.bin", QFETCH_REF(Bytes, content), "0x08000000"),
                 int(DFU_RESULT_FAILED));
        QVERIFY(refusedWith("Файл system.bin повреждён: в нём контейнер DfuSe без "
                            "действительного суффикса DfuSe."));
        // Refused before the device is even looked for.
        QCOMPARE(dev.requests().size(), size_t(0));
        QCOMPARE(dev.read(FLASH, before.size()), before);
    }

    // Only alternate setting 0 is written: a file that also holds option bytes or OTP is
    // refused whole, naming what would be left out.
    void otherMemoriesAreNamed()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        const Bytes before = pattern(0x10000, 5);
        dev.write(FLASH, before);
        QCOMPARE(write("full.dfu", dfuseFile({{0, "ST...", {{FLASH, pattern(1000)}}},
                                              {1, "Option Bytes", {{0x1FFFC000, pattern(16)}}},
                                              {2, "", {{0x1FFF7800, pattern(32)}}}})),
                 int(DFU_RESULT_FAILED));
        QVERIFY(refusedWith("Файл full.dfu содержит образы для другой памяти устройства, которые "
                            "программа не записывает: образ 2 для альтернативной настройки 1 "
                            "«Option Bytes», образ 3 для альтернативной настройки 2 (без имени). "
                            "Файл не записан: запишите эти образы другим средством или удалите "
                            "их из файла."));
        QCOMPARE(dev.requests().size(), size_t(0));
        QCOMPARE(dev.read(FLASH, before.size()), before);
    }

    // Refusals that only the device's own layout or identity can tell, found at the write and
    // told in Russian; nothing erased, nothing written.
    void refusedAtTheWrite_data()
    {
        QTest::addColumn<QString>("layout"); // empty: the F4 preset of 64 KiB
        QTest::addColumn<QString>("name");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<QString>("address"); // empty: a DFU or DfuSe file
        QTest::addColumn<QString>("reason");
        const QString gap = "@Internal Flash  /0x08000000/04*001Kg/0x08002000/04*001Kg";
        QTest::newRow("element outside the layout")
            << "" << "outside.dfu"
            << dfuseFile({{0, "", {{FLASH, pattern(100)}, {FLASH + 0x10000, pattern(256)}}}})
            << ""
            << "Элемент 2 образа 1 файла outside.dfu (0x08010000-0x080100FF) лежит вне "
               "записываемой памяти устройства (адрес 0x08010000). Файл не записан.";
        QTest::newRow("element over a gap of the layout")
            << gap << "gap.dfu" << dfuseFile({{0, "", {{FLASH, pattern(0x2800)}}}}) << ""
            << "Элемент 1 образа 1 файла gap.dfu (0x08000000-0x080027FF) лежит вне "
               "записываемой памяти устройства (адрес 0x08001000). Файл не записан.";
        QTest::newRow("foreign identity")
            << "" << "foreign.dfu"
            << dfuseFile({{0, "", {{FLASH, pattern(100)}}}}, 0x1234, 0xDF11) << ""
            << "Файл foreign.dfu предназначен для устройства 1234:DF11, а подключено "
               "устройство 0483:DF11. Файл не записан: выберите файл для подключённого устройства.";
        QTest::newRow("raw image in RAM")
            << "" << "system.bin" << pattern(3000) << "0x20000000"
            << "Файл system.bin записывается вне флеш-памяти: адреса 0x20000000-0x20000BB7, "
               "флеш-память начинается с адреса 0x08000000.";
        QTest::newRow("raw image past the end of the flash")
            << "" << "system.bin" << pattern(0x2000) << "0x0800F000"
            << "Образ system.bin (8192 байт) не помещается в записываемую память устройства по "
               "адресу 0x0800F000. Файл не записан: проверьте адрес записи.";
        QTest::newRow("raw image over a gap of the layout")
            << gap << "system.bin" << pattern(0x2800) << "0x08000000"
            << "Образ system.bin (10240 байт) не помещается в записываемую память устройства по "
               "адресу 0x08000000. Файл не записан: проверьте адрес записи.";
        QTest::newRow("option text that cannot be read")
            << "" << "system.bin" << pattern(3000) << "0x08000000:bogus"
            << "Неверные параметры записи \"0x08000000:bogus\": адрес или модификатор не "
               "распознан. Файл не записан.";
    }

    void refusedAtTheWrite()
    {
        QFETCH(QString, layout);
        QFETCH(QString, address);
        DeviceSpec devdef = stm32f4(64);
        if (!layout.isEmpty())
            devdef.alts = {{layout.toStdString(), ""}};
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        // The first KiB pages of both layouts.
        const Bytes before = pattern(0x1000, 5);
        dev.write(FLASH, before);
        const QByteArray a = address.toLatin1();
        QCOMPARE(write(QFETCH_REF(QString, name), QFETCH_REF(Bytes, content),
                       address.isEmpty() ? nullptr : a.constData()),
                 int(DFU_RESULT_FAILED));
        QVERIFY(refusedWith(QFETCH_REF(QString, reason)));
        QVERIFY(nothingWritten(dev));
        QCOMPARE(dev.read(FLASH, before.size()), before);
    }

    // A write that goes ahead leaves no refusal behind from an earlier one.
    void refusalIsForgotten()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        QCOMPARE(write("a.dfu", Bytes{0x41}), int(DFU_RESULT_FAILED));
        QCOMPARE(Dfu_lib().last_failure(), int(DFU_FAILURE_REFUSED));
        const Bytes image = pattern(3000, 2);
        QCOMPARE(write("system.bin", image, "0x08000000"), int(DFU_RESULT_OK));
        QCOMPARE(Dfu_lib().last_failure(), int(DFU_FAILURE_NONE));
        QCOMPARE(QString::fromUtf8(Dfu_lib().refusal_text()), QString());
        QCOMPARE(dev.read(FLASH, image.size()), image);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TstDfuWriteRefusals)
#include "test_dfu_write_refusals.moc"
