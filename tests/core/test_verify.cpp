// The comparison of a device with a package or a backup, over bytes and folders alone: the flash
// ranges in whole pages, the files missing, extra and different, the configuration files by
// their lines, the settings where the device keeps them, the ignored names left out.

#include "test_main.h"
#include "verify_report.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const char *const layout_text = "@Internal Flash  /0x08000000/04*016Kg,01*064Kg";

QByteArray pattern(int size, char seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = char(seed + i * 7);
    return b;
}

bool put(const QString &root, const QString &path, const QByteArray &content)
{
    const QString full = root + "/" + path;
    if (!QDir().mkpath(QFileInfo(full).absolutePath()))
        return false;
    QFile f(full);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

QString range_list(const QVector<FlashRange> &ranges)
{
    QStringList out;
    for (const FlashRange &r : ranges)
        out << QString("%1-%2/%3").arg(r.start, 0, 16).arg(r.end, 0, 16).arg(r.pages);
    return out.join(' ');
}

QStringList named(const VerifyReport &report)
{
    QStringList out;
    for (const VerifyDifference &d : report.differences)
        out << verify_kind_word(d.kind) + " " + verify_part_word(d.part) + " " + d.path;
    return out;
}

} // namespace

class TestVerify : public QObject
{
    Q_OBJECT

private slots:
    void pagesOfLayout()
    {
        const QVector<FlashPage> pages = flash_pages(layout_text);
        QCOMPARE(pages.size(), 5);
        QCOMPARE(pages[1].start, 0x08004000u);
        QCOMPARE(pages[1].size, 0x4000u);
        QCOMPARE(pages[4].start, 0x08010000u);
        QCOMPARE(pages[4].size, 0x10000u);
        QVERIFY(flash_pages(QString()).isEmpty());
        QVERIFY(flash_pages("no layout").isEmpty());
    }

    void flashRanges_data()
    {
        QTest::addColumn<QList<int>>("changed"); // offsets from 0x08000000 changed on the device
        QTest::addColumn<int>("read");           // bytes the flash read holds
        QTest::addColumn<bool>("layout");
        QTest::addColumn<QString>("ranges");
        QTest::newRow("identical") << QList<int>{} << 0x20000 << true << "";
        QTest::newRow("one byte, its whole page")
            << QList<int>{0x4001} << 0x20000 << true << "8004000-8008000/1";
        QTest::newRow("two bytes, one page")
            << QList<int>{0x4001, 0x7fff} << 0x20000 << true << "8004000-8008000/1";
        QTest::newRow("neighbour pages, one range")
            << QList<int>{0x3fff, 0x4000} << 0x20000 << true << "8000000-8008000/2";
        QTest::newRow("pages apart, two ranges")
            << QList<int>{0x10, 0x8010} << 0x20000 << true << "8000000-8004000/1 8008000-800c000/1";
        QTest::newRow("a 64 KiB page")
            << QList<int>{0x11000} << 0x20000 << true << "8010000-8020000/1";
        // The image reaches past what was read: those pages are not on the device.
        QTest::newRow("read ends early") << QList<int>{} << 0x6000 << true << "8004000-8020000/4";
        QTest::newRow("no layout: the bytes") << QList<int>{0x4001, 0x4002, 0x4005} << 0x20000
                                              << false << "8004001-8004003/0 8004005-8004006/0";
    }

    void flashRanges()
    {
        QFETCH(QList<int>, changed);
        QFETCH(int, read);
        QFETCH(bool, layout);
        QFETCH(QString, ranges);
        const QByteArray image = pattern(0x20000, 3);
        ExpectedImage expected;
        expected.part = VerifyPart::System;
        expected.name = "system_app.dfu";
        expected.version = "32.1.1.3";
        expected.spans << ExpectedImage::Span{0x08000000, image};
        ActualFlash flash;
        flash.bytes = image.left(read);
        flash.system_version = "32.1.1.2";
        for (int at : changed)
            flash.bytes[at] = char(~flash.bytes[at]);
        const QList<VerifyDifference> diffs = compare_flash(
            {expected}, flash, layout ? flash_pages(layout_text) : QVector<FlashPage>());
        if (ranges.isEmpty()) {
            QVERIFY(diffs.isEmpty());
            return;
        }
        QCOMPARE(diffs.size(), 1);
        QCOMPARE(range_list(diffs[0].ranges).remove("0x"), ranges);
        QCOMPARE(diffs[0].expected_version, QString("32.1.1.3"));
        QCOMPARE(diffs[0].actual_version, QString("32.1.1.2"));
        QCOMPARE(diffs[0].expected_size, qint64(image.size()));
    }

    // Two elements of one image in one page: the page is named once; the application's
    // version is the application's.
    void spansShareAPage()
    {
        const QByteArray a = pattern(0x100, 1), b = pattern(0x100, 9);
        ExpectedImage app;
        app.part = VerifyPart::Application;
        app.spans << ExpectedImage::Span{0x08008200, b} << ExpectedImage::Span{0x08008000, a};
        ActualFlash flash;
        flash.bytes = QByteArray(0x10000, '\xff');
        flash.system_version = "system";
        flash.application_version = "application";
        const QList<VerifyDifference> diffs = compare_flash({app}, flash, flash_pages(layout_text));
        QCOMPARE(diffs.size(), 1);
        QCOMPARE(range_list(diffs[0].ranges), QString("8008000-800c000/1"));
        QCOMPARE(diffs[0].actual_version, QString("application"));
        QCOMPARE(diffs[0].part, VerifyPart::Application);
        flash.bytes.replace(0x8000, a.size(), a);
        flash.bytes.replace(0x8200, b.size(), b);
        QVERIFY(compare_flash({app}, flash, flash_pages(layout_text)).isEmpty());
    }

