#pragma once

#include "cli_options.h"
#include "job_run_answerer.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <optional>

// Standard output of the tool: plain lines, or one JSON object per line with --json. Log lines
// also go to the program's log file. Safe from any thread.
class CliOutput
{
public:
    explicit CliOutput(bool json);

    bool json() const { return as_json; }
    void line(const QString &text, bool success);
    void diagnostic(const QString &text);
    void object(const QJsonObject &o);
    // Progress: a bar on standard error when it is a terminal, a JSON object with --json.
    void progress(const QString &label, qint64 value, qint64 maximum);
    void progressDone();

private:
    void write(const QByteArray &bytes);

    bool as_json;
    bool bar;
    bool bar_shown = false;
    QString bar_label;
    QMutex mutex;
};

// A run's user made of the command line: the flags answer the questions they name, by their
// kind; any other question has no one to answer it, which the run takes as the escape or "Нет"
// and stops after it (nothing written after it). The retry question is such a one: nobody is
// there to mend the cause and try again.
class CliAnswerer : public JobRunAnswerer
{
public:
    CliAnswerer(const CliOptions &options, CliOutput &out);

    // How the last run ended (or its plan was refused), once it has.
    std::optional<RunOutcome> outcome() const { return run_outcome; }

    void log(const QString &line, bool success) override;
    void diagnostic(const QString &line) override;
    int choose(QuestionKind kind, const QString &title, const QString &text,
               const QList<AnswerButton> &buttons, int escape) override;
    Reply confirm(QuestionKind kind, const QString &title, const QString &question,
                  bool warning) override;
    Reply askYesNo(QuestionKind kind, const QString &title, const QString &question) override;
    void inform(const QString &text, bool warning) override;

    void progressBusy() override;
    void progressStart(const QString &label) override;
    void progressLabel(const QString &label) override;
    void progressValue(qint64 value, qint64 maximum) override;
    void progressStep(int step) override;
    void progressPercent(const QString &label, int percent) override;
    void progressBarHide() override;
    void progressHide() override;
    void jobsChanged() override {}
    void optionsAgain() override {}
    void leaveNow() override {}
    void runEnded(const RunOutcome &outcome) override { run_outcome = outcome; }

private:
    // Whether the flags answer a yes/no question of this kind with "Да".
    bool answersYes(QuestionKind kind) const;
    // A question and its answer; without one, the line that says why there is none (none
    // when the run says it).
    void question(const QString &title, const QString &text, const QString &answer,
                  const QString &no_answer = "Ответ не задан параметрами командной строки.");

    CliOptions options;
    CliOutput &out;
    QString progress_label;
    std::optional<RunOutcome> run_outcome;
};

// The flag that answers a question of this kind, for the line that says what stopped a run;
// empty when none does.
QString answering_flag(QuestionKind kind);

// The exit status of a run that ended so.
int exit_status(const RunOutcome &outcome);

// The words a question is shown and logged with: its own (cli_question_words.cpp). The
// tool's test build links other words for every question in their place, and its answers
// must stay the same: they go by the question's kind alone.
QString question_words(QuestionKind kind, const QString &text);
