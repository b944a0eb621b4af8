/*
 * Stands in for the user of a run: questions, log lines and progress reach CliAnswerer, which
 * decides from the parsed options and hands the words to CliOutput. CliOutput writes plain text or
 * one JSON object per line, under a mutex so that output from several threads does not mix.
 * Decisions go by a question's kind; its text is only shown. A question the flags leave open
 * returns a "no one to ask" value, and exit_status later maps the run's end to the process status.
 */
#include "cli_answerer.h"

#include "file_log.h"

#include <QJsonDocument>

#include <cstdio>
#include <unistd.h>

namespace {

// Without a log object the text is dropped here, so callers need no check of their own.
void to_file(const QString &text)
{
    if (global_log)
        global_log->write(text);
}

// The tool's own words for the retry question, by its kind: the window's ask the user to press
// its button, the tool's name the command to run again. A failed step's text is the failure
// itself, shown as it is.
QString retry_words(QuestionKind kind, const QString &text)
{
    switch (kind) {
    case QuestionKind::RetryNotInBootloader:
        return "Устройство не в режиме обновления ПО: переведите его в режим обновления ПО и "
               "повторите команду.";
    case QuestionKind::RetryNotOnNetwork:
        return "Устройство не отвечает в сети: подключите его и повторите команду.";
    default:
        return text;
    }
}

// The configuration question's answer as the tool gives it: by its flag, not by the window's
// button.
QString configuration_answer(int index)
{
    // Every index but ConfigurationKeep reads as overwrite, so the caller must rule out "no
    // answer" first, as choose does.
    return index == ConfigurationKeep ? QString("оставить файл устройства (--config keep)")
                                      : QString("заменить его файлом пакета (--config overwrite)");
}

} // namespace

// The terminal test is on descriptor 2, where the bar is drawn: redirecting standard output alone
// leaves the bar on.
CliOutput::CliOutput(bool json) : as_json(json), bar(!json && ::isatty(2)) {}

// Takes no lock: callers already hold the mutex, which is not recursive, so locking here again
// would deadlock.
void CliOutput::write(const QByteArray &bytes)
{
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    // A pipe is block-buffered; without the flush a program reading the output would get its lines
    // late.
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
    // The bar ends without a newline, so its row is wiped (return to column one, clear to the end)
    // before the text is printed. The next progress call draws it again.
    if (bar_shown) {
        std::fputs("\r\033[K", stderr);
        bar_shown = false;
    }
    write(text.toUtf8() + '\n');
}

void CliOutput::diagnostic(const QString &text) { to_file(text); }

// Does nothing in plain mode, so callers test json() and use line() for the plain form.
void CliOutput::object(const QJsonObject &o)
{
    QMutexLocker lock(&mutex);
    if (as_json)
        write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
}

void CliOutput::progress(const QString &label, qint64 value, qint64 maximum)
{
    QMutexLocker lock(&mutex);
    // JSON readers get the raw value and maximum, not a scaled share.
    if (as_json) {
        QJsonObject o{{"type", "progress"}, {"label", label}, {"value", value},
                      {"maximum", maximum}};
        write(QJsonDocument(o).toJson(QJsonDocument::Compact) + '\n');
        return;
    }
    if (!bar)
        return;
    const int width = 30;
    // 50 of 100 fills 15 of the 30 cells. A maximum of 0 gives an empty bar instead of a division
    // by zero, and a value past the maximum stops at 30, which keeps width - filled from going
    // negative.
    const int filled = maximum > 0 ? int(qBound<qint64>(0, value * width / maximum, width)) : 0;
    // The three strings go in with one arg call, so a percent sign in the label is not taken for a
    // placeholder.
    const QString shown = QString("\r\033[K%1 [%2%3]")
                              .arg(label, QString(filled, '#'), QString(width - filled, '.'));
    std::fputs(shown.toUtf8().constData(), stderr);
    std::fflush(stderr);
    bar_shown = true;
}

void CliOutput::progressDone()
{
    QMutexLocker lock(&mutex);
    // bar_shown is set only when a bar is drawn, so repeated calls, and calls in JSON mode, print
    // nothing.
    if (bar_shown) {
        std::fputs("\r\033[K", stderr);
        std::fflush(stderr);
        bar_shown = false;
    }
}

