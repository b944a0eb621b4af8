// DFU file loading: suffix, CRC, prefixes and requirements; writing uploaded
// data; the progress throttle.
#include "capture.h"
#include "dfu.h"
#include "dfu_file.h"
#include "dfu_test_files.h"
#include "test_main.h"

#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>

Q_DECLARE_METATYPE(Bytes)

class TstDfuFile : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    std::string writeFile(const char *name, const Bytes &b)
    {
        std::string path = dir.filePath(name).toStdString();
        FILE *f = fopen(path.c_str(), "wb");
        fwrite(b.data(), 1, b.size(), f);
        fclose(f);
        return path;
    }

private slots:
    void crcOfAbc()
    {
        uint32_t crc = 0xFFFFFFFF;
        for (char c : std::string("abc"))
            crc = crc32_byte(crc, uint8_t(c));
        QCOMPARE(crc, 0xCADBBE3Du);
    }

    void load_data()
    {
        QTest::addColumn<Bytes>("content");
        QTest::addColumn<int>("suffixReq");
        QTest::addColumn<int>("prefixReq");
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("suffixSize");
        QTest::addColumn<int>("prefixSize");
        QTest::addColumn<int>("vendor");
        QTest::addColumn<QString>("message");

        const Bytes payload = pattern(84);
        Bytes lpc = pattern(64);
        lpc[0] = 0x1A;
        lpc[1] = 0x3F;
        Bytes stellaris = pattern(40);
        stellaris[0] = 0x01;
        stellaris[1] = 0x00;
        stellaris[2] = 0x02; // load address 2 KiB
        stellaris[3] = 0x00;
        Bytes stellarisBad = stellaris;
        stellaris[4] = 32; // 40 - 8
        stellaris[5] = stellaris[6] = stellaris[7] = 0;
        stellarisBad[4] = 31;
        stellarisBad[5] = stellarisBad[6] = stellarisBad[7] = 0;
        Bytes badSignature = withSuffix(payload, 0x0483, 0xDF11);
        badSignature[badSignature.size() - 6] = 'X';
        Bytes shortLength = withSuffix(payload, 0x0483, 0xDF11, 0x0100, 16);
        shortLength[shortLength.size() - 5] = 12;
        shortLength = Bytes(shortLength.begin(), shortLength.end() - 4);
        putLe32(shortLength, dfuCrc(shortLength, shortLength.size()));
        Bytes longLength = withSuffix(payload, 0x0483, 0xDF11, 0x0100, 16);
        longLength[longLength.size() - 5] = 200;
        longLength = Bytes(longLength.begin(), longLength.end() - 4);
        putLe32(longLength, dfuCrc(longLength, longLength.size()));
        Bytes lpcTooShort = {0x1A, 0x3F, 1, 2, 3, 4, 5, 6, 7, 8};

        // clang-format off
        QTest::newRow("15 bytes") << pattern(15) << 2 << 2 << 0 << 0 << 0 << 0xFFFF
                                  << "Warning: File too short for DFU suffix";
        QTest::newRow("valid suffix") << withSuffix(payload, 0x0483, 0xDF11, 0x011A) << 2 << 2
                                      << 0 << 16 << 0 << 0x0483 << "";
        QTest::newRow("wrong crc") << withSuffix(payload, 0x0483, 0xDF11, 0x0100, 16, false)
                                   << 2 << 2 << 0 << 0 << 0 << 0xFFFF
                                   << "Warning: DFU suffix CRC does not match";
        QTest::newRow("bad signature") << badSignature << 2 << 2 << 0 << 0 << 0 << 0xFFFF
                                       << "Warning: Invalid DFU suffix signature";
        QTest::newRow("suffix length 20") << withSuffix(pattern(80), 0x0483, 0xDF11, 0x0100, 20)
                                          << 2 << 2 << 0 << 20 << 0 << 0x0483 << "";
        QTest::newRow("suffix length 12") << shortLength << 2 << 2 << -1 << 0 << 0 << 0xFFFF
                                          << "Unsupported DFU suffix length 12";
        QTest::newRow("suffix longer than file") << longLength << 2 << 2 << -1 << 0 << 0 << 0xFFFF
                                                 << "Invalid DFU suffix length 200";
        QTest::newRow("suffix required") << payload << 1 << 2 << -1 << 0 << 0 << 0xFFFF
                                         << "Valid DFU suffix needed";
        QTest::newRow("suffix forbidden") << withSuffix(payload) << 0 << 2 << -1 << 0 << 0
                                          << 0xFFFF << "Please remove existing DFU suffix";
        QTest::newRow("no suffix, forbidden") << payload << 0 << 2 << 0 << 0 << 0 << 0xFFFF << "";
        // Vendor prefixes are read only behind a valid plain-DFU suffix.
        QTest::newRow("lpc prefix") << withSuffix(lpc) << 2 << 2 << 0 << 16 << 16 << 0xFFFF << "";
        QTest::newRow("lpc bytes in a raw image") << lpc << 2 << 2 << 0 << 0 << 0 << 0xFFFF << "";
        QTest::newRow("lpc bytes in a damaged file")
            << withSuffix(lpc, 0xFFFF, 0xFFFF, 0x0100, 16, false) << 2 << 2 << 0 << 0 << 0
            << 0xFFFF << "Warning: DFU suffix CRC does not match";
        QTest::newRow("lpc bytes in a dfuse file")
            << withSuffix(lpc, 0x0483, 0xDF11, 0x011A) << 2 << 2 << 0 << 16 << 0 << 0x0483 << "";
        QTest::newRow("lpc prefix longer than file") << lpcTooShort << 2 << 2 << 0 << 0 << 0
                                                     << 0xFFFF << "";
        QTest::newRow("stellaris prefix") << withSuffix(stellaris) << 2 << 2 << 0 << 16 << 8
                                          << 0xFFFF << "";
        QTest::newRow("stellaris bytes in a raw image") << stellaris << 2 << 2 << 0 << 0 << 0
                                                        << 0xFFFF << "";
        QTest::newRow("stellaris length off") << withSuffix(stellarisBad) << 2 << 2 << 0 << 16
                                              << 0 << 0xFFFF << "";
        QTest::newRow("prefix required") << payload << 2 << 1 << -1 << 0 << 0 << 0xFFFF
                                         << "Valid DFU prefix needed";
        QTest::newRow("prefix forbidden") << withSuffix(lpc) << 2 << 0 << -1 << 0 << 0 << 0xFFFF
                                          << "A prefix already exists, please delete it first";
        // clang-format on
    }

    void load()
    {
        QFETCH(Bytes, content);
        QFETCH(int, suffixReq);
        QFETCH(int, prefixReq);
        QFETCH(int, result);
        QFETCH(int, suffixSize);
        QFETCH(int, prefixSize);
        QFETCH(int, vendor);
        QFETCH(QString, message);

        std::string path = writeFile("image.dfu", content);
        struct dfu_file file = {};
        file.name = path.c_str();
        OutputCapture cap;
        int r = dfu_load_file_service(&file, suffix_req(suffixReq), prefix_req(prefixReq));
        cap.stop();

        QCOMPARE(r, result);
        QVERIFY2(cap.errHas(message.toStdString()), cap.err().c_str());
        QVERIFY(cap.errHas("dfu_load_file_service\n"));
        if (result == 0) {
            QVERIFY(cap.errHas("dfu_load_file_service close"));
            QCOMPARE(file.total_size, int64_t(content.size()));
            QVERIFY(std::equal(content.begin(), content.end(), file.firmware));
        } else {
            // A failed load leaves nothing that could be written as an image.
            QVERIFY(!file.firmware);
            QCOMPARE(file.total_size, int64_t(0));
        }
        QCOMPARE(file.suffix_size, suffixSize);
        QCOMPARE(file.prefix_size, prefixSize);
        QCOMPARE(int(file.idVendor), vendor);
        dfu_free_file(&file);
    }

    void suffixFields()
    {
        struct dfu_file file = {};
        Bytes b = withSuffix(pattern(100), 0x0483, 0xDF11, 0x011A, 16, true, 0x2200);
        QCOMPARE(loadBytes(file, b), 0);
        QCOMPARE(file.idProduct, uint16_t(0xDF11));
        QCOMPARE(file.bcdDevice, uint16_t(0x2200));
        QCOMPARE(file.bcdDFU, uint16_t(0x011A));
        QCOMPARE(file.dwCRC, dfuCrc(b, b.size() - 4));

        // A wrong CRC is kept but the suffix is not used.
        Bytes bad = withSuffix(pattern(100), 0x0483, 0xDF11, 0x011A, 16, false);
        OutputCapture cap;
        QCOMPARE(loadBytes(file, bad), 0);
        cap.stop();
        QCOMPARE(file.dwCRC, dfuCrc(bad, bad.size() - 4) ^ 0x5A5A5A5Au);
        QCOMPARE(file.bcdDFU, uint16_t(0));
        QCOMPARE(file.idProduct, uint16_t(0xFFFF));
        dfu_free_file(&file);
    }

    void stellarisAddress()
    {
        Bytes b = pattern(40);
        b[0] = 1;
        b[1] = 0;
        b[2] = 3;
        b[3] = 0;
        b[4] = 32;
        b[5] = b[6] = b[7] = 0;
        struct dfu_file file = {};
        verbose = 1;
        OutputCapture cap;
        QCOMPARE(loadBytes(file, withSuffix(b)), 0);
        cap.stop();
        verbose = 0;
        QCOMPARE(file.prefix_type, uint32_t(PREFIX_STELLARIS));
        QCOMPARE(file.stellaris_address, 3u * 1024);
        QVERIFY(cap.outHas("Possible TI Stellaris DFU prefix with the following properties\n"
                           "Address:        0x00000c00\nPayload length: 32\n"));
        dfu_free_file(&file);
    }

    void missingFile()
    {
        struct dfu_file file = {};
        std::string path = dir.filePath("absent.dfu").toStdString();
        file.name = path.c_str();
        OutputCapture cap;
        QCOMPARE(dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL), -1);
        cap.stop();
        QVERIFY(!file.firmware);
        QCOMPARE(file.idVendor, uint16_t(0xFFFF));
        QVERIFY(cap.errHas("No such file or directory: Could not open file " + path +
                           " for reading\n"));
    }

    void reloadReplacesFirmware()
    {
        struct dfu_file file = {};
        std::string a = writeFile("a.bin", pattern(1000));
        std::string b = writeFile("b.bin", withSuffix(pattern(30), 0x1234, 0x5678));
        OutputCapture cap;
        file.name = a.c_str();
        QCOMPARE(dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL), 0);
        file.name = b.c_str();
        QCOMPARE(dfu_load_file_service(&file, SUFFIX_OPTIONAL, PREFIX_OPTIONAL), 0);
        cap.stop();
        QCOMPARE(file.total_size, int64_t(46));
        QCOMPARE(file.idVendor, uint16_t(0x1234));
        dfu_free_file(&file);
    }

    void standardInput()
    {
        // More than two 64 KiB blocks, without suffix although one is required.
        Bytes content = pattern(0x10000 * 2 + 123);
        std::string path = writeFile("stdin.bin", content);
        int saved = dup(0);
        int f = open(path.c_str(), O_RDONLY);
        dup2(f, 0);
        close(f);
        clearerr(stdin);
        struct dfu_file file = {};
        file.name = "-";
        OutputCapture cap;
        int r = dfu_load_file_service(&file, SUFFIX_REQUIRED, PREFIX_OPTIONAL);
        cap.stop();
        dup2(saved, 0);
        close(saved);
        clearerr(stdin);
        QCOMPARE(r, 0);
        QCOMPARE(file.total_size, int64_t(content.size()));
        QVERIFY(std::equal(content.begin(), content.end(), file.firmware));
        QVERIFY(cap.errHas("Warning: File too short") == false);
        QVERIFY(cap.errHas("Warning: Invalid DFU suffix signature"));
        dfu_free_file(&file);
    }

    void writeCrc()
    {
        std::string path = dir.filePath("out.bin").toStdString();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const Bytes data = pattern(3000);
        uint32_t crc = dfu_file_write_crc(fd, 0xFFFFFFFF, data.data(), int(data.size()));
        close(fd);
        QCOMPARE(crc, dfuCrc(data, data.size()));
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray(reinterpret_cast<const char *>(data.data()), 3000));
    }

    void writeFailure()
    {
        int fd = open("/dev/full", O_WRONLY);
        if (fd < 0)
            QSKIP("/dev/full is not available");
        const Bytes data = pattern(100);
        OutputCapture cap;
        uint32_t crc = dfu_file_write_crc(fd, 0xFFFFFFFF, data.data(), 100);
        int r = dfu_file_write(fd, data.data(), 100);
        cap.stop();
        close(fd);
        QCOMPARE(crc, 0u);
        QCOMPARE(r, -1);
        QVERIFY2(cap.errHas(": Could not write 100 bytes to file " + std::to_string(fd)),
                 cap.err().c_str());
    }

    void progressSteps_data()
    {
        QTest::addColumn<qulonglong>("current");
        QTest::addColumn<qulonglong>("maximum");
        QTest::addColumn<int>("step");
        QTest::newRow("half") << 50ull << 100ull << 12;
        QTest::newRow("past maximum") << 150ull << 100ull << 24;
        QTest::newRow("both zero") << 0ull << 0ull << 0;
        QTest::newRow("complete") << 100ull << 100ull << 25;
        QTest::newRow("large") << (1ull << 40) << (1ull << 41) << 12;
    }

    void progressSteps()
    {
        QFETCH(qulonglong, current);
        QFETCH(qulonglong, maximum);
        QFETCH(int, step);
        reports.clear();
        pbarCallBack = record;
        static time_t second = 1000;
        second += 10; // a new second: always reported
        clockValue = second;
        dfu_progress_clock = clock;
        OutputCapture cap;
        dfu_progress_bar("Upload", current, maximum);
        cap.stop();
        pbarCallBack = nullptr;
        dfu_progress_clock = nullptr;
        QCOMPARE(reports, std::vector<int>{step});
    }

    void progressThrottle()
    {
        reports.clear();
        pbarCallBack = record;
        dfu_progress_clock = clock;
        clockValue = 5000;
        OutputCapture cap;
        dfu_progress_bar("Download", 10, 100); // 2
        dfu_progress_bar("Download", 11, 100); // 2 again, same second: dropped
        clockValue = 5001;
        dfu_progress_bar("Download", 11, 100); // same step, new second
        dfu_progress_bar("Download", 20, 100); // new step, same second
        dfu_progress_bar("Download", 100, 100);
        clockValue = 5002;
        dfu_progress_bar("Download", 100, 100);
        cap.stop();
        pbarCallBack = nullptr;
        dfu_progress_clock = nullptr;
        QCOMPARE(reports, (std::vector<int>{2, 2, 5, 25, 25}));
        QCOMPARE(cap.out(), std::string("\nDownload done.\n\nDownload done.\n"));
    }

private:
    static std::vector<int> reports;
    static time_t clockValue;
    static void record(int step) { reports.push_back(step); }
    static time_t clock() { return clockValue; }
};

std::vector<int> TstDfuFile::reports;
time_t TstDfuFile::clockValue;

TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuFile)
#include "test_dfu_file.moc"
