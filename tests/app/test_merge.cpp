#include "config_merge.h"
#include "file_log.h"
#include "mainwindow.h"
#include "mergesettingswid.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadqueue.h"

#include <QAction>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QRadioButton>
#include <QSettings>
#include <QStandardPaths>

namespace {

struct Captured
{
    QStringList test_lines;
    QStringList errors;
    QStringList infos;
    QStringList boxes;
    MergeOutput out()
    {
        return {[this](const QString &m) { test_lines << m; },
                [this](const QString &m, bool ok) { (ok ? infos : errors) << m; },
                [this](const QString &m) {
                    boxes << m;
                    // As the main window's plain message box does.
                    QMessageBox box;
                    box.setText(m);
                    box.exec();
                }};
    }
};

void write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(data), qint64(data.size()));
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The jobs left in the queue, front first, as "command:file".
QStringList drain(UploadQueue &queue)
{
    QStringList jobs;
    while (!queue.isEmpty()) {
        const auto job = queue.next();
        jobs << job.first + ":" + job.second;
        queue.dequeue();
    }
    return jobs;
}

// A file name a package could carry that a shell would take apart.
const QString nasty_name = "a b \"c\" 'd' $(touch pwned); `e` |&>x $LOCAL.cfg";

} // namespace

class TestMerge : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    QString root;   // holds blanks and text a shell would expand
    QString script; // the stand-in merge program: records its arguments
    QString record;

    QStringList recorded_arguments()
    {
        QStringList args;
        for (const QByteArray &a : read_file(record).split('\0'))
            args << QString::fromUtf8(a);
        if (!args.isEmpty())
            args.removeLast(); // after the last terminator
        return args;
    }

    static void set_merge_settings(bool use_user, const QString &user_command)
    {
        SettingsAdapter s;
        s.merge_user = use_user;
        s.merge_command_user = user_command;
        s.save_settings();
    }

    static QString quoted(const QString &s) { return '"' + s + '"'; }

