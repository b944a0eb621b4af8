/*
 * Checks two readers against small files written into a temporary directory: one turns a
 * controller catalog in XML into name and id pairs, the other turns a text list into vendor and
 * product numbers. The catalog tests pass in a vector that already holds an entry, so they also
 * show what becomes of old content. The list test is driven by data rows and feeds the same bytes
 * to a second reader through a memory stream, holding both results to one expected list.
 */
#include "device_catalog.h"
#include "dfu_allow_list.h"
#include "test_main.h"

class TestCatalogs : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // Returns the full path of the written file, or a null string if it can't be opened. The local
    // QFile is closed and flushed when the function returns, so the bytes are on disk before a
    // reader opens the path.
    QString write(const QString &name, const QByteArray &content)
    {
        QFile f(dir.path() + "/" + name);
        if (!f.open(QIODevice::WriteOnly))
            return QString();
        f.write(content);
        return f.fileName();
    }

private slots:
    void controllersAtAnyDepthInDocumentOrder()
    {
        const QString file = write("c.xml", R"(<?xml version="1.0"?>
<Catalog>
  <Controller id="32">PLC-32</Controller>
  <Group name="x"><Controller id="132">PLC-32 Pro</Controller>
    <Deeper><Controller>Без номера</Controller></Deeper></Group>
  <Other id="5">ignored</Other>
  <Controller id="7">Last</Controller>
</Catalog>)");
        // The old entry must be gone afterwards: a reader that appended would give five entries
        // instead of four.
        std::vector<std::vector<QString>> types{{"stale", "1"}};
        QVERIFY(read_device_types(file, types));
        const std::vector<std::vector<QString>> expected{
            {"PLC-32", "32"}, {"PLC-32 Pro", "132"}, {"Без номера", ""}, {"Last", "7"}};
        QCOMPARE(types, expected);
    }

    void unreadableCatalogLeavesItEmpty()
    {
        std::vector<std::vector<QString>> types{{"stale", "1"}};
        QVERIFY(!read_device_types(dir.path() + "/missing.xml", types));
        QVERIFY(types.empty());
        // Filled again because the first failed call emptied it; otherwise the next check for
        // emptiness would prove nothing.
        types = {{"stale", "1"}};
        // The file opens, but the XML ends before its closing tags, so this failure comes from
        // parsing and not from a missing file.
        QVERIFY(!read_device_types(write("bad.xml", "<Catalog><Controller id='1'>"), types));
        QVERIFY(types.empty());
    }

    void shippedCatalogHoldsTheSampleTypes()
    {
        std::vector<std::vector<QString>> types;
        QVERIFY(read_device_types(QFINDTESTDATA("../../dist/ConfigurationData/controllers_dfu.xml"),
                                  types));
        QStringList ids;
        for (const auto &t : types)
            ids << t[1];
        // Looks only for these two ids, so more controllers can be added to the catalog without
        // changing the test.
        QVERIFY(ids.contains("32") && ids.contains("132"));
    }

    // The single-device guard and the engine read the list with one reader: each line gives
    // the same pairs to both.
    void allowedPairsAsTheEngineReadsThem_data()
    {
        QTest::addColumn<QByteArray>("content");
        using Pairs = QList<QPair<uint, uint>>;
        QTest::addColumn<Pairs>("expected");
        const Pairs one{{0x0483, 0xdf11}};
        QTest::newRow("plain") << QByteArray("0483:df11\n") << one;
        QTest::newRow("upper case") << QByteArray("0483:DF11\n") << one;
        QTest::newRow("blanks before") << QByteArray("  \t0483:df11\n") << one;
        QTest::newRow("blank after colon") << QByteArray("0483: df11\n") << one;
        // Blanks are skipped in front of either number, but the colon must follow the vendor
        // digits directly, so this line gives no pair.
        QTest::newRow("blank before colon") << QByteArray("0483 :df11\n") << Pairs{};
        QTest::newRow("comment after the pair") << QByteArray("0483:df11 # boot loader\n") << one;
        QTest::newRow("comment line") << QByteArray("# 0483:df11\n") << Pairs{};
        QTest::newRow("third field") << QByteArray("0483:df11:00\n") << one;
        QTest::newRow("CR LF") << QByteArray("0483:df11\r\n1209:a3c5\r\n")
                               << Pairs{{0x0483, 0xdf11}, {0x1209, 0xa3c5}};
        // The literal is split because a hex escape takes every hex digit that follows: unsplit,
        // \xBF would swallow 0483.
        QTest::newRow("byte order mark") << QByteArray("\xEF\xBB\xBF" "0483:df11\n") << one;
        // Only the last line gives a pair, and it has no line end. The ones before it are empty,
        // lack a colon or lack hex digits.
        QTest::newRow("blank lines and junk")
            << QByteArray("\n0483\nxyz:1\n:\n0483-df11\n1209:a3c5") << Pairs{{0x1209, 0xa3c5}};
        QTest::newRow("prefixes") << QByteArray("0x0483:0XDF11\n") << one;
    }

    void allowedPairsAsTheEngineReadsThem()
    {
        using Pairs = QList<QPair<uint, uint>>;
        QFETCH(QByteArray, content);
        // The alias is needed here: the comma in QPair<uint, uint> would split the macro's
        // arguments.
        QFETCH(Pairs, expected);
        const QString file = write("vid_pid.txt", content);
        QCOMPARE(read_allowed_pairs(file), expected);
        // The engine's own reading of the same bytes.
        FILE *f = fmemopen(content.data(), size_t(content.size()), "r");
        QVERIFY(f);
        vid_pid_pair pairs[ALLOWED_PAIRS_MAX];
        const size_t n = read_vid_pid_lines(f, pairs, ALLOWED_PAIRS_MAX);
        std::fclose(f);
        Pairs engine;
        for (size_t i = 0; i < n; ++i)
            engine.append({pairs[i].vendor, pairs[i].product});
        QCOMPARE(engine, expected);
        QVERIFY(read_allowed_pairs(dir.path() + "/none.txt").isEmpty());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestCatalogs)
#include "test_catalogs.moc"
