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
    ui->progressBar->setRange(0, 0);
    ui->progressBar->show();
}

void MainWindow::progressStart(const QString &label)
{
    ui->progressBarLabel->setText(label);
    ui->progressBar->setValue(0);
    ui->progressBar->show();
    ui->progressBarLabel->show();
}

void MainWindow::progressLabel(const QString &label)
{
    ui->progressBarLabel->setText(label);
    ui->progressBar->setValue(0);
}

void MainWindow::progressValue(qint64 value, qint64 maximum)
{
    ui->progressBar->setMaximum(int(maximum));
    ui->progressBar->setValue(int(value));
}

void MainWindow::progressStep(int step) { progressBarChangeStepSlot(step); }

void MainWindow::progressPercent(const QString &label, int percent)
{
    ui->progressBarLabel->setText(label);
    ui->progressBar->setRange(0, 100);
    ui->progressBar->setValue(percent);
    ui->progressBar->show();
    ui->progressBarLabel->show();
}

void MainWindow::progressBarHide() { ui->progressBar->hide(); }

void MainWindow::progressHide()
{
    ui->progressBarLabel->hide();
    ui->progressBar->hide();
}

void MainWindow::jobsChanged()
{
    setEnableUploadDownloadButtons();
    showCancelButton();
}

void MainWindow::optionsAgain() { uploadWidgetExec(); }

void MainWindow::leaveNow() { finishDeferredEnd(); }