private slots:
    void initTestCase()
    {
        root = work.path() + "/tool box $HOME";
        QVERIFY(QDir().mkpath(root));
        script = root + "/merge tool.sh";
        record = work.path() + "/argv.bin";
        // Records each argument NUL-terminated; writes the merge output when asked; exits with
        // the code asked for, or dies of a signal.
        write_file(script, "#!/bin/sh\n"
                           ": > \"$MERGE_RECORD\"\n"
                           "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$MERGE_RECORD\"; done\n"
                           "echo merge-stdout; echo merge-stderr >&2\n"
                           "if [ -n \"$MERGE_WRITE\" ]; then eval \"last=\\${$#}\"; "
                           "printf '%s' \"$MERGE_WRITE\" > \"$last\"; fi\n"
                           "if [ -n \"$MERGE_CRASH\" ]; then kill -SEGV $$; fi\n"
                           "exit ${MERGE_EXIT:-0}\n");
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner |
                                                  QFile::ExeOwner));
        qputenv("MERGE_RECORD", record.toUtf8());
    }

    void init()
    {
        qunsetenv("MERGE_WRITE");
        qunsetenv("MERGE_CRASH");
        qunsetenv("MERGE_EXIT");
        QFile::remove(record);
    }

    void comparison_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<bool>("equal");
        QTest::newRow("CR LF against LF") << QByteArray("a=1\r\nb=2\r\n") << QByteArray("a=1\nb=2\n")
                                          << true;
        QTest::newRow("extra empty line on the device")
            << QByteArray("a=1\nb=2\n") << QByteArray("a=1\nb=2\n\n") << true;
        QTest::newRow("no final line end") << QByteArray("a=1\nb=2") << QByteArray("a=1\nb=2\n")
                                           << true;
        QTest::newRow("letter case") << QByteArray("Mode=Fast\n") << QByteArray("mode=Fast\n")
                                     << false;
        QTest::newRow("extra text line") << QByteArray("a=1\n") << QByteArray("a=1\nb=2\n")
                                         << false;
        // One Cyrillic letter apart in CP1251: not valid UTF-8, yet different files.
        QTest::newRow("differing 8-bit bytes")
            << QByteArray("name=\xe0\n") << QByteArray("name=\xe1\n") << false;
        QTest::newRow("same 8-bit bytes") << QByteArray("name=\xe0\xe1\n")
                                          << QByteArray("name=\xe0\xe1\r\n") << true;
    }

    void comparison()
    {
        QFETCH(QByteArray, archive);
        QFETCH(QByteArray, device);
        QFETCH(bool, equal);
        const QString a = work.path() + "/cmp/archive.cfg";
        const QString d = work.path() + "/cmp/device.cfg";
        write_file(a, archive);
        write_file(d, device);
        Captured c;
        QCOMPARE(config_files_equal(a, d, c.out()), equal);
        QCOMPARE(c.test_lines.first(), QString("Compare files"));
        QCOMPARE(c.test_lines.contains("ahtung!"), !equal);
    }

    void comparisonLogsEveryPairDeviceFirst()
    {
        const QString a = work.path() + "/cmp/archive.cfg";
        const QString d = work.path() + "/cmp/device.cfg";
        write_file(a, "x=1\ny=2\nz=3\n");
        write_file(d, "x=1\ny=9\nz=3\n");
        Captured c;
        QVERIFY(!config_files_equal(a, d, c.out()));
        QCOMPARE(c.test_lines,
                 QStringList({"Compare files", "x=1##x=1", "y=9##y=2", "ahtung!", "z=3##z=3"}));
        Captured missing;
        QVERIFY(!config_files_equal(a, work.path() + "/cmp/absent.cfg", missing.out()));
        QVERIFY(!config_files_equal(work.path() + "/cmp/absent.cfg", a, missing.out()));
    }

    // Whatever the file names hold, each path reaches the merge program as one argument, exactly
    // as it is; the program runs without a shell.
    void pathsReachTheProgramAsSingleArguments_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("expected");
        const QString s = quoted(script);
        QTest::newRow("built-in form") << s + " \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\""
                                       << QStringList{"{R}", "{M}", "{L}", "-o", "{M}"};
        QTest::newRow("bare placeholders") << s + " $LOCAL $REMOTE --output=$MERGE -x"
                                           << QStringList{"{L}", "{R}", "--output={M}", "-x"};
        QTest::newRow("placeholder inside quoted text")
            << s + " \"prefix $LOCAL suffix\"  $MERGE" << QStringList{"prefix {L} suffix", "{M}"};
    }

    void pathsReachTheProgramAsSingleArguments()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, expected);
        const QString archive = root + "/pkg/resources/" + nasty_name;
        const QString device = root + "/temp/device/" + nasty_name;
        const QString output = root + "/temp/output/" + nasty_name;
        write_file(archive, "archive\n");
        write_file(device, "device\n");
        QFile::remove(output);
        for (QString &e : expected)
            e.replace("{R}", archive).replace("{L}", device).replace("{M}", output);

        Captured c;
        ModalHelper modal;
        const QString here = QDir::currentPath();
        QDir::setCurrent(work.path());
        const int result = run_merge_program(command, archive, device, output, c.out());
        QDir::setCurrent(here);

        QCOMPARE(result, int(QProcess::UnknownError));
        QCOMPARE(recorded_arguments(), expected);
        QVERIFY(!QFileInfo::exists(work.path() + "/pwned"));
        QVERIFY(!QFileInfo::exists(root + "/pwned"));
        // The device copy became the merge output before the program ran.
        QCOMPARE(read_file(output), QByteArray("device\n"));
        QCOMPARE(c.infos, QStringList{"Копирование: " + output});
        QCOMPARE(c.test_lines.mid(0, 4), QStringList({"Merge files", archive, device, output}));
        QVERIFY(c.test_lines.contains("settings_command:"));
        QVERIFY(c.test_lines.contains("merge-stdout\n"));
        QVERIFY(c.test_lines.contains("merge-stderr\n"));
        QVERIFY(c.boxes.isEmpty());
        QVERIFY(modal.unexpected().isEmpty());
    }

    void mergeRunResults_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<int>("result");
        QTest::addColumn<QStringList>("boxes");
        const QString start_error =
            "Ошибка запуска программы слияния файлов. Проверьте настройки и расположение.";
        const QString s = quoted(script) + " \"$LOCAL\"";
        QTest::newRow("ran") << s << QByteArray() << 5 << QStringList();
        QTest::newRow("non-zero exit still ran") << s << QByteArray("MERGE_EXIT=3") << 5
                                                 << QStringList();
        QTest::newRow("crashed") << s << QByteArray("MERGE_CRASH=1") << 1
                                 << QStringList{start_error};
        QTest::newRow("no such program")
            << "\"" + work.path() + "/no such merge\" $LOCAL" << QByteArray() << 0
            << QStringList{start_error};
        QTest::newRow("empty command") << " \t " << QByteArray() << 6
                                       << QStringList{"Ошибка настройки команды слияния файлов. "
                                                      "Пустая строка."};
    }

    void mergeRunResults()
    {
        QFETCH(QString, command);
        QFETCH(QByteArray, env);
        QFETCH(int, result);
        QFETCH(QStringList, boxes);
        if (!env.isEmpty())
            qputenv(env.split('=').at(0).constData(), env.split('=').at(1));
        const QString device = work.path() + "/run/device/x.cfg";
        const QString output = work.path() + "/run/output/x.cfg";
        write_file(device, "device\n");
        ModalHelper modal;
        for (int i = 0; i < boxes.size(); ++i)
            modal.press("OK");
        Captured c;
        QCOMPARE(run_merge_program(command, work.path() + "/run/a.cfg", device, output, c.out()),
                 result);
        QCOMPARE(c.boxes, boxes);
        QVERIFY(modal.unexpected().isEmpty());
        QVERIFY(modal.allAnswered());
        if (result == 0 || result == 1)
            QVERIFY(c.test_lines.contains(QString("Process error occurred: %1").arg(result)));
        QCOMPARE(read_file(output), QByteArray("device\n"));
    }

    void missingDeviceCopyIsReported()
    {
        Captured c;
        const QString device = work.path() + "/run/device/none.cfg";
        QCOMPARE(run_merge_program(quoted(script) + " $MERGE", work.path() + "/a.cfg", device,
                                   work.path() + "/run/output/none.cfg", c.out()),
                 5);
        QCOMPARE(c.errors, QStringList{"Файл: " + device + ". Необнаружен."});
    }

    // The window picks the command in force by merge_user alone.
    void windowUsesTheCommandInForce()
    {
        MainWindow w;
        const QString device = work.path() + "/win/device/w.cfg";
        const QString output = work.path() + "/win/output/w.cfg";
        write_file(device, "device\n");

        set_merge_settings(true, quoted(script) + " \"$REMOTE\" -o \"$MERGE\"");
        QCOMPARE(w.merge_file(work.path() + "/win/a b.cfg", device, output), 5);
        QCOMPARE(recorded_arguments(), QStringList({work.path() + "/win/a b.cfg", "-o", output}));

        // Never saved: the user command is empty and in force.
        QFile::remove(QSettings().fileName());
        ModalHelper modal;
        modal.press("OK");
        QCOMPARE(w.merge_file(work.path() + "/win/a.cfg", device, output), 6);
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen().first().text,
                 QString("Ошибка настройки команды слияния файлов. Пустая строка."));

        if (!QStandardPaths::findExecutable("kdiff3").isEmpty())
            QSKIP("kdiff3 is installed; the built-in command would open it");
        set_merge_settings(false, quoted(script) + " $LOCAL");
        modal.press("OK");
        QCOMPARE(w.merge_file(work.path() + "/win/a.cfg", device, output), 0);
        QVERIFY(modal.unexpected().isEmpty());
        QFile log(global_log->file_name());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY(text.contains("kdiff3 " + work.path() + "/win/a.cfg " + output + " " + device +
                              " -o " + output));
    }
};

TOVRA_TEST_MAIN(TestMerge)
#include "test_merge.moc"
