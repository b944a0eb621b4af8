// Failures whose cause the engine keeps where they happen, through the Dfu_lib facade against
// the USB stand-in: the request that failed or the error the device reported, with the step and
// the address, reach the caller as values and as one Russian line (one program with
// test_dfu_service_ops.cpp).
#include "capture.h"
#include "dfu_lib.h"
#include "dfu_ops.h"
#include "service_bed.h"
#include "test_main.h"

#include <QtTest>

#include <cerrno>
#include <cstring>

using namespace usbsim;

static const st_device_name kCatalog[] = {
    {5, const_cast<char *>("ТВ-5"), int(sizeof("ТВ-5"))},
};

namespace {

bool is_data_dnload(const LoggedRequest &r)
{
    return r.kind == LoggedRequest::Kind::Control && r.setup.bmRequestType == 0x21 &&
           r.setup.bRequest == usbsim::DFU_DNLOAD && r.setup.wValue >= 2 && r.setup.wLength > 0;
}

bool is_set_address(const LoggedRequest &r)
{
    return r.kind == LoggedRequest::Kind::Control && r.setup.bmRequestType == 0x21 &&
           r.setup.bRequest == usbsim::DFU_DNLOAD && r.setup.wValue == 0 && r.data.size() == 5 &&
           r.data[0] == 0x21;
}

// Where the device was asked to write its n-th data block (from 0): the address of the
// SET_ADDRESS before it, as "0x08000800"; empty when there was none.
QString data_block_address(const SimDevice &dev, int n)
{
    QString address;
    for (const LoggedRequest &r : dev.requests()) {
        if (is_set_address(r))
            address = QString::asprintf("0x%08X", le32At(r.data, 1));
        else if (is_data_dnload(r) && n-- == 0)
            return address;
    }
    return QString();
}

} // namespace

class TstDfuFailureCauses : public QObject, private TestFiles
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    void init() { freshEngine(); }
    void cleanup() { restoreEngine(); }

    void failedWriteKeepsItsCause_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("the device reports an error for a data block") << "status";
        QTest::newRow("the device refuses a data block") << "request";
        QTest::newRow("its interface is claimed elsewhere") << "claim";
    }

    void failedWriteKeepsItsCause()
    {
        QFETCH(QString, fault);
        DeviceSpec devdef = stm32f4(64);
        Faults faults;
        if (fault == "status")
            faults.errorAfterBlocks = 1; // the second data block fails with errWRITE
        else if (fault == "claim")
            faults.failClaim = Burst{0, 1000};
        else
            devdef.bufferSize = 1024; // it describes 2048-byte blocks, and takes only half
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        const Bytes before = dev.read(kFlashBase, 8 * 1024);
        QVERIFY(writeFile(file("system.bin"), pattern(8 * 1024, 3)));
        dev.setFaults(faults);
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.download(path("system.bin"), "0x08000000", 1, EngineUser::log,
                              EngineUser::progress),
                 int(DFU_RESULT_FAILED));
        quiet.stop();
        QCOMPARE(lib.last_failure(), int(DFU_FAILURE_TRANSFER));
        QString expected;
        if (fault == "status") {
            expected = QString("Причина: запись данных по адресу %1: устройство сообщило об "
                               "ошибке в ответ на DFU_GETSTATUS: устройство не может записать "
                               "память (errWRITE).")
                           .arg(data_block_address(dev, 1));
        } else if (fault == "request") {
            expected = QString("Причина: запись данных по адресу %1: запрос DFU_DNLOAD не "
                               "выполнен: устройство отклонило запрос (LIBUSB_ERROR_PIPE).")
                           .arg(data_block_address(dev, 0));
        } else {
            expected = "Причина: захват интерфейса DFU устройства: интерфейс устройства занят "
                       "другой программой (LIBUSB_ERROR_BUSY).";
            // Not opened for the write: nothing reached its DFU interface.
            QCOMPARE(dfuTraffic(dev, true), QStringList{"CLAIM 0"});
            QCOMPARE(dev.read(kFlashBase, before.size()), before);
        }
        QVERIFY(!expected.contains("по адресу :"));
        QCOMPARE(QString::fromUtf8(lib.failure_text()), expected);
    }

    // A read into a file that cannot be made says why, after the device has been read.
    void failedReadKeepsItsCause_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("the device refuses an upload block") << "request";
        QTest::newRow("the copy cannot be made") << "file";
    }

    void failedReadKeepsItsCause()
    {
        QFETCH(QString, fault);
        DeviceSpec devdef = stm32f4(64);
        if (fault == "request")
            devdef.bufferSize = 1024;
        Testbed bed;
        bed.add(devdef);
        const QString copy = fault == "file" ? file("no/such/folder/copy.bin") : file("copy.bin");
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.upload(copy.toLocal8Bit(), "0", EngineUser::log, EngineUser::progress),
                 int(DFU_RESULT_FAILED));
        quiet.stop();
        QCOMPARE(lib.last_failure(), int(DFU_FAILURE_TRANSFER));
        const QString expected =
            fault == "file"
                ? QString("Причина: запись копии в файл: папка для файла не найдена "
                          "(возможно, её удалил другой процесс).")
                : QString("Причина: чтение памяти по адресу 0x08000000: запрос DFU_UPLOAD не "
                          "выполнен: устройство отклонило запрос (LIBUSB_ERROR_PIPE).");
        QCOMPARE(QString::fromUtf8(lib.failure_text()), expected);
        QVERIFY(!QFileInfo::exists(copy));
    }

    // The check that cannot open the device is no file that does not fit: the memory could not
    // be read, and why.
    void checkThatCannotOpenTheDevice()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        QVERIFY(writeFile(file("system.bin"), pattern(4096, 5)));
        Faults faults;
        faults.failClaim = Burst{0, 1000};
        dev.setFaults(faults);
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.check_info(path("system.bin"), EngineUser::log, EngineUser::ask,
                                EngineUser::alert, kCatalog, 1),
                 int(DFU_CHECK_STOP));
        quiet.stop();
        QCOMPARE(lib.last_failure(), int(DFU_FAILURE_CHECK_READ));
        QCOMPARE(QString::fromUtf8(lib.failure_text()),
                 QString("Причина: захват интерфейса DFU устройства: интерфейс устройства занят "
                         "другой программой (LIBUSB_ERROR_BUSY)."));
        QVERIFY(EngineUser::current().questions.isEmpty());
    }

    // What an operation kept is forgotten by the next one, which went well.
    void causeIsForgotten()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        QVERIFY(writeFile(file("system.bin"), pattern(4096, 6)));
        Faults faults;
        faults.failClaim = Burst{0, 1};
        dev.setFaults(faults);
        OutputCapture quiet;
        Dfu_lib lib;
        QCOMPARE(lib.download(path("system.bin"), "0x08000000", 1, EngineUser::log,
                              EngineUser::progress),
                 int(DFU_RESULT_FAILED));
        QVERIFY(*lib.failure_text());
        QCOMPARE(lib.download(path("system.bin"), "0x08000000", 1, EngineUser::log,
                              EngineUser::progress),
                 int(DFU_RESULT_OK));
        quiet.stop();
        QCOMPARE(lib.last_failure(), int(DFU_FAILURE_NONE));
        QCOMPARE(QString::fromUtf8(lib.failure_text()), QString());
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuFailureCauses)

#include "test_dfu_failure_causes.moc"
