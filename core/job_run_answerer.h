#pragma once

#include <QList>
#include <QString>

// A button of a question, in the order shown. A rejecting button is what closing the question
// may press; one with a warning icon carries the style's warning sign; the default one is what
// Enter presses (without one, the style decides).
struct AnswerButton
{
    QString text;
    bool rejects = false;
    bool warning_icon = false;
    bool is_default = false;
};

// The questions of a run. The window asks them with its message boxes; a test or the
// command-line tool answers them itself. Asked on the thread of the job run.
class JobRunQuestions
{
public:
    virtual ~JobRunQuestions() = default;

    // A choice between buttons: the index of the one pressed; closing the question presses
    // `escape` (-1: it cannot be closed without a button).
    virtual int choose(const QString &title, const QString &text,
                       const QList<AnswerButton> &buttons, int escape) = 0;
    // The same choice with more to read before choosing (the lines in which two files differ,
    // say). Who answers by the question alone gets the question alone.
    virtual int chooseWithDetails(const QString &title, const QString &text,
                                  const QString & /*details*/, const QList<AnswerButton> &buttons,
                                  int escape)
    {
        return choose(title, text, buttons, escape);
    }
    // The "Внимание!" question with "Да"/"Нет", "Нет" being the default: true for "Да".
    virtual bool confirm(const QString &title, const QString &question, bool warning) = 0;
    // A plain "Да"/"Нет" question, "Нет" being the default: true for "Да".
    virtual bool askYesNo(const QString &title, const QString &question) = 0;
    // A message the user acknowledges.
    virtual void inform(const QString &text, bool warning) = 0;
};

// Everything else a run tells its user: log lines and progress. log() and diagnostic() may
// come from any thread (the DFU worker, the archive writer); the rest on the run's thread.
class JobRunAnswerer : public JobRunQuestions
{
public:
    // A line of the operation log: blue when success, red otherwise.
    virtual void log(const QString &line, bool success) = 0;
    // A diagnostic line (shown only on request, always in the log file).
    virtual void diagnostic(const QString &line) = 0;

    // The progress display: a bar with its label.
    virtual void progressBusy() = 0;                      // a bar without end, shown
    virtual void progressStart(const QString &label) = 0; // label and bar at 0, both shown
    virtual void progressLabel(const QString &label) = 0; // new label, bar back at 0
    virtual void progressValue(qint64 value, qint64 maximum) = 0;
    virtual void progressStep(int step) = 0; // a DFU command's steps, 25 at its end
    virtual void progressPercent(const QString &label, int percent) = 0; // both shown
    virtual void progressBarHide() = 0;                                  // the bar only
    virtual void progressHide() = 0;                                     // bar and label

    // The queue of the run has changed (a job started, the run ended).
    virtual void jobsChanged() = 0;
    // The installation of a package has ended: its options may be chosen again.
    virtual void optionsAgain() = 0;
    // The user asked to leave while the device or an archive was being written; the run has
    // ended now, so may the program.
    virtual void leaveNow() = 0;
};
