/*
 * A 10 ms timer looks for a visible active modal widget and answers it with the front step of a
 * queue that the test fills. Each dialog answered is recorded in seen_dialogs, and one with no
 * step or no matching button also in unexpected_dialogs. Clicks, Enter and closing are posted to
 * the event loop rather than done inside poll(), and last_handled keeps later ticks off a dialog
 * that is already being answered.
 */
#include "modal_helper.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTextDocument>
#include <QWidget>

namespace {

QString plain(QString text) { return text.remove('&'); }

QString dialog_text(QWidget *w)
{
    if (auto *box = qobject_cast<QMessageBox *>(w))
        return box->text();
    return QString();
}

// What the user reads below a message box's text: its markup rendered, as plain text.
QString informative_text(QWidget *w)
{
    auto *box = qobject_cast<QMessageBox *>(w);
    if (!box)
        return QString();
    auto *label = box->findChild<QLabel *>("qt_msgbox_informativelabel");
    if (!label)
        return QString();
    const bool rich = label->textFormat() == Qt::RichText ||
                      (label->textFormat() == Qt::AutoText && Qt::mightBeRichText(label->text()));
    if (!rich)
        return label->text();
    QTextDocument shown;
    shown.setHtml(label->text());
    return shown.toPlainText();
}

} // namespace

ModalHelper::ModalHelper()
{
    connect(&timer, &QTimer::timeout, this, &ModalHelper::poll);
    // The timer also fires inside the nested event loop of a dialog's exec(), while the test
    // itself is blocked there.
    timer.start(10);
}

void ModalHelper::press(const QString &button_text) { answers.push_back({button_text, {}}); }

// An empty button text is the mark for closing, so press() with an empty text does the same.
void ModalHelper::closeWindow() { answers.push_back({QString(), {}}); }

void ModalHelper::pressEnter() { answers.push_back({QString(), {}, true}); }

void ModalHelper::act(std::function<void(QWidget *)> step)
{
    answers.push_back({QString(), std::move(step)});
}

void ModalHelper::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible() || modal == last_handled)
        return;
    last_handled = modal;
    QPointer<QWidget> guard(modal);
    Seen s{modal->windowTitle(), dialog_text(modal), QString(), informative_text(modal)};
    if (answers.empty()) {
        unexpected_dialogs << s.title + ": " + s.text;
        seen_dialogs << s;
        QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
        return;
    }
    // Copied and removed before it runs: an action that spins the event loop can re-enter poll(),
    // which must then find the next step.
    const Step step = answers.front();
    answers.pop_front();
    if (step.action) {
        step.action(modal);
        last_handled = nullptr; // the next step answers the same dialog
        return;
    }
    if (step.enter) {
        s.pressed = "<Enter>";
        seen_dialogs << s;
        // Pressed later, from the event loop, as a click is.
        QTimer::singleShot(0, this, [this, guard] {
            if (!guard)
                return;
            // Focus in another window does not count; the dialog's own focus widget, or else the
            // dialog itself, takes the key.
            QWidget *target = QApplication::focusWidget();
            if (!target || target->window() != guard)
                target = guard->focusWidget();
            QTest::keyClick(target ? target : guard.data(), Qt::Key_Return);
            // The key may have deleted the dialog or opened another that poll() has marked since,
            // and that mark must stay.
            if (guard && last_handled == guard)
                last_handled = nullptr;
        });
        return;
    }
    const QString answer = step.button;
    if (answer.isEmpty()) {
        s.pressed = "<closed>";
        seen_dialogs << s;
        QMetaObject::invokeMethod(modal, "close", Qt::QueuedConnection);
        return;
    }
    for (QAbstractButton *b : modal->findChildren<QAbstractButton *>()) {
        if (plain(b->text()) == plain(answer) && b->isVisible()) {
            s.pressed = plain(answer);
            seen_dialogs << s;
            // Pressed later, from the event loop: the click may open a nested modal dialog.
            QMetaObject::invokeMethod(b, "click", Qt::QueuedConnection);
            // The same dialog may need another answer after the click.
            QTimer::singleShot(0, this, [this, guard] {
                if (guard && last_handled == guard)
                    last_handled = nullptr;
            });
            return;
        }
    }
    // The step is already used up, so allAnswered() can be true after this; the miss shows in
    // unexpected().
    s.pressed = "<no button '" + answer + "'>";
    seen_dialogs << s;
    unexpected_dialogs << s.title + ": no button " + answer;
    QMetaObject::invokeMethod(modal, "reject", Qt::QueuedConnection);
}
