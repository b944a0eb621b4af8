/*
 * Tests the merging of a configuration file from a firmware package with the copy fetched from a
 * device. The lower tests call the file comparison and the merge runner directly, with a shell
 * script standing in for the merge program and recording its arguments. The middle ones drive the
 * whole step on a job queue, with hooks for comparison, merging and questions. The last ones go
 * through the settings dialog and the main window. Dialogs block while open, so the answers are
 * queued in a ModalHelper before the call that opens them. Environment variables set by a test
 * steer the script, and init() clears them before the next run.
 */
#include "config_merge.h"
#include "file_log.h"
#include "mainwindow.h"
#include "mergesettingswid.h"
#include "modal_helper.h"
#include "questions.h"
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

// Collects what the merge code reports, split by channel. The functions returned by out() hold a
// pointer to this object, so it must stay in place and outlive every MergeOutput made from it.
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
                    // Recorded before the box opens, because exec() blocks until something answers
                    // it. A test expecting a box must have queued an "OK" beforehand.
                    boxes << m;
                    // As the main window's plain message box does.
                    QMessageBox box;
                    box.setText(m);
                    box.exec();
                }};
    }
};

// Creates the parent folders as needed and replaces any existing content. The checks here return
// from this helper only: a failure marks the running test as failed, but the caller goes on. The
// file is closed, and so flushed, when f leaves scope.
void write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    QCOMPARE(f.write(data), qint64(data.size()));
}

