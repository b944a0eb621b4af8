// The merge step with its questions and boxes as the window shows them (one program with
// test_merge_window.cpp).
#include "config_merge.h"
#include "merge_program.h"
#include "modal_helper.h"
#include "questions.h"
#include "test_main.h"
#include "uploadqueue.h"

#include <QMessageBox>
#include <QProcess>

using namespace merge_test;

// What the merge reports, its boxes shown as the main window's plain message box shows them.
struct BoxCaptured : Captured
{
    // The box is modal: exec() returns only when something closes it, so a test that expects a box
    // must queue its answer in a ModalHelper before it calls the merge. The lambda captures
    // nothing, so it does not depend on the lifetime of this object.
    BoxCaptured()
    {
        show_box = [](const QString &m) {
            QMessageBox box;
            box.setText(m);
            box.exec();
        };
    }
};

// Drives run_merge_program() alone first, then merge_config_file_step() with the real dialogs and
// mostly the real merge run behind its hooks. ModalHelper answers the boxes, Captured collects
// what is reported, and drain(queue) shows which jobs remain. The class is defined in a .cpp file,
// so its moc output has to be included at the end of this file.
class TestMergeStep : public QObject, private MergeProgram
{
    Q_OBJECT

private slots:
    void initTestCase() { set_up_merge_program(); }
    // Qt Test calls init() before each data row, not just before each function. The tests set
    // MERGE_* variables with qputenv(), which changes the whole process, and do not unset them
    // themselves, so a later row depends on this reset.
    void init() { reset_merge_program(); }

    // Whatever the file names hold, each path reaches the merge program as one argument, exactly
    // as it is; the program runs without a shell.
    void pathsReachTheProgramAsSingleArguments_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QStringList>("expected");
        // The script path is quoted so that it stays one token of the command. In the expected
        // lists {R}, {L} and {M} stand for the package's file, the device's copy and the merge
        // output; the test puts the real paths in their place.
        const QString s = quoted(script);
        QTest::newRow("built-in form") << s + " \"$REMOTE\" \"$MERGE\" \"$LOCAL\" -o \"$MERGE\""
                                       << QStringList{"{R}", "{M}", "{L}", "-o", "{M}"};
        // Without quotes a placeholder must still give one argument, whatever the name holds, so
        // the command has to be split before the paths are put in. --output=$MERGE keeps its
        // prefix and becomes a single argument.
        QTest::newRow("bare placeholders") << s + " $LOCAL $REMOTE --output=$MERGE -x"
                                           << QStringList{"{L}", "{R}", "--output={M}", "-x"};
        // Text around a placeholder inside quotes stays in the same argument, spaces included. The
        // two spaces before $MERGE separate arguments and must not produce an empty one: two
        // arguments are expected, not three.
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
        // The rows share one output path. Removing the file here makes the later check of its
        // content prove that this run created it.
        QFile::remove(output);
        // The replacements run one after another over the same text, so a path put in early is
        // searched again for the later tokens. The paths must therefore not contain {L} or {M}
        // themselves.
        for (QString &e : expected)
            e.replace("{R}", archive).replace("{L}", device).replace("{M}", output);

        BoxCaptured c;
        ModalHelper modal;
        // The current folder belongs to the whole process. It is put back before the first
        // QCOMPARE, because a failing check returns from the function at once and would leave the
        // later tests running in the wrong folder.
        const QString here = QDir::currentPath();
        QDir::setCurrent(work.path());
        const int result = run_merge_program(command, archive, device, output, c.out());
        QDir::setCurrent(here);

