// tovra-fwu killed (SIGKILL) at points where the controller is in its boot loader, and the same
// command run again: it goes on from the boot loader and ends with the device verified and
// running; what the killed run left behind (its scratch folder, a half-written archive) goes.

#include "cli_bed.h"
#include "data_paths.h"
#include "settings_fixture.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QTcpSocket>
#include <QtTest>

#include <csignal>
#include <functional>
#include <sys/types.h>

using namespace cli_bed;

namespace {

// DFU requests that move data: UPLOAD or DNLOAD blocks of a DfuSe transfer (block 2 and up).
int data_blocks(const usbsim::SimDevice &dev, uint8_t request)
{
    int n = 0;
    for (const usbsim::LoggedRequest &r : dev.requests())
        if (r.kind == usbsim::LoggedRequest::Kind::Control &&
            (r.setup.bmRequestType & 0x60) == 0x20 && r.setup.bRequest == request &&
            r.setup.wValue >= 2 && r.setup.wLength > 0)
            ++n;
    return n;
}

constexpr uint8_t dnload = 1;
constexpr uint8_t upload = 2;

// Kills the started tool with SIGKILL as soon as `ready` holds; false when it ended first.
bool kill_when(QProcess &p, const std::function<bool()> &ready, int ms = 60000)
{
    QElapsedTimer t;
    t.start();
    while (!ready()) {
        if (p.waitForFinished(5) || p.state() == QProcess::NotRunning || t.elapsed() > ms)
            return false;
    }
    ::kill(pid_t(p.processId()), SIGKILL);
    p.waitForFinished(10000);
    return p.exitStatus() == QProcess::CrashExit;
}

bool answers_on_network(const char *address)
{
    QTcpSocket s;
    s.connectToHost(address, 21);
    const bool up = s.waitForConnected(300);
    s.abort();
    return up;
}

QList<QJsonObject> objects_of(const Run &r)
{
    QString error;
    const QList<QJsonObject> objects = r.objects(&error);
    if (!error.isEmpty())
        qWarning("%s", qPrintable(error));
    return objects;
}

const char *const sc_flash_entry = "firmware/system_app/backup_system_app.bin";

// The flash as the kill left it: what the test read then, but for the one block the device
// had taken and not yet programmed (it does so at the next status request, the next run's).
bool as_left_by_the_kill(const QByteArray &read, const QByteArray &torn, const QByteArray &written)
{
    if (read.size() != torn.size())
        return false;
    int first = 0;
    while (first < read.size() && read[first] == torn[first])
        ++first;
    if (first == read.size())
        return true;
    int last = read.size() - 1;
    while (read[last] == torn[last])
        --last;
    const int length = last - first + 1;
    return length <= 2048 && read.mid(first, length) == written.mid(first, length);
}

QStringList hidden_parts(const QString &folder)
{
    return QDir(folder).entryList({".*.zip.part"}, QDir::Files | QDir::Hidden);
}

} // namespace

