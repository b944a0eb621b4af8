/*
 * Decides, for one configuration file, whether the copy from the package replaces the one on the
 * device, is merged with it or stays unused. The merge step compares both copies line by line;
 * when they differ it shows the user the differing lines and turns the answer into an upload
 * command at the front of the queue, or into none. Editing runs an external merge program on a
 * third file that starts as a copy of the device's, and its result code decides which question
 * follows. Comparison and merge reach the step through its hooks, and messages go through
 * MergeOutput.
 */
#include "config_merge.h"

#include "job_command.h"
#include "job_run_answerer.h"
#include "package_layout.h"
#include "settings_adapter.h"
#include "uploadqueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextCodec>

namespace {

// One line without its end (LF or CR LF); an ended file gives an empty line.
QByteArray next_line(QFile &file)
{
    QByteArray line = file.readLine();
    // Dropping the line end here makes "a\r\n", "a\n" and a last "a" without an end compare as the
    // same line, so a mere change of line ends is not reported as a difference.
    if (line.endsWith('\n'))
        line.chop(1);
    if (line.endsWith('\r'))
        line.chop(1);
    return line;
}

// A line as the user reads it: UTF-8 when it is, else the code page of the device's names;
// control characters made visible, a long line cut.
QString shown_line(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QString text =
        QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    // Both counters are needed: a sequence broken in the middle counts as invalid, while one cut
    // off by the end of the line is only left over in the converter's state.
    if (state.invalidChars > 0 || state.remainingChars > 0)
        text = QTextCodec::codecForName("Windows-1251")->toUnicode(bytes);
    QString shown;
    for (const QChar c : text) {
        // Tested before the category, because a tab is a control character too and would otherwise
        // become U+FFFD.
        if (c == '\t')
            shown += "\\t";
        else if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            shown += QChar(0xFFFD);
        else
            shown += c;
    }
    constexpr int longest = 80;
    // Measured after the replacements, so a tab counts as two characters; the ellipsis and the
    // quotation marks come on top of the 80.
    if (shown.size() > longest)
        shown = shown.left(longest) + QChar(0x2026);
    return "«" + shown + "»";
}

// How a command is shown in the log: arguments with blanks or quotes in double quotes.
QString shown_command(const QStringList &arguments)
{
    QStringList shown;
    for (const QString &a : arguments) {
        // An empty argument is quoted as well, or it would vanish between two blanks. A quote
        // inside becomes three, which is how QProcess::splitCommand spells a literal one: a"b is
        // shown as "a"""b".
        if (a.isEmpty() || a.contains(QRegExp("[\\s\"]")))
            shown << '"' + QString(a).replace('"', "\"\"\"") + '"';
        else
            shown << a;
    }
    return shown.join(' ');
}

bool ask_yes_no(QuestionKind kind, const QString &question, const MergeOutput &out,
                JobRunQuestions &questions)
{
    out.test_log(question);
    const Reply reply = questions.askYesNo(kind, "Выбор действия", question);
    out.test_log(reply == Reply::Yes  ? "Выбрано: Да"
                 : reply == Reply::No ? "Выбрано: Нет"
                                      : "Нет ответа");
    // No answer counts as a refusal, so nothing that depends on this question happens without an
    // explicit yes.
    return reply == Reply::Yes;
}

// A configuration file's name comes from the package; it names a file directly in a folder.
bool is_plain_file_name(const QString &name)
{
    // The name is appended to folder paths as it stands, so a slash or ".." would lead out of the
    // folder meant for it.
    return !name.isEmpty() && name != "." && name != ".." && !name.contains('/');
}

} // namespace

// A file that cannot be opened makes the result false, so the caller asks the user instead of
// taking the files for identical. The loop does not stop at the first difference: the remaining
// pairs still go to the test log.
bool config_files_equal(const QString &archive_full_name, const QString &device_full_name,
                        const MergeOutput &out)
{
    out.test_log("Compare files");
    QFile device(device_full_name);
    QFile archive(archive_full_name);
    if (!device.open(QIODevice::ReadOnly) || !archive.open(QIODevice::ReadOnly))
        return false;
    // Lines are compared as bytes: decoding first would make two different lines in a code
    // page other than the locale's look alike.
    bool equal = true;
    while (!device.atEnd() || !archive.atEnd()) {
        const QByteArray d = next_line(device);
        const QByteArray a = next_line(archive);
        out.test_log(QString::fromUtf8(d) + "##" + QString::fromUtf8(a));
        if (d != a) {
            out.test_log("ahtung!");
            equal = false;
        }
    }
    return equal;
}

