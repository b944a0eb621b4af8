// usbsim-run: a JSON file's devices are visible to an arbitrary program, the flash file
// keeps its content between runs, and the mode file follows the device.
#include "test_main.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestLauncher : public QObject
{
    Q_OBJECT

    QString runner = qEnvironmentVariable("USBSIM_RUN");
    QString lister = qEnvironmentVariable("USBSIM_LISTER");

    // Runs usbsim-run with the file and the program; returns its exit code.
    int run(const QString &json, const QStringList &program, QByteArray *out = nullptr,
            QByteArray *err = nullptr)
    {
        QProcess p;
        p.start(runner, QStringList{json, "--"} + program);
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        if (out)
            *out = p.readAllStandardOutput();
        QByteArray e = p.readAllStandardError();
        if (err)
            *err = e;
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(QFileInfo(runner).isExecutable(), "USBSIM_RUN must name usbsim-run");
        QVERIFY2(QFileInfo(lister).isExecutable(), "USBSIM_LISTER must name usbsim_lister");
    }

    void shellSeesTheDevices()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, R"({"devices": [
            {"preset": "stm32f4", "dfuIdentity": {"serial": "SIM-ONE"}},
            {"preset": "plain-dfu", "ports": [2, 3]}]})");
        QByteArray out;
        // A shell that runs the lister: the preload reaches the shell's children too.
        QCOMPARE(run(json, {"/bin/sh", "-c", "\"$0\" list | sort", lister}, &out), 0);
        QCOMPARE(out, QByteArray("0483:df11 addr 2 serial SIM-ONE\n"
                                 "05e3:0608 addr 3 serial \n" // the hub in front of the next
                                 "1209:df11 addr 4 serial 0001\n"));
    }

    // A device that re-enumerates is seen leaving and coming back by the program's libusb.
    void reenumerationReachesTheProgram()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, R"({"devices": [{"preset": "stm32f4", "modeFile": "mode",
            "runtimeIdentity": {"vendor": "0x0483", "product": "0x5740"}, "willDetach": true}]})");
        QByteArray out;
        QCOMPARE(run(json, {lister, "detach"}, &out), 0);
        QCOMPARE(out, QByteArray("back in DFU mode\n"));
        QFile mode(dir.filePath("mode"));
        QVERIFY(mode.open(QIODevice::ReadOnly));
        QCOMPARE(mode.readAll(), QByteArray("bootloader\n"));
    }

    // The program opens and closes libusb contexts all the time (a presence poll) while its
    // device re-enumerates again and again: the launcher's bus events must never meet a
    // vanished event socket, which would abort the launcher inside umockdev.
    void reenumerationWhileContextsComeAndGo()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        // The leave must start the application (blank flash has no vector table), and quickly.
        writeFile(json, R"({"devices": [{"preset": "stm32f4", "startMode": "application",
            "runtimeIdentity": {"vendor": "0x0483", "product": "0x5740"}, "willDetach": true,
            "checkVectorTable": false, "timing": {"base": "zero", "reappearMs": 20}}]})");
        QByteArray out, err;
        QCOMPARE(run(json, {lister, "cycle", "60"}, &out, &err), 0);
        QCOMPARE(out, QByteArray("60 cycles\n"));
        QVERIFY2(!err.contains("sendmsg_one"), err.constData());
    }

    void exitCodeAndArgumentsPassThrough()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, R"({"devices": [{"preset": "stm32f4"}]})");
        QByteArray out;
        // An argument with blanks and a semicolon stays one argument, and is not run.
        QCOMPARE(run(json, {"/bin/sh", "-c", "printf '%s\\n' \"$1\"; exit 7", "sh", "a b; exit 0"},
                     &out),
                 7);
        QCOMPARE(out, QByteArray("a b; exit 0\n"));
    }

    void flashFileAndModeFileAcrossRuns()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, R"({"devices": [{"preset": "stm32f4", "flashKiB": 64,
            "flashFile": "flash.bin", "modeFile": "mode", "requestLog": "requests.log"}]})");
        QByteArray out;
        // An application's vector table (stack in RAM, reset vector in flash): it starts.
        QCOMPARE(run(json, {lister, "write", "0x08000000", "0000022099010008"}, &out), 0);
        QCOMPARE(out, QByteArray("written 8, state after leave 7\n")); // 7: dfuMANIFEST

        QFile flash(dir.filePath("flash.bin"));
        QVERIFY(flash.open(QIODevice::ReadOnly));
        QByteArray bytes = flash.readAll();
        QByteArray expected(65536, char(0xFF));
        expected.replace(0, 8, QByteArray::fromHex("0000022099010008"));
        QCOMPARE(bytes, expected);
        QFile mode(dir.filePath("mode"));
        QVERIFY(mode.open(QIODevice::ReadOnly));
        QCOMPARE(mode.readAll(), QByteArray("application\n"));
        QFile log(dir.filePath("requests.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray requests = log.readAll();
        QVERIFY2(requests.contains("DNLOAD wValue=2 wLength=8 data=8 -> Ok dfuDNLOAD-SYNC OK"),
                 requests.constData());
        QVERIFY(requests.contains("DNLOAD wValue=2 wLength=0 data=0 -> Ok dfuMANIFEST-SYNC OK"));

        // A second run starts from the file: the bytes are read back through libusb.
        QCOMPARE(run(json, {lister, "read", "0x08000000", "9"}, &out), 0);
        QCOMPARE(out, QByteArray("0000022099010008ff\n"));
        mode.close();
        QVERIFY(mode.open(QIODevice::ReadOnly));
        QCOMPARE(mode.readAll(), QByteArray("bootloader\n"));
    }

    // The strict settings from a device file: a read-protected part refuses the read.
    void protectionFromTheDeviceFile()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, R"({"devices": [{"preset": "stm32f4", "optionBytes": {"rdp": "0x55"},
            "timing": {"base": "bus", "pollEraseMs": 100}, "requestLog": "requests.log"}]})");
        QByteArray out;
        QCOMPARE(run(json, {lister, "read", "0x08000000", "16"}, &out), 1);
        QFile log(dir.filePath("requests.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray requests = log.readAll();
        QVERIFY2(requests.contains("UPLOAD wValue=2 wLength=16 data=0 -> Stall dfuERROR errVENDOR"),
                 requests.constData());
    }

    // Without a program it serves until SIGTERM; other programs join through UMOCKDEV_DIR.
    void serveMode()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, R"({"devices": [{"preset": "gd32vf103", "requestLog": "requests.log"}]})");
        QProcess host;
        host.start(runner, {json});
        QVERIFY(host.waitForReadyRead(10000));
        const QByteArray line = host.readLine().trimmed();
        QVERIFY2(line.startsWith("UMOCKDEV_DIR=/"), line.constData());

        QProcess client;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("UMOCKDEV_DIR", QString::fromLocal8Bit(line.mid(13)));
        client.setProcessEnvironment(env);
        client.start("umockdev-wrapper", {lister, "list"});
        QVERIFY(client.waitForFinished(10000));
        // Its serial is raw bytes: read as UTF-16 ("3C", "BJ") it gives two non-ASCII units.
        QCOMPARE(client.readAllStandardOutput(), QByteArray("28e9:0189 addr 2 serial ??\n"));

        host.terminate();
        QVERIFY(host.waitForFinished(10000));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 0);
        QFile log(dir.filePath("requests.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        QVERIFY(log.readAll().contains("CTRL 80 06 wValue=0303")); // the serial was read
    }

    // SIGTERM goes to the program; the launcher ends when it does, with its code.
    void signalsReachTheProgram()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, R"({"devices": [{"preset": "plain-dfu"}]})");
        QProcess host;
        host.start(runner, {json, "--", "/bin/sh", "-c", "echo started; exec sleep 30"});
        QVERIFY(host.waitForReadyRead(10000));
        QCOMPARE(host.readLine(), QByteArray("started\n"));
        host.terminate();
        QVERIFY(host.waitForFinished(10000));
        QCOMPARE(host.exitStatus(), QProcess::NormalExit);
        QCOMPARE(host.exitCode(), 128 + 15);
    }

    // The descriptor options and faults added later are read too: a claim that fails once.
    void laterOptionsAreRead()
    {
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, R"({"devices": [{"preset": "stm32f4", "requestLog": "requests.log",
            "dfuInterfaceProtocol": 0, "runtimeInterfaceProtocol": 1,
            "runtimeStartState": "dfuIDLE", "runtimeStartStatus": "OK",
            "faults": {"stateSticks": true, "failClaim": {"after": 0, "count": 1},
                       "failSetInterface": {"after": 0, "count": 0}, "failReset": true,
                       "runtimeGetStatusIo": true}}]})");
        QByteArray out, err;
        QCOMPARE(run(json, {lister, "read", "0x08000000", "1"}, &out, &err), 1);
        QCOMPARE(err, QByteArray("no DFU device\n"));
        QFile log(dir.filePath("requests.log"));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray requests = log.readAll();
        QVERIFY2(requests.contains("CLAIM 0 data=0 -> Busy dfuIDLE OK"), requests.constData());
    }

    // Every fault of the model can be played from a device file: its effect on the flash file
    // (first bytes, in hex) and on the program's exit code.
    void faultsFromTheDeviceFile_data()
    {
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<QByteArray>("oldFlash"); // the flash file's first bytes before the run
        QTest::addColumn<QStringList>("program");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QByteArray>("out");
        QTest::addColumn<QByteArray>("flashAfter");
        const QByteArray dfuse = R"("preset": "stm32f4", "flashKiB": 64, "flashFile": "flash.bin",
                                    "checkVectorTable": false, )";
        const QByteArray old = QByteArray::fromHex("0f0f0f0f0f0f0f0f");
        const QStringList write8 = {"write", "0x08000000", "f0f0f0f0f0f0f0f0"};
        QTest::newRow("weak cells")
            << dfuse + R"("faults": {"unprogrammedBits": {"address": "0x08000001", "mask": 128}})"
            << QByteArray() << QStringList{"write", "0x08000000", "0000022099010008"} << 0
            << QByteArray("written 8, state after leave 7\n")
            << QByteArray::fromHex("0080022099010008");
        QTest::newRow("page that does not erase")
            << dfuse + R"("faults": {"unerasedPageAt": "0x08003fff"})" << old << write8 << 0
            << QByteArray("written 8, state after leave 7\n")
            << QByteArray::fromHex("0000000000000000"); // 0xF0 ANDed into 0x0F
        QTest::newRow("falls off at the first download block")
            << dfuse + R"("faults": {"disconnectAfterDownloadBlocks": 0})" << old << write8 << 1
            << QByteArray() << QByteArray::fromHex("ffffffffffffffff"); // erased, not written
        QTest::newRow("falls off at the first erase")
            << dfuse + R"("faults": {"disconnectAfterErases": 0})" << old << write8 << 1
            << QByteArray() << old; // nothing reached the flash
        QTest::newRow("manifestation fails")
            << QByteArray(R"("preset": "plain-dfu", "flashSize": 4096, "flashFile": "flash.bin",
                             "faults": {"manifestationStatus": "errFIRMWARE"})")
            << QByteArray() << QStringList{"plain", "0102"} << 0
            << QByteArray("state 10 status 10\n") << QByteArray::fromHex("0102");
    }
    void faultsFromTheDeviceFile()
    {
        QFETCH(QByteArray, device);
        QFETCH(QByteArray, oldFlash);
        QFETCH(QStringList, program);
        QFETCH(int, exitCode);
        QFETCH(QByteArray, out);
        QFETCH(QByteArray, flashAfter);
        QTemporaryDir dir;
        const QString json = dir.filePath("devices.json");
        writeFile(json, "{\"devices\": [{" + device + "}]}");
        if (!oldFlash.isEmpty()) {
            QByteArray flash(65536, char(0xFF));
            flash.replace(0, oldFlash.size(), oldFlash);
            writeFile(dir.filePath("flash.bin"), flash);
        }
        QByteArray printed, err;
        QCOMPARE(run(json, QStringList{lister} + program, &printed, &err), exitCode);
        QCOMPARE(printed, out);
        QFile flash(dir.filePath("flash.bin"));
        QVERIFY(flash.open(QIODevice::ReadOnly));
        QCOMPARE(flash.read(flashAfter.size()).toHex(), flashAfter.toHex());
    }

    // The example files in the source tree stay valid.
    void examplesAreAccepted_data()
    {
        QTest::addColumn<QString>("file");
        for (const QFileInfo &fi : QDir(QStringLiteral(USBSIM_EXAMPLES)).entryInfoList({"*.json"}))
            QTest::newRow(qPrintable(fi.fileName())) << fi.absoluteFilePath();
    }
    void examplesAreAccepted()
    {
        QFETCH(QString, file);
        QTemporaryDir dir; // their files go next to a copy, not into the source tree
        const QString copy = dir.filePath(QFileInfo(file).fileName());
        QVERIFY(QFile::copy(file, copy));
        QByteArray out, err;
        QCOMPARE(run(copy, {"/bin/sh", "-c", "\"$0\" list | wc -l", lister}, &out, &err), 0);
        QVERIFY2(out.trimmed().toInt() >= 1, err.constData());
    }

    void badDeviceFileIsRefused_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QByteArray>("message");
        QTest::newRow("unknown key")
            << QByteArray(R"({"devices": [{"preset": "stm32f4", "falts": {}}]})")
            << QByteArray("device 0: unknown key \"falts\"");
        QTest::newRow("unknown fault value")
            << QByteArray(R"({"devices": [{"faults": {"openFailure": "sometimes"}}]})")
            << QByteArray("\"openFailure\" must be one of");
        QTest::newRow("flash size") << QByteArray(R"({"devices": [{"flashKiB": 100}]})")
                                    << QByteArray("\"flashKiB\" must be");
        QTest::newRow("flash file in a missing folder")
            << QByteArray(R"({"devices": [{"flashFile": "no/such/folder/flash.bin"}]})")
            << QByteArray("cannot use flash file");
        QTest::newRow("not JSON") << QByteArray("{devices") << QByteArray("not JSON");
        QTest::newRow("weak cells without a mask")
            << QByteArray(R"({"devices": [{"faults": {"unprogrammedBits": {"address": 1}}}]})")
            << QByteArray("\"unprogrammedBits\" needs \"address\" and \"mask\"");
        QTest::newRow("unerased page past 32 bits")
            << QByteArray(R"({"devices": [{"faults": {"unerasedPageAt": "0x100000000"}}]})")
            << QByteArray("\"unerasedPageAt\" must be an address up to 0xFFFFFFFF");
        QTest::newRow("manifestation status unknown")
            << QByteArray(R"({"devices": [{"faults": {"manifestationStatus": "errNONE"}}]})")
            << QByteArray("\"manifestationStatus\" must be one of");
    }
    void badDeviceFileIsRefused()
    {
        QFETCH(QByteArray, json);
        QFETCH(QByteArray, message);
        QTemporaryDir dir;
        const QString file = dir.filePath("devices.json");
        writeFile(file, json);
        QByteArray err;
        QCOMPARE(run(file, {"/bin/true"}, nullptr, &err), 2);
        QVERIFY2(err.contains(message), err.constData());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestLauncher)
#include "test_launcher.moc"