// The marker text keeps a file that cannot be opened apart from an empty one, so a comparison with
// expected content fails visibly instead of matching an empty array.
QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The jobs left in the queue, front first, as "command:file".
QStringList drain(UploadQueue &queue)
{
    // Empties the queue as it reads, so it can serve only one check per test. A job added without
    // a file name comes out with a bare colon, as in "upload_FTP_root:".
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

// Qt Test runs initTestCase() once and init() before each test function and each data row. The
// folder and the script are shared by all tests, so each test works in its own subfolder or
// rewrites the files it depends on.
class TestMerge : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    QString root;   // holds blanks and text a shell would expand
    QString script; // the stand-in merge program: records its arguments
    // Path of the file the script writes its arguments to; it is handed over through MERGE_RECORD.
    QString record;

    // Splits the record at NUL, the one byte an argument cannot contain, so blanks and quotes
    // inside arguments survive. Two arguments "a" and "b" are stored as a, NUL, b, NUL and split
    // into "a", "b" and an empty tail, which is dropped. If the script never ran, the single
    // "<missing>" entry is dropped the same way and the list is empty.
    QStringList recorded_arguments()
    {
        QStringList args;
        for (const QByteArray &a : read_file(record).split('\0'))
            args << QString::fromUtf8(a);
        if (!args.isEmpty())
            args.removeLast(); // after the last terminator
        return args;
    }

    // Writes to the stored settings, not to a live window. merge_default is left alone, since the
    // choice of command is expected to hang on merge_user.
    static void set_merge_settings(bool use_user, const QString &user_command)
    {
        SettingsAdapter s;
        s.merge_user = use_user;
        s.merge_command_user = user_command;
        s.save_settings();
    }

    // Adds the quotes without escaping anything, so it suits only text that holds no double quote
    // itself, such as the script path.
    static QString quoted(const QString &s) { return '"' + s + '"'; }

private slots:
    // The script empties its record first, so the record shows only the latest run. MERGE_WRITE
    // goes to the last argument: with four arguments the eval reads ${4}. Commands used together
    // with it must therefore end in $MERGE. The write comes before the crash and the exit code, so
    // a failing run can still leave output behind.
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
        // The script is started directly as a program, which needs the execute bit; write_file()
        // does not set it.
        QVERIFY(
            QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        // Set in the test process itself, because the merge program inherits its environment from
        // there.
        qputenv("MERGE_RECORD", record.toUtf8());
    }

    // Runs before every data row too, so MERGE_EXIT=3 from one row cannot fail the next. Removing
    // the record keeps recorded_arguments() from returning the arguments of an earlier run.
    // MERGE_RECORD stays set.
    void init()
    {
        qunsetenv("MERGE_WRITE");
        qunsetenv("MERGE_CRASH");
        qunsetenv("MERGE_EXIT");
        QFile::remove(record);
    }

    // Line-end style and trailing empty lines do not count as differences; letter case, added text
    // and single bytes do.
    void comparison_data()
    {
        QTest::addColumn<QByteArray>("archive");
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<bool>("equal");
        QTest::newRow("CR LF against LF")
            << QByteArray("a=1\r\nb=2\r\n") << QByteArray("a=1\nb=2\n") << true;
        QTest::newRow("extra empty line on the device")
            << QByteArray("a=1\nb=2\n") << QByteArray("a=1\nb=2\n\n") << true;
        QTest::newRow("no final line end")
            << QByteArray("a=1\nb=2") << QByteArray("a=1\nb=2\n") << true;
        QTest::newRow("letter case")
            << QByteArray("Mode=Fast\n") << QByteArray("mode=Fast\n") << false;
        QTest::newRow("extra text line")
            << QByteArray("a=1\n") << QByteArray("a=1\nb=2\n") << false;
        // One Cyrillic letter apart in CP1251: not valid UTF-8, yet different files.
        QTest::newRow("differing 8-bit bytes")
            << QByteArray("name=\xe0\n") << QByteArray("name=\xe1\n") << false;
        QTest::newRow("same 8-bit bytes")
            << QByteArray("name=\xe0\xe1\n") << QByteArray("name=\xe0\xe1\r\n") << true;
    }

    // Besides the result, checks that the log opens with its heading and that the "ahtung!" mark
    // appears exactly when the files differ.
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
        // A file missing on either side counts as different, never as equal to an empty one.
        Captured missing;
        QVERIFY(!config_files_equal(a, work.path() + "/cmp/absent.cfg", missing.out()));
        QVERIFY(!config_files_equal(work.path() + "/cmp/absent.cfg", a, missing.out()));
    }

    // Whatever the file names hold, each path reaches the merge program as one argument, exactly
    // as it is; the program runs without a shell.
    void pathsReachTheProgramAsSingleArguments_data()
    {
        // {R}, {L} and {M} in the expected lists stand for the paths that replace $REMOTE
        // (archive), $LOCAL (device) and $MERGE (output). The test fills them in, since the paths
        // depend on the temporary folder.
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("expected");
        const QString s = quoted(script);
        QTest::newRow("built-in form") << s + " \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\""
                                       << QStringList{"{R}", "{M}", "{L}", "-o", "{M}"};
        QTest::newRow("bare placeholders") << s + " $LOCAL $REMOTE --output=$MERGE -x"
                                           << QStringList{"{L}", "{R}", "--output={M}", "-x"};
        // Quoted text stays one argument with its blanks and loses its quotes, and the two blanks
        // before $MERGE do not yield an empty argument.
        QTest::newRow("placeholder inside quoted text")
            << s + " \"prefix $LOCAL suffix\"  $MERGE" << QStringList{"prefix {L} suffix", "{M}"};
    }

    // The file name holds blanks and quotes, so placeholders have to be filled in after the
    // command is split, or the name would fall apart. It also ends in $LOCAL.cfg, so an inserted
    // path must not be searched for placeholders again.
    void pathsReachTheProgramAsSingleArguments()
    {
        QFETCH(QString, command);
        QFETCH(QStringList, expected);
        const QString archive = root + "/pkg/resources/" + nasty_name;
        const QString device = root + "/temp/device/" + nasty_name;
        const QString output = root + "/temp/output/" + nasty_name;
        write_file(archive, "archive\n");
        write_file(device, "device\n");
        // Each row uses the same output path; without this, a copy left by the previous row could
        // satisfy the content check below.
        QFile::remove(output);
        for (QString &e : expected)
            e.replace("{R}", archive).replace("{L}", device).replace("{M}", output);

        Captured c;
        ModalHelper modal;
        // The current folder belongs to the whole process. It is put back before the first check,
        // because a failing check returns from the function at once. Switching to the work folder
        // also fixes where the "touch pwned" in the file name would create its file.
        const QString here = QDir::currentPath();
        QDir::setCurrent(work.path());
        const int result = run_merge_program(command, archive, device, output, c.out());
        QDir::setCurrent(here);

        // UnknownError has the value 5 and is what QProcess reports when no error occurred, so
        // here it means a normal run. Other tests write it as a plain 5.
        QCOMPARE(result, int(QProcess::UnknownError));
        QCOMPARE(recorded_arguments(), expected);
        QVERIFY(!QFileInfo::exists(work.path() + "/pwned"));
        QVERIFY(!QFileInfo::exists(root + "/pwned"));
        // The device copy became the merge output before the program ran.
        QCOMPARE(read_file(output), QByteArray("device\n"));
        QCOMPARE(c.infos, QStringList{"Копирование: " + output});
        // The log starts with a heading and the three paths in the order archive, device, output,
        // ahead of anything the program prints.
        QCOMPARE(c.test_lines.mid(0, 4), QStringList({"Merge files", archive, device, output}));
        QVERIFY(c.test_lines.contains("settings_command:"));
        QVERIFY(c.test_lines.contains("merge-stdout\n"));
        QVERIFY(c.test_lines.contains("merge-stderr\n"));
        QVERIFY(c.boxes.isEmpty());
        QVERIFY(modal.unexpected().isEmpty());
    }

    // The result extends the QProcess error codes: 0 is a failed start, not success, 1 is a crash
    // and 5 is a clean run. 6 stands for an empty command and 7 for a non-zero exit code. A
    // non-zero exit is only logged, while a failed start, a crash and an empty command each open a
    // box.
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
        QTest::newRow("non-zero exit") << s << QByteArray("MERGE_EXIT=3") << 7 << QStringList();
        QTest::newRow("crashed") << s << QByteArray("MERGE_CRASH=1") << 1
                                 << QStringList{start_error};
        QTest::newRow("no such program") << "\"" + work.path() + "/no such merge\" $LOCAL"
                                         << QByteArray() << 0 << QStringList{start_error};
        // A command of nothing but blanks and tabs counts as empty.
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
        // "MERGE_EXIT=3" splits into the name and the value "3". Only the part up to a second "="
        // would be used, so values must not contain one.
        if (!env.isEmpty())
            qputenv(env.split('=').at(0).constData(), env.split('=').at(1));
        const QString device = work.path() + "/run/device/x.cfg";
        const QString output = work.path() + "/run/output/x.cfg";
        write_file(device, "device\n");
        // One "OK" is queued for each expected box, before the run, because the run blocks while a
        // box is open.
        ModalHelper modal;
        for (int i = 0; i < boxes.size(); ++i)
            modal.press("OK");
        Captured c;
        QCOMPARE(run_merge_program(command, work.path() + "/run/a.cfg", device, output, c.out()),
                 result);
        QCOMPARE(c.boxes, boxes);
        QVERIFY(modal.unexpected().isEmpty());
        QVERIFY(modal.allAnswered());
        // Results 0 and 1 come from QProcess and are logged with their number; 6 and 7 are the
        // merge code's own and are not checked for that line.
        if (result == 0 || result == 1)
            QVERIFY(c.test_lines.contains(QString("Process error occurred: %1").arg(result)));
        QCOMPARE(c.errors.contains("Программа слияния файлов завершилась с ошибкой (код 3)."),
                 result == 7);
        // MERGE_WRITE is unset here, so the script leaves the output alone and it holds the device
        // text in every row.
        QCOMPARE(read_file(output), QByteArray("device\n"));
    }

    // A missing device copy yields an error line but does not stop the run: the program is still
    // started and the result is 5.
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
        // The window is created before the settings are written, so the checks below also require
        // the command to be read at each merge, not once at start-up.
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

        // The skip ends the whole test function, so the checks above still count on such a machine
        // while those below are left out.
        if (!QStandardPaths::findExecutable("kdiff3").isEmpty())
            QSKIP("kdiff3 is installed; the built-in command would open it");
        // A usable user command is stored but switched off. The result 0, a failed start, shows
        // that kdiff3 was tried and not the script, which would have returned 5.
        set_merge_settings(false, quoted(script) + " $LOCAL");
        modal.press("OK");
        QCOMPARE(w.merge_file(work.path() + "/win/a.cfg", device, output), 0);
        QVERIFY(modal.unexpected().isEmpty());
        QFile log(global_log->file_name());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        // The log shows the built-in command with its arguments filled in and without quotes:
        // archive, output, device, then -o and the output again.
        QVERIFY(text.contains("kdiff3 " + work.path() + "/win/a.cfg " + output + " " + device +
                              " -o " + output));
    }

    // The configuration-file step: what the user is asked and what it leaves at the front of
    // the queue, for every way of answering.
    void configurationStep_data()
    {
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<bool>("empty_command");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QStringList>("jobs");
        QTest::addColumn<QString>("logged");
        const QByteArray differs = "speed=9600\nparity=odd\n";
        const QString n = nasty_name;
        // This job is queued behind the merge job at the start and must survive every outcome, so
        // any upload the step adds has to go in front of it.
        const QString root_job = "upload_FTP_root:";
        const QString differ_q = "Файлы настройки " + n + " имеют отличия.";
        const QString write_q = "Записать отредактированный файл на устройство?";
        const QString empty_box = "Ошибка настройки команды слияния файлов. Пустая строка.";
        const QString overwrite_q = "Файл не отредактирован. Перезаписать файл на устройстве?";
        // With nothing on the device to compare, the package's file is queued for upload without a
        // question.
        QTest::newRow("device copy missing")
            << QByteArray() << false << QStringList() << QStringList()
            << QStringList{"upload_FTP:" + n, root_job}
            << "T:Файл " + n + " на устройстве не обнаружен";
        QTest::newRow("identical but for line ends")
            << QByteArray("speed=9600\r\nparity=even\r\n") << false << QStringList()
            << QStringList() << QStringList{root_job} << "T:Файл " + n + " на устройстве идентичен";
        QTest::newRow("overwrite")
            << differs << false << QStringList{"Перезаписать"} << QStringList{differ_q}
            << QStringList{"upload_FTP:" + n, root_job} << "E:Выбрана перезапись.";
        // After an edit the queued job is upload_FTP_merged, whereas overwriting queues
        // upload_FTP; mixing them up would change which job handles the file.
        QTest::newRow("edit and write")
            << differs << false << QStringList{"Редактировать", "Да"}
            << QStringList{differ_q, write_q} << QStringList{"upload_FTP_merged:" + n, root_job}
            << "T:Выбрано: Да";
        QTest::newRow("edit, keep the device's file")
            << differs << false << QStringList{"Редактировать", "Нет"}
            << QStringList{differ_q, write_q} << QStringList{root_job} << "T:Выбрано: Нет";
        // Closing the write question counts as "Нет", so nothing is sent to the device without an
        // explicit yes.
        QTest::newRow("edit, question closed")
            << differs << false << QStringList{"Редактировать", "<close>"}
            << QStringList{differ_q, write_q} << QStringList{root_job} << "T:Выбрано: Нет";
        // With no command there is no merged result, so the user is asked a different question,
        // and "Да" queues the plain upload_FTP job.
        QTest::newRow("empty command, overwrite")
            << differs << true << QStringList{"Редактировать", "OK", "Да"}
            << QStringList{differ_q, empty_box, overwrite_q}
            << QStringList{"upload_FTP:" + n, root_job} << "I:Выбрано редактировать.";
        QTest::newRow("empty command, keep")
            << differs << true << QStringList{"Редактировать", "OK", "Нет"}
            << QStringList{differ_q, empty_box, overwrite_q} << QStringList{root_job}
            << "T:Выбрано: Нет";
        QTest::newRow("skip") << differs << false << QStringList{"Пропустить"}
                              << QStringList{differ_q} << QStringList{root_job}
                              << "I:Выбранно пропустить";
        // Closing the first question has the same effect as skipping: no upload job, and the same
        // log text.
        QTest::newRow("closed") << differs << false << QStringList{"<close>"}
                                << QStringList{differ_q} << QStringList{root_job}
                                << "I:Выбранно пропустить";
    }

    // Runs the step with real message boxes and the real comparison and merge functions, then
    // checks the questions shown, the jobs left, the log, the leftover files and the arguments
    // passed.
    void configurationStep()
    {
        QFETCH(QByteArray, device);
        QFETCH(bool, empty_command);
        QFETCH(QStringList, answers);
        QFETCH(QStringList, questions);
        QFETCH(QStringList, jobs);
        QFETCH(QString, logged);
        const QString package = root + "/step/package/";
        const QString temp = root + "/step/temp/";
        // All rows share this folder tree, and a device copy or output left from the row before
        // would change the outcome of the next.
        QDir(root + "/step").removeRecursively();
        const QString name = nasty_name;
        write_file(package + "resources/" + name, "speed=9600\nparity=even\n");
        const QString device_copy = temp + "device/" + name;
        if (!device.isEmpty())
            write_file(device_copy, device);
        qputenv("MERGE_WRITE", "merged by the tool");

        UploadQueue queue;
        // The step is called with its own job still at the front of the queue, and the expected
        // job lists show that it removes that job.
        queue.add("merge_file", name);
        queue.add("upload_FTP_root");
        ModalHelper modal;
        for (const QString &a : answers) {
            if (a == "<close>")
                modal.closeWindow();
            else
                modal.press(a);
        }
        Captured c;
        MergeStepHooks hooks;
        MessageBoxQuestions dialogs;
        hooks.questions = &dialogs;
        hooks.out = c.out();
        hooks.files_equal = [&](const QString &a, const QString &d) {
            return config_files_equal(a, d, c.out());
        };
        // $MERGE comes last because the script writes MERGE_WRITE to its last argument.
        const QString command =
            empty_command ? QString() : quoted(script) + " \"$REMOTE\" \"$LOCAL\" -o \"$MERGE\"";
        hooks.merge = [&](const QString &a, const QString &d, const QString &o) {
            return run_merge_program(command, a, d, o, c.out());
        };
        merge_config_file_step(queue, package, temp, name, hooks);

        QStringList shown;
        // The step's questions carry a common title. The empty-command box is exempt because it
        // comes from Captured, which sets no title.
        for (const ModalHelper::Seen &s : modal.seen()) {
            shown << s.text;
            if (s.text != "Ошибка настройки команды слияния файлов. Пустая строка.")
                QCOMPARE(s.title, QString("Выбор действия"));
        }
        QCOMPARE(shown, questions);
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join('\n')));
        QVERIFY(modal.allAnswered());
        QCOMPARE(drain(queue), jobs);
        // Cuts off the channel letter and the colon.
        const QString text = logged.mid(2);
        const QStringList &where = logged.startsWith("E:")   ? c.errors
                                   : logged.startsWith("I:") ? c.infos
                                                             : c.test_lines;
        QVERIFY2(where.contains(text), qPrintable(text));
        // The device copy must be gone after every outcome, skipping included, so that a later run
        // does not compare against an old one.
        QVERIFY(!QFileInfo::exists(device_copy));
        // value() gives an empty string past the end of the list, so rows with fewer than two
        // answers are simply not matched. The "empty command, keep" row has "Нет" as its third
        // answer and is left out, since no program ran to write the output.
        if (jobs.first().startsWith("upload_FTP_merged:") || answers.value(1) == "Нет")
            QCOMPARE(read_file(temp + "output/" + name), QByteArray("merged by the tool"));
        if (!device.isEmpty() && answers.value(0) == "Редактировать" && !empty_command)
            QCOMPARE(recorded_arguments(), QStringList({package + "resources/" + name, device_copy,
                                                        "-o", temp + "output/" + name}));
    }

    // A merge program that fails or crashes leaves nothing to write: no question, the device
    // keeps its file, and the run hears of it.
    void failedMergeLeavesTheDeviceFile_data()
    {
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("exit 3") << QByteArray("MERGE_EXIT=3") << QStringList();
        // Only the crash opens a box; the exit code is reported through the log alone.
        QTest::newRow("crash") << QByteArray("MERGE_CRASH=1")
                               << QStringList{"Ошибка запуска программы слияния файлов. Проверьте "
                                              "настройки и расположение."};
    }

    void failedMergeLeavesTheDeviceFile()
    {
        QFETCH(QByteArray, env);
        QFETCH(QStringList, shown);
        const QString package = root + "/failed/package/";
        const QString temp = root + "/failed/temp/";
        QDir(root + "/failed").removeRecursively();
        write_file(package + "resources/m.cfg", "speed=9600\n");
        write_file(temp + "device/m.cfg", "speed=19200\n");
        // The script writes this text before it fails, so an output file exists in both rows. The
        // step therefore has to go by the result of the merge, not by whether there is output.
        qputenv("MERGE_WRITE", "half a merge");
        qputenv(env.split('=').at(0).constData(), env.split('=').at(1));
        UploadQueue queue;
        queue.add("merge_file", "m.cfg");
        queue.add("upload_FTP_root");
        ModalHelper modal;
        modal.press("Редактировать");
        for (int i = 0; i < shown.size(); ++i)
            modal.press("OK");
        Captured c;
        QStringList failures;
        MergeStepHooks hooks;
        MessageBoxQuestions dialogs;
        hooks.questions = &dialogs;
        hooks.out = c.out();
        hooks.files_equal = [&](const QString &a, const QString &d) {
            return config_files_equal(a, d, c.out());
        };
        hooks.merge = [&](const QString &a, const QString &d, const QString &o) {
            return run_merge_program(quoted(script) + " \"$REMOTE\" -o \"$MERGE\"", a, d, o,
                                     c.out());
        };
        hooks.failed = [&](const QString &what) { failures << what; };
        merge_config_file_step(queue, package, temp, "m.cfg", hooks);
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join('\n')));
        QVERIFY(modal.allAnswered());
        QStringList texts;
        for (const ModalHelper::Seen &s : modal.seen())
            texts << s.text;
        // The difference question comes first, then the box for the crash if there is one; no
        // question about writing the file may follow.
        QCOMPARE(texts, QStringList{"Файлы настройки m.cfg имеют отличия."} + shown);
        // The merge job is gone and no upload has taken its place, but the rest of the queue
        // remains.
        QCOMPARE(drain(queue), QStringList{"upload_FTP_root:"});
        QVERIFY(c.errors.contains(
            "Слияние файла m.cfg не выполнено: файл на устройстве оставлен без изменений."));
        // The failed hook gets a short phrase, while the error log gets a full sentence that also
        // says the device's file was kept.
        QCOMPARE(failures, QStringList{"слияние файла m.cfg не выполнено"});
    }

    // From both temp/device/ and package/resources/ the name "../../outside.cfg" climbs to the
    // same file, escape/outside.cfg. The step must neither read it as a copy nor delete it during
    // clean-up: it logs one error, drops the job and leaves the rest of the queue.
    void stepRefusesANameThatLeavesItsFolder()
    {
        const QString temp = root + "/escape/temp/";
        write_file(root + "/escape/outside.cfg", "keep");
        UploadQueue queue;
        queue.add("merge_file", "../../outside.cfg");
        queue.add("upload_FTP_root");
        Captured c;
        MergeStepHooks hooks;
        MessageBoxQuestions dialogs;
        hooks.questions = &dialogs;
        hooks.out = c.out();
        // The stubs answer "different" and "merged", so a step that failed to refuse the name
        // would go on to ask a question, and the check for no dialogs would catch it.
        hooks.files_equal = [](const QString &, const QString &) { return false; };
        hooks.merge = [](const QString &, const QString &, const QString &) { return 5; };
        ModalHelper modal;
        merge_config_file_step(queue, root + "/escape/package/", temp, "../../outside.cfg", hooks);
        QCOMPARE(drain(queue), QStringList{"upload_FTP_root:"});
        QCOMPARE(c.errors.size(), 1);
        QVERIFY(modal.seen().isEmpty());
        QCOMPARE(read_file(root + "/escape/outside.cfg"), QByteArray("keep"));
    }

    // Pins the dialog's texts, size, object names and layout. The other dialog tests find their
    // widgets by these names, so a renamed widget breaks them too.
    void mergeSettingsForm()
    {
        mergesettings d;
        QCOMPARE(d.windowTitle(), QString("Настройки слияния"));
        QCOMPARE(d.size(), QSize(582, 104));
        auto *grid = d.findChild<QGridLayout *>("gridLayout");
        QVERIFY(grid);
        QCOMPARE(grid->rowCount(), 2);
        const char *names[2][3] = {{"default_RB", "label_2", "default_command_LE"},
                                   {"user_RB", "label_3", "user_command_LE"}};
        for (int r = 0; r < 2; ++r)
            for (int col = 0; col < 3; ++col) {
                // itemAtPosition() returns null for an empty cell, hence the check before the name
                // is read.
                QLayoutItem *item = grid->itemAtPosition(r, col);
                QVERIFY(item && item->widget());
                QCOMPARE(item->widget()->objectName(), QString(names[r][col]));
            }
        // The radio buttons have no text of their own; the labels beside them carry the captions.
        QCOMPARE(d.findChild<QRadioButton *>("default_RB")->text(), QString());
        QCOMPARE(d.findChild<QRadioButton *>("user_RB")->text(), QString());
        QCOMPARE(d.findChild<QLabel *>("label_2")->text(), QString("Команда по умолчанию"));
        QCOMPARE(d.findChild<QLabel *>("label_3")->text(), QString("Пользовательская команда"));
        QVERIFY(d.findChild<QLineEdit *>("default_command_LE")->isReadOnly());
        QVERIFY(!d.findChild<QLineEdit *>("user_command_LE")->isReadOnly());
        auto *box = d.findChild<QDialogButtonBox *>("buttonBox");
        QCOMPARE(box->orientation(), Qt::Horizontal);
        QCOMPARE(box->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
        // The grid above, the buttons below it.
        QCOMPARE(d.layout()->count(), 2);
        // The casts to the base class give both sides of the comparison the same pointer type,
        // which QCOMPARE needs.
        QCOMPARE(d.layout()->itemAt(0)->layout(), static_cast<QLayout *>(grid));
        QCOMPARE(d.layout()->itemAt(1)->widget(), static_cast<QWidget *>(box));
    }

    // merge_user alone decides which button is checked. Rows where both flags are equal show that
    // merge_default has no say.
    void mergeSettingsChoiceShown_data()
    {
        QTest::addColumn<bool>("merge_default");
        QTest::addColumn<bool>("merge_user");
        QTest::addColumn<bool>("user_shown");
        QTest::newRow("both true") << true << true << true;
        QTest::newRow("both false") << false << false << false;
        QTest::newRow("default only") << true << false << false;
        QTest::newRow("user only") << false << true << true;
    }

    void mergeSettingsChoiceShown()
    {
        QFETCH(bool, merge_default);
        QFETCH(bool, merge_user);
        QFETCH(bool, user_shown);
        // The settings are saved before the dialog is created, because it takes its initial state
        // from the stored values.
        SettingsAdapter s;
        s.merge_default = merge_default;
        s.merge_user = merge_user;
        s.merge_command_user = "meld \"$LOCAL\" \"$MERGE\"";
        s.save_settings();
        mergesettings d;
        QCOMPARE(d.findChild<QRadioButton *>("user_RB")->isChecked(), user_shown);
        QCOMPARE(d.findChild<QRadioButton *>("default_RB")->isChecked(), !user_shown);
        QCOMPARE(d.findChild<QLineEdit *>("default_command_LE")->text(),
                 QString("kdiff3 \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\""));
        QCOMPARE(d.findChild<QLineEdit *>("user_command_LE")->text(),
                 QString("meld \"$LOCAL\" \"$MERGE\""));
    }

    // Through the window's menu action: OK stores the three keys, Cancel stores nothing.
    void mergeSettingsSavedOnOkOnly()
    {
        // Starts with no stored settings, so that a key found after Cancel could only have come
        // from the dialog.
        QFile::remove(QSettings().fileName());
        MainWindow w;
        QAction *action = w.findChild<QAction *>("action_merge_settings");
        QVERIFY(action);
        ModalHelper modal;
        const QString typed = "meld \"$LOCAL\" \"$MERGE\" # mine";
        // Fills in the command and picks the default button, so OK has to store a user command
        // even though it is not the one in force. The text is captured by value, which lets the
        // helper call the function later.
        auto fill = [typed](QWidget *dialog) {
            dialog->findChild<QLineEdit *>("user_command_LE")->setText(typed);
            dialog->findChild<QRadioButton *>("default_RB")->click();
        };
        // The fill is queued before the button press, so the dialog already holds changed values
        // when it is cancelled or accepted.
        modal.act(fill);
        modal.press("Отмена");
        action->trigger();
        // Either outcome is fine after Cancel: no settings file at all, or one without this key.
        QVERIFY(!QFile::exists(QSettings().fileName()) ||
                !QSettings().contains("settings/merge_command_user"));

        modal.act(fill);
        modal.press("OK");
        action->trigger();
        QVERIFY(modal.unexpected().isEmpty());
        QVERIFY(modal.allAnswered());
        // A fresh adapter reads back what was stored. The command contains quotes, "$" and "#", so
        // this also shows that such characters survive saving.
        SettingsAdapter s;
        QCOMPARE(s.merge_command_user, typed);
        QVERIFY(s.merge_default);
        QVERIFY(!s.merge_user);
    }

    // The window's step reads the package and temp folders and dispatches the next job.
    void windowStepDispatchesTheNextJob()
    {
        MainWindow w;
        const QString temp =
            qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade/temp/";
        // No package chosen yet: the package folder is empty, so the package's copy is read
        // relative to the current folder.
        const QString here = root + "/cwd";
        write_file(here + "/resources/w.cfg", "a=1\n");
        write_file(temp + "device/w.cfg", "a=2\n");
        w.jobs()->add("merge_file", "w.cfg");
        w.jobs()->add("later_job", "x");
        ModalHelper modal;
        modal.press("Пропустить");
        const QString old = QDir::currentPath();
        // Must be set before the step, as the package's copy is found at resources/w.cfg below the
        // current folder. It is restored before the checks, since a failing check would return
        // early.
        QDir::setCurrent(here);
        w.merge_config_file("w.cfg");
        QDir::setCurrent(old);
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        QVERIFY(!QFileInfo::exists(temp + "device/w.cfg"));
        // The merge job was removed by the step and later_job by the dispatch after it; the log
        // line checked below shows that later_job was handed over with its file name.
        QVERIFY(w.jobs()->isEmpty());
        QFile log(global_log->file_name());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QString text = QString::fromUtf8(log.readAll());
        QVERIFY(text.contains("Выбранно пропустить"));
        QVERIFY(text.contains("command: later_job, file_name: x"));
    }
};

// Q_OBJECT is used in a class defined in a .cpp file, so the moc output has to be included here,
// after the class.
TOVRA_TEST_MAIN(TestMerge)
#include "test_merge.moc"
