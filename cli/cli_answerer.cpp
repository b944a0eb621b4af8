/*
 * Answers the program's questions from command-line options and turns its log, progress and
 * messages into terminal text or JSON lines. CliAnswerer decides and remembers: a question goes
 * through answerFor(), is reported by question(), and ends in leaveUnanswered() when the options
 * do not settle it. CliOutput does the printing, with results on stdout and the progress bar on
 * stderr, and its mutex keeps lines from different threads whole. The texts are matched as
 * substrings of the Russian wording, so a changed question silently loses its answer.
 */
#include "cli_answerer.h"

#include "file_log.h"

#include <QJsonDocument>
#include <QRegularExpression>

#include <cstdio>
#include <unistd.h>

namespace {

const char *const put_in_dfu_mode =
    "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.";
const char *const connect_device = "Подключите устройство и нажмите кнопку 'Повторить'.";

void to_file(const QString &text)
{
    if (global_log)
        global_log->write(text);
}

} // namespace

// Line breaks and h4 tags become newlines before the other tags are stripped, or the lines would
// run together. Text without '<' is returned as it is, entities included.
QString plain_text(const QString &html)
{
    if (!html.contains('<'))
        return html;
    QString text = html;
    text.replace(QRegularExpression("<br\\s*/?>|</?h4>"), "\n");
    text.remove(QRegularExpression("<[^>]*>"));
    // &amp; goes last: "&amp;lt;" must end as "&lt;", not be decoded twice into "<".
    text.replace("&nbsp;", " ").replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&");
    QStringList lines;
    for (const QString &l : text.split('\n'))
        if (!l.trimmed().isEmpty())
            lines << l.trimmed();
    return lines.join('\n');
}

// The bar is drawn with control sequences, so it needs a terminal on stderr and is off in JSON
// mode.
CliOutput::CliOutput(bool json) : as_json(json), bar(!json && ::isatty(2)) {}

