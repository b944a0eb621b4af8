/*
 * Gives each question's text back unchanged, whatever its kind.
 */
#include "cli_answerer.h"

QString question_words(QuestionKind, const QString &text) { return text; }