// Returns the text for the question, or an empty string when no line differs or a file cannot be
// opened. Lines are paired by number, not aligned: one line inserted near the top can make the
// lines after it differ too.
QString config_file_differences(const QString &archive_full_name, const QString &device_full_name,
                                int shown)
{
    QFile device(device_full_name);
    QFile archive(archive_full_name);
    if (!device.open(QIODevice::ReadOnly) || !archive.open(QIODevice::ReadOnly))
        return QString();
    const QString ended = "(нет строки: файл закончился)";
    QStringList listed;
    int differing = 0;
    for (int number = 1; !device.atEnd() || !archive.atEnd(); ++number) {
        // Asked before reading: after next_line the flag would already be true for a file's last
        // real line, and that line would be shown as missing.
        const bool device_ended = device.atEnd();
        const bool archive_ended = archive.atEnd();
        const QByteArray d = next_line(device);
        const QByteArray a = next_line(archive);
        if (d == a)
            continue;
        // Counting goes on past the limit so that the heading can give the total: with shown = 2
        // and five differing lines, two are listed and the heading says 5 and 2.
        if (++differing > shown)
            continue;
        listed << QString("Строка %1:").arg(number)
               << "  на устройстве: " + (device_ended ? ended : shown_line(d))
               << "  в пакете:      " + (archive_ended ? ended : shown_line(a));
    }
    if (differing == 0)
        return QString();
    const QString head =
        differing > shown
            ? QString("Отличаются строки (всего %1, показаны первые %2):").arg(differing).arg(shown)
            : QString("Отличаются строки (всего %1):").arg(differing);
    return (QStringList{head} + listed).join('\n');
}

QStringList merge_command_arguments(const QString &command, const QString &archive_file_path,
                                    const QString &device_file_path,
                                    const QString &output_file_path)
{
    const QList<QPair<QString, QString>> placeholders = {
        {"$REMOTE", archive_file_path}, {"$LOCAL", device_file_path}, {"$MERGE", output_file_path}};
    QStringList arguments;
    // Split first and filled in afterwards, so a path with blanks stays one argument without
    // quotes in the setting.
    for (const QString &part : QProcess::splitCommand(command)) {
        QString argument;
        int i = 0;
        while (i < part.size()) {
            bool replaced = false;
            for (const auto &p : placeholders) {
                // Matches at any position of an argument: "--out=$MERGE" keeps its prefix and
                // "$LOCAL.bak" gets the path plus ".bak". Only the setting's text is scanned, so a
                // path that itself contains "$LOCAL" is not expanded again.
                if (part.midRef(i).startsWith(p.first)) {
                    argument += p.second;
                    i += p.first.size();
                    replaced = true;
                    break;
                }
            }
            if (!replaced)
                argument += part[i++];
        }
        arguments << argument;
    }
    return arguments;
}

// Returns merge_command_empty, merge_program_failed or a QProcess::ProcessError as int. Success is
// QProcess::UnknownError, not 0, which is FailedToStart. Blocks until the program has ended.
int run_merge_program(const QString &command, const QString &archive_file_path,
                      const QString &device_file_path, const QString &output_file_path,
                      const MergeOutput &out)
{
    out.test_log("Merge files");
    out.test_log(archive_file_path);
    out.test_log(device_file_path);
    out.test_log(output_file_path);

    QDir().mkpath(QFileInfo(output_file_path).absolutePath());
    if (QFileInfo::exists(device_file_path)) {
        out.log(QString("Копирование: %1").arg(output_file_path), true);
        // QFile::copy refuses to overwrite, so an output left by an earlier merge has to go first.
        QFile::remove(output_file_path);
        QFile::copy(device_file_path, output_file_path);
    } else {
        out.log(QString("Файл: %1. Необнаружен.").arg(device_file_path), false);
    }

    if (command.trimmed().isEmpty()) {
        const QString msg = "Ошибка настройки команды слияния файлов. Пустая строка.";
        out.message_box(msg);
        out.test_log(msg);
        return merge_command_empty;
    }

    QStringList arguments =
        merge_command_arguments(command, archive_file_path, device_file_path, output_file_path);
    out.test_log("settings_command:");
    out.test_log(shown_command(arguments));

    // Started directly, never through a shell.
    QProcess process;
    process.setProgram(arguments.isEmpty() ? QString() : arguments.takeFirst());
    process.setArguments(arguments);
    process.start();
    // With its input closed, a program that reads standard input gets an end of file instead of
    // waiting for ever.
    if (process.waitForStarted(-1))
        process.closeWriteChannel();
    process.waitForFinished(-1);
    // UnknownError is the value QProcess starts with, so here it means that neither the start nor
    // the run failed.
    if (process.error() != QProcess::UnknownError) {
        out.test_log(QString("Process error occurred: %1").arg(int(process.error())));
        out.message_box(
            "Ошибка запуска программы слияния файлов. Проверьте настройки и расположение.");
    }
    out.test_log(QString::fromLocal8Bit(process.readAllStandardOutput()));
    out.test_log(QString::fromLocal8Bit(process.readAllStandardError()));
    if (process.error() == QProcess::UnknownError && process.exitCode() != 0) {
        // Its output is whatever it left: not something to put on the device.
        out.log(QString("Программа слияния файлов завершилась с ошибкой (код %1).")
                    .arg(process.exitCode()),
                false);
        return merge_program_failed;
    }
    return int(process.error());
}

