// The network stand-in itself: HTTP commands, reboot, the shared mode file, bind errors.

#include "client_recorder.h"
#include "ftp_servers.h"
#include "ftpclient.h"
#include "test_main.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

namespace {

// The tests that bring a simulator up share this address, one after another. Each DeviceSimProcess
// is a local object whose destructor stops the process, so the ports are free again before the
// next test starts its own.
const char *const kAddress = "127.0.60.31";

// One plain HTTP/1.0 GET; returns the status code, or 0 when nothing answers.
int http_get(const QString &host, const QString &pathAndQuery)
{
    QTcpSocket s;
    s.connectToHost(host, 80);
    if (!s.waitForConnected(2000))
        return 0;
    s.write("GET " + pathAndQuery.toLatin1() + " HTTP/1.0\r\nHost: " + host.toLatin1() +
            "\r\n\r\n");
    QByteArray reply;
    // An HTTP/1.0 server closes the connection after its reply, which ends this loop; so does a
    // silence of three seconds.
    while (s.waitForReadyRead(3000))
        reply += s.readAll();
    reply += s.readAll();
    // "HTTP/1.0 200 OK" splits into three parts and yields 200. An empty reply splits into a
    // single empty part and yields -1, so a server that accepts but stays silent differs from one
    // that cannot be reached (0).
    const QList<QByteArray> first = reply.left(reply.indexOf('\r')).split(' ');
    return first.size() > 1 ? first[1].toInt() : -1;
}

// A refused connection and a timeout both count as closed.
bool port_open(const QString &host, quint16 port)
{
    QTcpSocket s;
    s.connectToHost(host, port);
    return s.waitForConnected(1000);
}

// The record file holds one JSON object per line, in the order of the requests. A file that cannot
// be opened gives an empty list, so the caller's check of the size fails before it indexes.
QList<QJsonObject> records(const DeviceSimProcess &sim)
{
    QList<QJsonObject> out;
    QFile f(sim.recordPath());
    if (f.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.isEmpty())
                out << QJsonDocument::fromJson(line).object();
    }
    return out;
}

bool ftp_login_works(const QString &host)
{
    FtpClient c;
    ClientRecorder r(&c);
    c.connectToHost(host);
    const int id = c.login("admin", "4862");
    return r.waitDone(5000) && r.finishedOk(id);
}

// A failed QVERIFY leaves only this helper: the test is marked failed but its caller runs on. The
// file is closed on return, so the simulator can read the whole text from then on.
void write_text(const QString &path, const QByteArray &text)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

} // namespace

class TestDeviceSim : public QObject
{
    Q_OBJECT
private slots:
    void seededTree();
    void settingsTakeOverAndReboot();
    void modeFileTakesTheNetworkDown();
    void bindErrorsSayWhy();
};

void TestDeviceSim::seededTree()
{
    DeviceSimProcess sim;
    QVERIFY2(sim.start(kAddress), qPrintable(sim.error));
    for (const char *p : {"settings1.bin", "settings2.bin", "modbus_mappings.cfg", "events",
                          "www/system_od.eds.gz", "www/app_sw_od.eds.gz", "boards", "upload"})
        QVERIFY2(QFileInfo::exists(sim.root() + "/" + p), p);
    QVERIFY(QFileInfo::exists(sim.root() + QString::fromUtf8("/журнал событий.txt")));
    QFile eds(sim.root() + "/www/system_od.eds.gz");
    QVERIFY(eds.open(QIODevice::ReadOnly));
    QCOMPARE(eds.read(2), QByteArray("\x1f\x8b")); // really gzip
}

