/*
 * Lets a job run reach the user through the window: each question goes to a MessageBoxQuestions
 * made for that one call, log lines go to toLog() and testLog(), and the progress calls share one
 * bar and its label. Two flags settle who may draw. While transfer_shown is set, calls such as
 * progressBusy(), progressStart() and progressStage() return at once. While stage_shown is set,
 * progressStep() leaves the bar to the stage, until a call such as progressStart() or
 * progressHide() clears the flag.
 */
#include "mainwindow.h"

#include "questions.h"
#include "ui_mainwindow.h"

// The window's side of a job run: its log view, message boxes and progress bar.

void MainWindow::log(const QString &line, bool success) { toLog(line, success); }

void MainWindow::diagnostic(const QString &line) { testLog(line); }

int MainWindow::choose(QuestionKind kind, const QString &title, const QString &text,
                       const QList<AnswerButton> &buttons, int escape)
{
    return MessageBoxQuestions().choose(kind, title, text, buttons, escape);
}

int MainWindow::chooseWithDetails(QuestionKind kind, const QString &title, const QString &text,
                                  const QString &details, const QList<AnswerButton> &buttons,
                                  int escape)
{
    return MessageBoxQuestions().chooseWithDetails(kind, title, text, details, buttons, escape);
}

Reply MainWindow::confirm(QuestionKind kind, const QString &title, const QString &question,
                          bool warning)
{
    return MessageBoxQuestions().confirm(kind, title, question, warning);
}

Reply MainWindow::askYesNo(QuestionKind kind, const QString &title, const QString &question)
{
    return MessageBoxQuestions().askYesNo(kind, title, question);
}

void MainWindow::inform(const QString &text, bool warning)
{
    MessageBoxQuestions().inform(text, warning);
}

void MainWindow::progressBusy()
{
    if (transfer_shown)
        return;
    stage_shown = false;
    // A QProgressBar whose minimum and maximum are both 0 shows a busy indicator without a share.
    ui->progressBar->setRange(0, 0);
    ui->progressBar->show();
}

void MainWindow::progressStart(const QString &label)
{
    if (transfer_shown)
        return;
    stage_shown = false;
    ui->progressBarLabel->setText(label);
    ui->progressBar->setValue(0);
    ui->progressBar->show();
    ui->progressBarLabel->show();
}

void MainWindow::progressLabel(const QString &label)
{
    if (transfer_shown)
        return;
    stage_shown = false;
    ui->progressBarLabel->setText(label);
    ui->progressBar->setValue(0);
}

void MainWindow::progressValue(qint64 value, qint64 maximum)
{
    if (transfer_shown)
        return;
    ui->progressBar->setMaximum(int(maximum));
    ui->progressBar->setValue(int(value));
}

void MainWindow::progressStep(int step)
{
    if (!stage_shown)
        progressBarChangeStepSlot(step);
}

void MainWindow::progressPercent(const QString &label, int percent)
{
    stage_shown = false;
    ui->progressBarLabel->setText(label);
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(percent);
    ui->progressBar->show();
    ui->progressBarLabel->show();
}

// Hides the bar alone: the label and stage_shown stay as they are, whereas progressHide() clears
// all three.
void MainWindow::progressBarHide()
{
    if (!transfer_shown)
        ui->progressBar->hide();
}

void MainWindow::progressHide()
{
    if (transfer_shown)
        return;
    stage_shown = false;
    ui->progressBarLabel->hide();
    ui->progressBar->hide();
}

void MainWindow::progressTransfer(const TransferProgress &progress)
{
    // The flag has to change before progressHide() is called, since that returns early while
    // transfer_shown is set and the finished transfer would stay on screen.
    transfer_shown = !progress.over;
    if (progress.over) {
        progressHide();
        return;
    }
    // Totals still being found: a bar without end rather than a share of an unknown whole.
    showProgressShare(transfer_progress_text(progress), transfer_percent(progress));
}

void MainWindow::progressStage(const StageProgress &progress)
{
    if (transfer_shown)
        return;
    stage_shown = true;
    // The leave, or a read whose end is not known: a bar without end.
    showProgressShare(stage_progress_text(progress), stage_percent(progress));
}

// A negative percent means that the share is unknown: -1 gives the endless bar, 40 gives the range
// 0 to 100 with the bar at 40.
void MainWindow::showProgressShare(const QString &label, int percent)
{
    ui->progressBarLabel->setText(label);
    if (percent < 0) {
        ui->progressBar->setRange(0, 0);
    } else {
        // The range goes first because QProgressBar ignores a value outside its present range:
        // with a maximum of 20 left by progressValue(), 40 would be dropped.
        ui->progressBar->setRange(0, 100);
        ui->progressBar->setValue(percent);
    }
    ui->progressBar->show();
    ui->progressBarLabel->show();
}

void MainWindow::jobsChanged()
{
    setEnableUploadDownloadButtons();
    showCancelButton();
}

void MainWindow::optionsAgain() { uploadWidgetExec(); }

void MainWindow::leaveNow() { finishDeferredEnd(); }
