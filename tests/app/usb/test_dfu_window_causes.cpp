// A write that fails after it has begun, as the window shows it: the cause the engine kept (the
// request, the device's error, the step and the address) as a red line of the log, in Russian,
// before the line that the write failed (one program with test_dfu_window.cpp).
#include "device_catalog.h"
#include "dfu_window_bed.h"
#include "dfuthread.h"
#include "queued_spy.h"
#include "settings_adapter.h"
#include "test_main.h"

#include <QTimer>

using namespace dfu_window;

namespace {

bool is_set_address(const usbsim::LoggedRequest &r)
{
    return is_dnload(r) && r.setup.wValue == 0 && r.data.size() == 5 && uint8_t(r.data[0]) == 0x21;
}

bool is_data_block(const usbsim::LoggedRequest &r)
{
    return is_dnload(r) && r.setup.wValue >= 2 && r.setup.wLength > 0;
}

// The address of the n-th data block (from 0) the device was asked to write, as "0x08000800".
QString data_block_address(const usbsim::SimDevice &dev, int n)
{
    QString address;
    for (const usbsim::LoggedRequest &r : dev.requests()) {
        if (is_set_address(r))
            address = QString::asprintf("0x%08X", uint32_t(uint8_t(r.data[1])) |
                                                      uint32_t(uint8_t(r.data[2])) << 8 |
                                                      uint32_t(uint8_t(r.data[3])) << 16 |
                                                      uint32_t(uint8_t(r.data[4])) << 24);
        else if (is_data_block(r) && n-- == 0)
            return address;
    }
    return QString();
}

} // namespace

class TestDfuWindowCauses : public QObject, private DfuWindowBed
{
    Q_OBJECT

private slots:
    void initTestCase() { clear_pending_quit(); }

    void init() { start_case(); }
    void cleanup() { end_case(); }

    void failedWriteSaysWhy_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::newRow("the device reports an error for a data block") << "status";
        QTest::newRow("the device refuses a data block") << "request";
    }

    void failedWriteSaysWhy()
    {
        QFETCH(QString, fault);
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        if (fault == "request")
            devdef.bufferSize = 1024; // it describes 2048-byte blocks, and takes only half
        usbsim::SimDevice &dev = bed.add(devdef);
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear(); // no catalog: written without compatibility questions
        const QString path = write_file("cause/system_app.bin", random_bytes(8192, 21));
        usbsim::Faults faults;
        if (fault == "status")
            faults.errorAfterBlocks = 1; // the second data block fails with errWRITE
        dev.setFaults(faults);
        dev.clearRequests();
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));

        const QString cause =
            fault == "status"
                ? QString("Причина: запись данных по адресу %1: устройство сообщило об ошибке "
                          "в ответ на DFU_GETSTATUS: устройство не может записать память "
                          "(errWRITE).")
                      .arg(data_block_address(dev, 1))
                : QString("Причина: запись данных по адресу %1: запрос DFU_DNLOAD не выполнен: "
                          "устройство отклонило запрос (LIBUSB_ERROR_PIPE).")
                      .arg(data_block_address(dev, 0));
        const QStringList lines = window_log_lines(w());
        QVERIFY2(lines.contains(cause), qPrintable(lines.join('\n')));
        QCOMPARE(colour_of_line(w(), cause), QColor("red"));
        const QString failed = "Обновление системного ПО завершилось неудачно.";
        QVERIFY(lines.contains(failed));
        QVERIFY(lines.indexOf(cause) < lines.indexOf(failed));
    }

    // The compatibility check cannot open the device (its interface is claimed elsewhere):
    // not a file that does not fit, but a memory that could not be read, and why; nothing is
    // written.
    void checkThatCannotOpenTheDeviceSaysWhy()
    {
        usbsim::SimDevice &dev = add_device(3);
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types = {{"Tovra PLC-32", "32"}};
        const std::vector<uint8_t> before = dev.read(flash_base, flash_size);
        const QString path = write_file("check/system_app.bin", random_bytes(8192, 22));
        usbsim::Faults faults;
        faults.failClaim = usbsim::Burst{1, 1000}; // the size query opens it, the check cannot
        dev.setFaults(faults);
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));

        const QString cause = "Причина: захват интерфейса DFU устройства: интерфейс устройства "
                              "занят другой программой (LIBUSB_ERROR_BUSY).";
        const QString unread = "Не удалось прочитать память устройства для проверки "
                               "совместимости: ничего не записано.";
        const QStringList lines = window_log_lines(w());
        QVERIFY2(lines.contains(cause), qPrintable(lines.join('\n')));
        QVERIFY(lines.contains(unread));
        QVERIFY(lines.indexOf(cause) < lines.indexOf(unread));
        QCOMPARE(colour_of_line(w(), unread), QColor("red"));
        QVERIFY(!lines.contains("Файл не соответствует конфигурации устройства"));
        for (const usbsim::LoggedRequest &r : dev.requests())
            QVERIFY2(!is_dnload(r), usbsim::describe(r).c_str());
        QCOMPARE(dev.read(flash_base, flash_size), before);
    }

    // The leave cannot open the boot loader: the step fails with its line, and why before it.
    void leaveThatCannotOpenTheDeviceSaysWhy()
    {
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        devdef.faults.failClaim = usbsim::Burst{0, 1000};
        usbsim::SimDevice &dev = bed.add(devdef);
        DfuThread worker;
        QueuedSpy lines(&worker, &DfuThread::logSignal);
        QueuedSpy ends(&worker, &DfuThread::processEnded);
        worker.leave_dfu();
        QVERIFY(ends.wait(10000));
        QTest::qWait(100);
        QCOMPARE(ends.count(), 1);
        QCOMPARE(ends[0][0].toBool(), false);
        QVERIFY(lines.count() >= 2);
        QCOMPARE(lines[lines.count() - 2][0].toString(),
                 QString("Причина: захват интерфейса DFU устройства: интерфейс устройства занят "
                         "другой программой (LIBUSB_ERROR_BUSY)."));
        QCOMPARE(lines[lines.count() - 2][1].toBool(), false);
        QCOMPARE(lines[lines.count() - 1][0].toString(),
                 QString("Выход из режима обновления ПО не выполнен: устройство не удалось "
                         "открыть, оно осталось в режиме обновления ПО."));
        QCOMPARE(dev.mode(), usbsim::Mode::Bootloader);
    }
};

TOVRA_TEST_CLASS_RUNNER(TestDfuWindowCauses)
#include "test_dfu_window_causes.moc"
