#pragma once

#include "job_run_answerer.h"

#include <QList>
#include <QMessageBox>
#include <QString>

// The program's yes/no question: a rich-text box with "Внимание!" as its heading, the question
// as its informative text and "Да"/"Нет" buttons; "Нет" is the default and also the answer when
// the box is closed. True for "Да".
bool ask_attention_question(const QString &title, const QString &question, bool warning_icon);

// A choice between buttons of given texts and roles, in the order given. Returns the index of
// the button pressed; closing the box presses `escape` (-1: the box cannot be closed without a
// button when several buttons reject). A button may carry the style's warning icon; the default
// one is what Enter presses. Details, when given, are shown as they are below the question, in
// a fixed-width font (file lines, say): nothing in them is taken for markup.
struct ChoiceButton
{
    QString text;
    QMessageBox::ButtonRole role;
    bool warning_icon = false;
    bool is_default = false;
};
int ask_choice(const QString &title, const QString &text, const QList<ChoiceButton> &buttons,
               int escape = -1, const QString &details = QString());

// The questions of a run asked with the program's message boxes: the user reads them, so
// their kind changes nothing here, and somebody is always there to answer.
class MessageBoxQuestions : public JobRunQuestions
{
public:
    int choose(QuestionKind kind, const QString &title, const QString &text,
               const QList<AnswerButton> &buttons, int escape) override;
    int chooseWithDetails(QuestionKind kind, const QString &title, const QString &text,
                          const QString &details, const QList<AnswerButton> &buttons,
                          int escape) override;
    Reply confirm(QuestionKind kind, const QString &title, const QString &question,
                  bool warning) override;
    Reply askYesNo(QuestionKind kind, const QString &title, const QString &question) override;
    void inform(const QString &text, bool warning) override;
};
