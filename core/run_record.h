#pragma once

#include "job_planner.h"
#include "job_run_answerer.h"

#include <QDateTime>
#include <QJsonObject>
#include <QString>

// Follows one run as it goes and makes its record for the service history: when it began and
// ended, who ran which program, the device as far as the run learned it (the USB serial number
// string of the device its DFU commands worked with, the address its network steps used, the
// device type and modification of its system software), the system software before and after,
// the package or image installed with its SHA-256, the parts the plan holds, the backup archives
// with their SHA-256, every job with its result, the outcome and the last line. Nothing in it
// comes from the settings' password.
//
// Job results: "done", "not_needed" (nothing to do), "failed", "skipped" (the user skipped it
// after a failure), "cancelled", "not_run" (the run ended before its turn).
class RunRecorder
{
public:
    void setHistoryFile(const QString &path) { history_file = path; }
    QString historyFile() const { return history_file; }
    // The package the next installations come from (the archive, not its unpacked folder).
    void setPackageArchive(const QString &path) { package_archive = path; }
    QString packageArchive() const { return package_archive; }
    // What the next run does, when its plan does not say it; forgotten at its end.
    void setCommand(const QString &word) { command = word; }
    // A run refused before anything was planned: the file it was asked for (a package, an
    // image or one that is neither, or missing), and the address it was meant for.
    void setRefused(const QString &file, const QString &address, int several_usb)
    {
        chosen_file = file;
        aimed_host = address;
        usb_devices = several_usb;
    }

    // The run begins with this plan, for the device at this address.
    void begin(const JobList &plan, const QString &host);
    // The executor starts the front job (again, after a retry).
    void dispatched(const Job &job);
    // The front job left the queue: it ended, or it was dropped before its turn.
    void removed(const Job &job);
    // The queue was emptied (cancelled: by the user).
    void cleared(const JobList &jobs, bool cancelled);
    void problemNoted() { ++problem_notes; }
    // The user skips the front job after its failure.
    void skipping() { skip_front = true; }
    // The front job has nothing to do (a leave of a device that runs its application, ...).
    void notNeeded() { needless_front = true; }
    // The DFU command of the front job: reads the flash into this file, or writes this image.
    void dfuReading(const QString &read_out);
    void dfuWriting(const QString &image);
    // It has ended; wrote: it had begun to write the flash.
    void dfuEnded(bool ok, bool wrote);

    // The record of the run that has ended with this outcome, appended to the history file when
    // one is set; false with the reason when it could not be written.
    bool finish(const RunOutcome &outcome, QJsonObject *record, QString *error);
    // A plan refused before it began: its record, nothing done; probed: the device the last
    // USB probe found is the one meant (the check of a plan learns nothing of it).
    bool refused(const JobList &plan, const QString &host, const RunOutcome &outcome,
                 QJsonObject *record, QString *error, bool probed = false);

private:
    struct Entry
    {
        Job job;
        QString result;
        int attempts = 0;
    };
    void note_serial();
    void note_before(const QJsonObject &system);
    QJsonObject build(const RunOutcome &outcome) const;
    bool write(const QJsonObject &record, QString *error) const;

    QString history_file;
    QString package_archive;
    QString command;
    QString chosen_file;
    QString aimed_host;
    int usb_devices = 0; // several allowed devices were on USB
    bool active = false;
    QDateTime start;
    JobList plan;
    QString host;
    QString package; // what the plan installs from
    QString package_sha256;
    QList<Entry> entries;
    int current = -1; // the entry of the front job while it runs
    int problem_notes = 0;
    int notes_at_dispatch = 0;
    bool skip_front = false;
    bool needless_front = false;
    QString serial;
    QJsonObject before; // the system software, as first seen
    QJsonObject after;  // ... as a write of this run left it
    bool system_unknown = false; // a write of the system software failed
    QString reading;
    QString writing;
};

// A run that did not begin: refused before its first job (several devices on USB, a file that
// is no package, the user's "Нет" to a plan that cannot go as it stands, ...) or stopped before
// it. The window and the tool record it alike.
struct RefusedRun
{
    QString command;     // "install", "erase", "backup", "verify", "leave"
    QString file;        // the file it was asked for, as given; empty when none was chosen yet
    JobList plan;        // what would have run, as far as it had been planned
    QString host;        // the address it was meant for; empty when it would use USB alone
    int usb_devices = 0; // several allowed devices on USB, when that was the refusal
    RunEnd end = RunEnd::Refused;
    QStringList reasons; // why, as the user was told
};

// Appends the record of such a run to the history file: every planned step "not_run", the USB
// serial number string of the one device the last probe found. False with the reason.
bool record_refused_run(const QString &history_file, const RefusedRun &run, QString *error);

// The parts a plan holds: "system", "app", "web", "settings", "image", "erase_system",
// "erase_app", "erase_settings", "backup_files", "backup_system", "leave".
QStringList plan_parts(const JobList &plan);
// What the plan does: "install", "erase", "backup", "leave" or "run".
QString plan_command(const JobList &plan);
