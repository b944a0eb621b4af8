#pragma once

#include "cli_options.h"
#include "job_run_answerer.h"

#include <QJsonObject>
#include <QMutex>
#include <QString>

#include <functional>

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

// A run's user made of the command line: the flags answer the questions they name; any other
// question goes unanswered, which stops the run after it (the escape or "Нет" answer, nothing
// written after it) and makes the exit status 3.
class CliAnswerer : public JobRunAnswerer
{
public:
    CliAnswerer(const CliOptions &options, CliOutput &out);

    // Called when a question went unanswered (the caller stops the run there).
    std::function<void(const QString &question)> on_unanswered;

    bool unanswered() const { return !unanswered_question.isEmpty(); }
    QString unansweredQuestion() const { return unanswered_question; }
    // The run asked for the device in its boot loader (or on USB) and there was none.
    bool noDevice() const { return no_device; }
    // The run's last line, and the archive it wrote (both empty until seen).
    QString lastRunLine() const;
    QString archivePath() const;

    void log(const QString &line, bool success) override;
    void diagnostic(const QString &line) override;
    int choose(const QString &title, const QString &text, const QList<AnswerButton> &buttons,
               int escape) override;
    bool confirm(const QString &title, const QString &question, bool warning) override;
    bool askYesNo(const QString &title, const QString &question) override;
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

private:
    // An answer given by the flags, or an empty string for none.
    QString answerFor(const QString &text) const;
    void question(const QString &title, const QString &text, const QString &answer);
    void leaveUnanswered(const QString &text);

    CliOptions options;
    CliOutput &out;
    QString progress_label;
    QString unanswered_question;
    bool no_device = false;
    mutable QMutex seen_mutex; // log() comes from the worker threads too
    QString last_run_line;
    QString archive_path;
};

// A question's text as a line: without the markup the window shows it with.
QString plain_text(const QString &html);
