#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>

// Answers modal dialogs the way a user would: waits for the active modal widget, records its
// title and texts, and presses the button with the given text (or closes the window). A dialog
// that appears when no answer is queued is recorded as unexpected and rejected.
class ModalHelper : public QObject
{
    Q_OBJECT

public:
    struct Seen
    {
        QString title;
        QString text;
        QString pressed;
        QString informative; // a message box's informative text as the user reads it
    };

    ModalHelper();

    // Queue the next answer: the text of the button to press ("&" accelerators are ignored).
    void press(const QString &button_text);
    // Queue the next answer: close the dialog through its window, pressing no button.
    void closeWindow();
    // Queue the next answer: the Enter key, pressed where the dialog's keyboard focus is.
    void pressEnter();
    // Queue a step that acts on the dialog (fills a field, say); the next step then answers
    // the same dialog.
    void act(std::function<void(QWidget *)> step);

    const QList<Seen> &seen() const { return seen_dialogs; }
    const QStringList &unexpected() const { return unexpected_dialogs; }
    bool allAnswered() const { return answers.empty(); }
    // Answers nothing more: a later helper's dialogs are its own.
    void stop() { timer.stop(); }

private:
    void poll();

    struct Step
    {
        QString button; // empty with no action: close the window
        std::function<void(QWidget *)> action;
        bool enter = false;
    };
    std::deque<Step> answers;
    QList<Seen> seen_dialogs;
    QStringList unexpected_dialogs;
    QWidget *last_handled = nullptr;
    QTimer timer;
};
