// The firmware information readers, on images in memory: the check value, the magic search, the
// version rule, the block of the system software and the marker of application software, device
// names (one program with test_dfu_service_info.cpp).
#include "capture.h"
#include "engine_callbacks.h"
#include "fasthash.h"
#include "fw_images.h"
#include "fw_info.h"
#include "test_main.h"

#include <QtTest>
#include <cstdio>
#include <unistd.h>

Q_DECLARE_METATYPE(Bytes)

static const st_device_name kCatalog[] = {catalogEntry(5, "Контроллер ТВ-5"),
                                          catalogEntry(32, "Контроллер ТВ-32")};

class TstDfuInfoReaders : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void fasthashVectors_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<quint64>("expected");
        // Computed from the published definition by an independent implementation.
        QTest::newRow("empty") << QByteArray() << quint64(0) << quint64(0);
        QTest::newRow("one byte") << QByteArray("a") << quint64(0) << quint64(0x527c05aa961741c6);
        QTest::newRow("one word") << QByteArray("_FWINFO_") << quint64(0)
                                  << quint64(0xbb914487fdd038af);
        QTest::newRow("words and rest")
            << QByteArray("0123456789abcdefXYZ") << quint64(0) << quint64(0x00a23dc943add412);
        QByteArray counting;
        for (int i = 0; i < 20; i++)
            counting.append(char(i));
        QTest::newRow("marker length") << counting << quint64(0) << quint64(0xb621c8708f7c4428);
        QTest::newRow("seed") << QByteArray("MGWD") << quint64(0x1234)
                              << quint64(0xf1791515f9644ec1);
    }

    void fasthashVectors()
    {
        QFETCH(QByteArray, input);
        QFETCH(quint64, seed);
        QFETCH(quint64, expected);
        QCOMPARE(quint64(fasthash64(input.constData(), size_t(input.size()), seed)), expected);
    }

    void dataAndMagicSearch()
    {
        OutputCapture quiet;
        Bytes b = {0xFF, 0xFF, 0x00, 0xFF, 'M', 'G', 'W', 'D', 0xFF};
        QCOMPARE(isDataFF(b.data(), 0, 2), 1);
        QCOMPARE(isDataFF(b.data(), 1, 3), 0);
        QCOMPARE(isDataFF(b.data(), 5, 5), 1);
        QCOMPARE(isDataFF(b.data(), 6, 2), 1);
        QCOMPARE(search_magic_word(b.data(), int64_t(b.size()), "MGWD", 4), int64_t(4));
        // The magic must start before length - magic length.
        QCOMPARE(search_magic_word(b.data(), 8, "MGWD", 4), int64_t(-1));
        QCOMPARE(search_magic_word(b.data(), 3, "MGWD", 4), int64_t(-1));
        QCOMPARE(search_magic_word(b.data(), int64_t(b.size()), "_FWINFO_", 8), int64_t(-1));
        Bytes twice = concat({Bytes{'x'}, Bytes{'M', 'G', 'W', 'D'}, Bytes{'M', 'G', 'W', 'D', 0}});
        QCOMPARE(search_magic_word(twice.data(), int64_t(twice.size()), "MGWD", 4), int64_t(1));
    }

    void versionRule_data()
    {
        QTest::addColumn<uint>("word");
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("modification");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<uint>("number");
        QTest::newRow("byte form") << versionWord(3, 2, 1, 10) << 3 << 2 << "3.2.1.10" << 266u;
        QTest::newRow("decimal form") << 1234567u << 12 << 3 << "12.3.45.67" << 1234567u;
        QTest::newRow("0x01000000 is decimal")
            << 0x01000000u << 167 << 7 << "167.7.72.16" << 0x01000000u;
        QTest::newRow("just above is bytes") << 0x01000001u << 1 << 0 << "1.0.0.1" << 1u;
    }

    void versionRuleWithCatalog_data()
    {
        QTest::addColumn<uint>("word");
        QTest::addColumn<bool>("withCatalog");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<uint>("number");
        // clang-format off
        QTest::newRow("byte form x.y.z.0") << versionWord(32, 1, 2, 0) << true << "32.1.2.0"
                                           << 512u;
        QTest::newRow("byte form x.0.0.0") << versionWord(5, 0, 0, 0) << true << "5.0.0.0" << 0u;
        QTest::newRow("byte form, type above 100") << versionWord(132, 3, 1, 0) << true
                                                   << "132.3.1.0" << 256u;
        QTest::newRow("without catalog the decimal form stays") << versionWord(32, 1, 2, 0)
            << false << "1.3.13.60" << 131360u;
        QTest::newRow("decimal form of a known type") << 3201020u << true << "32.0.10.20"
                                                      << 3201020u;
        QTest::newRow("decimal form 12.3.45.67") << 1234567u << true << "12.3.45.67"
                                                 << 1234567u;
        QTest::newRow("0x01000000, neither type known") << 0x01000000u << true << "167.7.72.16"
                                                        << 0x01000000u;
        QTest::newRow("just above 0x01000000") << 0x01000001u << true << "1.0.0.1" << 1u;
        // One version in both forms reads the same.
        QTest::newRow("5.1.2.3 in the byte form") << versionWord(5, 1, 2, 3) << true << "5.1.2.3"
                                                  << 515u;
        QTest::newRow("5.1.2.3 in the decimal form") << 510203u << true << "5.1.2.3" << 510203u;
        // clang-format on
    }

    void versionRuleWithCatalog()
    {
        QFETCH(uint, word);
        const st_device_name catalog[] = {catalogEntry(5, "ТВ-5"), catalogEntry(12, "ТВ-12"),
                                          catalogEntry(32, "ТВ-32"), catalogEntry(132, "ТВ-132")};
        OutputCapture capture;
        system_app_info info = {};
        apply_version_rule(&info, word, QFETCH_REF(bool, withCatalog) ? catalog : nullptr, 4);
        QCOMPARE(QString("%1.%2.%3.%4")
                     .arg(info.device_type)
                     .arg(info.modification)
                     .arg(info.version_major)
                     .arg(info.version_minor),
                 QFETCH_REF(QString, shown));
        QCOMPARE(uint(info.version_number), QFETCH_REF(uint, number));
    }

    void versionRule()
    {
        QFETCH(uint, word);
        OutputCapture capture;
        system_app_info info = {};
        apply_version_rule(&info, word);
        QCOMPARE(info.device_type, QFETCH_REF(int, type));
        QCOMPARE(info.modification, QFETCH_REF(int, modification));
        QCOMPARE(QString("%1.%2.%3.%4")
                     .arg(info.device_type)
                     .arg(info.modification)
                     .arg(info.version_major)
                     .arg(info.version_minor),
                 QFETCH_REF(QString, shown));
        QCOMPARE(uint(info.version_number), QFETCH_REF(uint, number));
        QCOMPARE(is_new_sw_version(word), word > 0x01000000u ? 1 : 0);
        QCOMPARE(capture.errHas("Old: \""), word <= 0x01000000u);
    }

    void systemBlockReader()
    {
        OutputCapture capture;
        Bytes block = fwinfoBlock(versionWord(5, 1, 2, 3), 0xBEEF, 1706756645,
                                  {{0x21, 0x08010000, 0x1000},
                                   {0x40, 0x1, 0x2},
                                   {0x2F, 0x08020000, 0x8000},
                                   {0x30, 0x3, 0x4}});
        ExactBuffer exact(block);
        system_app_info info = {};
        QCOMPARE(get_system_app_info(&info, exact.get(), exact.size, 1), 1);
        QCOMPARE(info.device_type, 5);
        QCOMPARE(info.modification, 1);
        QCOMPARE(info.revision, 0xBEEFu);
        QCOMPARE(info.user_app_start, 0x08020000u); // the last application section counts
        QCOMPARE(info.user_app_length, 0x8000u);
        QCOMPARE(QString(info.build_time_text), QString("01.02.2024 03:04:05"));
        QCOMPARE(hashCheck(1, exact.get(), block.size() - 8), 1);
        block[30] ^= 1;
        QCOMPARE(hashCheck(1, block.data(), block.size() - 8), 0);
        QVERIFY(capture.errHas("data_section_type: 33 start_addres: 134283264 length: 4096\n"));
    }

    void readersStayInsideTheBuffer_data()
    {
        QTest::addColumn<Bytes>("bytes");
        QTest::addColumn<bool>("system");
        QTest::addColumn<int>("position");
        QTest::addColumn<int>("usable");
        Bytes block = fwinfoBlock(1234567, 1, 2, {{0x21, 1, 2}});
        QTest::newRow("whole block") << block << true << 0 << 1;
        QTest::newRow("no check value") << Bytes(block.begin(), block.end() - 1) << true << 0 << 0;
        QTest::newRow("header cut") << Bytes(block.begin(), block.begin() + 45) << true << 0 << 0;
        QTest::newRow("section count runs past the end")
            << fwinfoBlock(1, 1, 2, {{0x21, 1, 2}}, 0x10000000) << true << 0 << 0;
        QTest::newRow("largest section count")
            << fwinfoBlock(1, 1, 2, {}, 0xFFFFFFFE) << true << 0 << 0;
        Bytes marker = mgwdMarker(0x08020000, 100, 7, 1);
        QTest::newRow("marker") << marker << false << 8 << 1;
        QTest::newRow("marker near the start")
            << Bytes(marker.begin() + 1, marker.end()) << false << 7 << 0;
        QTest::newRow("marker near the end")
            << Bytes(marker.begin(), marker.end() - 1) << false << 8 << 0;
    }

    void readersStayInsideTheBuffer()
    {
        QFETCH(Bytes, bytes);
        QFETCH(int, position);
        OutputCapture quiet;
        ExactBuffer exact(bytes);
        int got;
        if (QFETCH_REF(bool, system)) {
            system_app_info info = {};
            got = get_system_app_info(&info, exact.get(), exact.size, 1);
        } else {
            user_app_info info = {};
            got = get_user_app_info(&info, exact.get(), exact.size, size_t(position), 1);
            if (got) {
                QCOMPARE(info.app_address, 0x08020000u);
                QCOMPARE(info.app_size, 100u);
                QCOMPARE(info.device_type, 7);
                QCOMPARE(info.modification, 1);
            }
        }
        QCOMPARE(got, QFETCH_REF(int, usable));
    }

    void deviceNames()
    {
        OutputCapture capture;
        system_app_info sys = {};
        sys.device_type = 32;
        find_device_name(&sys, kCatalog, 2);
        QCOMPARE(QString::fromUtf8(sys.device_name), QString("Контроллер ТВ-32"));
        QVERIFY(sys.device_name != kCatalog[1].name); // a copy
        user_app_info app = {};
        app.device_type = 99;
        find_device_name(&app, kCatalog, 2);
        QVERIFY(app.device_name == nullptr);
        find_device_name(static_cast<system_app_info *>(nullptr), kCatalog, 2);
        clear_app_info_data(&sys, nullptr, &app);
        QVERIFY(sys.device_name == nullptr);
        QVERIFY(capture.errHas("d_device_names: 5 " + std::to_string(kCatalog[0].size) + " "));
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuInfoReaders)
#include "test_dfu_info_readers.moc"
