/*
 * Gives a run's end its stored word, groups question kinds and reduces marked-up question text to
 * plain lines, with no state shared.
 */
#include "job_run_answerer.h"

#include <QRegularExpression>

const char *run_end_name(RunEnd end)
{
    switch (end) {
    case RunEnd::Done:
        return "done";
    case RunEnd::Failed:
        return "failed";
    case RunEnd::Cancelled:
        return "cancelled";
    case RunEnd::NoOneToAsk:
        return "no_one_to_ask";
    case RunEnd::Refused:
        return "refused";
    case RunEnd::NoDevice:
        return "no_device";
    }
    // Reached only by a value outside the enumeration, which thus counts as failed.
    return "failed";
}

bool is_retry(QuestionKind kind)
{
    return kind == QuestionKind::RetryNotInBootloader || kind == QuestionKind::RetryNotOnNetwork ||
           kind == QuestionKind::RetryFailedStep;
}

bool is_device_missing(QuestionKind kind)
{
    return kind == QuestionKind::RetryNotInBootloader || kind == QuestionKind::RetryNotOnNetwork;
}

QString plain_text(const QString &html)
{
    // Text without a tag returns untouched, entities and blank lines included.
    if (!html.contains('<'))
        return html;
    QString text = html;
    // Must precede the general tag removal, or "a<br>b" would become "ab".
    text.replace(QRegularExpression("<br\\s*/?>|</?h4>"), "\n");
    text.remove(QRegularExpression("<[^>]*>"));
    // Decoded after tag removal, so an escaped "&lt;b&gt;" survives as "<b>"; "&amp;" goes last,
    // so "&amp;lt;" yields "&lt;".
    text.replace("&nbsp;", " ").replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&");
    QStringList lines;
    for (const QString &l : text.split('\n'))
        if (!l.trimmed().isEmpty())
            lines << l.trimmed();
    return lines.join('\n');
}
