// What the DFU worker passes on as values rather than by their words: which engine lines reach
// the operation log, when the read-back begins, what its open question asks and who answered
// it (one program with test_dfu_window.cpp).
#include "device_catalog.h"
#include "dfu_window_bed.h"
#include "dfuthread.h"
#include "queued_spy.h"
#include "test_main.h"

using namespace dfu_window;

namespace {

QStringList texts(const QueuedSpy &spy)
{
    QStringList out;
    for (const QVariantList &call : spy.calls)
        out << call[0].toString();
    return out;
}

} // namespace

class TestDfuWorkerLines : public QObject, private DfuWindowBed
{
    Q_OBJECT

private slots:
    void init() { remove_all(); }
    void cleanup() { remove_all(); }

    // A device that cannot be read back: the engine's notice reaches the operation log, as
    // information; no read-back is begun.
    void noticeReachesTheOperationLog()
    {
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        devdef.functional.attributes = usbsim::ATTR_CAN_DNLOAD | usbsim::ATTR_WILL_DETACH;
        usbsim::SimDevice &dev = bed.add(devdef);
        device_types.clear(); // no catalog: written without compatibility questions
        const QByteArray image = random_bytes(5000, 41);
        const QString path = write_file("notice/system_app.bin", image);
        DfuThread worker;
        QueuedSpy lines(&worker, &DfuThread::logSignal);
        QueuedSpy diagnostics(&worker, &DfuThread::logToFileSignal);
        QueuedSpy verify(&worker, &DfuThread::verifyStarted);
        QueuedSpy ends(&worker, &DfuThread::processEnded);
        worker.upload(path, "0x08000000");
        QVERIFY(ends.wait(30000));
        QCOMPARE(ends[0][0].toBool(), true);
        const QString notice =
            "Информация: устройство не поддерживает чтение памяти, запись проверить нельзя.";
        QVERIFY2(texts(lines).contains(notice), qPrintable(texts(lines).join('\n')));
        for (const QVariantList &call : lines.calls)
            if (call[0].toString() == notice)
                QCOMPARE(call[1].toBool(), true);
        QVERIFY(!texts(diagnostics).contains(notice));
        QCOMPARE(verify.count(), 0);
        QCOMPARE(dev.read(flash_base, size_t(image.size())), as_vector(image));
    }

    // The read-back begins: told once, its line in the diagnostic log only.
    void readBackBeginning()
    {
        usbsim::SimDevice &dev = add_device(43);
        device_types.clear();
        const QByteArray image = random_bytes(6000, 47);
        const QString path = write_file("verify/system_app.bin", image);
        DfuThread worker;
        QueuedSpy lines(&worker, &DfuThread::logSignal);
        QueuedSpy diagnostics(&worker, &DfuThread::logToFileSignal);
        QueuedSpy verify(&worker, &DfuThread::verifyStarted);
        QueuedSpy ends(&worker, &DfuThread::processEnded);
        worker.upload(path, "0x08000000");
        QVERIFY(ends.wait(30000));
        QCOMPARE(ends[0][0].toBool(), true);
        QCOMPARE(verify.count(), 1);
        QVERIFY(texts(diagnostics).contains("Проверка записи..."));
        QVERIFY(!texts(lines).contains("Проверка записи..."));
        QCOMPARE(dev.read(flash_base, size_t(image.size())), as_vector(image));
    }

    // An engine line is the developer's whatever words it holds: a file path with
    // "Информация" in it leaves it in the diagnostic log.
    void developerLineWithTheWordInItsPath()
    {
        add_device(53);
        const QString folder = files.path() + "/Информация/нет такой папки";
        const QString path = folder + "/backup_system_app.bin";
        DfuThread worker;
        QueuedSpy lines(&worker, &DfuThread::logSignal);
        QueuedSpy diagnostics(&worker, &DfuThread::logToFileSignal);
        QueuedSpy ends(&worker, &DfuThread::processEnded);
        worker.download(path);
        QVERIFY(ends.wait(30000));
        QCOMPARE(ends[0][0].toBool(), false);
        const QString developer = QString("Cannot open file %1 for writing").arg(path);
        QVERIFY2(texts(diagnostics).contains(developer), qPrintable(texts(diagnostics).join('\n')));
        for (const QString &line : texts(lines))
            QVERIFY2(!line.contains("Cannot open file"), qPrintable(line));
        QVERIFY(texts(lines).contains(
            "Выгрузка копии системного ПО из устройства завершилась неудачно."));
    }

    // The open question's kind is known while it waits; unanswered, the check's refusal says
    // that no one was there, not that the user cancelled, and nothing is written.
    void openQuestionUnanswered()
    {
        usbsim::SimDevice &dev = add_device(59);
        device_types = {{"Tovra PLC-32", "32"}};
        const auto before = dev.read(flash_base, flash_size);
        const QString path = write_file("unanswered/system_app.bin", random_bytes(8192, 61));
        DfuThread worker;
        QueuedSpy questions(&worker, &DfuThread::askUserSignal);
        QueuedSpy lines(&worker, &DfuThread::logSignal);
        QueuedSpy ends(&worker, &DfuThread::processEnded);
        worker.upload(path, "0x08000000");
        QVERIFY(questions.wait(20000));
        QCOMPARE(worker.openQuestionKind(), QuestionKind::ImageWithoutInformation);
        worker.setAskUnanswered();
        worker.setAskUserResult(1); // the question has its answer already
        QVERIFY(ends.wait(20000));
        QCOMPARE(ends[0][0].toBool(), false);
        QCOMPARE(questions.count(), 1);
        QCOMPARE(texts(lines).last(), QString("Установка не выполнена: на вопрос проверки "
                                              "совместимости некому ответить."));
        QVERIFY(!texts(lines).contains("Установка отменена пользователем."));
        QCOMPARE(dev.read(flash_base, flash_size), before);
    }
};

TOVRA_TEST_CLASS_RUNNER(TestDfuWorkerLines)
#include "test_dfu_worker_lines.moc"
