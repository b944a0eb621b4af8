// Backup archiving: our archive writer over Info-ZIP's zip (same deflate level, 6) on the same
// tree: 500 small files in nested folders and the 1 MiB flash copy a backup holds.
#include "backup_archive.h"
#include "bench_util.h"

#include <QCoreApplication>
#include <QProcess>

namespace {

QString run(const QString &program, const QStringList &args, const QString &cwd = QString())
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    if (!cwd.isEmpty())
        p.setWorkingDirectory(cwd);
    p.start(program, args);
    if (!p.waitForStarted(5000))
        bench::fail("cannot start " + program);
    p.waitForFinished(120000);
    const QString out = QString::fromUtf8(p.readAll());
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        bench::fail(program + " " + args.join(' ') + ": " + out);
    return out;
}

// unzip tests every entry's CRC; the names must be the tree's files.
void check_archive(const QString &zip, int files)
{
    run("/usr/bin/unzip", {"-tq", zip});
    int entries = 0;
    for (const QString &name : run("/usr/bin/unzip", {"-Z1", zip}).split('\n', Qt::SkipEmptyParts))
        entries += name.endsWith('/') ? 0 : 1;
    if (entries != files)
        bench::fail(QString("%1 holds %2 files, not %3").arg(zip).arg(entries).arg(files));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    bench::private_home("archive");
    QTemporaryDir dir;
    const QString tree = dir.path() + "/download";
    const int kFiles = 500;
    qint64 bytes = bench::make_tree(tree + "/resources", kFiles, 7);
    // The flash copy: programmed part, then erased flash.
    std::mt19937 gen(8);
    QByteArray flash = bench::random_bytes(300 * 1024, gen);
    flash += QByteArray(1024 * 1024 - flash.size(), char(0xFF));
    if (!bench::write_file(tree + "/firmware/system_app/backup_system_app.bin", flash))
        bench::fail("cannot write the flash copy");
    bytes += flash.size();

    std::vector<double> ours, zip;
    qint64 oursSize = 0, zipSize = 0;
    for (int round = 0; round < 3; ++round) {
        const QString a = dir.path() + QString("/ours%1.zip").arg(round);
        QStringList failures;
        QElapsedTimer t;
        t.start();
        const bool ok = create_zip_archive(tree, a, [&](const QString &msg, bool success) {
            if (!success)
                failures << msg;
        });
        ours.push_back(bench::seconds(t));
        if (!ok)
            bench::fail("create_zip_archive: " + failures.join("; "));

        const QString b = dir.path() + QString("/zip%1.zip").arg(round);
        t.restart();
        run("/usr/bin/zip", {"-r", "-q", "-6", b, "."}, tree);
        zip.push_back(bench::seconds(t));

        if (round == 0) {
            check_archive(a, kFiles + 1);
            check_archive(b, kFiles + 1);
            oursSize = QFileInfo(a).size();
            zipSize = QFileInfo(b).size();
        }
    }
    bench::figure("backup archive (vs zip -r)", bench::median(ours), bench::median(zip), "s",
                  qPrintable(QString("%1 files, %2 KiB in; archive %3 KiB, zip's %4 KiB")
                                 .arg(kFiles + 1)
                                 .arg(bytes / 1024)
                                 .arg(oursSize / 1024)
                                 .arg(zipSize / 1024)));
    return 0;
}
