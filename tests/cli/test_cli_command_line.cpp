// tovra-fwu's command line: its help, and lines it refuses before doing anything (exit 2).

#include "cli_run.h"
#include "private_home.h"

#include <QCoreApplication>
#include <QTextCodec>
#include <QtTest>

using namespace cli_bed;

class TestCliCommandLine : public QObject
{
    Q_OBJECT

private slots:
    void help_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("usage");
        QTest::newRow("program") << QStringList{"--help"}
                                 << "Использование: tovra-fwu КОМАНДА [ПАРАМЕТРЫ]";
        QTest::newRow("-h") << QStringList{"-h"} << "Использование: tovra-fwu КОМАНДА";
        QTest::newRow("status") << QStringList{"status", "--help"}
                                << "Использование: tovra-fwu status";
        QTest::newRow("backup") << QStringList{"backup", "--help"}
                                << "Использование: tovra-fwu backup [--out ПАПКА] [--files-only]";
        QTest::newRow("install") << QStringList{"--help", "install"}
                                 << "Использование: tovra-fwu install ПАКЕТ";
        QTest::newRow("erase") << QStringList{"erase", "--help"}
                               << "Использование: tovra-fwu erase system|app|settings ПАКЕТ";
        QTest::newRow("leave") << QStringList{"leave", "-h"} << "Использование: tovra-fwu leave";
    }

    void help()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, usage);
        const Run r = fwu(args, 30000);
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.startsWith(usage), qPrintable(r.out));
        QVERIFY(r.out.contains("--password-file ФАЙЛ"));
        QVERIFY(r.out.contains("Код завершения: 0 выполнено, 1 ошибка"));
        QVERIFY(r.err.isEmpty());
    }

    void refused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("no command") << QStringList{} << "не указана команда";
        QTest::newRow("unknown command") << QStringList{"flash"} << "неизвестная команда \"flash\"";
        QTest::newRow("unknown option") << QStringList{"status", "--force"}
                                        << "неизвестный параметр --force";
        QTest::newRow("password on the line")
            << QStringList{"backup", "--password", "Secret-99"} << "--password-file ФАЙЛ";
        QTest::newRow("password= on the line")
            << QStringList{"backup", "--password=Secret-99"} << "--password-file ФАЙЛ";
        QTest::newRow("value missing") << QStringList{"backup", "--out"}
                                       << "параметру --out нужно значение";
        QTest::newRow("empty value") << QStringList{"backup", "--out="}
                                     << "параметру --out нужно значение";
        QTest::newRow("empty user") << QStringList{"status", "--user", ""}
                                    << "параметру --user нужно значение";
        QTest::newRow("option of another command") << QStringList{"status", "--files-only"}
                                                   << "относятся к команде backup";
        QTest::newRow("install without package") << QStringList{"install"}
                                                 << "команде install нужен один пакет";
        QTest::newRow("unknown part") << QStringList{"install", "p.zip", "--only", "system,boot"}
                                      << "неизвестная часть \"boot\"";
        QTest::newRow("config answer") << QStringList{"install", "p.zip", "--config", "merge"}
                                       << "--config: keep или overwrite";
        QTest::newRow("erase what") << QStringList{"erase", "all", "p.zip"}
                                    << "команде erase нужны часть";
        QTest::newRow("bad host") << QStringList{"status", "--host", "ftp.example;rm"}
                                  << "не адрес IPv4";
        QTest::newRow("password file missing")
            << QStringList{"status", "--password-file", "/nonexistent/pw"}
            << "не удалось прочитать файл пароля /nonexistent/pw";
    }

    void refused()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const Run r = fwu(args, 30000);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.contains(error), qPrintable(r.err));
        QVERIFY2(r.err.contains("Справка: tovra-fwu --help"), qPrintable(r.err));
        QVERIFY(!r.err.contains("Secret-99") && !r.out.contains("Secret-99"));
        QVERIFY(r.out.isEmpty());
    }
};

int main(int argc, char **argv)
{
    prepare_private_home("test", "TestCliCommandLine");
    QTextCodec::setCodecForLocale(QTextCodec::codecForName("UTF-8"));
    QCoreApplication app(argc, argv);
    TestCliCommandLine tc;
    return QTest::qExec(&tc, argc, argv);
}

#include "test_cli_command_line.moc"
