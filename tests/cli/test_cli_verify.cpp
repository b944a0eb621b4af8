// tovra-fwu verify against both stand-ins: a device as the package installs it, the same device
// with one flash page, one file changed, one missing and one extra, a backup archive of the
// device; nothing on the device changes (flash, FTP tree, HTTP commands), and the comparison
// over the network alone takes no USB lock.

#include "cli_bed.h"
#include "data_paths.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QtTest>

using namespace cli_bed;

namespace {

// What the device holds after the package's installation: its resources in the root, its
// settings taken over from upload/, the device's own event log, an empty upload folder.
sc::Entries installed_tree()
{
    sc::Entries tree;
    for (const sc::Entry &e : sc::package()) {
        if (!e.first.startsWith("resources/"))
            continue;
        const QString path = e.first.mid(QString("resources/").size());
        tree << sc::Entry(path.startsWith("upload/") ? path.mid(7) : path, e.second);
    }
    tree << sc::Entry("events/events_2026-12-19.log", "2026-12-19 08:00:01 start\n")
         << sc::Entry("upload/", QByteArray());
    return tree;
}

// Requests that could change the flash: data blocks, erase and unprotect commands. A read
// sends DNLOAD block 0 with SET_ADDRESS (0x21) only, and the leave a zero-length DNLOAD.
QStringList writing_requests(const usbsim::SimDevice &dev)
{
    QStringList out;
    for (const usbsim::LoggedRequest &r : dev.requests()) {
        const bool dnload = r.kind == usbsim::LoggedRequest::Kind::Control &&
                            r.setup.bmRequestType == 0x21 && r.setup.bRequest == 1;
        if (!dnload || r.setup.wLength == 0)
            continue;
        if (r.setup.wValue == 0 && !r.data.empty() && r.data[0] == 0x21)
            continue;
        out << QString::fromStdString(usbsim::describe(r));
    }
    return out;
}

} // namespace

