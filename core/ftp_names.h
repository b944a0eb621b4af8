#pragma once

#include <QString>

// File names on the device are CP1251 bytes; the FTP client carries bytes as Latin-1 text.

// A local name as the client sends it: its CP1251 bytes as Latin-1 text.
QString to_device_name(const QString &name);
// A listed name (Latin-1 reading of the device's bytes) back into the device's own name.
QString from_device_name(const QString &listed);
// Whether CP1251 holds every character of a local name (otherwise it would go out as "?").
bool fits_device_codepage(const QString &name);
// Why a listed name cannot become a local file of the download folder; empty when it can.
QString listed_name_problem(const QString &listed);
// A name as a log line can show it: line breaks and NUL spelt out.
QString printable(QString name);
// A text from outside (a server's reply) as a log line may show it: one line, no control
// characters, at most 200 characters, without its closing full stops (the line adds its own).
QString shown_text(QString text);
