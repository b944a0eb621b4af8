// The window's DFU worker on its own, without the window: its outcomes without a device, with a
// device it cannot open and with two; a worker gone while its question is open; an answer to the
// question that is open (one program with test_dfu_window.cpp).
#include "device_catalog.h"
#include "dfu_window_bed.h"
#include "dfuthread.h"
#include "queued_spy.h"
#include "settings_adapter.h"
#include "test_main.h"

#include <QElapsedTimer>
#include <QFileInfo>

using namespace dfu_window;

class TestDfuWorker : public QObject, private DfuWindowBed
{
    Q_OBJECT

private slots:
    void init() { start_case(); }
    void cleanup() { end_case(); }

    void workerOutcomesWithoutTheWindow()
    {
        // No device: a read ends at once, with one failure line and one end.
        {
            DfuThread worker;
            QueuedSpy lines(&worker, &DfuThread::logSignal);
            QueuedSpy ends(&worker, &DfuThread::processEnded);
            worker.download(files.path() + "/none.bin");
            QVERIFY(ends.wait(10000));
            QTest::qWait(100);
            QCOMPARE(ends.count(), 1);
            QCOMPARE(ends[0][0].toBool(), false);
            QCOMPARE(lines.count(), 1);
            QCOMPARE(lines[0][0].toString(), QString("Устройство не переведено в режим программирования."));
            QVERIFY(!QFileInfo::exists(files.path() + "/none.bin"));
        }
        // No device in its boot loader: nothing to leave, said in the diagnostic log only.
        {
            DfuThread worker;
            QueuedSpy lines(&worker, &DfuThread::logSignal);
            QueuedSpy diagnostics(&worker, &DfuThread::logToFileSignal);
            QueuedSpy ends(&worker, &DfuThread::processEnded);
            worker.leave_dfu();
            QVERIFY(ends.wait(10000));
            QTest::qWait(100);
            QCOMPARE(ends.count(), 1);
            QCOMPARE(ends[0][0].toBool(), true);
            QCOMPARE(lines.count(), 0);
            QStringList said;
            for (int i = 0; i < diagnostics.count(); ++i)
                said << diagnostics[i][0].toString();
            QVERIFY2(said.contains("Устройство в режиме обновления ПО не найдено: выход из "
                                   "режима обновления ПО не требуется."),
                     qPrintable(said.join("\n")));
        }
        // In its boot loader but not to be opened for the leave request (its interface is
        // claimed elsewhere): it stays there, and the step fails with a red line rather than
        // passing for done.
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
            QVERIFY(lines.count() >= 1);
            QCOMPARE(lines[lines.count() - 1][0].toString(),
                     QString("Выход из режима обновления ПО не выполнен: устройство не удалось "
                             "открыть, оно осталось в режиме обновления ПО."));
            QCOMPARE(lines[lines.count() - 1][1].toBool(), false);
            QCOMPARE(dev.mode(), usbsim::Mode::Bootloader);
            bed.remove(dev);
        }
        add_device(1);
        add_device(2);
        {
            DfuThread worker;
            QueuedSpy lines(&worker, &DfuThread::logSignal);
            QueuedSpy ends(&worker, &DfuThread::processEnded);
            worker.download(files.path() + "/two.bin");
            QVERIFY(ends.wait(10000));
            QCOMPARE(ends.count(), 1);
            QCOMPARE(lines[0][0].toString(),
                     QString("Подключено более одного устройства в режиме программирования."));
        }
        {
            // A worker that is never started is released with its owner.
            auto *never = new DfuThread();
            delete never;
        }
    }

    // A worker that goes away while its question is open ends at once with "no": nothing is
    // written and nobody waits for an answer that cannot come.
    void workerGoneDuringAQuestion()
    {
        usbsim::SimDevice &dev = add_device();
        device_types = {{"Tovra PLC-32", "32"}};
        const auto before = dev.read(flash_base, flash_size);
        const QString path = write_file("gone/system_app.bin", random_bytes(8192, 23));
        auto *worker = new DfuThread();
        QueuedSpy questions(worker, &DfuThread::askUserSignal);
        QueuedSpy ends(worker, &DfuThread::processEnded);
        worker->setAskUserResult(1); // no question is open: this answer is not kept
        worker->upload(path, "0x08000000");
        QVERIFY(questions.wait(20000));
        QElapsedTimer t;
        t.start();
        delete worker; // returns once the worker has ended
        QVERIFY(t.elapsed() < 5000);
        QCOMPARE(dev.read(flash_base, flash_size), before);
        QTest::qWait(100);
        QCOMPARE(questions.count(), 1);
    }

    // An answer goes to the question that is open, and only once.
    void answerReachesTheQuestionThatIsOpen()
    {
        usbsim::SimDevice &dev = add_device();
        device_types = {{"Tovra PLC-32", "32"}};
        const auto before = dev.read(flash_base, flash_size);
        const QString path = write_file("answer/system_app.bin", random_bytes(8192, 29));
        DfuThread worker;
        QueuedSpy questions(&worker, &DfuThread::askUserSignal);
        QueuedSpy ends(&worker, &DfuThread::processEnded);
        QueuedSpy lines(&worker, &DfuThread::logSignal);
        worker.upload(path, "0x08000000");
        QVERIFY(questions.wait(20000));
        worker.setAskUserResult(0);
        worker.setAskUserResult(1); // a second answer to the same question changes nothing
        QVERIFY(ends.wait(20000));
        QCOMPARE(ends[0][0].toBool(), false);
        QVERIFY(!lines.calls.isEmpty());
        QCOMPARE(lines.calls.last()[0].toString(), QString("Установка отменена пользователем."));
        QCOMPARE(dev.read(flash_base, flash_size), before);
    }
};

TOVRA_TEST_CLASS_RUNNER(TestDfuWorker)
#include "test_dfu_worker.moc"