class TestCliVerify : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString package;

    static QList<QJsonObject> objects_of(const Run &r)
    {
        QString error;
        const QList<QJsonObject> objects = r.objects(&error);
        if (!error.isEmpty())
            qWarning("%s", qPrintable(error));
        return objects;
    }

    // The device as the package installs it, on both stand-ins.
    bool makeInstalled()
    {
        const QByteArray flash = sc::flash_with_package_software(controller->flash());
        controller->usb->write(sc::flash_base, std::vector<uint8_t>(flash.begin(), flash.end()));
        QDir(controller->net->root()).removeRecursively();
        return sc::write_tree(controller->net->root(), installed_tree());
    }

    struct DeviceState
    {
        QByteArray flash;
        Files tree;
        QString http;
    };
    DeviceState state() const
    {
        return {controller->flash(), read_tree(controller->net->root()),
                read_text(controller->net->recordPath())};
    }
    // Nothing on the device changed, and it runs its application again.
    void unchanged(const DeviceState &before)
    {
        QCOMPARE(controller->flash(), before.flash);
        const Files tree = read_tree(controller->net->root());
        QVERIFY2(tree == before.tree, qPrintable(tree_difference(tree, before.tree)));
        QCOMPARE(read_text(controller->net->recordPath()), before.http);
        QCOMPARE(read_text(controller->net->recordPath()), QString());
        const QStringList writes = writing_requests(*controller->usb);
        QVERIFY2(writes.isEmpty(), qPrintable(writes.join('\n')));
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 5000);
        QCOMPARE(controller->mode(), QString("application"));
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
        QVERIFY(controller->start(&usb));
    }

    void cleanup() { clear(); }

    // The device holds what the package installs: exit 0, no difference; its event log is left
    // out and said to be.
    void identicalToPackage()
    {
        QVERIFY(makeInstalled());
        controller->usb->clearRequests();
        const DeviceState before = state();
        const Run r = fwu({"verify", package, "--json"});
        const QList<QJsonObject> objects = objects_of(r);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(of_type(objects, "difference").size(), 0);
        const QList<QJsonObject> summary = of_type(objects, "verify");
        QCOMPARE(summary.size(), 1);
        QCOMPARE(summary[0]["identical"].toBool(), true);
        QCOMPARE(summary[0]["parts"].toArray(), (QJsonArray{"system", "app", "web", "settings"}));
        QCOMPARE(summary[0]["left_out"].toArray(), (QJsonArray{"events/"}));
        QVERIFY(summary[0]["files_compared"].toInt() >= 10);
        QCOMPARE(objects.last()["type"].toString(), QString("result"));
        QCOMPARE(objects.last()["status"].toInt(), 0);
        QCOMPARE(objects.last()["text"].toString(),
                 QString("Устройство совпадает с пакетом: различий нет."));
        unchanged(before);
    }

    // One flash page, one file changed, one file missing, one only on the device: exit 5, each
    // named once, with what a person needs to act on it.
    void oneOfEachDifference()
    {
        QVERIFY(makeInstalled());
        // A byte in the second 16 KiB of the application's sector.
        controller->usb->write(sc::user_app_start + 0x100, {0x5A});
        const QString root = controller->net->root();
        QVERIFY(write_text(root + "/www/index.html", "<html>changed on site</html>\n"));
        QVERIFY(QFile::remove(root + "/boards/ai8.json"));
        QVERIFY(write_text(root + "/www/extra.js", "var x = 1;\n"));
        controller->usb->clearRequests();
        const DeviceState before = state();

        const Run r = fwu({"verify", package, "--json"});
        const QList<QJsonObject> objects = objects_of(r);
        QVERIFY2(r.code == 5, qPrintable(r.out + r.err));
        const QList<QJsonObject> diffs = of_type(objects, "difference");
        QStringList seen;
        for (const QJsonObject &d : diffs)
            seen << d["kind"].toString() + " " + d["part"].toString() + " " + d["path"].toString();
        QCOMPARE(seen,
                 (QStringList{"software app user_app.dfu", "file_missing web boards/ai8.json",
                              "file_extra web www/extra.js", "file_differs web www/index.html"}));
        const QJsonObject flash = diffs[0];
        const QJsonArray ranges = flash["ranges"].toArray();
        QCOMPARE(ranges.size(), 1);
        QCOMPARE(ranges[0].toObject()["start"].toString(), QString("0x08008000"));
        QCOMPARE(ranges[0].toObject()["end"].toString(), QString("0x0800c000"));
        QCOMPARE(ranges[0].toObject()["pages"].toInt(), 1);
        QVERIFY2(flash["expected_version"].toString().startsWith("тип устройства 32"),
                 qPrintable(flash["expected_version"].toString()));
        QCOMPARE(diffs[1]["expected_size"].toInt(),
                 as_files(sc::package())["resources/boards/ai8.json"].size());
        QCOMPARE(diffs[2]["actual_size"].toInt(), 11);
        QCOMPARE(diffs[3]["actual_size"].toInt(), 29);
        QCOMPARE(diffs[3]["expected_size"].toInt(),
                 as_files(sc::package())["resources/www/index.html"].size());
        const QJsonObject summary = of_type(objects, "verify").value(0);
        QCOMPARE(summary["differences"].toInt(), 4);
        QCOMPARE(summary["counts"].toObject()["software"].toInt(), 1);
        QCOMPARE(objects.last()["status"].toInt(), 5);
        unchanged(before);

        // The same in plain words, each difference on a line of its own.
        const Run plain = fwu({"verify", package});
        QVERIFY2(plain.code == 5, qPrintable(plain.out + plain.err));
        const QStringList lines = plain.lines();
        auto once = [&lines](const QString &start) {
            int n = 0;
            for (const QString &l : lines)
                n += l.startsWith(start) ? 1 : 0;
            return n == 1;
        };
        QVERIFY2(once("Прикладное ПО (user_app.dfu) отличается от записанного на устройстве: "
                      "0x08008000-0x0800BFFF (страниц: 1)."),
                 qPrintable(plain.out));
        QVERIFY2(once("Файл boards/ai8.json отсутствует на устройстве"), qPrintable(plain.out));
        QVERIFY2(once("Файл www/extra.js есть только на устройстве (11 байт)."),
                 qPrintable(plain.out));
        QVERIFY2(once("Файл www/index.html отличается: в пакете 48 байт, на устройстве 29 байт."),
                 qPrintable(plain.out));
        QCOMPARE(lines.last(), QString("Устройство отличается от пакета: различий 4."));
        // A read, said as one: no backup made, nothing loaded.
        QVERIFY2(lines.contains("Чтение памяти устройства завершено.") &&
                     lines.contains("Чтение данных устройства завершено."),
                 qPrintable(plain.out));
        QVERIFY2(!plain.out.contains("резервн") && !plain.out.contains("Загрузка завершена"),
                 qPrintable(plain.out));
        unchanged(before);
    }

    // A backup archive of the device compares equal to it; after a change in the system
    // software's pages and in the settings it names both.
    void againstBackupArchive()
    {
        QVERIFY(QDir().mkpath(files.path() + "/backups"));
        const Run b = fwu({"backup", "--out", files.path() + "/backups"});
        QVERIFY2(b.code == 0, qPrintable(b.out + b.err));
        const QString archive = b.lines().last();
        QVERIFY2(QFileInfo(archive).isFile(), qPrintable(archive));
        controller->usb->clearRequests();
        DeviceState before = state();
        Run r = fwu({"verify", archive});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.lines().last(),
                 QString("Устройство совпадает с резервной копией: различий нет."));
        unchanged(before);

        controller->usb->write(sc::flash_base + 0x4010, {0x00, 0x11});
        QVERIFY(write_text(controller->net->root() + "/settings2.bin", "other settings"));
        controller->usb->clearRequests();
        before = state();
        r = fwu({"verify", archive, "--json"});
        QVERIFY2(r.code == 5, qPrintable(r.out + r.err));
        QStringList seen;
        for (const QJsonObject &d : of_type(objects_of(r), "difference"))
            seen << d["kind"].toString() + " " + d["part"].toString() + " " + d["path"].toString();
        QCOMPARE(seen, (QStringList{"software system backup_system_app.bin",
                                    "file_differs settings settings2.bin"}));
        const QJsonObject flash = of_type(objects_of(r), "difference")[0];
        QCOMPARE(flash["ranges"].toArray()[0].toObject()["start"].toString(),
                 QString("0x08004000"));
        QVERIFY2(flash["expected_version"].toString().startsWith("32.1.1.2"),
                 qPrintable(flash["expected_version"].toString()));
        unchanged(before);
    }

    // The files and settings alone: no USB lock is taken (another process holds it), nothing is
    // asked of the device on USB, and the differences are the files'.
    void networkOnlyBesideHeldUsb()
    {
        QVERIFY(makeInstalled());
        QVERIFY(write_text(controller->net->root() + "/network.cfg", "ip = 10.0.0.7\r\n"));
        controller->usb->clearRequests();
        const DeviceState before = state();
        UsbLock other(data + "/usb.lock");
        QVERIFY(other.tryLock());
        const Run r =
            fwu({"verify", package, "--only", "web,settings", "--usb-wait", "0", "--json"});
        QVERIFY2(r.code == 5, qPrintable(r.out + r.err));
        QVERIFY2(!r.out.contains("USB занят"), qPrintable(r.out));
        const QList<QJsonObject> diffs = of_type(objects_of(r), "difference");
        QCOMPARE(diffs.size(), 1);
        QCOMPARE(diffs[0]["kind"].toString(), QString("config_differs"));
        QCOMPARE(diffs[0]["path"].toString(), QString("network.cfg"));
        QVERIFY2(diffs[0]["lines"].toString().contains("10.0.0.7"),
                 qPrintable(diffs[0]["lines"].toString()));
        for (const usbsim::LoggedRequest &req : controller->usb->requests())
            QVERIFY2(req.setup.bmRequestType == 0x80 && req.setup.bRequest == 6,
                     usbsim::describe(req).c_str());
        QCOMPARE(controller->flash(), before.flash);
        QCOMPARE(read_tree(controller->net->root()), before.tree);
        QCOMPARE(read_text(controller->net->recordPath()), QString());
    }

    // What cannot be compared is said before the device is touched.
    void refusals()
    {
        controller->usb->clearRequests();
        Run r = fwu({"verify", files.path() + "/missing.zip"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains("Файл не найден"), qPrintable(r.out));
        QVERIFY(write_text(files.path() + "/image.dfu", "x"));
        r = fwu({"verify", files.path() + "/image.dfu"});
        QCOMPARE(r.code, 1);
        QVERIFY2(r.out.contains("Для сравнения нужен пакет или резервная копия (.zip)."),
                 qPrintable(r.out));
        r = fwu({"verify", package, "--config", "keep"});
        QCOMPARE(r.code, 2);
        QVERIFY(controller->usb->requests().empty() ||
                writing_requests(*controller->usb).isEmpty());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliVerify)

#include "test_cli_verify.moc"
