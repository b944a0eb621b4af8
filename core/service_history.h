#pragma once

#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// The service history: one JSON object per run, one line each, in history.jsonl of the data
// folder. A record is appended whole with one write under an exclusive flock and made durable
// before the lock goes, so that runs of the window and of tovra-fwu side by side never mix
// their lines. The file is private to its owner (created 0600, never through a link). What a
// record holds is described in run_record.h; it never holds a password.

// history.jsonl in the data folder (no final '/').
QString history_file_in(const QString &data_folder);

// Appends the record as one line. False with the reason (Russian) when it could not be written.
bool append_history_record(const QString &path, const QJsonObject &record, QString *error);

struct HistoryRead
{
    QList<QJsonObject> records; // in the order written
    // Lines that are no record (the last one cut off by a killed run, ...), each said once.
    QStringList notes;
    bool missing = false; // no history yet
    QString error;        // it could not be read at all
};

HistoryRead read_history(const QString &path);

// Who ran the program: the user who called sudo where there is one, else the user.
QString history_operator();

// SHA-256 of a file in lower-case hex; empty when it cannot be read.
QString file_sha256(const QString &path);

// The records for one device: by its USB serial number string or its network address (an
// empty filter takes all).
QList<QJsonObject> history_filtered(const QList<QJsonObject> &records, const QString &serial,
                                    const QString &host);
// The record with this id, or an empty object.
QJsonObject history_record(const QList<QJsonObject> &records, const QString &id);

// A record's columns as the table and the listing show them, in Russian.
QString history_date(const QJsonObject &record);     // "03.01.2027 21:05"
QString history_device(const QJsonObject &record);   // serial, address, type and modification
QString history_what(const QJsonObject &record);     // "Установка: системное ПО, ..."
QString history_versions(const QJsonObject &record); // "32.1.1.3 → 32.1.1.4"
QString history_result(const QJsonObject &record);   // "Выполнено", "Ошибка", ...
// The system software of the "before" or "after" object, in words.
QString history_software(const QJsonObject &software);
// A part's word ("system", ...) in Russian.
QString history_part(const QString &part);
// The last backup archive of the record; empty when it wrote none.
QString history_backup(const QJsonObject &record);

// A backup archive a run wrote, and what it holds as far as the file (still there) says.
struct HistoryBackup
{
    QString path;
    QString name;
    bool exists = false;
    bool system = false; // the system software read from the flash (firmware/system_app/)
    bool files = false;  // the device's files and settings (resources/)
};
// Every backup archive of the record, in the order written. A run that began in the boot loader
// writes two: the system software before its writes, the files before theirs.
QList<HistoryBackup> history_backups(const QJsonObject &record);
// What such an archive holds, in Russian: "системное ПО и файлы устройства", ...
QString history_backup_contents(const HistoryBackup &backup);
