/*
 * Checks two readers of catalog files: read_device_types for the XML list of controllers and
 * read_allowed_pairs for a text list of hexadecimal number pairs. The made-up inputs are written
 * by write() into one temporary directory shared by the tests, under a different name each, while
 * the shipped catalog is read in place.
 */
#include "device_catalog.h"
#include "test_program.h"

class TestCatalogs : public QObject
{
    Q_OBJECT

    QTemporaryDir dir;

    // An empty path comes back when the file cannot be created. The QFile closes as it goes out of
    // scope, so the content is on disk before a reader opens it.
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
        // The old row must be gone afterwards: reading replaces the list instead of appending to
        // it.
        std::vector<std::vector<QString>> types{{"stale", "1"}};
        QVERIFY(read_device_types(file, types));
        // Rows are {text, id}; a Controller without an id keeps its row with an empty second
        // column.
        const std::vector<std::vector<QString>> expected{
            {"PLC-32", "32"}, {"PLC-32 Pro", "132"}, {"Без номера", ""}, {"Last", "7"}};
        QCOMPARE(types, expected);
    }

    void unreadableCatalogLeavesItEmpty()
    {
        std::vector<std::vector<QString>> types{{"stale", "1"}};
        QVERIFY(!read_device_types(dir.path() + "/missing.xml", types));
        QVERIFY(types.empty());
        // Filled again, or the list emptied by the first failure would pass the next check by
        // itself.
        types = {{"stale", "1"}};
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
        QVERIFY(ids.contains("32") && ids.contains("132"));
    }

    void allowedPairs()
    {
        const QString file = write("vid_pid.txt", "0483:df11\n"
                                                  "  0483:DF11  \n"
                                                  "0483:DF11:00\n"
                                                  "0483\n"
                                                  "xyz:1\n"
                                                  "\n"
                                                  "1209:a3c5\r\n"
                                                  ":\n");
        // Three of the eight lines count. Hex digits of either case, outer blanks and the carriage
        // return are accepted and a repeated pair is kept, while one or three fields, non-hex text
        // and empty fields are skipped.
        const QList<QPair<uint, uint>> expected{{0x0483, 0xdf11}, {0x0483, 0xdf11}, {0x1209, 0xa3c5}};
        QCOMPARE(read_allowed_pairs(file), expected);
        QVERIFY(read_allowed_pairs(dir.path() + "/none.txt").isEmpty());
    }
};

TOVRA_CORE_TEST_MAIN(TestCatalogs)
#include "test_catalogs.moc"