        // QProcess::UnknownError is 5, the value QProcess reports when no error has occurred. Here
        // it means that the program ran and ended normally.
        QCOMPARE(result, int(QProcess::UnknownError));
        QCOMPARE(recorded_arguments(), expected);
        QVERIFY(!QFileInfo::exists(work.path() + "/pwned"));
        QVERIFY(!QFileInfo::exists(root + "/pwned"));
        // The device copy became the merge output before the program ran.
        QCOMPARE(read_file(output), QByteArray("device\n"));
        // The whole list is compared, so any further info message fails the test. The log lines
        // below are looser: the first four are fixed in order, the others only have to be present.
        QCOMPARE(c.infos, QStringList{"Копирование: " + output});
        QCOMPARE(c.test_lines.mid(0, 4), QStringList({"Merge files", archive, device, output}));
        QVERIFY(c.test_lines.contains("settings_command:"));
        QVERIFY(c.test_lines.contains("merge-stdout\n"));
        QVERIFY(c.test_lines.contains("merge-stderr\n"));
        QVERIFY(c.boxes.isEmpty());
        QVERIFY(modal.unexpected().isEmpty());
    }

    // Results 0 to 5 are QProcess::ProcessError values: 0 is failed to start, 1 is crashed, 5 is
    // no error. 6 and 7 lie outside that enum and stand for an empty command and a non-zero exit
    // code.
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
        // The missing program's path contains a space and is quoted, so the start fails because
        // the file does not exist and not because the path was cut at the space.
        QTest::newRow("no such program") << "\"" + work.path() + "/no such merge\" $LOCAL"
                                         << QByteArray() << 0 << QStringList{start_error};
        // A command of nothing but blanks and tabs counts as empty. It gets its own result and its
        // own box instead of a failed start.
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
        // "MERGE_EXIT=3" is split into the name MERGE_EXIT and the value 3. Rows without a
        // variable must skip this, because splitting an empty array gives one element and at(1)
        // would be out of range.
        if (!env.isEmpty())
            qputenv(env.split('=').at(0).constData(), env.split('=').at(1));
        const QString device = work.path() + "/run/device/x.cfg";
        const QString output = work.path() + "/run/output/x.cfg";
        write_file(device, "device\n");
        ModalHelper modal;
        // One OK is queued for each expected box. A box too many shows up in unexpected(), a box
        // too few leaves an answer unused and fails allAnswered().
        for (int i = 0; i < boxes.size(); ++i)
            modal.press("OK");
        BoxCaptured c;
        QCOMPARE(run_merge_program(command, work.path() + "/run/a.cfg", device, output, c.out()),
                 result);
        QCOMPARE(c.boxes, boxes);
        QVERIFY(modal.unexpected().isEmpty());
        QVERIFY(modal.allAnswered());
        // Only the two real process errors are logged with their number, for example "Process
        // error occurred: 1" for the crash. Results 5, 6 and 7 are not checked for this line.
        if (result == 0 || result == 1)
            QVERIFY(c.test_lines.contains(QString("Process error occurred: %1").arg(result)));
        // Comparing the two booleans checks both directions: the exit code message must be there
        // for result 7 and must be absent for every other result.
        QCOMPARE(c.errors.contains("Программа слияния файлов завершилась с ошибкой (код 3)."),
                 result == 7);
        // The output is expected to hold the device's copy in every row, also where no program
        // could start. A caller therefore cannot take the existence of the output file as a sign
        // that a merge took place.
        QCOMPARE(read_file(output), QByteArray("device\n"));
    }

    // The configuration-file step: what the user is asked and what it leaves at the front of
    // the queue, for every way of answering.
    void configurationStep_data()
    {
        // An empty device value means that no device copy is written at all. The answers are given
        // in the order in which the boxes appear, and jobs lists what drain() returns afterwards,
        // as "command:file name".
        QTest::addColumn<QByteArray>("device");
        QTest::addColumn<bool>("empty_command");
        QTest::addColumn<QStringList>("answers");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QStringList>("jobs");
        QTest::addColumn<QString>("logged");
        const QByteArray differs = "speed=9600\nparity=odd\n";
        const QString n = nasty_name;
        const QString root_job = "upload_FTP_root:";
        const QString differ_q = "Файлы настройки " + n + " имеют отличия.";
        const QString write_q = "Записать отредактированный файл на устройство?";
        const QString empty_box = "Ошибка настройки команды слияния файлов. Пустая строка.";
        const QString overwrite_q = "Файл не отредактирован. Перезаписать файл на устройстве?";
        // With no copy from the device there is nothing to compare or overwrite, so the package's
        // file is queued for upload without a question.
        QTest::newRow("device copy missing")
            << QByteArray() << false << QStringList() << QStringList()
            << QStringList{"upload_FTP:" + n, root_job}
            << "T:Файл " + n + " на устройстве не обнаружен";
        // The device's bytes differ from the package's only by \r\n against \n. This must count as
        // identical: no question and no upload, just the root job that was already waiting.
        QTest::newRow("identical but for line ends")
            << QByteArray("speed=9600\r\nparity=even\r\n") << false << QStringList()
            << QStringList() << QStringList{root_job} << "T:Файл " + n + " на устройстве идентичен";
        QTest::newRow("overwrite")
            << differs << false << QStringList{"Перезаписать"} << QStringList{differ_q}
            << QStringList{"upload_FTP:" + n, root_job} << "E:Выбрана перезапись.";
        // The edited result goes out under its own command, upload_FTP_merged, while an overwrite
        // uses upload_FTP. The command in the queue is what tells the two apart.
        QTest::newRow("edit and write")
            << differs << false << QStringList{"Редактировать", "Да"}
            << QStringList{differ_q, write_q} << QStringList{"upload_FTP_merged:" + n, root_job}
            << "T:Выбрано: Да";
        QTest::newRow("edit, keep the device's file")
            << differs << false << QStringList{"Редактировать", "Нет"}
            << QStringList{differ_q, write_q} << QStringList{root_job} << "T:Выбрано: Нет";
        QTest::newRow("edit, question closed")
            << differs << false << QStringList{"Редактировать", "<close>"}
            << QStringList{differ_q, write_q} << QStringList{root_job} << "T:Выбрано: Нет";
        // The merge returns 6 for the empty command, so there is no edited file to offer. After
        // the error box the user is asked about overwriting instead, and Да queues the plain
        // upload_FTP job.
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
        QTest::newRow("closed") << differs << false << QStringList{"<close>"}
                                << QStringList{differ_q} << QStringList{root_job}
                                << "I:Выбранно пропустить";
        // Enter keeps the device's file, as closing the box does.
        QTest::newRow("enter") << differs << false << QStringList{"<enter>"}
                               << QStringList{differ_q} << QStringList{root_job}
                               << "I:Выбранно пропустить";
    }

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
        // The rows share this folder. Without the removal, a device copy from an earlier row could
        // turn the "device copy missing" case into a comparison.
        QDir(root + "/step").removeRecursively();
        const QString name = nasty_name;
        write_file(package + "resources/" + name, "speed=9600\nparity=even\n");
        const QString device_copy = temp + "device/" + name;
        if (!device.isEmpty())
            write_file(device_copy, device);
        // This text differs from both input files. Finding it in the output later shows that the
        // merge program wrote there, and that the file is not just the device's copy made before
        // the run.
        qputenv("MERGE_WRITE", "merged by the tool");

        // The step works on a queue whose front is its own merge_file job. None of the expected
        // lists contains merge_file, so the step has to take that job off and put its upload, if
        // there is one, ahead of upload_FTP_root.
        UploadQueue queue;
        queue.add("merge_file", name);
        queue.add("upload_FTP_root");
        ModalHelper modal;
        // All answers are queued before the step starts, because the step blocks in each box until
        // it is closed. Anything other than the two markers is taken as the caption of a button.
        for (const QString &a : answers) {
            if (a == "<close>")
                modal.closeWindow();
            else if (a == "<enter>")
                modal.pressEnter();
            else
                modal.press(a);
        }
        BoxCaptured c;
        MergeStepHooks hooks;
        MessageBoxQuestions dialogs;
        // The hooks keep only the address, so dialogs must live until the step has returned.
        hooks.questions = &dialogs;
        hooks.out = c.out();
        hooks.files_equal = [&](const QString &a, const QString &d) {
            return config_files_equal(a, d, c.out());
        };
        const QString command =
            empty_command ? QString() : quoted(script) + " \"$REMOTE\" \"$LOCAL\" -o \"$MERGE\"";
        // The real merge run is plugged in here, so the step sees the true result codes, such as 5
        // after a merge and 6 for the empty command.
        hooks.merge = [&](const QString &a, const QString &d, const QString &o) {
            return run_merge_program(command, a, d, o, c.out());
        };
        merge_config_file_step(queue, package, temp, name, hooks);

        QStringList shown;
        for (const ModalHelper::Seen &s : modal.seen()) {
            shown << s.text;
            // The empty command message comes through the plain box of BoxCaptured, which sets no
            // title. Only the questions are held to the title.
            if (s.text != "Ошибка настройки команды слияния файлов. Пустая строка.")
                QCOMPARE(s.title, QString("Выбор действия"));
        }
        QCOMPARE(shown, questions);
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join('\n')));
        QVERIFY(modal.allAnswered());
        QCOMPARE(drain(queue), jobs);
        // Drops the letter and the colon: "E:Выбрана перезапись." looks for "Выбрана перезапись."
        // in c.errors.
        const QString text = logged.mid(2);
        const QStringList &where = logged.startsWith("E:")   ? c.errors
                                   : logged.startsWith("I:") ? c.infos
                                                             : c.test_lines;
        QVERIFY2(where.contains(text), qPrintable(text));
        // Whatever was answered, the step removes the downloaded device copy, so it cannot be
        // mistaken for a fresh one at the next merge.
        QVERIFY(!QFileInfo::exists(device_copy));
        // value(1) gives an empty string when there are fewer than two answers, so short rows are
        // simply passed over. In "empty command, keep" the second answer is OK, not Нет, so the
        // output is not expected to hold merged text there.
        if (jobs.first().startsWith("upload_FTP_merged:") || answers.value(1) == "Нет")
            QCOMPARE(read_file(temp + "output/" + name), QByteArray("merged by the tool"));
        // The arguments are checked only where the merge program really ran: the files differed,
        // editing was chosen and the command was not empty.
        if (!device.isEmpty() && answers.value(0) == "Редактировать" && !empty_command)
            QCOMPARE(recorded_arguments(), QStringList({package + "resources/" + name, device_copy,
                                                        "-o", temp + "output/" + name}));
    }

    // Before choosing, the user reads which lines differ, each marked as the device's or the
    // package's, exactly as they are in the files (markup included); Enter keeps the device's.
    void configurationQuestionShowsTheDifferences()
    {
        const QString package = root + "/shown/package/";
        const QString temp = root + "/shown/temp/";
        QDir(root + "/shown").removeRecursively();
        write_file(package + "resources/network.cfg",
                   "ip = 192.168.0.10\r\nmask = 255.255.0.0\r\n<b>gw</b> = 1\r\n");
        write_file(temp + "device/network.cfg",
                   "ip = 169.254.241.1\nmask = 255.255.0.0\n<a href=\"x\">gw</a> = 1\n");
        UploadQueue queue;
        queue.add("merge_file", "network.cfg");
        queue.add("upload_FTP_root");
        ModalHelper modal;
        modal.pressEnter();
        BoxCaptured c;
        MergeStepHooks hooks;
        MessageBoxQuestions dialogs;
        hooks.questions = &dialogs;
        hooks.out = c.out();
        hooks.files_equal = [&](const QString &a, const QString &d) {
            return config_files_equal(a, d, c.out());
        };
        // Enter is expected to skip the merge, so a fixed result of 5, a normal run, is enough
        // here.
        hooks.merge = [](const QString &, const QString &, const QString &) { return 5; };
        merge_config_file_step(queue, package, temp, "network.cfg", hooks);

        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join('\n')));
        QCOMPARE(modal.seen().size(), 1);
        const ModalHelper::Seen &asked = modal.seen().first();
        QCOMPARE(asked.title, QString("Выбор действия"));
        QCOMPARE(asked.text, QString("Файлы настройки network.cfg имеют отличия."));
        // The full text is compared, so numbering, order, alignment and the literal tags all
        // count. The device's line comes before the package's in each pair.
        QCOMPARE(asked.informative,
                 QString("Отличаются строки (всего 2):\n"
                         "Строка 1:\n"
                         "  на устройстве: «ip = 169.254.241.1»\n"
                         "  в пакете:      «ip = 192.168.0.10»\n"
                         "Строка 3:\n"
                         "  на устройстве: «<a href=\"x\">gw</a> = 1»\n"
                         "  в пакете:      «<b>gw</b> = 1»\n"
                         "\n"
                         "«Пропустить» оставляет файл устройства как есть,\n"
                         "«Перезаписать» заменяет его файлом пакета."));
        QCOMPARE(asked.pressed, QString("<Enter>"));
        QCOMPARE(drain(queue), QStringList{"upload_FTP_root:"});
        QVERIFY(c.infos.contains("Выбранно пропустить"));
        QVERIFY(c.errors.isEmpty());
    }

    // A merge program that fails or crashes leaves nothing to write: no question, the device
    // keeps its file, and the run hears of it.
    void failedMergeLeavesTheDeviceFile_data()
    {
        QTest::addColumn<QByteArray>("env");
        QTest::addColumn<QStringList>("shown");
        QTest::newRow("exit 3") << QByteArray("MERGE_EXIT=3") << QStringList();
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
        // The text for the output is set together with the failure, so the step must go by the
        // result code and not by what the output file holds.
        qputenv("MERGE_WRITE", "half a merge");
        qputenv(env.split('=').at(0).constData(), env.split('=').at(1));
        UploadQueue queue;
        queue.add("merge_file", "m.cfg");
        queue.add("upload_FTP_root");
        ModalHelper modal;
        modal.press("Редактировать");
        // Only the crash opens a box. Exit code 3 is reported without one, so that row queues no
        // OK.
        for (int i = 0; i < shown.size(); ++i)
            modal.press("OK");
        BoxCaptured c;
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
        // The hook receives a short phrase, while the error list gets the full sentence saying
        // that the device's file is unchanged. Both are checked below.
        hooks.failed = [&](const QString &what) { failures << what; };
        merge_config_file_step(queue, package, temp, "m.cfg", hooks);
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join('\n')));
        QVERIFY(modal.allAnswered());
        QStringList texts;
        for (const ModalHelper::Seen &s : modal.seen())
            texts << s.text;
        QCOMPARE(texts, QStringList{"Файлы настройки m.cfg имеют отличия."} + shown);
        QCOMPARE(drain(queue), QStringList{"upload_FTP_root:"});
        QVERIFY(c.errors.contains(
            "Слияние файла m.cfg не выполнено: файл на устройстве оставлен без изменений."));
        QCOMPARE(failures, QStringList{"слияние файла m.cfg не выполнено"});
    }

    // Both folders lead to the same outside file: temp/device/../../outside.cfg and
    // package/resources/../../outside.cfg each come out as /escape/outside.cfg. Since the step
    // deletes the device copy when it is done, the name has to be refused before any file is
    // touched.
    void stepRefusesANameThatLeavesItsFolder()
    {
        const QString temp = root + "/escape/temp/";
        write_file(root + "/escape/outside.cfg", "keep");
        UploadQueue queue;
        queue.add("merge_file", "../../outside.cfg");
        queue.add("upload_FTP_root");
        BoxCaptured c;
        MergeStepHooks hooks;
        MessageBoxQuestions dialogs;
        hooks.questions = &dialogs;
        hooks.out = c.out();
        // The stubs report a difference and a successful merge, so nothing but the refusal of the
        // name can keep the question and the upload job from appearing.
        hooks.files_equal = [](const QString &, const QString &) { return false; };
        hooks.merge = [](const QString &, const QString &, const QString &) { return 5; };
        ModalHelper modal;
        merge_config_file_step(queue, root + "/escape/package/", temp, "../../outside.cfg", hooks);
        // The refused job is dropped and the rest of the queue stays, so one bad name does not
        // hold up the jobs behind it.
        QCOMPARE(drain(queue), QStringList{"upload_FTP_root:"});
        QCOMPARE(c.errors.size(), 1);
        QVERIFY(modal.seen().isEmpty());
        QCOMPARE(read_file(root + "/escape/outside.cfg"), QByteArray("keep"));
    }
};

// Declared by hand because there is no header for it. The signature must match what
// TOVRA_TEST_CLASS_RUNNER defines in the other file, or the program does not link.
int run_TestMergeWindow(int argc, char **argv); // test_merge_window.cpp
TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestMergeStep, run_TestMergeWindow)
#include "test_merge_step.moc"
