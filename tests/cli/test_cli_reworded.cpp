// tovra-fwu with every question in other words (its test build, reworded_questions.cpp: each
// one still ends in "продолжить?"), against both stand-ins: the answers are the flags' for the
// question's kind, never for its words. An older or another type's system software is still
// refused without its flag, --config still answers the configuration question, the erase
// command still answers its erase; with nobody to answer, the last line says so.

#include "cli_bed.h"
#include "data_paths.h"
#include "private_home.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QTextCodec>
#include <QtTest>

using namespace cli_bed;

namespace {

QByteArray ff(uint32_t length) { return QByteArray(int(length), char(0xFF)); }

// The questions the tool printed, all in their other words.
QStringList asked(const Run &r)
{
    QStringList out;
    for (const QString &line : r.lines())
        if (line.startsWith("Вопрос: "))
            out << line;
    return out;
}

bool all_reworded(const Run &r)
{
    const QStringList questions = asked(r);
    for (const QString &q : questions)
        if (!q.contains(" другими словами, продолжить?"))
            return false;
    return !questions.isEmpty();
}

} // namespace

class TestCliReworded : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;
    QString package;

    // System software of this version and type as a DfuSe file.
    QString system_image(const QString &name, uint8_t minor, uint8_t type = 32)
    {
        const QString path = files.path() + "/" + name;
        if (!write_text(path,
                        sc::dfuse_file(sc::flash_base, sc::system_software(1, minor, 0x100, type))))
            return QString();
        return path;
    }

    QByteArray written(uint8_t minor, uint8_t type, const QByteArray &flash_before)
    {
        const QByteArray software = sc::system_software(1, minor, 0x100, type);
        return software + ff(sc::system_area_length - uint32_t(software.size())) +
               flash_before.mid(int(sc::system_area_length));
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

    // Older system software, its question reworded: --yes does not answer it.
    void downgrade()
    {
        const QString image = system_image("system_32.1.1.1.dfu", 1);
        const QByteArray flash_before = controller->flash();

        Run r = fwu({"install", image, "--yes", "--no-backup"});
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        QVERIFY2(all_reworded(r), qPrintable(asked(r).join('\n')));
        QCOMPARE(controller->flash(), flash_before);
        QCOMPARE(r.lines().last(), QString("Выполнение остановлено: на вопрос некому ответить. "
                                           "Ответ на него задаётся параметром --allow-downgrade."));
        QVERIFY(!r.out.contains("пользовател"));
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 5000);

        r = fwu({"install", image, "--yes", "--no-backup", "--allow-downgrade"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY(all_reworded(r));
        QCOMPARE(controller->flash(), written(1, 32, flash_before));
    }

    // Another type's system software: only --allow-other-type answers it.
    void otherDeviceType()
    {
        const QString image = system_image("system_140.dfu", 3, 140);
        const QByteArray flash_before = controller->flash();

        Run r = fwu({"install", image, "--yes", "--no-backup", "--json"});
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        QCOMPARE(controller->flash(), flash_before);
        QString error;
        const QList<QJsonObject> objects = r.objects(&error);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QCOMPARE(objects.last()["type"].toString(), QString("result"));
        QCOMPARE(objects.last()["outcome"].toString(), QString("no_one_to_ask"));
        QCOMPARE(objects.last()["answer_flag"].toString(), QString("--allow-other-type"));
        for (const QJsonObject &q : of_type(objects, "question"))
            QVERIFY2(q["text"].toString().contains("другими словами"),
                     qPrintable(q["text"].toString()));
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 5000);

        r = fwu({"install", image, "--yes", "--no-backup", "--allow-other-type"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY(all_reworded(r));
        QCOMPARE(controller->flash(), written(3, 140, flash_before));
    }

    // The configuration question, reworded: --config answers it either way; without it the
    // run stops there, and nothing is written after it.
    void configuration_data()
    {
        QTest::addColumn<QString>("config");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("replaced");
        QTest::newRow("overwrite") << "overwrite" << 0 << true;
        QTest::newRow("keep") << "keep" << 0 << false;
        QTest::newRow("none") << "" << 3 << false;
    }

    void configuration()
    {
        QFETCH(QString, config);
        QFETCH(int, code);
        QFETCH(bool, replaced);
        const Files before = read_tree(controller->net->root());
        const Files pkg = as_files(sc::package());
        QVERIFY(before["network.cfg"] != pkg["resources/network.cfg"]);
        QStringList args{"install", package, "--only", "web", "--yes", "--no-backup"};
        if (!config.isEmpty())
            args << "--config" << config;

        const Run r = fwu(args);
        QVERIFY2(r.code == code, qPrintable(r.out + r.err));
        QVERIFY2(all_reworded(r), qPrintable(asked(r).join('\n')));
        const Files after = read_tree(controller->net->root());
        QCOMPARE(after["network.cfg"],
                 replaced ? pkg["resources/network.cfg"] : before["network.cfg"]);
        if (code == 0) {
            QCOMPARE(after["www/index.html"], pkg["resources/www/index.html"]);
            QCOMPARE(r.lines().last(), QString("Загрузка завершена."));
        } else {
            QCOMPARE(r.lines().last(),
                     QString("Выполнение остановлено: на вопрос некому ответить. Ответ на него "
                             "задаётся параметром --config keep|overwrite."));
        }
    }

    // The erase command answers its own erase question, whatever it says.
    void eraseApplication()
    {
        const QByteArray flash_before = controller->flash();
        const Run r = fwu({"erase", "app", package, "--no-backup"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QVERIFY2(all_reworded(r), qPrintable(asked(r).join('\n')));
        const int app = int(sc::user_app_start - sc::flash_base);
        const QByteArray flash = controller->flash();
        QCOMPARE(flash.mid(app, int(sc::user_app_length)), ff(sc::user_app_length));
        QCOMPARE(flash.left(app), flash_before.left(app));
    }

    // No device in its boot loader, nobody to bring it: exit 4 by the run's end, whatever the
    // retry question says, and nobody is said to have cancelled.
    void noDevice()
    {
        usb.remove(*controller->usb);
        const QString image = system_image("system_32.1.1.4.dfu", 4);
        const Run r = fwu({"install", image, "--yes", "--no-backup"});
        QVERIFY2(r.code == 4, qPrintable(r.out + r.err));
        QVERIFY2(all_reworded(r), qPrintable(asked(r).join('\n')));
        QVERIFY(r.lines().contains("Отмена: на вопрос о повторе некому ответить."));
        QCOMPARE(r.lines().last(), QString("Загрузка завершена с ошибками: запись файла "
                                           "system_32.1.1.4.dfu (отменено: на вопрос о повторе "
                                           "некому ответить)."));
        QVERIFY(!r.out.contains("пользовател"));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliReworded)

#include "test_cli_reworded.moc"
