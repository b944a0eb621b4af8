#pragma once

#include <QString>

// The program's yes/no question: a rich-text box with "Внимание!" as its heading, the question
// as its informative text and "Да"/"Нет" buttons; "Нет" is the default and also the answer when
// the box is closed. True for "Да".
bool ask_attention_question(const QString &title, const QString &question, bool warning_icon);
