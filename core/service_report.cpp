/*
 * Turns one record of the service history into a complete HTML page: a table of facts about the
 * run, a table of its steps and a line for the signature. Values are taken from the JSON object,
 * put into words with the help of the history functions, escaped, and joined into a single string
 * in page order. Nothing is read from disk, so the page shows what was recorded and not the
 * present state of the files. Fields that are absent become empty text, a fallback phrase or no
 * row.
 */
#include "service_report.h"

#include "service_history.h"

#include <QDateTime>
#include <QJsonArray>

namespace {

QString esc(const QString &text) { return text.toHtmlEscaped(); }

// Gives local time with seconds. Text that does not parse comes back as it was, not escaped, so
// callers must pass the result through esc().
QString when(const QString &iso)
{
    const QDateTime t = QDateTime::fromString(iso, Qt::ISODateWithMs);
    return t.isValid() ? t.toLocalTime().toString("dd.MM.yyyy HH:mm:ss") : iso;
}

// Only the label is escaped here. The second argument goes in as markup, which lets cells hold
// <br> and <b>, so the caller has to escape the values in it. Both are filled in by one arg()
// call, so a "%1" inside a value stays plain text.
QString row(const QString &label, const QString &html)
{
    return QString("<tr><td class=\"l\" width=\"32%\"><b>%1</b></td><td>%2</td></tr>\n")
        .arg(esc(label), html);
}

QString hash_html(const QString &sha256)
{
    // file_sha256() gives an empty string for a file it could not read, which is the case the
    // fallback text describes.
    return sha256.isEmpty() ? QString("не вычислена (файл не прочитан)")
                            : QString("<span class=\"h\">%1</span>").arg(esc(sha256));
}

QString software_html(const QJsonObject &software)
{
    const QJsonObject system = software["system"].toObject();
    QString text = esc(history_software(software));
    if (system["state"].toString() == "read") {
        QStringList more;
        if (!system["revision"].toString().isEmpty())
            more << "ревизия " + esc(system["revision"].toString());
        if (!system["build_time"].toString().isEmpty())
            more << "сборка " + esc(system["build_time"].toString());
        if (!more.isEmpty())
            text += " (" + more.join(", ") + ")";
    }
    return text;
}

} // namespace

// A word not listed here is returned unchanged, so the caller still has to escape the result.
QString history_job_result(const QString &result)
{
    if (result == "done")
        return "выполнено";
    if (result == "not_needed")
        return "не требовалось";
    if (result == "failed")
        return "ошибка";
    if (result == "skipped")
        return "пропущено";
    if (result == "cancelled")
        return "отменено";
    if (result == "not_run")
        return "не выполнялось";
    return result;
}