// The options are copied, but the output is held by reference and must outlive this object.
CliAnswerer::CliAnswerer(const CliOptions &options_, CliOutput &out_)
    : options(options_), out(out_)
{
}

void CliAnswerer::log(const QString &line, bool success) { out.line(line, success); }

void CliAnswerer::diagnostic(const QString &line) { out.diagnostic(line); }

// The switch has no default, so a compiler can warn about a kind added later; until it is listed,
// such a kind falls through to false, the cautious result.
bool CliAnswerer::answersYes(QuestionKind kind) const
{
    switch (kind) {
    case QuestionKind::Downgrade:
        return options.allow_downgrade;
    case QuestionKind::OtherDeviceType:
    case QuestionKind::OtherModification:
        return options.allow_other_type;
    case QuestionKind::EraseSystem:
    case QuestionKind::EraseApplication:
        // An erase asked for by name is answered by the command itself.
        return options.command == "erase" || options.yes;
    case QuestionKind::ImageWithoutInformation:
    case QuestionKind::DeviceWithoutSoftware:
    case QuestionKind::DeviceSoftwareIncomplete:
    case QuestionKind::DeviceWithoutInformation:
    case QuestionKind::SystemSoftwareComparison:
        return options.yes;
    case QuestionKind::RetryNotInBootloader:
    case QuestionKind::RetryNotOnNetwork:
    case QuestionKind::RetryFailedStep:
    // Going on after a step that could not be done, without the backup or a component, is
    // not what --yes was given for.
    case QuestionKind::ContinueAfterMissingImage:
    case QuestionKind::ContinueAfterFailedBackup:
    case QuestionKind::ConfigurationDiffers:
    case QuestionKind::WriteEditedConfiguration:
    case QuestionKind::OverwriteUneditedConfiguration:
    case QuestionKind::StartFromBootloader:
    case QuestionKind::SeveralDevices:
        break;
    }
    return false;
}

QString answering_flag(QuestionKind kind)
{
    switch (kind) {
    case QuestionKind::Downgrade:
        return "--allow-downgrade";
    case QuestionKind::OtherDeviceType:
    case QuestionKind::OtherModification:
        return "--allow-other-type";
    case QuestionKind::ConfigurationDiffers:
        return "--config keep|overwrite";
    // The erase command answers the two erase kinds by itself, so for them the flag matters to
    // other commands.
    case QuestionKind::EraseSystem:
    case QuestionKind::EraseApplication:
    case QuestionKind::ImageWithoutInformation:
    case QuestionKind::DeviceWithoutSoftware:
    case QuestionKind::DeviceSoftwareIncomplete:
    case QuestionKind::DeviceWithoutInformation:
    case QuestionKind::SystemSoftwareComparison:
    case QuestionKind::StartFromBootloader:
        return "--yes";
    case QuestionKind::SeveralDevices:
        return "--allow-several-devices";
    case QuestionKind::RetryNotInBootloader:
    case QuestionKind::RetryNotOnNetwork:
    case QuestionKind::RetryFailedStep:
    case QuestionKind::ContinueAfterMissingImage:
    case QuestionKind::ContinueAfterFailedBackup:
    case QuestionKind::WriteEditedConfiguration:
    case QuestionKind::OverwriteUneditedConfiguration:
        break;
    }
    return QString();
}

int exit_status(const RunOutcome &outcome)
{
    switch (outcome.end) {
    case RunEnd::Done:
        return ExitDone;
    case RunEnd::NoDevice:
        return ExitNoDevice;
    case RunEnd::Refused:
        return ExitRefused;
    // The optional is tested before it is read: with no question recorded, the result is
    // ExitRefused.
    case RunEnd::NoOneToAsk:
        // A retry is asked after a step has failed: the run has failed. Any other question
        // wanted an answer the command line did not give.
        return outcome.unanswered && is_retry(*outcome.unanswered) ? ExitFailed : ExitRefused;
    case RunEnd::Failed:
    case RunEnd::Cancelled:
        break;
    }
    return ExitFailed;
}

