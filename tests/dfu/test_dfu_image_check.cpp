// The file check before a write: suffix CRC, the whole DfuSe container, sizes.
// No device: the check must be complete before anything is sent.
#include "capture.h"
#include "dfu_test_files.h"
#include "engine_callbacks.h"
#include "image_check.h"
#include "test_main.h"

#include <QTemporaryDir>
#include <QtTest>

Q_DECLARE_METATYPE(Bytes)

static Bytes dfuseFile(const std::vector<DfuseTarget> &targets)
{
    return withSuffix(dfuseContainer(targets), 0x0483, 0xDF11, 0x011A);
}

// Sets a little-endian word inside a container and gives it a fresh suffix.
static Bytes patched(Bytes container, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        container[offset + i] = uint8_t(value >> (8 * i));
    return withSuffix(container, 0x0483, 0xDF11, 0x011A);
}

class TstDfuImageCheck : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    std::string writeFile(const QString &name, const Bytes &b)
    {
        std::string path = dir.filePath(name).toStdString();
        FILE *f = fopen(path.c_str(), "wb");
        if (!b.empty())
            fwrite(b.data(), 1, b.size(), f);
        fclose(f);
        return path;
    }

private slots:
    void check_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<qlonglong>("flashSize");
        QTest::addColumn<QString>("reason"); // empty: fit to write

        const std::vector<DfuseTarget> one = {{0, "", {{0x08000000, pattern(1000)}}}};
        const Bytes oneContainer = dfuseContainer(one);
        // Element count of the first target at 11 + 270; target count at 10.
        Bytes manyTargets = oneContainer;
        manyTargets[10] = 255;
        Bytes lpcLike = pattern(4096);
        lpcLike[0] = 0x1A;
        lpcLike[1] = 0x3F;
        Bytes leftover = oneContainer;
        leftover.push_back(0);
        Bytes badLength = withSuffix(pattern(84), 0x0483, 0xDF11, 0x0100);
        badLength[badLength.size() - 5] = 12;
        badLength = Bytes(badLength.begin(), badLength.end() - 4);
        putLe32(badLength, dfuCrc(badLength, badLength.size()));

        const QString crc = "Файл image.dfu повреждён: контрольная сумма не совпадает.";
        const QString none = "В файле нет образа для памяти устройства.";
        const QString others = "Файл image.dfu содержит образы для другой памяти устройства, "
                               "которые программа не записывает: ";
        const QString notWritten =
            " Файл не записан: запишите эти образы другим средством или удалите их из файла.";
        const QString noSuffix = "повреждён: в нём контейнер DfuSe без действительного суффикса "
                                 "DfuSe.";
        // A DfuSe file whose suffix signature has one bit flipped: no suffix is found.
        Bytes flipped = dfuseFile(one);
        flipped[flipped.size() - 16 + 8] ^= 0x01;
        Bytes flippedVersion = dfuseFile(one);
        flippedVersion[flippedVersion.size() - 16 + 6] ^= 0x01;
        flippedVersion = Bytes(flippedVersion.begin(), flippedVersion.end() - 4);
        putLe32(flippedVersion, dfuCrc(flippedVersion, flippedVersion.size()));
        const std::vector<DfuseTarget> optionBytes = {
            {0, "ST...", {{0x08000000, pattern(1000)}}},
            {1, "Option Bytes", {{0x1FFFC000, pattern(16)}}}};
        const std::vector<DfuseTarget> twoOthers = {
            {0, "", {{0x08000000, pattern(1000)}}},
            {2, "OTP\x01Memory", {{0x1FFF7800, pattern(16)}}},
            {1, "", {{0x1FFFC000, pattern(16)}}},
            {3, "Device Feature", {}}};
        const std::vector<DfuseTarget> pastTheEnd = {
            {0, "", {{0x08000000, pattern(100)}, {0x08010000, pattern(100)}}}};
        const std::vector<DfuseTarget> belowFlash = {{0, "", {{0x07FFFF00, pattern(0x200)}}}};
        const std::vector<DfuseTarget> atTheEnd = {
            {0, "", {{0x08000000, pattern(100)}, {0x0800FF00, pattern(256)}}}};
        // clang-format off
        QTest::newRow("dfuse file") << "image.dfu" << dfuseFile(one) << 0LL << "";
        QTest::newRow("plain dfu file") << "image.dfu" << withSuffix(pattern(3000)) << 0LL << "";
        QTest::newRow("raw image") << "image.bin" << pattern(3000) << 0LL << "";
        QTest::newRow("raw image that looks prefixed") << "image.bin" << lpcLike << 0LL << "";
        QTest::newRow("dfuse crc damaged")
            << "image.dfu" << withSuffix(oneContainer, 0x0483, 0xDF11, 0x011A, 16, false) << 0LL
            << crc;
        QTest::newRow("plain crc damaged")
            << "image.dfu" << withSuffix(pattern(3000), 0xFFFF, 0xFFFF, 0x0100, 16, false)
            << 0LL << crc;
        QTest::newRow("raw crc damaged")
            << "image.bin" << withSuffix(pattern(3000), 0xFFFF, 0xFFFF, 0x0100, 16, false)
            << 0LL << "Файл image.bin повреждён: контрольная сумма не совпадает.";
        QTest::newRow("suffix length impossible")
            << "image.dfu" << badLength << 0LL
            << "Файл image.dfu повреждён: неверная длина суффикса DFU.";
        QTest::newRow("empty file") << "image.dfu" << Bytes() << 0LL << "Выбранный пустой файл.";
        QTest::newRow("suffix only") << "image.dfu" << withSuffix(Bytes()) << 0LL
                                     << "Выбранный пустой файл.";
        QTest::newRow("element count 0xFFFFFFFF")
            << "image.dfu" << patched(oneContainer, 11 + 270, 0xFFFFFFFF) << 0LL
            << "Файл image.dfu повреждён: в образе 1 указано элементов: 4294967295, в файле их "
               "меньше.";
        QTest::newRow("element count 2, one present")
            << "image.dfu" << patched(oneContainer, 11 + 270, 2) << 0LL
            << "Файл image.dfu повреждён: элемент 2 образа 1 не помещается в файл.";
        QTest::newRow("target count 255")
            << "image.dfu" << withSuffix(manyTargets, 0x0483, 0xDF11, 0x011A) << 0LL
            << "Файл image.dfu повреждён: в заголовке указано образов: 255, в файле их меньше.";
        QTest::newRow("element larger than file")
            << "image.dfu" << patched(oneContainer, 11 + 274 + 4, 1001) << 0LL
            << "Файл image.dfu повреждён: элемент 1 образа 1 (1001 байт) не помещается в файл.";
        QTest::newRow("bytes left over")
            << "image.dfu" << withSuffix(leftover, 0x0483, 0xDF11, 0x011A) << 0LL
            << "Файл image.dfu повреждён: после последнего образа осталось 1 байт.";
        QTest::newRow("past 4 GiB")
            << "image.dfu" << dfuseFile({{0, "", {{0xFFFFFF00, pattern(1000)}}}}) << 0LL
            << "Файл image.dfu повреждён: элемент 1 образа 1 по адресу 0xFFFFFF00 выходит за "
               "пределы адресного пространства.";
        QTest::newRow("no signature")
            << "image.dfu" << patched(oneContainer, 0, 0x12345678) << 0LL
            << "Файл image.dfu повреждён: нет подписи DfuSe.";
        QTest::newRow("overlap")
            << "image.dfu"
            << dfuseFile({{0, "", {{0x08000000, pattern(1000)}, {0x08004000, pattern(100)},
                                   {0x080003E0, pattern(100)}}}})
            << 0LL
            << "Файл image.dfu повреждён: элемент 1 образа 1 (0x08000000-0x080003E7) "
               "перекрывается с элементом 3 образа 1 (0x080003E0-0x08000443).";
        // Not an overlap (the walk takes it: sameAddressOtherMemoryIsNoOverlap), but only
        // alternate setting 0 is written.
        QTest::newRow("same address, other alternate setting")
            << "image.dfu"
            << dfuseFile({{0, "", {{0x08000000, pattern(1000)}}},
                          {1, "", {{0x08000000, pattern(16)}}}})
            << 0LL << others + "образ 2 для альтернативной настройки 1 (без имени)." + notWritten;
        QTest::newRow("no target for alt 0")
            << "image.dfu" << dfuseFile({{1, "", {{0x1FFFC000, pattern(16)}}}}) << 0LL << none;
        QTest::newRow("dfuse file named .bin")
            << "image.bin" << dfuseFile(one) << 0LL
            << "Файл image.bin — файл DfuSe, его нельзя записать как образ по адресу.";
        QTest::newRow("dfuse, suffix signature flipped, named .bin")
            << "image.bin" << flipped << 0LL << "Файл image.bin " + noSuffix;
        QTest::newRow("dfuse, suffix signature flipped, named .dfu")
            << "image.dfu" << flipped << 0LL << "Файл image.dfu " + noSuffix;
        QTest::newRow("dfuse without suffix, named .bin")
            << "image.bin" << oneContainer << 0LL << "Файл image.bin " + noSuffix;
        QTest::newRow("dfuse with a plain suffix, named .dfu")
            << "image.dfu" << withSuffix(oneContainer, 0x0483, 0xDF11, 0x0100) << 0LL
            << "Файл image.dfu " + noSuffix;
        QTest::newRow("dfuse, version flipped, fresh CRC")
            << "image.dfu" << flippedVersion << 0LL << "Файл image.dfu " + noSuffix;
        QTest::newRow("option bytes beside the flash")
            << "image.dfu" << dfuseFile(optionBytes) << 0LL
            << others + "образ 2 для альтернативной настройки 1 «Option Bytes»." + notWritten;
        QTest::newRow("two other memories, one target empty")
            << "image.dfu" << dfuseFile(twoOthers) << 0LL
            << others + "образ 2 для альтернативной настройки 2 «OTP?Memory», образ 3 для "
                        "альтернативной настройки 1 (без имени)." + notWritten;
        QTest::newRow("element past the end of the flash")
            << "image.dfu" << dfuseFile(pastTheEnd) << 0x10000LL
            << "Элемент 2 образа 1 файла image.dfu (0x08010000-0x08010063) лежит вне памяти "
               "устройства (0x08000000-0x0800FFFF). Файл не записан.";
        QTest::newRow("element below the flash")
            << "image.dfu" << dfuseFile(belowFlash) << 0x10000LL
            << "Элемент 1 образа 1 файла image.dfu (0x07FFFF00-0x080000FF) лежит вне памяти "
               "устройства (0x08000000-0x0800FFFF). Файл не записан.";
        QTest::newRow("element up to the end of the flash")
            << "image.dfu" << dfuseFile(atTheEnd) << 0x10000LL << "";
        QTest::newRow("elements anywhere while the size is unknown")
            << "image.dfu" << dfuseFile(pastTheEnd) << 0LL << "";
        QTest::newRow("raw fits the flash") << "image.bin" << pattern(1024) << 1024LL << "";
        QTest::newRow("raw larger than the flash")
            << "image.bin" << pattern(1025) << 1024LL
            << "Образ в файле image.bin (1025 байт) больше памяти устройства (1024 байт).";
        QTest::newRow("dfuse larger than the flash")
            << "image.dfu"
            << dfuseFile({{0, "", {{0x08000000, pattern(600)}, {0x08001000, pattern(600)}}}})
            << 1024LL
            << "Образ в файле image.dfu (1200 байт) больше памяти устройства (1024 байт).";
        // clang-format on
    }

    void check()
    {
        QFETCH(QString, name);
        QFETCH(Bytes, content);
        QFETCH(qlonglong, flashSize);
        QFETCH(QString, reason);

        std::string path = writeFile(name, content);
        std::string why = "left over";
        OutputCapture cap;
        int r = dfu_check_image_file(path.c_str(), flashSize, why);
        cap.stop();
        QCOMPARE(QString::fromStdString(why), reason);
        QCOMPARE(r != 0, !reason.isEmpty());
    }

    void noElementsAtAll()
    {
        // A target with an element count of 0: nothing for the device's memory.
        Bytes empty = dfuseContainer({{0, "", {}}});
        std::string path = writeFile("empty.dfu", withSuffix(empty, 0x0483, 0xDF11, 0x011A));
        std::string why;
        OutputCapture cap;
        // Too small for a container at all: a DfuSe file needs room for one element.
        QVERIFY(dfu_check_image_file(path.c_str(), 0, why) != 0);
        QVERIFY2(QString::fromStdString(why).contains("слишком мал"), why.c_str());

        // Two targets, the one for alternate setting 0 without elements.
        path = writeFile(
            "zero.dfu",
            withSuffix(dfuseContainer({{0, "", {}}, {1, "", {{0x1FFFC000, pattern(16)}}}}), 0x0483,
                       0xDF11, 0x011A));
        QVERIFY(dfu_check_image_file(path.c_str(), 0, why) != 0);
        cap.stop();
        QCOMPARE(QString::fromStdString(why), QString("В файле нет образа для памяти устройства."));
    }

    void missingFile()
    {
        std::string why;
        OutputCapture cap;
        QVERIFY(dfu_check_image_file(dir.filePath("absent.dfu").toUtf8().constData(), 0, why));
        cap.stop();
        QCOMPARE(QString::fromStdString(why), QString("Не удалось прочитать файл absent.dfu."));
        QVERIFY(dfu_check_image_file("", 0, why));
        QCOMPARE(QString::fromStdString(why), QString("Имя файла не может быть пустым."));
    }

    void sameAddressOtherMemoryIsNoOverlap()
    {
        struct dfu_file file = {};
        OutputCapture cap;
        QCOMPARE(loadBytes(file, dfuseFile({{0, "", {{0x08000000, pattern(1000)}}},
                                            {1, "", {{0x08000000, pattern(16)}}}})),
                 0);
        std::vector<dfuse_image_element> elements;
        std::string why;
        QCOMPARE(dfuse_walk_container(&file, elements, why), 0);
        cap.stop();
        QCOMPARE(int(elements.size()), 2);
        dfu_free_file(&file);
    }

    void identityFits_data()
    {
        QTest::addColumn<int>("fileVendor");
        QTest::addColumn<int>("fileProduct");
        QTest::addColumn<bool>("fits"); // on a device 0483:DF11
        QTest::newRow("the device") << 0x0483 << 0xDF11 << true;
        QTest::newRow("any") << 0xFFFF << 0xFFFF << true;
        QTest::newRow("run-time identity, not kept") << 0 << 0 << true;
        QTest::newRow("any product of the vendor") << 0x0483 << 0xFFFF << true;
        QTest::newRow("other vendor") << 0x1234 << 0xDF11 << false;
        QTest::newRow("other product") << 0x0483 << 0x5740 << false;
        QTest::newRow("vendor 0, product named") << 0 << 0xDF11 << false;
    }

    void identityFits()
    {
        QCOMPARE(dfu_identity_fits(uint16_t(QFETCH_REF(int, fileVendor)),
                                   uint16_t(QFETCH_REF(int, fileProduct)), 0x0483, 0xDF11),
                 QFETCH_REF(bool, fits));
    }

    void imageIdentity()
    {
        OutputCapture cap;
        uint16_t vendor = 0, product = 0;
        std::string path = writeFile("id.dfu", withSuffix(pattern(100), 0x1234, 0x5678, 0x0100));
        QCOMPARE(dfu_image_identity(path.c_str(), &vendor, &product), 0);
        QCOMPARE(vendor, uint16_t(0x1234));
        QCOMPARE(product, uint16_t(0x5678));
        path = writeFile("raw.bin", pattern(100));
        QCOMPARE(dfu_image_identity(path.c_str(), &vendor, &product), 0);
        QCOMPARE(vendor, uint16_t(0xFFFF));
        QCOMPARE(product, uint16_t(0xFFFF));
        QCOMPARE(dfu_image_identity(dir.filePath("absent.dfu").toUtf8().constData(), &vendor,
                                    &product),
                 -1);
    }

    void walkGivesElementsInFileOrder()
    {
        Bytes b = dfuseFile({{0, "", {{0x08004000, pattern(100)}, {0x08000000, pattern(1000)}}},
                             {1, "", {{0x1FFFC000, pattern(16)}}}});
        struct dfu_file file = {};
        OutputCapture cap;
        QCOMPARE(loadBytes(file, b), 0);
        std::vector<dfuse_image_element> elements;
        std::string why;
        QCOMPARE(dfuse_walk_container(&file, elements, why), 0);
        cap.stop();
        QCOMPARE(int(elements.size()), 3);
        QCOMPARE(elements[0].address, 0x08004000u);
        QCOMPARE(elements[0].size, 100u);
        QCOMPARE(elements[0].offset, int64_t(11 + 274 + 8));
        QCOMPARE(elements[1].address, 0x08000000u);
        QCOMPARE(elements[1].offset, int64_t(11 + 274 + 8 + 100 + 8));
        QCOMPARE(elements[2].alt, uint8_t(1));
        QCOMPARE(elements[2].target, 2);
        const Bytes data = pattern(1000);
        QVERIFY(std::equal(data.begin(), data.end(), file.firmware + elements[1].offset));
        dfu_free_file(&file);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TstDfuImageCheck)
#include "test_dfu_image_check.moc"