QString service_report_html(const QJsonObject &r)
{
    QString html;
    html += "<html><head><meta charset=\"utf-8\"><title>Протокол работ</title>\n"
            "<style>body{font-family:'DejaVu Sans',sans-serif;font-size:10pt;}"
            "h1{font-size:16pt;} h2{font-size:12pt;margin-top:14px;}"
            "td{padding:3px;vertical-align:top;} td.l{background-color:#f0f0f0;}"
            ".h{font-family:'DejaVu Sans Mono',monospace;font-size:8pt;}</style>"
            "</head><body>\n";
    html += "<h1>Протокол работ</h1>\n";
    html += QString("<p>Запись журнала работ %1</p>\n").arg(esc(r["id"].toString()));
    html += "<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" width=\"100%\">\n";
    html += row("Начало", esc(when(r["start"].toString())));
    html += row("Окончание", esc(when(r["end"].toString())));
    const QJsonObject program = r["program"].toObject();
    html += row("Программа", esc(QString("%1 %2").arg(program["name"].toString(),
                                                      program["version"].toString())));
    html += row("Оператор", esc(r["operator"].toString()));

    const QJsonObject device = r["device"].toObject();
    QStringList device_lines;
    if (device.contains("usb_serial"))
        device_lines << "Серийный номер USB: " + esc(device["usb_serial"].toString());
    if (device.contains("address"))
        device_lines << "Адрес в сети: " + esc(device["address"].toString());
    // The number is kept beside the name, as "name (5)", while history_device() shows the name
    // alone. The modification gets a line of its own below, even when the type is not known.
    if (device.contains("device_type")) {
        QString type = QString::number(device["device_type"].toInt());
        if (device.contains("device_name"))
            type = device["device_name"].toString() + " (" + type + ")";
        device_lines << "Тип устройства: " + esc(type);
    }
    if (device.contains("modification"))
        device_lines << "Модификация: " + esc(QString::number(device["modification"].toInt()));
    html += row("Устройство", device_lines.isEmpty() ? QString("не определено")
                                                     : device_lines.join("<br>"));

    // A run that did not begin did nothing, nor installed anything from its file.
    const QString outcome = r["outcome"].toString();
    // The outcome alone is not enough: one job with a result other than "not_run" makes the run
    // count as begun. With no jobs listed, the outcome decides. The flag picks the row labels, so
    // that a file that was merely chosen is not reported as installed.
    bool not_begun = outcome == "refused" || outcome == "no_device";
    for (const QJsonValue &j : r["jobs"].toArray())
        not_begun = not_begun && j.toObject()["result"].toString() == "not_run";
    html += row(not_begun ? "Работа (не начата)" : "Выполненные работы", esc(history_what(r)));
    const QJsonObject package = r["package"].toObject();
    if (!package.isEmpty())
        html += row(not_begun ? "Выбранный файл" : "Установлено из",
                    esc(package["name"].toString()) + "<br>" + esc(package["path"].toString()) +
                        "<br>SHA-256: " + hash_html(package["sha256"].toString()));
    html += row("Системное ПО до работ", software_html(r["before"].toObject()));
    html += row("Системное ПО после работ", software_html(r["after"].toObject()));

    const QJsonArray backups = r["backups"].toArray();
    QStringList backup_lines;
    for (const QJsonValue &b : backups) {
        const QJsonObject o = b.toObject();
        backup_lines << esc(o["name"].toString()) + "<br>" + esc(o["path"].toString()) +
                            "<br>SHA-256: " + hash_html(o["sha256"].toString());
    }
    if (r["flash_only"].toBool())
        backup_lines << "резервная копия содержит только системное ПО";
    html += row("Резервная копия",
                backup_lines.isEmpty() ? QString("не создавалась") : backup_lines.join("<br><br>"));
    html += row("Итог", "<b>" + esc(history_result(r)) + "</b>");
    QStringList reasons;
    // A reason equal to the last line is left out, because that line has its own row below and
    // would appear twice.
    for (const QJsonValue &v : r["failed"].toArray())
        if (v.toString() != r["last_line"].toString())
            reasons << esc(v.toString());
    // Reasons get a row only for a run that never began; one that did begin shows its failures by
    // step in the second table.
    if (not_begun && !reasons.isEmpty())
        html += row("Причина", reasons.join("<br>"));
    html += row("Последняя строка", esc(r["last_line"].toString()));
    html += "</table>\n";

    const QJsonArray jobs = r["jobs"].toArray();
    if (!jobs.isEmpty()) {
        html += "<h2>Шаги</h2>\n<table border=\"1\" cellspacing=\"0\" cellpadding=\"4\" "
                "width=\"100%\">\n<tr><td class=\"l\" width=\"6%\"><b>№</b></td><td class=\"l\"><b>Шаг</b>"
                "</td><td class=\"l\" width=\"28%\"><b>Результат</b></td></tr>\n";
        int n = 0;
        for (const QJsonValue &j : jobs) {
            const QJsonObject o = j.toObject();
            QString result = history_job_result(o["result"].toString());
            // The count appears only after a retry: a job that failed on its third attempt reads
            // "ошибка (попыток: 3)".
            if (o["attempts"].toInt() > 1)
                result += QString(" (попыток: %1)").arg(o["attempts"].toInt());
            // The number goes in first and consists of digits, so it cannot bring in a new
            // placeholder. Title and result then go in together, which keeps a "%3" inside a title
            // from being replaced by the result.
            html += QString("<tr><td>%1</td><td>%2</td><td>%3</td></tr>\n")
                        .arg(++n)
                        .arg(esc(o["title"].toString()), esc(result));
        }
        html += "</table>\n";
    }
    html += "<p><br>Работы выполнил: ______________________ / " + esc(r["operator"].toString()) +
            " /</p>\n";
    html += "</body></html>\n";
    return html;
}
