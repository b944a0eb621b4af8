#include "questions.h"

#include <QCoreApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>

bool ask_attention_question(const QString &title, const QString &question, bool warning_icon)
{
    QMessageBox box;
    // Also governs the informative text, so markup in the question is rendered; plain text
    // containing "<" would have to be escaped by the caller.
    box.setTextFormat(Qt::RichText);
    box.setWindowTitle(title);
    box.setText("<h2>Внимание!</h2><br/>");
    box.setInformativeText(question);
    box.setLocale(QLocale(QLocale::Russian));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    box.setDefaultButton(QMessageBox::No);
    // The buttons exist only once setStandardButtons has run, so their captions are replaced after
    // it.
    box.button(QMessageBox::Yes)->setText(QCoreApplication::translate("MainWindow", "Да"));
    box.button(QMessageBox::No)->setText(QCoreApplication::translate("MainWindow", "Нет"));
    if (warning_icon)
        box.setIcon(QMessageBox::Warning);
    return box.exec() == QMessageBox::Yes;
}
