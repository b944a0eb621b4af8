#pragma once

// A JobRun's user without a window: questions answered from a script, lines and progress
// recorded.

#include "job_run_answerer.h"

#include <QMutex>
#include <QMutexLocker>
#include <QStringList>

#include <functional>

class ScriptedAnswerer : public JobRunAnswerer
{
public:
    // One expected question: its text (or informative text) and the button to press; `before`
    // runs first, as the user acting before answering.
    struct Answer
    {
        QString text;
        QString button;
        std::function<void()> before;
    };
    // The button that says nobody was there to answer (no_one_to_ask, Reply::NoOneToAsk).
    static inline const QString nobody = "<nobody>";
    QList<Answer> script;
    QStringList asked;      // "title|text" of every question and message, in order
    QList<QuestionKind> kinds; // the kind of every question (not of the messages), in order
    QStringList unexpected; // questions with no scripted answer left, or another text
    QList<RunOutcome> outcomes; // what runEnded() was told, in order
    QList<TransferProgress> transfers; // every FTP session's progress, in order
    QList<StageProgress> stages;       // every DFU stage's progress, in order
    int options_again = 0;
    int leave_now = 0;

    QStringList lines() const
    {
        QMutexLocker lock(&mutex);
        return log_lines;
    }
    QStringList red_lines() const
    {
        QMutexLocker lock(&mutex);
        return red;
    }
    QStringList diagnostics() const
    {
        QMutexLocker lock(&mutex);
        return diagnostic_lines;
    }

    void log(const QString &line, bool success) override
    {
        QMutexLocker lock(&mutex);
        log_lines << line;
        if (!success)
            red << line;
    }
    void diagnostic(const QString &line) override
    {
        QMutexLocker lock(&mutex);
        diagnostic_lines << line;
    }

    int choose(QuestionKind kind, const QString &title, const QString &text,
               const QList<AnswerButton> &buttons, int escape) override
    {
        kinds << kind;
        const QString button = answer(title, text);
        if (button == nobody)
            return no_one_to_ask;
        for (int i = 0; i < buttons.size(); ++i)
            if (buttons[i].text == button)
                return i;
        unexpected << "no button " + button + " for: " + text;
        return escape;
    }
    Reply confirm(QuestionKind kind, const QString &title, const QString &question, bool) override
    {
        kinds << kind;
        return reply(answer(title, question));
    }
    Reply askYesNo(QuestionKind kind, const QString &title, const QString &question) override
    {
        kinds << kind;
        return reply(answer(title, question));
    }
    void inform(const QString &text, bool) override { answer(QString(), text); }

    void progressBusy() override {}
    void progressStart(const QString &) override {}
    void progressLabel(const QString &) override {}
    void progressValue(qint64, qint64) override {}
    void progressStep(int) override {}
    void progressPercent(const QString &, int) override {}
    void progressBarHide() override {}
    void progressHide() override {}
    void progressTransfer(const TransferProgress &progress) override { transfers << progress; }
    void progressStage(const StageProgress &progress) override { stages << progress; }
    void jobsChanged() override {}
    void optionsAgain() override { ++options_again; }
    void leaveNow() override { ++leave_now; }
    void runEnded(const RunOutcome &outcome) override { outcomes << outcome; }

private:
    static Reply reply(const QString &button)
    {
        return button == nobody ? Reply::NoOneToAsk : button == "Да" ? Reply::Yes : Reply::No;
    }
    QString answer(const QString &title, const QString &text)
    {
        asked << title + "|" + text;
        if (script.isEmpty() || !text.contains(script.first().text)) {
            unexpected << title + "|" + text;
            return QString();
        }
        const Answer a = script.takeFirst();
        if (a.before)
            a.before();
        return a.button;
    }

    mutable QMutex mutex;
    QStringList log_lines;
    QStringList red;
    QStringList diagnostic_lines;
};
