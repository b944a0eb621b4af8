// DfuSe uploads and the leave against a simulated STM32-style boot loader (one program with
// test_dfuse_transfers.cpp).
#include "capture.h"
#include "dfu.h"
#include "dfu_discovery.h"
#include "dfu_file.h"
#include "dfu_test_files.h"
#include "dfuse.h"
#include "dfuse_mem.h"
#include "dfuse_rig.h"
#include "sim_session.h"
#include "test_main.h"

#include <QTemporaryDir>
#include <QtTest>
#include <fcntl.h>

using namespace usbsim;

class TstDfuseUploadLeave : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    void init() { quietWithoutCriteria(); }

    void upload_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<QString>("realLayout");
        QTest::addColumn<QString>("options");
        QTest::addColumn<uint>("address");
        QTest::addColumn<int>("expected");
        QTest::addColumn<QString>("message");
        QTest::newRow("to the end of the segment")
            << "@Internal Flash  /0x08000000/256*004Kg"
            << ""
            << "0x08000000" << FLASH << 1048576
            << "Limiting upload to end of memory segment, 1048576 bytes\n";
        QTest::newRow("given length") << QString::fromStdString(stm32f4FlashLayout(64)) << ""
                                      << "0x08001000:5000" << FLASH + 0x1000 << 5000 << "";
        QTest::newRow("forced outside every segment")
            << "@Internal Flash  /0x08000000/16*1Kg"
            << "@Internal Flash  /0x08000000/16*1Kg/0x30000000/32*1Ka"
            << "0x30000000:force" << 0x30000000u << 16384 << "Limiting upload to 16384 bytes\n";
        // The name claims 68 KiB, the device serves 64: without a length a short block ends it.
        QTest::newRow("short block ends it")
            << "@Internal Flash  /0x08000000/17*004Kg" << QString::fromStdString(stm32f4FlashLayout(64))
            << "0x0800FC00" << FLASH + 0xFC00 << 1024
            << "Limiting upload to end of memory segment, 5120 bytes\n";
        QTest::newRow("no address")
            << QString::fromStdString(stm32f4FlashLayout(64)) << ""
            << "" << FLASH << 16384 << "Limiting default upload to 16384 bytes\n";
    }

    void upload()
    {
        QFETCH(QString, layout);
        QFETCH(QString, realLayout);
        QFETCH(QString, options);
        QFETCH(uint, address);
        QFETCH(int, expected);
        QFETCH(QString, message);
        DeviceSpec devdef = stm32f4(64);
        devdef.alts = {{layout.toStdString(), realLayout.toStdString()}};
        Rig rig(devdef);
        const Bytes content = pattern(size_t(expected), 11);
        rig.dev->write(address, content);
        std::string path = dir.filePath(QString("upload-%1.bin").arg(expected)).toStdString();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::string opt = options.toStdString();
        OutputCapture cap;
        int r = dfuse_do_upload(rig.dif, 2048, fd, opt.empty() ? nullptr : opt.c_str());
        cap.stop();
        close(fd);
        QCOMPARE(r, 0);
        QVERIFY2(cap.outHas(message.toStdString()), cap.out().c_str());
        QFile f(QString::fromStdString(path));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QByteArray got = f.readAll();
        QCOMPARE(got.size(), expected);
        QVERIFY(std::equal(content.begin(), content.end(),
                           reinterpret_cast<const uint8_t *>(got.constData())));

        QStringList t = traffic(*rig.dev);
        int blocks = (expected + 2047) / 2048;
        if (!opt.empty()) {
            QCOMPARE(t.mid(0, 2),
                     (QStringList{QString::asprintf("SET_ADDRESS 0x%08x", address), "ABORT"}));
        } else {
            QVERIFY(cap.errHas("Unbound upload not supported on DfuSe devices\n"));
        }
        QStringList uploads = only(t, "UPLOAD");
        QCOMPARE(uploads.size(), blocks);
        // Consecutive blocks from 2; the last request is cut to what is left.
        QCOMPARE(uploads.first(), QString("UPLOAD 2 2048"));
        int lastLength = expected % 2048 && expected > 2048 ? expected % 2048 : 2048;
        QCOMPARE(uploads.last(), QString("UPLOAD %1 %2").arg(blocks + 1).arg(lastLength));
        QCOMPARE(t.last(), QString("ABORT"));
        QCOMPARE(progress.back(), 25);
    }

    void uploadRefusals()
    {
        Rig rig(flashDevice("@Internal Flash  /0x08000000/16*1Kb"));
        OutputCapture cap;
        QCOMPARE(dfuse_do_upload(rig.dif, 2048, 1, "0x08000000"), -1);
        free(rig.dif->alt_setting_name);
        rig.dif->alt_setting_name = strdup("no layout here");
        QCOMPARE(dfuse_do_upload(rig.dif, 2048, 1, "0x08000000"), -1);
        cap.stop();
        QVERIFY(cap.errHas("Page at 0x08000000 is not readable\n"));
        QVERIFY(cap.errHas("Failed to parse memory layout\n"));
        QCOMPARE(traffic(*rig.dev, true), QStringList{});
    }

    void uploadWriteFailure()
    {
        int fd = open("/dev/full", O_WRONLY);
        if (fd < 0)
            QSKIP("/dev/full is not available");
        Rig rig(stm32f4(64));
        OutputCapture cap;
        int r = dfuse_do_upload(rig.dif, 2048, fd, "0x08000000:8192");
        cap.stop();
        close(fd);
        // A copy that could not be stored is a failed upload.
        QCOMPARE(r, -1);
        QVERIFY(cap.errHas("Could not write 2048 bytes to file"));
        QCOMPARE(countOf(traffic(*rig.dev), "UPLOAD 2 2048"), 1);
        QVERIFY(!traffic(*rig.dev).contains("UPLOAD 3 2048"));
    }

    void uploadThenLeave()
    {
        Rig rig(stm32f4(64));
        rig.dev->write(0x08000000, appVectors()); // an application that can start
        std::string path = dir.filePath("leave.bin").toStdString();
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        OutputCapture cap;
        QCOMPARE(dfuse_do_upload(rig.dif, 2048, fd, "0x08000000:4096:leave"), 0);
        cap.stop();
        close(fd);
        QCOMPARE(without(traffic(*rig.dev), "UPLOAD"),
                 (QStringList{"SET_ADDRESS 0x08000000", "ABORT", "ABORT", "SET_ADDRESS 0x08000000",
                              "DNLOAD 2 0"}));
        QVERIFY(cap.outHas("Submitting leave request...\n"));
        QVERIFY(rig.dev->waitPresent(false) || rig.dev->mode() == Mode::Application);
        QCOMPARE(rig.dev->mode(), Mode::Application);
    }

    void leave_data()
    {
        QTest::addColumn<bool>("gd32");
        QTest::addColumn<bool>("goneAtOnce");
        QTest::addColumn<bool>("errors");
        QTest::newRow("reports dfuMANIFEST") << false << false << false;
        QTest::newRow("silent leave quirk") << true << true << false;
        QTest::newRow("gone at once without quirk") << false << true << true;
    }

    void leave()
    {
        QFETCH(bool, gd32);
        QFETCH(bool, goneAtOnce);
        QFETCH(bool, errors);
        DeviceSpec devdef = gd32 ? gd32vf103("3CBJ") : stm32f4(64);
        devdef.leaveWithoutStatus = goneAtOnce;
        Rig rig(devdef);
        rig.dev->write(0x08000000, appVectors());
        OutputCapture cap;
        public_dfuse_do_leave(rig.dif);
        cap.stop();
        QCOMPARE(traffic(*rig.dev).value(0), QString("DNLOAD 2 0"));
        QCOMPARE(cap.out().find("Submitting leave request...\n") == 0, true);
        QCOMPARE(cap.outHas("Transitioning to dfuMANIFEST state\n"), !goneAtOnce);
        QCOMPARE(!cap.err().empty(), errors);
        if (errors)
            QVERIFY2(cap.errHas("Error during download"), cap.err().c_str());
        QCOMPARE(rig.dev->mode(), Mode::Application);
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuseUploadLeave)

#include "test_dfuse_upload.moc"
