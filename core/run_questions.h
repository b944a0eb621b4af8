#pragma once

#include "job_run_answerer.h"

#include <functional>

// A run's questions on their way to its answerer. Every question of the run goes through here,
// the configuration-file step's too, so the run hears of each one that no one was there to
// answer, whoever asked it.
class RunQuestions : public JobRunQuestions
{
public:
    using Unanswered = std::function<void(QuestionKind kind, const QString &text)>;

    RunQuestions(JobRunQuestions *to, Unanswered unanswered)
        : answerer(to), no_answer(std::move(unanswered))
    {
    }

    int choose(QuestionKind kind, const QString &title, const QString &text,
               const QList<AnswerButton> &buttons, int escape) override
    {
        return chosen(kind, text, answerer->choose(kind, title, text, buttons, escape));
    }
    int chooseWithDetails(QuestionKind kind, const QString &title, const QString &text,
                          const QString &details, const QList<AnswerButton> &buttons,
                          int escape) override
    {
        return chosen(kind, text,
                      answerer->chooseWithDetails(kind, title, text, details, buttons, escape));
    }
    Reply confirm(QuestionKind kind, const QString &title, const QString &question,
                  bool warning) override
    {
        return seen(kind, question, answerer->confirm(kind, title, question, warning));
    }
    Reply askYesNo(QuestionKind kind, const QString &title, const QString &question) override
    {
        return seen(kind, question, answerer->askYesNo(kind, title, question));
    }
    void inform(const QString &text, bool warning) override { answerer->inform(text, warning); }

private:
    int chosen(QuestionKind kind, const QString &text, int answer)
    {
        if (answer == no_one_to_ask)
            no_answer(kind, text);
        return answer;
    }
    Reply seen(QuestionKind kind, const QString &text, Reply reply)
    {
        if (reply == Reply::NoOneToAsk)
            no_answer(kind, text);
        return reply;
    }

    JobRunQuestions *answerer;
    Unanswered no_answer;
};
