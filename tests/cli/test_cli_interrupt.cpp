// tovra-fwu interrupted once (Ctrl+C, SIGTERM) during a backup: the current step is finished,
// what was read is archived, the device is sent back to its application, the exit status is a
// failure's and the last line says that the run was interrupted and what it did not do.

#include "cli_bed.h"
#include "data_paths.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QDirIterator>
#include <QtTest>

#include <csignal>
#include <functional>
#include <sys/types.h>

using namespace cli_bed;

namespace {

// DFU UPLOAD blocks of a DfuSe read-out (block 2 and up).
int read_blocks(const usbsim::SimDevice &dev)
{
    int n = 0;
    for (const usbsim::LoggedRequest &r : dev.requests())
        if (r.kind == usbsim::LoggedRequest::Kind::Control &&
            (r.setup.bmRequestType & 0x60) == 0x20 && r.setup.bRequest == 2 &&
            r.setup.wValue >= 2 && r.setup.wLength > 0)
            ++n;
    return n;
}

// Sends the started tool the signal as soon as `ready` holds; false when it ended first.
bool signal_when(QProcess &p, int signal, const std::function<bool()> &ready, int ms = 60000)
{
    QElapsedTimer t;
    t.start();
    while (!ready()) {
        if (p.waitForFinished(5) || p.state() == QProcess::NotRunning || t.elapsed() > ms)
            return false;
    }
    return ::kill(pid_t(p.processId()), signal) == 0;
}

qint64 bytes_below(const QString &folder)
{
    qint64 n = 0;
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        n += it.fileInfo().size();
    }
    return n;
}

} // namespace

class TestCliInterrupt : public QObject, ToolBed
{
    Q_OBJECT

    QString run_folder(qint64 pid) const { return QString("%1/temp/cli-%2").arg(data).arg(pid); }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
    }

    void init()
    {
        fresh();
        QDir(data + "/temp").removeRecursively();
        // Every transfer takes a few milliseconds on the wire: the read-out lasts long enough
        // to be interrupted in its middle.
        usbsim::TimingProfile t = usbsim::TimingProfile::zero();
        t.frameUs = 3000;
        controller->timing = t;
        QVERIFY(controller->start(&usb));
    }

    void cleanup() { clear(); }

    // Ctrl+C during the flash read: the read is finished and the whole backup archived.
    void ctrlCDuringTheFlashRead()
    {
        const Files device_before = read_tree(controller->net->root());
        const QByteArray flash = controller->flash();
        QProcess p;
        start_fwu(p, {"backup"});
        QVERIFY(p.waitForStarted());
        const qint64 pid = p.processId();
        QVERIFY(signal_when(p, SIGINT, [this] { return read_blocks(*controller->usb) >= 3; }));
        const Run r = finish_fwu(p, 60000);
        QVERIFY2(r.code == 1, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));

        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        QVERIFY(archive_entries(archives[0]) == backup_of(device_before, flash));
        QCOMPARE(r.lines().last(), QString("Выполнение прервано: резервная копия сохранена: %1; "
                                           "невыполненных шагов не осталось.")
                                       .arg(archives[0]));
        QVERIFY2(!r.lines().contains("Загрузка завершена."), qPrintable(r.out));
        QVERIFY(r.lines().contains("Архивирование: " + archives[0]));
        QVERIFY(!QFileInfo::exists(run_folder(pid)));
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 10000);
        QCOMPARE(read_tree(controller->net->root()), device_before);
    }

    // The same with --json: the result names the archive and the outcome.
    void ctrlCDuringTheFlashReadAsJson()
    {
        QProcess p;
        start_fwu(p, {"backup", "--json"});
        QVERIFY(p.waitForStarted());
        QVERIFY(signal_when(p, SIGINT, [this] { return read_blocks(*controller->usb) >= 3; }));
        const Run r = finish_fwu(p, 60000);
        QVERIFY2(r.code == 1, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        QString error;
        const QList<QJsonObject> objects = r.objects(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QJsonObject result = objects.last();
        QCOMPARE(result["type"].toString(), QString("result"));
        QCOMPARE(result["status"].toInt(), 1);
        QCOMPARE(result["outcome"].toString(), QString("cancelled"));
        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        QCOMPARE(result["archive"].toString(), archives[0]);
        QVERIFY2(result["text"].toString().startsWith("Выполнение прервано: "),
                 qPrintable(result["text"].toString()));
        QVERIFY(!result.contains("not_done")); // the read was the last step: nothing left
    }

    // SIGTERM while the device's files are copied: the copy stops at once, what came over is
    // archived, the flash is not read, the device never leaves its application.
    void sigtermDuringTheFileCopy()
    {
        QByteArray big(24 * 1024 * 1024, '\0');
        quint32 x = 7;
        for (char &c : big) {
            x = x * 1103515245u + 12345u;
            c = char(x >> 24);
        }
        QVERIFY(write_text(controller->net->root() + "/events/trace.bin", big));
        const Files device_before = read_tree(controller->net->root());
        QProcess p;
        start_fwu(p, {"backup"});
        QVERIFY(p.waitForStarted());
        const qint64 pid = p.processId();
        QVERIFY(signal_when(p, SIGTERM, [&] { return bytes_below(run_folder(pid)) > (1 << 20); }));
        const Run r = finish_fwu(p, 60000);
        QVERIFY2(r.code == 1, qPrintable(QString("exit %1\n").arg(r.code) + r.out + r.err));
        const QStringList archives = zips_in(data + "/backup");
        QCOMPARE(archives.size(), 1);
        const Files got = archive_entries(archives[0]);
        QVERIFY(!got.isEmpty());
        // Only files of the device, each whole, none of them the flash.
        for (auto it = got.cbegin(); it != got.cend(); ++it) {
            QVERIFY2(it.key().startsWith("resources/"), qPrintable(it.key()));
            const QString name = it.key().mid(QString("resources/").size());
            QVERIFY2(device_before.contains(name), qPrintable(name));
            QVERIFY2(device_before[name] == it.value(), qPrintable(name));
        }
        QCOMPARE(r.lines().last(), QString("Выполнение прервано: резервная копия сохранена: %1; "
                                           "не скопировано: часть файлов и настроек устройства, "
                                           "системное ПО.")
                                       .arg(archives[0]));
        QCOMPARE(read_blocks(*controller->usb), 0);
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
        QVERIFY(!QFileInfo::exists(run_folder(pid)));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliInterrupt)
#include "test_cli_interrupt.moc"