class TestCliKillResume : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString package;

    // Every transfer takes a few milliseconds on the wire: a read-out of the flash or a write
    // lasts long enough to be cut off in its middle.
    static usbsim::TimingProfile slow_wire()
    {
        usbsim::TimingProfile t = usbsim::TimingProfile::zero();
        t.frameUs = 3000;
        return t;
    }

    // A file the device holds that takes a moment to copy and to pack.
    static QByteArray big_file()
    {
        QByteArray big(24 * 1024 * 1024, '\0');
        quint32 x = 12345;
        for (char &c : big) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        return big;
    }

    static qint64 bytes_below(const QString &folder)
    {
        qint64 n = 0;
        QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            it.next();
            n += it.fileInfo().size();
        }
        return n;
    }

    QString run_folder(qint64 pid) const { return QString("%1/temp/cli-%2").arg(data).arg(pid); }

    // The tool as it is left after a kill in the boot loader: the device there, off the network.
    void expectInBootloader()
    {
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Bootloader);
        QTRY_VERIFY_WITH_TIMEOUT(!answers_on_network(device_address), 5000);
    }

    void expectRunning()
    {
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 10000);
        QTRY_VERIFY_WITH_TIMEOUT(answers_on_network(device_address), 10000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
        package = files.path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
    }

    void init()
    {
        fresh();
        QDir(data + "/temp").removeRecursively();
        controller->timing = slow_wire();
        QVERIFY(controller->start(&usb));
    }

    void cleanup() { clear(); }

    // Killed while it reads the flash: the device stays in its boot loader and the killed
    // run's copy of its files stays in temp/. The same backup again reads the flash, says
    // that the files could not be copied (exit 1, the archive named, "flash_only"), removes
    // the leftover and brings the device back; once more, and the backup is complete.
    void backupKilledDuringTheFlashRead()
    {
        const Files device_before = read_tree(controller->net->root());
        const QByteArray flash = controller->flash();
        QProcess killed;
        start_fwu(killed, {"backup", "--json"});
        QVERIFY(killed.waitForStarted());
        const qint64 pid = killed.processId();
        QVERIFY(kill_when(killed, [this] { return data_blocks(*controller->usb, upload) >= 3; }));
        expectInBootloader();
        QVERIFY(QFileInfo(run_folder(pid) + "/download/resources/settings1.bin").isFile());
        QVERIFY(zips_in(data + "/backup").isEmpty());

        Run r = fwu({"backup", "--json"});
        QList<QJsonObject> objects = objects_of(r);
        QVERIFY2(r.code == 1, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        const QJsonObject result = objects.last();
        QCOMPARE(result["type"].toString(), QString("result"));
        QCOMPARE(result["flash_only"].toBool(), true);
        QCOMPARE(result["text"].toString(),
                 QString("Загрузка завершена с ошибками: файлы и настройки устройства не "
                         "скопированы: устройство было в режиме обновления ПО, резервная копия "
                         "содержит только системное ПО."));
        QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        QCOMPARE(result["archive"].toString(), archives[0]);
        const Files flash_only{{"firmware/system_app/backup_system_app.bin", flash}};
        QVERIFY(archive_entries(archives[0]) == flash_only);
        QVERIFY(!QFileInfo::exists(run_folder(pid)));
        QVERIFY(QDir(data + "/temp").entryList({"cli-*"}, QDir::Dirs).isEmpty());
        expectRunning();
        QCOMPARE(controller->flash(), flash);
        QCOMPARE(read_tree(controller->net->root()), device_before);

        // Plain output: the path comes last here too.
        r = fwu({"backup"});
        QVERIFY2(r.code == 0, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 2);
        archives.removeAll(result["archive"].toString());
        QCOMPARE(r.lines().last(), archives[0]);
        QVERIFY(archive_entries(archives[0]) == backup_of(device_before, flash));
        expectRunning();
    }

    // Killed in its boot loader: while its backup reads the flash, or while it writes the
    // system software (the backup of the device as it was already made). Without --yes the
    // same installation does not change its order on its own (exit 3, nothing sent); with it,
    // it backs up the flash, writes over USB, waits for the device on the network, backs up its
    // files and installs the rest: the flash byte for byte as a whole installation leaves it,
    // the files as the package holds them, the killed run's scratch folder gone.
    void installKilledInTheBootloader_data()
    {
        QTest::addColumn<int>("request");
        QTest::addColumn<int>("archives_before");
        QTest::newRow("during its backup's flash read") << int(upload) << 0;
        QTest::newRow("during the write") << int(dnload) << 1;
    }

    void installKilledInTheBootloader()
    {
        QFETCH(int, request);
        QFETCH(int, archives_before);
        const QByteArray flash_before = controller->flash();
        const Files device_before = read_tree(controller->net->root());
        const QStringList args{"install", package, "--yes", "--config", "overwrite", "--json"};
        QProcess killed;
        start_fwu(killed, args);
        QVERIFY(killed.waitForStarted());
        const qint64 pid = killed.processId();
        QVERIFY(kill_when(killed, [this, request] {
            return data_blocks(*controller->usb, uint8_t(request)) >= 2;
        }));
        expectInBootloader();
        const QByteArray torn = controller->flash();
        QCOMPARE(torn != flash_before, request == dnload);
        QCOMPARE(zips_in(data + "/backup").size(), archives_before);
        QVERIFY(QFileInfo(run_folder(pid)).isDir());

        controller->usb->clearRequests();
        Run r = fwu({"install", package, "--config", "overwrite", "--json"});
        QVERIFY2(r.code == 3, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QVERIFY2(r.out.contains("повторите команду с --yes"), qPrintable(r.out));
        QCOMPARE(data_blocks(*controller->usb, dnload), 0);
        QCOMPARE(data_blocks(*controller->usb, upload), 0);
        QCOMPARE(controller->flash(), torn);

        r = fwu(args);
        const QList<QJsonObject> objects = objects_of(r);
        QVERIFY2(r.code == 0, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QCOMPARE(objects.last()["text"].toString(), QString("Загрузка завершена."));
        QCOMPARE(controller->flash(), sc::flash_with_package_software(flash_before));
        const Files pkg = as_files(sc::package());
        const Files after = read_tree(controller->net->root());
        QCOMPARE(after["network.cfg"], pkg["resources/network.cfg"]);
        QCOMPARE(after["settings1.bin"], pkg["resources/upload/settings1.bin"]);
        QCOMPARE(after["www/index.html"], pkg["resources/www/index.html"]);
        expectRunning();

        QVERIFY(!QFileInfo::exists(run_folder(pid)));

        // The killed run's backup, if it got that far, then this run's two: the flash as the
        // kill left it, and the device's files before anything was written to them.
        QList<Files> archived;
        for (const QString &a : zips_in(data + "/backup"))
            archived << archive_entries(a);
        QCOMPARE(archived.size(), archives_before + 2);
        if (archives_before)
            QVERIFY(archived.contains(backup_of(device_before, flash_before)));
        QVERIFY(archived.contains(backup_of(device_before, QByteArray())));
        const QByteArray written = sc::flash_with_package_software(flash_before);
        bool flash_only = false;
        for (const Files &f : archived)
            flash_only = flash_only || (f.keys() == QStringList{sc_flash_entry} &&
                                        as_left_by_the_kill(f[sc_flash_entry], torn, written));
        QVERIFY(flash_only);
    }

    // Killed while it copies the device's files, the device still running its application:
    // the partial copy stays in the killed run's temp/cli-<PID>/. The same backup again is
    // complete (exit 0) and removes it.
    void backupKilledDuringTheFileCopy()
    {
        QVERIFY(write_text(controller->net->root() + "/events/trace.bin", big_file()));
        const Files device_before = read_tree(controller->net->root());
        const QByteArray flash = controller->flash();
        QProcess killed;
        start_fwu(killed, {"backup"});
        QVERIFY(killed.waitForStarted());
        const qint64 pid = killed.processId();
        QVERIFY(kill_when(killed, [&] { return bytes_below(run_folder(pid)) > (1 << 20); }));
        QCOMPARE(data_blocks(*controller->usb, upload), 0);
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
        QVERIFY(zips_in(data + "/backup").isEmpty());

        const Run r = fwu({"backup"});
        QVERIFY2(r.code == 0, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QVERIFY(!QFileInfo::exists(run_folder(pid)));
        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        QCOMPARE(r.lines().last(), archives[0]);
        QVERIFY(archive_entries(archives[0]) == backup_of(device_before, flash));
        expectRunning();
    }

    // Killed while it packs the archive (a large file among the device's): the half-written
    // archive stays under its temporary name. The next run removes it, and the backup of the
    // device, now in its boot loader, is made of its flash.
    void backupKilledDuringTheArchive()
    {
        QVERIFY(write_text(controller->net->root() + "/events/trace.bin", big_file()));
        const QByteArray flash = controller->flash();
        QProcess killed;
        start_fwu(killed, {"backup"});
        QVERIFY(killed.waitForStarted());
        QByteArray printed;
        QVERIFY(kill_when(killed, [&] {
            printed += killed.readAllStandardOutput();
            return !hidden_parts(data + "/backup").isEmpty();
        }));
        printed += killed.readAllStandardOutput(); // what it wrote just before it was killed
        QVERIFY2(printed.contains("Архивирование: "), printed.constData());
        QCOMPARE(hidden_parts(data + "/backup").size(), 1);
        QVERIFY(zips_in(data + "/backup").isEmpty());
        expectInBootloader();

        const Run r = fwu({"backup", "--json"});
        QVERIFY2(r.code == 1, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QVERIFY(hidden_parts(data + "/backup").isEmpty());
        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        QVERIFY(archive_entries(archives[0]) ==
                (Files{{"firmware/system_app/backup_system_app.bin", flash}}));
        expectRunning();
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliKillResume)
#include "test_cli_kill_resume.moc"
