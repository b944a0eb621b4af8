// The words of tovra-fwu's questions in its test build: every question in other words, each
// still ending in "продолжить?" as a reworded question may. The answers must not change.
#include "cli_answerer.h"

QString question_words(QuestionKind kind, const QString &)
{
    return QString("Вопрос %1 другими словами, продолжить?").arg(int(kind));
}