// Takes no lock itself; the callers here already hold the mutex. The flush lets a reader on a pipe
// see each line at once.
void CliOutput::write(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

void CliOutput::line(const QString &text, bool success)
{
    to_file(text);
    QMutexLocker lock(&mutex);
    if (as_json) {
        QJsonObject o{{"type", "log"}, {"text", text}, {"success", success}};
        write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    // The bar has no newline of its own, so it is erased first or the text would land on the same
    // terminal row.
    if (bar_shown) {
        std::fputs("\r\033[K", stderr);
        bar_shown = false;
    }
    write(text.toUtf8() + '\n');
}

void CliOutput::diagnostic(const QString &text) { to_file(text); }

void CliOutput::object(const QJsonObject &o)
{
    QMutexLocker lock(&mutex);
    if (as_json)
        write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
}

void CliOutput::progress(const QString &label, qint64 value, qint64 maximum)
{
    QMutexLocker lock(&mutex);
    if (as_json) {
        QJsonObject o{{"type", "progress"}, {"label", label}, {"value", value},
                      {"maximum", maximum}};
        write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    if (!bar)
        return;
    const int width = 30;
    // Cells filled out of 30: 50 of 100 gives 50 * 30 / 100 = 15. A maximum of 0, as
    // progressBusy() sends, draws an empty bar instead of dividing by zero.
    const int filled = maximum > 0 ? int(qBound<qint64>(0, value * width / maximum, width)) : 0;
    const QString shown = QString("\r\033[K%1 [%2%3]")
                              .arg(label, QString(filled, '#'), QString(width - filled, '.'));
    std::fputs(shown.toUtf8().constData(), stderr);
    std::fflush(stderr);
    bar_shown = true;
}

void CliOutput::progressDone()
{
    QMutexLocker lock(&mutex);
    if (bar_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        bar_shown = false;
    }
}

CliAnswerer::CliAnswerer(const CliOptions &options_, CliOutput &out_)
    : options(options_), out(out_)
{
}

// Picks the last run's closing line and the archive path out of the log text. The inner block
// releases seen_mutex before printing, so it is not held while waiting for the output's lock.
void CliAnswerer::log(const QString &line, bool success)
{
    {
        QMutexLocker lock(&seen_mutex);
        if (line.startsWith("Загрузка завершена"))
            last_run_line = line;
        else if (line.startsWith("Архивирование: "))
            archive_path = line.mid(QString("Архивирование: ").size());
    }
    out.line(line, success);
}

QString CliAnswerer::lastRunLine() const
{
    QMutexLocker lock(&seen_mutex);
    return last_run_line;
}

QString CliAnswerer::archivePath() const
{
    QMutexLocker lock(&seen_mutex);
    return archive_path;
}

void CliAnswerer::diagnostic(const QString &line) { out.diagnostic(line); }

// An empty result means that the options give no answer. Order matters: downgrade and device type
// have options of their own and return first, so the general yes cannot approve them even if their
// text also asks "продолжить?".
QString CliAnswerer::answerFor(const QString &text) const
{
    if (text.contains("более ранней версии"))
        return options.allow_downgrade ? "Да" : QString();
    if (text.contains("Несоответствие типа устройства") ||
        text.contains("Несоответствие модификации устройства"))
        return options.allow_other_type ? "Да" : QString();
    if (text.contains("Файлы настройки") && text.contains("имеют отличия")) {
        if (options.config == "keep")
            return "Пропустить";
        if (options.config == "overwrite")
            return "Перезаписать";
        // Any value but keep or overwrite leaves the choice open.
        return QString();
    }
    // An erase asked for by name is answered by the command itself.
    if (text.startsWith("Вы стираете"))
        return options.command == "erase" || options.yes ? "Да" : QString();
    if (text.contains("продолжить?", Qt::CaseInsensitive))
        return options.yes ? "Да" : QString();
    return QString();
}

void CliAnswerer::question(const QString &title, const QString &text, const QString &answer)
{
    const QString plain = plain_text(text);
    to_file(QString("Вопрос: %1").arg(plain));
    if (out.json()) {
        QJsonObject o{{"type", "question"}, {"title", title}, {"text", plain},
                      {"answered", !answer.isEmpty()}};
        // An unanswered question carries a JSON null here, beside "answered": false.
        o["answer"] = answer.isEmpty() ? QJsonValue() : QJsonValue(answer);
        out.object(o);
        // object() does not write to the log file, unlike line(), so the answer is logged here.
        to_file(answer.isEmpty() ? QString("Нет ответа.") : QString("Ответ: %1").arg(answer));
        return;
    }
    out.line(QString("Вопрос: %1").arg(plain), false);
    if (answer.isEmpty())
        out.line("Ответ не задан параметрами командной строки.", false);
    else
        out.line(QString("Ответ: %1").arg(answer), true);
}

void CliAnswerer::leaveUnanswered(const QString &text)
{
    // Keeps the first unanswered question, while the callback runs for each one.
    if (unanswered_question.isEmpty())
        unanswered_question = plain_text(text);
    if (on_unanswered)
        on_unanswered(plain_text(text));
}

// Returns an index into buttons. An answer that matches no button counts as none.
int CliAnswerer::choose(const QString &title, const QString &text,
                        const QList<AnswerButton> &buttons, int escape)
{
    auto index_of = [&buttons](const QString &name) {
        for (int i = 0; i < buttons.size(); ++i)
            if (buttons[i].text == name)
                return i;
        return -1;
    };
    QString answer = answerFor(text);
    const bool retry_question = index_of("Повторить") >= 0 && index_of("Отмена") >= 0;
    if (answer.isEmpty() && retry_question) {
        // Nobody is there to press the boot button or to try again: the run stops.
        if (text.contains(put_in_dfu_mode) || text.contains(connect_device))
            no_device = true;
        // Cancelling a retry is a real answer: it returns below without being recorded as
        // unanswered.
        answer = "Отмена";
    }
    int index = answer.isEmpty() ? -1 : index_of(answer);
    question(title, text, index >= 0 ? answer : QString());
    if (index >= 0)
        return index;
    leaveUnanswered(text);
    // Fallback order: the escape button, the first rejecting button, then the last one; an empty
    // list gives -1.
    if (escape >= 0)
        return escape;
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i].rejects)
            return i;
    return buttons.size() - 1;
}

bool CliAnswerer::confirm(const QString &title, const QString &text, bool)
{
    const QString answer = answerFor(text);
    question(title, text, answer);
    // Anything but "Да" is a refusal and is recorded as unanswered.
    if (answer == "Да")
        return true;
    leaveUnanswered(text);
    return false;
}

bool CliAnswerer::askYesNo(const QString &title, const QString &text)
{
    return confirm(title, text, false);
}

void CliAnswerer::inform(const QString &text, bool warning)
{
    const QString plain = plain_text(text);
    if (out.json())
        out.object(QJsonObject{{"type", "message"}, {"text", plain}, {"warning", warning}});
    else
        out.line(plain, !warning);
}

void CliAnswerer::progressBusy() { out.progress(progress_label, 0, 0); }

// The label is kept because later value, step and busy calls bring none.
void CliAnswerer::progressStart(const QString &label)
{
    progress_label = label;
    out.progress(label, 0, 100);
}

void CliAnswerer::progressLabel(const QString &label) { progressStart(label); }

void CliAnswerer::progressValue(qint64 value, qint64 maximum)
{
    out.progress(progress_label, value, maximum);
}

// Steps run on a scale of 25, so step 5 fills 5 * 30 / 25 = 6 cells.
void CliAnswerer::progressStep(int step) { out.progress(progress_label, step, 25); }

void CliAnswerer::progressPercent(const QString &label, int percent)
{
    progress_label = label;
    out.progress(label, percent, 100);
}

void CliAnswerer::progressBarHide() { out.progressDone(); }

void CliAnswerer::progressHide() { out.progressDone(); }
