/*
 * Builds modal message boxes on the stack, blocks in exec() until the user answers, and turns the
 * button pressed into a bool, an index or a Reply. The methods of MessageBoxQuestions are
 * adapters: choose passes through chooseWithDetails to ask_choice, and confirm goes to
 * ask_attention_question, while askYesNo and inform build plain boxes of their own. Nothing is
 * kept between calls.
 */
#include "questions.h"

#include <QCoreApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QStyle>

bool ask_attention_question(const QString &title, const QString &question, bool warning_icon)
{
    QMessageBox box;
    box.setTextFormat(Qt::RichText);
    box.setWindowTitle(title);
    box.setText("<h2>Внимание!</h2><br/>");
    box.setInformativeText(question);
    box.setLocale(QLocale(QLocale::Russian));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    // button() finds only buttons already in the box, so the captions are replaced after
    // setStandardButtons.
    box.button(QMessageBox::Yes)->setText(QCoreApplication::translate("MainWindow", "Да"));
    box.button(QMessageBox::No)->setText(QCoreApplication::translate("MainWindow", "Нет"));
    if (warning_icon)
        box.setIcon(QMessageBox::Warning);
    return box.exec() == QMessageBox::Yes;
}

int ask_choice(const QString &title, const QString &text, const QList<ChoiceButton> &buttons,
               int escape, const QString &details)
{
    QMessageBox box;
    box.setWindowTitle(title);
    if (!details.isEmpty()) {
        // Both come with outside text in them (a file's name, its lines): shown as they are.
        box.setTextFormat(Qt::PlainText);
        // The details are escaped first and wrapped afterwards: a line such as "<b>" is shown
        // literally, while the "<pre>" around it still works as markup.
        box.setInformativeText("<pre>" + details.toHtmlEscaped() + "</pre>");
        // Qt creates this label inside setInformativeText, so the search has to follow that call.
        // It needs rich text of its own because the box was just set to plain text.
        if (auto *label = box.findChild<QLabel *>("qt_msgbox_informativelabel")) {
            label->setTextFormat(Qt::RichText);
            label->setOpenExternalLinks(false);
        }
    }
    box.setText(text);
    // Holds the buttons in the order of `buttons`, so an index means the same in both lists; the
    // escape, the default and the result rely on that.
    QList<QPushButton *> added;
    for (const ChoiceButton &b : buttons) {
        QPushButton *button = box.addButton(b.text, b.role);
        if (b.warning_icon)
            button->setIcon(box.style()->standardIcon(QStyle::SP_MessageBoxWarning));
        added << button;
    }
    // An index out of range, -1 included, leaves the choice of the escape button to Qt.
    if (escape >= 0 && escape < added.size())
        box.setEscapeButton(added[escape]);
    // If several buttons are marked as default, the last one wins.
    for (int i = 0; i < buttons.size(); ++i)
        if (buttons[i].is_default)
            box.setDefaultButton(added[i]);
    box.exec();
    // Pressing the second button returns 1. When no button was clicked the pointer is null, is not
    // in the list, and the result is -1.
    return int(added.indexOf(static_cast<QPushButton *>(box.clickedButton())));
}

int MessageBoxQuestions::choose(QuestionKind kind, const QString &title, const QString &text,
                                const QList<AnswerButton> &buttons, int escape)
{
    return chooseWithDetails(kind, title, text, QString(), buttons, escape);
}

int MessageBoxQuestions::chooseWithDetails(QuestionKind, const QString &title,
                                           const QString &text, const QString &details,
                                           const QList<AnswerButton> &buttons, int escape)
{
    QList<ChoiceButton> shown;
    // The role lets Qt recognise a single rejecting button as the escape when no index is given.
    // It may also change where the platform places a button, but not the index returned.
    for (const AnswerButton &b : buttons)
        shown << ChoiceButton{b.text, b.rejects ? QMessageBox::RejectRole : QMessageBox::AcceptRole,
                              b.warning_icon, b.is_default};
    return ask_choice(title, text, shown, escape, details);
}

Reply MessageBoxQuestions::confirm(QuestionKind, const QString &title, const QString &question,
                                   bool warning)
{
    return ask_attention_question(title, question, warning) ? Reply::Yes : Reply::No;
}

Reply MessageBoxQuestions::askYesNo(QuestionKind, const QString &title, const QString &question)
{
    QMessageBox box(QMessageBox::Question, title, question, QMessageBox::Yes | QMessageBox::No);
    box.button(QMessageBox::Yes)->setText("Да");
    box.button(QMessageBox::No)->setText("Нет");
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes ? Reply::Yes : Reply::No;
}

void MessageBoxQuestions::inform(const QString &text, bool warning)
{
    QMessageBox box;
    box.setText(text);
    if (warning)
        box.setIcon(QMessageBox::Warning);
    box.exec();
}
