#pragma once

#include <QJsonObject>
#include <QString>

// "Протокол работ": the printable record of one run of the service history, as HTML (the
// PDF is this HTML laid out by Qt's own PDF writer, report/report_pdf.h).
QString service_report_html(const QJsonObject &record);

// A job's result word ("done", ...) in Russian.
QString history_job_result(const QString &result);