// An empty answer means the question went unanswered; an empty no_answer as well leaves out the
// second line altogether.
void CliAnswerer::question(const QString &title, const QString &text, const QString &answer,
                           const QString &no_answer)
{
    const QString plain = plain_text(text);
    to_file(QString("Вопрос: %1").arg(plain));
    if (out.json()) {
        QJsonObject o{{"type", "question"}, {"title", title}, {"text", plain},
                      {"answered", !answer.isEmpty()}};
        // An unanswered question still carries the key, with a JSON null, so readers find the same
        // fields each time.
        o["answer"] = answer.isEmpty() ? QJsonValue() : QJsonValue(answer);
        out.object(o);
        // object() does not write to the log file, so the answer is logged here.
        if (!answer.isEmpty() || !no_answer.isEmpty())
            to_file(answer.isEmpty() ? no_answer : QString("Ответ: %1").arg(answer));
        return;
    }
    out.line(QString("Вопрос: %1").arg(plain), false);
    if (!answer.isEmpty())
        out.line(QString("Ответ: %1").arg(answer), true);
    else if (!no_answer.isEmpty())
        out.line(no_answer, false);
}

// The escape index is ignored: the caller learns from no_one_to_ask that nothing was chosen.
int CliAnswerer::choose(QuestionKind kind, const QString &title, const QString &text_,
                        const QList<AnswerButton> &buttons, int)
{
    if (is_retry(kind)) {
        // Nobody is there to press the boot button, to mend the cause or to try again: the
        // run takes the escape's way, and its next line says that no one was there.
        question(title, question_words(kind, retry_words(kind, text_)), QString(), QString());
        return no_one_to_ask;
    }
    const QString text = question_words(kind, text_);
    // Stays -1 for every kind but the configuration question, and for that one too when --config
    // gave neither word.
    int index = -1;
    if (kind == QuestionKind::ConfigurationDiffers) {
        if (options.config == "keep")
            index = ConfigurationKeep;
        else if (options.config == "overwrite")
            index = ConfigurationOverwrite;
    }
    // Also guards the caller's list: with no buttons, even --config keep ends unanswered rather
    // than returning an index out of range.
    if (index < 0 || index >= buttons.size()) {
        question(title, text, QString());
        return no_one_to_ask;
    }
    question(title, text, configuration_answer(index));
    return index;
}

// Never returns a plain "no": NoOneToAsk lets the run tell a missing answer from a user's refusal.
Reply CliAnswerer::confirm(QuestionKind kind, const QString &title, const QString &text_, bool)
{
    const QString text = question_words(kind, text_);
    const bool yes = answersYes(kind);
    question(title, text, yes ? QString("Да") : QString());
    return yes ? Reply::Yes : Reply::NoOneToAsk;
}

Reply CliAnswerer::askYesNo(QuestionKind kind, const QString &title, const QString &text)
{
    return confirm(kind, title, text, false);
}

void CliAnswerer::inform(const QString &text, bool warning)
{
    const QString plain = plain_text(text);
    if (out.json())
        out.object(QJsonObject{{"type", "message"}, {"text", plain}, {"warning", warning}});
    else
        out.line(plain, !warning);
}

// A maximum of 0 marks work of unknown length; the terminal shows an empty bar under the last
// label.
void CliAnswerer::progressBusy() { out.progress(progress_label, 0, 0); }

void CliAnswerer::progressStart(const QString &label)
{
    // Kept because progressBusy, progressValue and progressStep are called without a label.
    progress_label = label;
    out.progress(label, 0, 100);
}

// A new label also sets the bar back to 0 of 100.
void CliAnswerer::progressLabel(const QString &label) { progressStart(label); }

void CliAnswerer::progressValue(qint64 value, qint64 maximum)
{
    out.progress(progress_label, value, maximum);
}

// Steps count up to 25: step 5 fills 6 of the 30 cells.
void CliAnswerer::progressStep(int step) { out.progress(progress_label, step, 25); }

void CliAnswerer::progressPercent(const QString &label, int percent)
{
    progress_label = label;
    out.progress(label, percent, 100);
}

void CliAnswerer::progressBarHide() { out.progressDone(); }

void CliAnswerer::progressHide() { out.progressDone(); }
