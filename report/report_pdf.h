#pragma once

#include <QString>

// Writes the HTML as an A4 PDF through QPdfWriter (needs a QGuiApplication). The file is created
// private to its owner; an existing file of that name is replaced only when it is a regular file.
// False with the reason (Russian).
bool write_report_pdf(const QString &html, const QString &path, const QString &title,
                      QString *error);

// Writes the HTML as a file the same way.
bool write_report_html(const QString &html, const QString &path, QString *error);