void TestDeviceSim::settingsTakeOverAndReboot()
{
    DeviceSimProcess sim;
    QVERIFY2(sim.start(kAddress, {"--reboot-down-ms", "500"}), qPrintable(sim.error));
    write_text(sim.root() + "/upload/settings1.bin", "new settings");

    QCOMPARE(http_get(kAddress, "/set_od_data.form?0x2002_1=0x00060000"), 200);
    QFile taken(sim.root() + "/settings1.bin");
    QVERIFY(taken.open(QIODevice::ReadOnly));
    QCOMPARE(taken.readAll(), QByteArray("new settings"));
    QVERIFY(!QFile::exists(sim.root() + "/upload/settings1.bin"));
    // A value the simulator does not know is refused with 400 but still recorded, which is why
    // three records are expected below.
    QCOMPARE(http_get(kAddress, "/set_od_data.form?0x2002_1=0x1"), 400);

    QCOMPARE(http_get(kAddress, "/set_od_data.form?0x2002_1=0x746f6f62"), 200);
    // waitForLine() consumes what it reads, so the "down" line has to be awaited before the "up"
    // line. The probes between them must finish while the network is still down.
    QVERIFY2(sim.waitForLine("devicesim: network down (rebooting)", 5000), qPrintable(sim.error));
    QVERIFY(!port_open(kAddress, 21));
    QVERIFY(!port_open(kAddress, 80));
    QVERIFY2(sim.waitForLine("devicesim: network up", 5000), qPrintable(sim.error));
    QVERIFY(ftp_login_works(kAddress));

    const QList<QJsonObject> r = records(sim);
    QCOMPARE(r.size(), 3);
    QCOMPARE(r[0]["command"].toString(), QString("apply_settings"));
    QCOMPARE(r[0]["taken"].toVariant().toStringList(), QStringList{"settings1.bin"});
    QCOMPARE(r[1]["result"].toString(), QString("unknown command"));
    QCOMPARE(r[2]["command"].toString(), QString("reboot"));
    QCOMPARE(r[2]["query"].toString(), QString("0x2002_1=0x746f6f62"));
}

void TestDeviceSim::modeFileTakesTheNetworkDown()
{
    QTemporaryDir dir;
    const QString mode = dir.path() + "/mode";
    write_text(mode, "bootloader\n");
    DeviceSimProcess sim;
    // The ready line is printed even when the mode file keeps the network down, so start()
    // succeeds here with no port open.
    QVERIFY2(sim.start(kAddress, {"--mode-file", mode}), qPrintable(sim.error));
    QVERIFY(!port_open(kAddress, 21)); // it started in the boot loader

    write_text(mode, "application\n");
    QVERIFY2(sim.waitForLine("devicesim: network up", 5000), qPrintable(sim.error));
    QVERIFY(ftp_login_works(kAddress));
    QCOMPARE(http_get(kAddress, "/set_od_data.form?0x2002_1=0x00060000"), 200);

    // Written without the line break used above: the mode has to be recognised either way.
    write_text(mode, "bootloader");
    QVERIFY2(sim.waitForLine("devicesim: network down (device in boot loader)", 5000),
             qPrintable(sim.error));
    QVERIFY(!port_open(kAddress, 21));
    QVERIFY(!port_open(kAddress, 80));
}

void TestDeviceSim::bindErrorsSayWhy()
{
    DeviceSimProcess foreign;
    QVERIFY(!foreign.start("192.0.2.1"));
    QVERIFY2(foreign.error.contains("not on this machine"), qPrintable(foreign.error));

    DeviceSimProcess busy1;
    QVERIFY2(busy1.start(kAddress), qPrintable(busy1.error));
    // busy1 is still in scope and running, so it holds the ports that busy2 asks for.
    DeviceSimProcess busy2;
    QVERIFY(!busy2.start(kAddress));
    QVERIFY2(busy2.error.contains("already in use"), qPrintable(busy2.error));

    // Without root (a user namespace that maps nobody to root) port 21 is not ours to bind.
    QTemporaryDir root;
    QProcess p;
    p.start("unshare", {"-U", "/usr/bin/python3", TOVRA_SOURCE_DIR "/tools/devicesim/devicesim.py",
                        "--address", "127.0.60.32", "--root", root.path()});
    QVERIFY(p.waitForFinished(15000));
    const QString out = QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError());
    // This prefix means that unshare itself failed and the simulator was never run, so there is
    // nothing to judge.
    if (out.startsWith("unshare:"))
        QSKIP("user namespaces are not available here");
    QCOMPARE(p.exitCode(), 1);
    QVERIFY2(out.contains("permission denied") && out.contains("unshare -rn"), qPrintable(out));
}

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TestDeviceSim)
#include "test_devicesim.moc"