int run_merge_in_force(const QString &archive_file_path, const QString &device_file_path,
                       const QString &output_file_path, const MergeOutput &out)
{
    SettingsAdapter settings;
    // An empty user command is not replaced by the default one; run_merge_program reports it.
    const QString command =
        settings.merge_user ? settings.merge_command_user : settings.merge_command_default;
    return run_merge_program(command, archive_file_path, device_file_path, output_file_path, out);
}

void merge_config_file_step(UploadQueue &queue, const QString &package_path,
                            const QString &temp_path, const QString &file_name,
                            const MergeStepHooks &hooks)
{
    const MergeOutput &out = hooks.out;
    // Done ahead of every return and every add_first below, so no way out of the step skips it.
    queue.dequeue();
    if (!is_plain_file_name(file_name)) {
        out.log(QString("Недопустимое имя файла настройки: %1").arg(file_name), false);
        return;
    }
    const QString archive_copy = PackageLayout(package_path).resource(file_name);
    const QString device_copy = merge_device_folder(temp_path) + file_name;
    const QString merge_output = merge_output_folder(temp_path) + file_name;

    // No copy means there is nothing to compare or lose, so the package's file is queued without a
    // question.
    if (!QFileInfo::exists(device_copy)) {
        out.test_log(QString("Файл %1 на устройстве не обнаружен").arg(file_name));
        queue.add_first(JobCommand::UploadFtp, file_name);
        return;
    }

    if (hooks.files_equal(archive_copy, device_copy)) {
        out.test_log(QString("Файл %1 на устройстве идентичен").arg(file_name));
    } else {
        const QString question = QString("Файлы настройки %1 имеют отличия.").arg(file_name);
        out.test_log(QString("Выбор действия: %1").arg(question));
        QStringList details{config_file_differences(archive_copy, device_copy)};
        // The list of differences is empty when a file could not be read; dropping it avoids a
        // blank paragraph above the explanation.
        details.removeAll(QString());
        details << "«Пропустить» оставляет файл устройства как есть,\n«Перезаписать» заменяет "
                   "его файлом пакета.";
        // Enter keeps the device's own file: the package's may cut it off the network; no one
        // to answer takes the escape's way, the device keeps its file as well.
        AnswerButton skip{"Пропустить", true};
        skip.is_default = true;
        const int answer = hooks.questions->chooseWithDetails(
            QuestionKind::ConfigurationDiffers, "Выбор действия", question, details.join("\n\n"),
            {{"Перезаписать"}, {"Редактировать"}, skip}, ConfigurationKeep);
        if (answer == ConfigurationOverwrite) {
            out.log("Выбрана перезапись.", false);
            queue.add_first(JobCommand::UploadFtp, file_name);
        } else if (answer == ConfigurationEdit) {
            out.log("Выбрано редактировать.", true);
            const int merged = hooks.merge(archive_copy, device_copy, merge_output);
            if (merged == int(QProcess::UnknownError)) {
                // The program ended with exit code 0, which does not prove that the user wants the
                // result, so the merged file is queued only after a yes.
                if (ask_yes_no(QuestionKind::WriteEditedConfiguration,
                               "Записать отредактированный файл на устройство?", out,
                               *hooks.questions))
                    queue.add_first(JobCommand::UploadFtpMerged, file_name);
            } else if (merged == merge_program_failed || merged == int(QProcess::Crashed)) {
                out.log(QString("Слияние файла %1 не выполнено: файл на устройстве оставлен без "
                                "изменений.")
                            .arg(file_name),
                        false);
                if (hooks.failed)
                    hooks.failed(QString("слияние файла %1 не выполнено").arg(file_name));
            } else if (ask_yes_no(QuestionKind::OverwriteUneditedConfiguration,
                                  "Файл не отредактирован. Перезаписать файл на устройстве?", out,
                                  *hooks.questions)) {
                // Reached when the command is empty or the program did not start, for example. The
                // output is then no edited file, so the package's own file is what gets offered.
                queue.add_first(JobCommand::UploadFtp, file_name);
            }
        } else {
            out.log("Выбранно пропустить", true);
        }
    }
    // The presence of this copy is what tells the step that the device has the file, so a stale
    // one must not remain. The merge output is left in place for the upload that may have been
    // queued.
    QFile::remove(device_copy);
}
