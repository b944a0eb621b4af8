// The bytes of each stage of a transfer as the engine tells them to its caller: the read of
// the flash, the erase and the write of an image (its first page written last), the
// read-back; each from 0 to its total, never back, the stages in their order.
#include "capture.h"
#include "dfu_lib.h"
#include "dfu_stage_bytes.h"
#include "service_bed.h"
#include "test_main.h"

#include <QtTest>

#include <vector>

using namespace usbsim;

namespace {

struct Told
{
    int stage;
    uint64_t done, total;
};

std::vector<Told> told;

void record(int stage, uint64_t done, uint64_t total) { told.push_back({stage, done, total}); }

// What is wrong with the bytes told of one stage: none, a total that changes or is not
// `total`, going back, or not ending at the total.
QString stage_fault(int stage, uint64_t total)
{
    std::vector<Told> of;
    for (const Told &t : told)
        if (t.stage == stage)
            of.push_back(t);
    if (of.empty())
        return "never told";
    for (size_t i = 0; i < of.size(); ++i) {
        if (of[i].total != total)
            return QString("total %1, not %2").arg(of[i].total).arg(total);
        if (i > 0 && of[i].done < of[i - 1].done)
            return QString("goes back at %1").arg(of[i].done);
    }
    if (of.front().done != 0)
        return "does not begin at 0";
    if (of.back().done != total)
        return QString("ends at %1").arg(of.back().done);
    return QString();
}

int first_of(int stage)
{
    for (size_t i = 0; i < told.size(); ++i)
        if (told[i].stage == stage)
            return int(i);
    return -1;
}

int last_of(int stage)
{
    for (size_t i = told.size(); i-- > 0;)
        if (told[i].stage == stage)
            return int(i);
    return -1;
}

} // namespace

class TstDfuStageBytes : public QObject, private TestFiles
{
    Q_OBJECT

private slots:
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    void init()
    {
        freshEngine();
        told.clear();
    }
    void cleanup() { restoreEngine(); }

    // Erase, write and read-back, each of the bytes written, one after the other; a raw image
    // over two pages (its first page held back and written last) and a DfuSe file with two
    // elements.
    void writeStages_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<int>("raw");
        QTest::addColumn<qulonglong>("written");
        const Bytes image = pattern(20000, 4);
        QTest::newRow("raw image over two pages")
            << QByteArray("system.bin") << QByteArray(reinterpret_cast<const char *>(image.data()),
                                                      int(image.size()))
            << 1 << qulonglong(20000);
        const Bytes two = withSuffix(
            dfuseContainer({{0, "ST...", {{0x08004000, pattern(3000, 6)}, {0x08008000, pattern(5000, 7)}}}}),
            0x0483, 0xDF11, 0x011A);
        QTest::newRow("DfuSe file, two elements")
            << QByteArray("two.dfu") << QByteArray(reinterpret_cast<const char *>(two.data()),
                                                   int(two.size()))
            << 0 << qulonglong(8000);
    }

    void writeStages()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, content);
        QFETCH(int, raw);
        QFETCH(qulonglong, written);
        Testbed bed;
        bed.add(stm32f4(64));
        QVERIFY(writeFile(file(name), Bytes(content.begin(), content.end())));
        Dfu_lib lib;
        lib.set_stage_bytes_hook(&record);
        int result;
        {
            OutputCapture quiet;
            result = lib.download(path(name), "0x08000000", raw, EngineUser::log,
                                  EngineUser::progress);
        }
        QVERIFY2(result == 0, qPrintable(EngineUser::current().logs.join('\n')));
        for (const int stage : {DFU_STAGE_ERASE, DFU_STAGE_WRITE, DFU_STAGE_VERIFY}) {
            const QString fault = stage_fault(stage, written);
            QVERIFY2(fault.isEmpty(), qPrintable(QString("stage %1: ").arg(stage) + fault));
        }
        QVERIFY(first_of(DFU_STAGE_ERASE) < first_of(DFU_STAGE_WRITE));
        QVERIFY(last_of(DFU_STAGE_WRITE) < first_of(DFU_STAGE_VERIFY));
        QCOMPARE(first_of(DFU_STAGE_READ), -1);
        // Told by the per cent: far fewer than once per block, more than begin and end.
        QVERIFY(told.size() > 6);
        // The steps of the progress callback go on as before.
        QCOMPARE(EngineUser::current().steps.back(), 25);
    }

    // The read of the whole flash into a file, DfuSe and plain DFU; the hook is the visiting
    // caller's alone: another caller's visit tells it nothing.
    void readStage()
    {
        Testbed bed;
        bed.add(stm32f4(64));
        OutputCapture quiet;
        Dfu_lib lib;
        lib.set_stage_bytes_hook(&record);
        QCOMPARE(lib.upload(path("flash.bin"), "0", EngineUser::log, EngineUser::progress), 0);
        const QString fault = stage_fault(DFU_STAGE_READ, 65536);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QVERIFY(told.size() > 6);
        told.clear();
        QCOMPARE(Dfu_lib().upload(path("again.bin"), "0", EngineUser::log, EngineUser::progress), 0);
        QVERIFY(told.empty());
    }

    void plainDfuStages()
    {
        Testbed bed;
        SimDevice &dev = bed.add(plainDfu(65536, true));
        const Bytes firmware = pattern(5000, 3);
        QVERIFY(writeFile(file("plain.dfu"), withSuffix(firmware, 0x1209, 0xDF11, 0x0100)));
        OutputCapture quiet;
        Dfu_lib lib;
        lib.set_stage_bytes_hook(&record);
        QCOMPARE(lib.download(path("plain.dfu"), "", 0, EngineUser::log, EngineUser::progress), 0);
        QCOMPARE(dev.read(0, firmware.size()), firmware);
        QString fault = stage_fault(DFU_STAGE_WRITE, 5000);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        fault = stage_fault(DFU_STAGE_VERIFY, 5000);
        QVERIFY2(fault.isEmpty(), qPrintable(fault));
        QCOMPARE(first_of(DFU_STAGE_ERASE), -1); // the device clears its area itself
    }
};

TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuStageBytes)
#include "test_dfu_stage_bytes.moc"
