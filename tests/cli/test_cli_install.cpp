// tovra-fwu install, erase and leave against both stand-ins: the window's installation with
// the answers on the command line, a refused downgrade, a question left without an answer.

#include "cli_bed.h"
#include "data_paths.h"
#include "settings_adapter.h"
#include "settings_fixture.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QtTest>

#include <csignal>
#include <unistd.h>

using namespace cli_bed;

namespace {

// Each non-empty line of the record is one JSON object. A line that does not parse still adds an
// empty object, so the size of the list is the number of lines.
QList<QJsonObject> read_record(const QString &path)
{
    QList<QJsonObject> out;
    for (const QString &line : read_text(path).split('\n', Qt::SkipEmptyParts))
        out << QJsonDocument::fromJson(line.toUtf8()).object();
    return out;
}

} // namespace

class TestCliInstall : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString package;

    // An output that is not clean JSON is only warned about here: QVERIFY returns without a value
    // and cannot stand in a function that returns a list. The callers' own checks then decide
    // whether the test fails.
    QList<QJsonObject> objects_of(const Run &r)
    {
        QString error;
        const QList<QJsonObject> objects = r.objects(&error);
        if (!error.isEmpty())
            qWarning("%s", qPrintable(error));
        return objects;
    }

private slots:
    void initTestCase()
    {
        // A failed check in initTestCase() makes Qt Test skip the tests, so none of them runs
        // outside the wrapper.
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        package = files.path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
    }

    void init()
    {
        fresh();
        // When the controller does not start, the test fails here and its body is not run.
        QVERIFY(controller->start(&usb));
    }

    void cleanup() { clear(); }

    // The whole package, every question answered on the command line.
    void wholeInstallation()
    {
        const QByteArray flash_before = controller->flash();
        const Files device_before = read_tree(controller->net->root());
        const Run r = fwu({"install", package, "--yes", "--config", "overwrite", "--json"});
        const QList<QJsonObject> objects = objects_of(r);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(objects.last()["type"].toString(), QString("result"));
        QCOMPARE(objects.last()["text"].toString(), QString("Загрузка завершена."));

        QStringList answered;
        for (const QJsonObject &q : of_type(objects, "question")) {
            QVERIFY(q["answered"].toBool());
            answered << q["answer"].toString();
        }
        QCOMPARE(answered, (QStringList{"Да", "заменить его файлом пакета (--config overwrite)"}));

        QCOMPARE(controller->flash(), sc::flash_with_package_software(flash_before));
        const Files pkg = as_files(sc::package());
        const Files after = read_tree(controller->net->root());
        QCOMPARE(after["network.cfg"], pkg["resources/network.cfg"]);
        QCOMPARE(after["settings1.bin"], pkg["resources/upload/settings1.bin"]);
        QCOMPARE(after["www/index.html"], pkg["resources/www/index.html"]);
        QTRY_COMPARE_WITH_TIMEOUT(read_record(controller->net->recordPath()).size(), 2, 5000);
        QCOMPARE(controller->mode(), QString("application"));
        // The backup made first holds the device as it was.
        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        QVERIFY(archive_entries(archives[0]) == backup_of(device_before, flash_before));
    }

    // Without --config the configuration question has no answer: exit 3, and nothing is
    // written after it (the file stays, no settings, no HTTP command).
    void configurationQuestionUnanswered()
    {
        const Files device_before = read_tree(controller->net->root());
        const Run r = fwu({"install", package, "--yes", "--no-backup", "--json"});
        const QList<QJsonObject> objects = objects_of(r);
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        const QList<QJsonObject> questions = of_type(objects, "question");
        QVERIFY(!questions.isEmpty());
        QCOMPARE(questions.last()["text"].toString(),
                 QString("Файлы настройки network.cfg имеют отличия."));
        // The default of true makes a missing "answered" field fail as well: the field has to be
        // present and false.
        QCOMPARE(questions.last()["answered"].toBool(true), false);
        QCOMPARE(objects.last()["status"].toInt(), 3);
        QCOMPARE(objects.last()["unanswered"].toString(),
                 QString("Файлы настройки network.cfg имеют отличия."));
        QCOMPARE(objects.last()["text"].toString(),
                 QString("Загрузка завершена с ошибками: вопрос без ответа: Файлы настройки "
                         "network.cfg имеют отличия."));

        const Files after = read_tree(controller->net->root());
        QCOMPARE(after["network.cfg"], device_before["network.cfg"]);
        QCOMPARE(after["settings1.bin"], device_before["settings1.bin"]);
        QCOMPARE(after["settings2.bin"], device_before["settings2.bin"]);
        // That something does not happen cannot be polled for, so a late HTTP command gets half a
        // second to show up in the record before it is checked to be empty.
        QTest::qWait(500);
        QVERIFY(read_record(controller->net->recordPath()).isEmpty());
        QVERIFY(zips_in(data + "/backup").isEmpty());
    }

    // Older system software: refused without --allow-downgrade (exit 3, flash unchanged),
    // written with it.
    void downgrade()
    {
        const QString image = files.path() + "/system_32.1.1.1.dfu";
        const QByteArray older = sc::system_software(1, 1, 0x100);
        QVERIFY(write_text(image, sc::dfuse_file(sc::flash_base, older)));
        const QByteArray flash_before = controller->flash();

        // --yes alone does not cover the question of an older version, so this run ends with 3.
        Run r = fwu({"install", image, "--yes", "--no-backup"});
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        QVERIFY(r.out.contains(
            "Вопрос: Вы пытаетесь установить системное ПО более ранней версии, продолжить?"));
        // The last line joins both reasons with a semicolon: the update that was broken off, then
        // the question that had no answer.
        QVERIFY2(r.lines().contains("Загрузка завершена с ошибками: процесс обновления "
                                    "системного ПО прерван; вопрос без ответа: Вы пытаетесь "
                                    "установить системное ПО более ранней версии, продолжить?"),
                 qPrintable(r.lines().mid(r.lines().size() - 3).join('\n')));
        QCOMPARE(controller->flash(), flash_before);
        QCOMPARE(controller->mode(), QString("application"));

        // The same controller serves for the second run. The checks above show that the refused
        // run left its flash and mode alone, so only the added flag makes the difference.
        r = fwu({"install", image, "--yes", "--no-backup", "--allow-downgrade"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(controller->flash().left(older.size()), older);
        QCOMPARE(controller->flash().mid(int(sc::system_area_length)),
                 flash_before.mid(int(sc::system_area_length)));
    }

    // The application erased by the package's erase image: the rest of the flash stays.
    void eraseApplication()
    {
        const QByteArray flash_before = controller->flash();
        const Run r = fwu({"erase", "app", package, "--no-backup"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QByteArray flash = controller->flash();
        // Flash contents are indexed from zero, so the address of the application becomes an
        // offset by taking away the flash base. The checks then split the flash in three: the
        // application all 0xFF, the parts before and after it unchanged.
        const int app = int(sc::user_app_start - sc::flash_base);
        QCOMPARE(flash.mid(app, int(sc::user_app_length)),
                 QByteArray(int(sc::user_app_length), char(0xFF)));
        QCOMPARE(flash.left(app), flash_before.left(app));
        QCOMPARE(flash.mid(app + int(sc::user_app_length)),
                 flash_before.mid(app + int(sc::user_app_length)));
    }

    // Out of the boot loader; with no device there, exit 4.
    void leave()
    {
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        Run r = fwu({"leave"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 5000);

        // With its device taken off the simulated bus, the same command has nothing to send back
        // to the application.
        usb.remove(*controller->usb);
        r = fwu({"leave"});
        QVERIFY2(r.code == 4, qPrintable(r.out + r.err));
        QVERIFY(r.out.contains("Устройство не в режиме обновления ПО."));
    }

    // The retry question has no one to answer it: the tool's own "Отмена", not the user's.
    // No device in its boot loader: exit 4; a step that failed (an FTP login refused): exit 1.
    // The last line says what stopped the run, and nobody is said to have cancelled.
    void retryWithNobodyToAnswer()
    {
        usb.remove(*controller->usb);
        const QString image = files.path() + "/system_32.1.1.4.dfu";
        QVERIFY(write_text(image, sc::dfuse_file(sc::flash_base, sc::system_software(1, 4, 7))));
        Run r = fwu({"install", image, "--yes", "--no-backup", "--json"});
        QVERIFY2(r.code == 4, qPrintable(r.out + r.err));
        const QList<QJsonObject> objects = objects_of(r);
        QCOMPARE(objects.last()["outcome"].toString(), QString("no_device"));
        QCOMPARE(objects.last()["text"].toString(),
                 QString("Загрузка завершена с ошибками: запись файла system_32.1.1.4.dfu "
                         "(отменено: на вопрос о повторе некому ответить)."));
        QVERIFY(!objects.last().contains("unanswered"));
        QVERIFY2(!r.out.contains("пользовател"), qPrintable(r.out));

        // (USB held by another process refuses a run before its first step: usbLockedByAnother.)
        const Files device_before = read_tree(controller->net->root());
        r = fwu({"backup", "--files-only", "--user", "nobody"});
        QVERIFY2(r.code == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains("Отмена: на вопрос о повторе некому ответить."),
                 qPrintable(r.out));
        QVERIFY2(r.lines().last().startsWith("Загрузка завершена с ошибками: ") &&
                     r.lines().last().endsWith(
                         "(отменено: на вопрос о повторе некому ответить)."),
                 qPrintable(r.out));
        QVERIFY2(!r.out.contains("пользовател"), qPrintable(r.out));
        QCOMPARE(read_tree(controller->net->root()), device_before);
    }

    // Another process uses USB: without waiting, a clear line and nothing touched; waiting,
    // the tool goes on only once the lock is free.
    void usbLockedByAnother()
    {
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        auto other = std::make_unique<UsbLock>(data + "/usb.lock");
        QVERIFY(other->tryLock());
        controller->usb->clearRequests();

        Run r = fwu({"leave", "--usb-wait", "0"});
        QVERIFY2(r.code == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.out.contains(QString("USB занят другим процессом (PID %1): устройство не "
                                        "затронуто.")
                                    .arg(::getpid())),
                 qPrintable(r.out));
        // Refused before its first step: no question, and the last line says why.
        QVERIFY2(!r.out.contains("Вопрос:"), qPrintable(r.out));
        QCOMPARE(r.lines().last(), QString("Загрузка завершена с ошибками: USB занят другим "
                                           "процессом (PID %1): устройство не затронуто.")
                                       .arg(::getpid()));

        QProcess waiting;
        start_fwu(waiting, {"leave", "--usb-wait", "30"});
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("ожидание до 30 с.") && t.elapsed() < 20000) {
            waiting.waitForReadyRead(200);
            out += waiting.readAllStandardOutput();
        }
        QVERIFY2(out.contains("USB занят другим процессом"), out.constData());
        QTest::qWait(1000);
        // Nothing asked of the boot loader: the presence monitor's reads of its descriptors
        // only, as the window's monitor reads them whoever holds the lock.
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            QVERIFY2(req.setup.bmRequestType == 0x80 && req.setup.bRequest == 6,
                     usbsim::describe(req).c_str());
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Bootloader);
        other.reset(); // the other process is done
        r = finish_fwu(waiting, 60000, out);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 5000);
    }

    // Ctrl+C while the tool waits for USB: the wait ends at once, nothing is asked of the
    // boot loader, exit 1.
    void interruptWhileWaitingForUsb()
    {
        controller->usb->unplug();
        controller->usb->plug(usbsim::Mode::Bootloader);
        UsbLock other(data + "/usb.lock");
        QVERIFY(other.tryLock());
        controller->usb->clearRequests();

        QProcess waiting;
        start_fwu(waiting, {"leave", "--usb-wait", "60"});
        QByteArray out;
        QElapsedTimer t;
        t.start();
        while (!out.contains("ожидание до 60 с.") && t.elapsed() < 20000) {
            waiting.waitForReadyRead(200);
            out += waiting.readAllStandardOutput();
        }
        QVERIFY2(out.contains("ожидание до 60 с."), out.constData());
        QCOMPARE(::kill(pid_t(waiting.processId()), SIGINT), 0);
        const Run r = finish_fwu(waiting, 20000, out); // well before the wait's end
        QVERIFY2(r.code == 1, qPrintable(r.out + r.err));
        QVERIFY2(r.lines().contains("Выполнение прервано: не выполнено: выход из режима "
                                    "обновления ПО."),
                 qPrintable(r.out));
        QVERIFY2(!r.out.contains("Вопрос:"), qPrintable(r.out));
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            QVERIFY2(req.setup.bmRequestType == 0x80 && req.setup.bRequest == 6,
                     usbsim::describe(req).c_str());
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Bootloader);
    }

    // Installations over the network alone (web interface and settings, no backup) on two
    // controllers side by side, while another process holds USB: neither waits for USB, both
    // are done, and nothing is asked of the device on USB (its descriptors read only).
    void networkInstallsBesideHeldUsb()
    {
        Controller second;
        // Started without a USB bus and on an address of its own, so the two tools differ only in
        // --host.
        QVERIFY(second.start(nullptr, "127.0.0.3"));
        const QByteArray flash_before = controller->flash();
        controller->usb->clearRequests();
        // With --usb-wait 0 a tool that wanted USB would give up at once with exit 1, as in
        // usbLockedByAnother(), so exit 0 shows that the lock was not needed.
        UsbLock other(data + "/usb.lock");
        QVERIFY(other.tryLock());

        QProcess runs[2];
        const char *hosts[2] = {device_address, "127.0.0.3"};
        // Both are started before either is waited for, otherwise the installations would run one
        // after the other.
        for (int i = 0; i < 2; ++i)
            start_fwu(runs[i], {"install", package, "--only", "web,settings", "--no-backup",
                                "--config", "overwrite", "--yes", "--usb-wait", "0", "--host",
                                hosts[i]});
        const Files pkg = as_files(sc::package());
        for (int i = 0; i < 2; ++i) {
            const Run r = finish_fwu(runs[i]);
            QVERIFY2(r.code == 0, qPrintable(QString(hosts[i]) + "\n" + r.out + r.err));
            QVERIFY2(!r.out.contains("USB занят"), qPrintable(r.out));
        }
        for (const QString &root : {controller->net->root(), second.net->root()}) {
            const Files after = read_tree(root);
            QCOMPARE(after["www/index.html"], pkg["resources/www/index.html"]);
            QCOMPARE(after["settings1.bin"], pkg["resources/upload/settings1.bin"]);
        }
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            QVERIFY2(req.setup.bmRequestType == 0x80 && req.setup.bRequest == 6,
                     usbsim::describe(req).c_str());
        QCOMPARE(controller->flash(), flash_before);
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliInstall)

#include "test_cli_install.moc"