    // A package's resources against the device's tree: each difference once, in path order;
    // the settings of upload/ against the device's root; configuration files by their lines
    // (line ends do not count); the event log and the device's upload/ left out and said so.
    void trees()
    {
        QTemporaryDir dir;
        const QString pkg = dir.path() + "/pkg", dev = dir.path() + "/dev";
        QVERIFY(put(pkg, "www/index.html", "new page\n"));
        QVERIFY(put(dev, "www/index.html", "old page, longer\n"));
        QVERIFY(put(pkg, "www/css/style.css", "body {}\n"));
        QVERIFY(put(dev, "www/css/style.css", "body {}\n"));
        QVERIFY(put(pkg, "boards/ai8.json", "{}"));
        QVERIFY(put(dev, "www/old.js", "old();\n"));
        QVERIFY(put(pkg, "network.cfg", "ip = 1\r\nmask = 2\r\n"));
        QVERIFY(put(dev, "network.cfg", "ip = 1\nmask = 3\n"));
        QVERIFY(put(pkg, "modbus.cfg", "a\r\nb\r\n"));
        QVERIFY(put(dev, "modbus.cfg", "a\nb\n"));
        // Named as the package's own list names them, whatever the case of ".cfg".
        QVERIFY(put(pkg, "Panel.CFG", "x = 1\r\n"));
        QVERIFY(put(dev, "Panel.CFG", "x = 1\n"));
        QVERIFY(put(pkg, "upload/settings1.bin", "S1"));
        QVERIFY(put(dev, "settings1.bin", "S1"));
        QVERIFY(put(pkg, "upload/settings2.bin", "S2"));
        QVERIFY(put(dev, "settings2.bin", "X2"));
        QVERIFY(put(dev, "upload/settings1.bin", "waiting"));
        QVERIFY(put(dev, "events/e.log", "today"));
        QVERIFY(put(pkg, "events/e.log", "then"));
        QVERIFY(put(dev, "Паспорт/паспорт.txt", "№ 42"));
        QVERIFY(put(pkg, "Паспорт/паспорт.txt", "№ 42"));

        TreeComparison trees;
        trees.expected_root = pkg;
        trees.actual_root = dev;
        trees.ignored = QStringList{"events"};
        VerifyReport report;
        compare_trees(trees, &report);
        QCOMPARE(named(report),
                 (QStringList{"file_missing web boards/ai8.json", "file_differs web www/index.html",
                              "file_extra web www/old.js", "config_differs web network.cfg",
                              "file_differs settings settings2.bin"}));
        const VerifyDifference &page = report.differences[1];
        QCOMPARE(page.expected_size, qint64(9));
        QCOMPARE(page.actual_size, qint64(17));
        const VerifyDifference &cfg = report.differences[3];
        QVERIFY2(cfg.lines.contains("mask = 3") && cfg.lines.contains("mask = 2"),
                 qPrintable(cfg.lines));
        QCOMPARE(report.left_out, (QStringList{"events/", "upload/"}));
        // css, Паспорт, modbus.cfg, Panel.CFG, network.cfg, www/index.html, both settings
        QCOMPARE(report.files_compared, 8);
        const QString text = verify_difference_text(cfg, "в пакете");
        QVERIFY2(text.startsWith("Файл настройки network.cfg отличается от файла на устройстве:\n"),
                 qPrintable(text));

        // The settings alone: the files are not compared, the settings are.
        VerifyReport settings_only;
        trees.web = false;
        compare_trees(trees, &settings_only);
        QCOMPARE(named(settings_only), (QStringList{"file_differs settings settings2.bin"}));

        // The files alone: the settings are left out and said so.
        VerifyReport files_only;
        trees.web = true;
        trees.settings = false;
        compare_trees(trees, &files_only);
        QCOMPARE(files_only.count(VerifyKind::FileDiffers), 1);
        QVERIFY2(files_only.left_out.contains("settings1.bin") &&
                     files_only.left_out.contains("upload/"),
                 qPrintable(files_only.left_out.join(", ")));
    }

    // A settings file the package does not carry, on the device: extra. A package without
    // settings: the device's settings are not named.
    void settingsPresence()
    {
        QTemporaryDir dir;
        const QString pkg = dir.path() + "/pkg", dev = dir.path() + "/dev";
        QVERIFY(put(pkg, "upload/settings1.bin", "S1"));
        QVERIFY(put(dev, "settings1.bin", "S1"));
        QVERIFY(put(dev, "settings2.bin", "S2"));
        TreeComparison trees{pkg, dev, false, true, {}};
        VerifyReport report;
        compare_trees(trees, &report);
        QCOMPARE(named(report), (QStringList{"file_extra settings settings2.bin"}));
        QVERIFY(QFile::remove(pkg + "/upload/settings1.bin"));
        VerifyReport none;
        compare_trees(trees, &none);
        QVERIFY(none.identical());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestVerify)

#include "test_verify.moc"
