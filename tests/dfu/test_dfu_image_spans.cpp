// Where an image's bytes land when it is written, as the comparison with a device reads it: a
// raw image whole at its address, a DfuSe file's elements of alternate setting 0, a plain DFU
// file's payload from the start of the flash; a damaged container gives none.
#include "dfu_test_files.h"
#include "fw_placement.h"
#include "test_main.h"

#include <QTemporaryDir>
#include <QtTest>

class TstDfuImageSpans : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    std::string writeFile(const QString &name, const Bytes &b)
    {
        std::string path = dir.filePath(name).toStdString();
        FILE *f = fopen(path.c_str(), "wb");
        if (!b.empty())
            fwrite(b.data(), 1, b.size(), f);
        fclose(f);
        return path;
    }

private slots:
    void rawImage()
    {
        const Bytes image = pattern(3000, 5);
        std::vector<image_span> spans;
        std::string reason;
        QCOMPARE(dfu_image_file_spans(writeFile("app.bin", image).c_str(), true, 0x08008000, spans,
                                      reason),
                 0);
        QCOMPARE(spans.size(), size_t(1));
        QCOMPARE(spans[0].address, 0x08008000u);
        QVERIFY(spans[0].bytes == image);
        // With a DFU suffix: the suffix is not written.
        QCOMPARE(dfu_image_file_spans(writeFile("suffixed.bin", withSuffix(image)).c_str(), true,
                                      0x08000000, spans, reason),
                 0);
        QCOMPARE(spans.size(), size_t(1));
        QVERIFY(spans[0].bytes == image);
    }

    void dfuseElements()
    {
        const Bytes a = pattern(700, 1), b = pattern(300, 9), option = pattern(16, 3);
        const Bytes file = withSuffix(dfuseContainer({{0, "", {{0x08000000, a}, {0x08010000, b}}},
                                                      {1, "Option bytes", {{0x1FFFC000, option}}}}),
                                      0x0483, 0xDF11, 0x011A);
        std::vector<image_span> spans;
        std::string reason;
        QCOMPARE(
            dfu_image_file_spans(writeFile("system.dfu", file).c_str(), false, 0, spans, reason),
            0);
        QCOMPARE(spans.size(), size_t(2)); // alternate setting 0 only
        QCOMPARE(spans[0].address, 0x08000000u);
        QVERIFY(spans[0].bytes == a);
        QCOMPARE(spans[1].address, 0x08010000u);
        QVERIFY(spans[1].bytes == b);
    }

    void plainFile()
    {
        const Bytes payload = pattern(512, 7);
        std::vector<image_span> spans;
        std::string reason;
        QCOMPARE(dfu_image_file_spans(writeFile("plain.dfu", withSuffix(payload)).c_str(), false, 0,
                                      spans, reason),
                 0);
        QCOMPARE(spans.size(), size_t(1));
        QCOMPARE(spans[0].address, 0x08000000u);
        QVERIFY(spans[0].bytes == payload);
    }

    void refused()
    {
        std::vector<image_span> spans = {{1, {1}}};
        std::string reason;
        Bytes broken = dfuseContainer({{0, "", {{0x08000000, pattern(100)}}}});
        broken[10] = 3; // three targets named, one there
        QCOMPARE(dfu_image_file_spans(
                     writeFile("broken.dfu", withSuffix(broken, 0x0483, 0xDF11, 0x011A)).c_str(),
                     false, 0, spans, reason),
                 -1);
        QVERIFY(spans.empty());
        QVERIFY2(!reason.empty(), reason.c_str());
        QCOMPARE(dfu_image_file_spans(dir.filePath("missing.dfu").toStdString().c_str(), false, 0,
                                      spans, reason),
                 -1);
        QVERIFY(QString::fromStdString(reason).startsWith("Не удалось прочитать файл"));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, NoSetup, TstDfuImageSpans)
#include "test_dfu_image_spans.moc"
