// Read unprotect and mass erase as commands of their own, and the modifiers an image write takes
// or refuses, against a simulated STM32-style boot loader (one program with
// test_dfuse_transfers.cpp).
#include "capture.h"
#include "dfu.h"
#include "dfu_file.h"
#include "dfu_test_files.h"
#include "dfuse.h"
#include "dfuse_rig.h"
#include "sim_session.h"
#include "test_main.h"

#include <QtTest>

using namespace usbsim;

Q_DECLARE_METATYPE(Bytes)

class TstDfuseCommands : public QObject
{
    Q_OBJECT

private slots:
    void init() { quietWithoutCriteria(); }

    // Without a file name the download is a command: read unprotect clears the flash.
    void readUnprotectCommand()
    {
        Rig rig(stm32f4(64));
        rig.dev->write(FLASH, Bytes(16, 0x00));
        dfu_file command = {};
        OutputCapture cap;
        int r = dfuse_do_dnload(rig.dif, 2048, &command, "0x08000000:force:unprotect");
        cap.stop();
        QCOMPARE(r, 6); // the status request's result
        QCOMPARE(traffic(*rig.dev), QStringList{"READ_UNPROTECT"});
        QVERIFY(cap.outHas("Device disconnects, erases flash and resets now\n"));
        QCOMPARE(rig.dev->read(FLASH, 16), Bytes(16, 0xFF));
    }

    void massEraseCommand()
    {
        Rig rig(stm32f4(64));
        rig.dev->write(FLASH + 0x8000, Bytes(16, 0x00));
        dfu_file command = {};
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &command, ":force:mass-erase"), 0);
        cap.stop();
        QCOMPARE(traffic(*rig.dev), (QStringList{"MASS_ERASE", "ABORT"}));
        QVERIFY(cap.outHas("Performing mass erase, this can take a moment\n"));
        QVERIFY(cap.outHas("DfuSe command mode\n"));
        QCOMPARE(rig.dev->read(FLASH + 0x8000, 16), Bytes(16, 0xFF));
    }

    void commandsWithoutForce_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<QString>("err");
        QTest::newRow("read unprotect")
            << ":unprotect"
            << "The read unprotect command will erase the flash memoryand can only be used with "
               "force\n";
        QTest::newRow("mass erase")
            << ":mass-erase" << "The mass erase command can only be used with force\n";
    }

    void commandsWithoutForce()
    {
        QFETCH(QString, options);
        QFETCH(QString, err);
        Rig rig(stm32f4(64));
        dfu_file command = {};
        const std::string opt = options.toStdString();
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &command, opt.c_str()), -1);
        cap.stop();
        QVERIFY2(cap.errHas(err.toStdString()), cap.err().c_str());
        QCOMPARE(traffic(*rig.dev, true), QStringList{});
    }

    // With an image to write, nothing may turn the write into an erase of the whole flash or
    // leave it unchecked: refused before any request, forced or not, whoever calls.
    void imageWriteTakesNoCommand_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<bool>("dfuse");
        QTest::newRow("read unprotect, forced") << "0x08000000:unprotect:force" << false;
        QTest::newRow("read unprotect, abbreviated") << "0x08000000:f:u" << false;
        QTest::newRow("mass erase, forced") << "0x08000000:force:mass-erase" << false;
        QTest::newRow("will-reset") << "0x08000000:will-reset" << false;
        QTest::newRow("will-reset and leave") << "0x08000000:will-reset:leave" << false;
        QTest::newRow("mass erase before a DfuSe file") << ":force:mass-erase" << true;
    }

    void imageWriteTakesNoCommand()
    {
        QFETCH(QString, options);
        QFETCH(bool, dfuse);
        Rig rig(stm32f4(64));
        const Bytes before = pattern(0x10000, 7);
        rig.dev->write(FLASH, before);
        rig.dev->clearRequests();
        dfu_file file = {};
        file.name = dfuse ? "image.dfu" : "image.bin";
        const Bytes image = pattern(5000, 3);
        QCOMPARE(loadBytes(file, dfuse ? withSuffix(dfuseContainer({{0, "", {{FLASH, image}}}}),
                                                    0x0483, 0xDF11, 0x011A)
                                       : image),
                 0);
        const std::string opt = options.toStdString();
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, opt.c_str()), -1);
        cap.stop();
        QVERIFY2(cap.errHas("Read unprotect, mass erase and will-reset are no part of an image "
                            "write: nothing is sent\n"),
                 cap.err().c_str());
        QCOMPARE(traffic(*rig.dev, true), QStringList{});
        QCOMPARE(rig.dev->read(FLASH, before.size()), before);
        QCOMPARE(rig.dev->state(), DfuState::dfuIDLE);
        dfu_free_file(&file);
    }

    // force and leave keep it a write of the image: it is written and read back before the
    // device is told to leave.
    void forceAndLeaveKeepTheReadBack_data()
    {
        QTest::addColumn<QString>("options");
        QTest::addColumn<bool>("leaves");
        QTest::newRow("force") << "0x08000000:force" << false;
        QTest::newRow("force twice and leave") << "0x08000000:force:force:leave" << true;
    }

    void forceAndLeaveKeepTheReadBack()
    {
        QFETCH(QString, options);
        QFETCH(bool, leaves);
        Rig rig(stm32f4(64));
        const Bytes image = pattern(5000, 4);
        dfu_file file = {};
        file.name = "image.bin";
        QCOMPARE(loadBytes(file, image), 0);
        const std::string opt = options.toStdString();
        OutputCapture cap;
        QCOMPARE(dfuse_do_dnload(rig.dif, 2048, &file, opt.c_str()), 0);
        cap.stop();
        QStringList want{"ERASE_PAGE 0x08000000",
                         // the first page last, its first block (the vector table) last of all
                         "SET_ADDRESS 0x08000800", "DNLOAD 2 2048", "SET_ADDRESS 0x08001000",
                         "DNLOAD 2 904", "SET_ADDRESS 0x08000000", "DNLOAD 2 2048",
                         // the read-back check
                         "SET_ADDRESS 0x08000000", "ABORT", "UPLOAD 2 2048", "UPLOAD 3 2048",
                         "UPLOAD 4 904", "ABORT"};
        if (leaves)
            want << "SET_ADDRESS 0x08000000" << "DNLOAD 2 0";
        QCOMPARE(traffic(*rig.dev), want);
        QCOMPARE(rig.dev->read(FLASH, image.size()), image);
        dfu_free_file(&file);
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuseCommands)

#include "test_dfuse_commands.moc"
