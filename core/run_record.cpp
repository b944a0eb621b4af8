#include "run_record.h"

#include "build_info.h"
#include "device_catalog.h"
#include "dfu_codes.h"
#include "dfu_seen.h"
#include "fw_compat.h"
#include "job_command.h"
#include "package_layout.h"
#include "service_history.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QRandomGenerator>

namespace {

QString time_text(const QDateTime &t)
{
    return t.toOffsetFromUtc(t.offsetFromUtc()).toString(Qt::ISODateWithMs);
}

QString version_text(int type, int modification, int major, int minor)
{
    return QString("%1.%2.%3.%4").arg(type).arg(modification).arg(major).arg(minor);
}

QJsonObject seen_json(const dfu_seen_software &s)
{
    switch (s.state) {
    case DFU_SYSTEM_INFO_BLANK:
        return {{"state", "blank"}};
    case DFU_SYSTEM_INFO_INCOMPLETE:
        return {{"state", "incomplete"}};
    case DFU_SYSTEM_INFO_READ:
        break;
    default:
        return {{"state", "missing"}};
    }
    QJsonObject o{{"state", "read"},
                  {"version", version_text(s.device_type, s.modification, s.version_major,
                                           s.version_minor)},
                  {"revision", QString("0x%1").arg(s.revision, 0, 16)},
                  {"build_time", QString::fromUtf8(s.build_time_text)},
                  {"device_type", s.device_type},
                  {"modification", s.modification}};
    if (s.device_name[0])
        o["device_name"] = QString::fromUtf8(s.device_name);
    return o;
}

QJsonObject image_system_json(const system_app_info &i)
{
    QJsonObject o{{"state", "read"},
                  {"version", version_text(i.device_type, i.modification, i.version_major,
                                           i.version_minor)},
                  {"revision", QString("0x%1").arg(i.revision, 0, 16)},
                  {"build_time", QString::fromUtf8(i.build_time_text)},
                  {"device_type", i.device_type},
                  {"modification", i.modification}};
    if (i.device_name)
        o["device_name"] = QString::fromUtf8(i.device_name);
    return o;
}

// The system software an image brings, as its information block names it; empty when it is
// no system software.
QJsonObject image_system(const QString &image)
{
    EngineCatalog catalog(device_types);
    image_info info = {};
    QJsonObject o;
    if (read_image_file_info(QFile::encodeName(image).constData(), catalog.data(), catalog.count(),
                             &info) >= 0 &&
        info.kind == IMAGE_SYSTEM)
        o = image_system_json(info.system);
    clear_image_info(&info);
    return o;
}

bool network_job(JobKind kind)
{
    switch (kind) {
    case JobKind::DownloadFtpDir:
    case JobKind::UploadFtp:
    case JobKind::UploadFtpRoot:
    case JobKind::UploadFtpMerged:
    case JobKind::UploadFtpAppSwErase:
    case JobKind::DownloadFileTemp:
    case JobKind::RemoveSystemEdsFile:
    case JobKind::RemoveAppSwEdsFile:
    case JobKind::UploadSettings:
    case JobKind::RestartDevice:
        return true;
    default:
        return false;
    }
}

// A job that installs something from the chosen package.
bool package_job(JobKind kind)
{
    switch (kind) {
    case JobKind::UploadDfuDir:
    case JobKind::UploadFtp:
    case JobKind::UploadFtpRoot:
    case JobKind::UploadFtpMerged:
    case JobKind::UploadFtpAppSwErase:
    case JobKind::MergeFile:
    case JobKind::UploadSettings:
        return true;
    default:
        return false;
    }
}

bool internal_job(JobKind kind) { return kind == JobKind::UploadWidget || kind == JobKind::Empty; }

QString new_id(const QDateTime &start)
{
    return QString("%1-%2")
        .arg(start.toString("yyyyMMdd-HHmmss"))
        .arg(QRandomGenerator::global()->bounded(0x10000), 4, 16, QChar('0'));
}

} // namespace

QStringList plan_parts(const JobList &plan)
{
    QStringList parts;
    auto add = [&parts](const char *part) {
        if (!parts.contains(part))
            parts << part;
    };
    for (const Job &job : plan) {
        switch (job_kind(job.first)) {
        case JobKind::UploadDfuDir:
            if (job.second == PackageLayout::SystemApp)
                add("system");
            else if (job.second == PackageLayout::UserApp)
                add("app");
            else if (job.second == PackageLayout::SystemAppErase)
                add("erase_system");
            else if (job.second == PackageLayout::UserAppErase)
                add("erase_app");
            else if (job.second == PackageLayout::SettingsErase)
                add("erase_settings");
            break;
        case JobKind::UploadDfuFile:
            add("image");
            break;
        case JobKind::UploadFtpRoot:
            add("web");
            break;
        case JobKind::UploadFtp:
            if (job.second == PackageLayout::Boards)
                add("web");
            else if (job.second == PackageLayout::SettingsFolder)
                add("settings");
            break;
        case JobKind::UploadSettings:
            add("settings");
            break;
        case JobKind::UploadFtpAppSwErase:
            add("erase_app");
            break;
        case JobKind::DownloadFtpDir:
            add("backup_files");
            break;
        case JobKind::DownloadDfu:
            add("backup_system");
            break;
        case JobKind::LeaveDfu:
            add("leave");
            break;
        default:
            break;
        }
    }
    return parts;
}

QString plan_command(const JobList &plan)
{
    const QStringList parts = plan_parts(plan);
    for (const QString &p : parts)
        if (p.startsWith("erase_"))
            return "erase";
    for (const Job &job : plan)
        if (package_job(job_kind(job.first)) || job_kind(job.first) == JobKind::UploadDfuFile)
            return "install";
    if (parts.contains("backup_files") || parts.contains("backup_system"))
        return "backup";
    if (parts.contains("leave"))
        return "leave";
    return "run";
}

void RunRecorder::begin(const JobList &run_plan, const QString &run_host)
{
    const QString file = history_file;
    const QString archive = package_archive;
    const QString word = command;
    const QString chosen = chosen_file;
    const QString aimed = aimed_host;
    const int several = usb_devices;
    *this = RunRecorder();
    history_file = file;
    package_archive = archive;
    command = word;
    chosen_file = chosen;
    aimed_host = aimed;
    usb_devices = several;
    // What the engine saw before this run is not this run's.
    dfu_seen_software stale = {};
    dfu_seen_take_software(&stale);
    active = true;
    start = QDateTime::currentDateTime();
    plan = run_plan;
    host = run_host;
    bool from_package = false;
    QString image;
    for (const Job &job : plan) {
        const JobKind kind = job_kind(job.first);
        from_package = from_package || package_job(kind);
        if (kind == JobKind::UploadDfuFile && image.isEmpty())
            image = job.second;
    }
    package = from_package ? package_archive : image;
    if (package.isEmpty() && plan.isEmpty())
        package = chosen_file;
    if (!package.isEmpty())
        package_sha256 = file_sha256(package);
}

void RunRecorder::dispatched(const Job &job)
{
    if (!active || internal_job(job_kind(job.first)))
        return;
    if (current >= 0 && entries[current].job == job) {
        ++entries[current].attempts; // asked again after a failure
        return;
    }
    entries << Entry{job, "running", 1};
    current = entries.size() - 1;
    notes_at_dispatch = problem_notes;
    skip_front = false;
    needless_front = false;
}

void RunRecorder::removed(const Job &job)
{
    if (!active || internal_job(job_kind(job.first)))
        return;
    if (current >= 0 && entries[current].job == job) {
        entries[current].result = skip_front                          ? "skipped"
                                  : problem_notes > notes_at_dispatch ? "failed"
                                  : needless_front                    ? "not_needed"
                                                                      : "done";
        current = -1;
        return;
    }
    entries << Entry{job, "not_run", 0};
}

void RunRecorder::cleared(const JobList &jobs, bool cancelled)
{
    if (!active)
        return;
    for (int i = 0; i < jobs.size(); ++i) {
        if (internal_job(job_kind(jobs[i].first)))
            continue;
        if (i == 0 && current >= 0 && entries[current].job == jobs[i]) {
            entries[current].result = cancelled ? "cancelled" : "failed";
            current = -1;
            continue;
        }
        entries << Entry{jobs[i], "not_run", 0};
    }
}

void RunRecorder::dfuReading(const QString &read_out)
{
    reading = read_out;
    writing.clear();
}

void RunRecorder::dfuWriting(const QString &image)
{
    writing = image;
    reading.clear();
}

void RunRecorder::note_serial()
{
    char text[256];
    if (dfu_seen_serial(text, sizeof text) > 0 && serial.isEmpty())
        serial = QString::fromUtf8(text);
}

void RunRecorder::note_before(const QJsonObject &system)
{
    if (before.isEmpty())
        before = system;
}

void RunRecorder::dfuEnded(bool ok, bool wrote)
{
    if (!active)
        return;
    note_serial();
    // The compatibility check of a write read the device's flash first.
    dfu_seen_software seen = {};
    if (dfu_seen_take_software(&seen))
        note_before(seen_json(seen));
    if (!reading.isEmpty() && ok) {
        QFile f(reading);
        if (f.open(QIODevice::ReadOnly)) {
            const QByteArray bytes = f.readAll();
            EngineCatalog catalog(device_types);
            dfu_flash_software(reinterpret_cast<const uint8_t *>(bytes.constData()), bytes.size(),
                               catalog.data(), catalog.count(), &seen);
            note_before(seen_json(seen));
        }
    }
    if (!writing.isEmpty()) {
        const bool system_erase = current >= 0 &&
                                  job_kind(entries[current].job.first) == JobKind::UploadDfuDir &&
                                  entries[current].job.second == PackageLayout::SystemAppErase;
        const QJsonObject system = system_erase ? QJsonObject() : image_system(writing);
        if (ok && system_erase) {
            after = {{"state", "erased"}};
            system_unknown = false;
        } else if (ok && !system.isEmpty()) {
            after = system;
            system_unknown = false;
        } else if (!ok && wrote && (system_erase || !system.isEmpty())) {
            // Broken off: the device holds what the write left.
            after = {{"state", "unknown"}};
            system_unknown = true;
        }
    }
    reading.clear();
    writing.clear();
}

QJsonObject RunRecorder::build(const RunOutcome &outcome) const
{
    const QDateTime end = QDateTime::currentDateTime();
    QJsonObject r;
    r["id"] = new_id(start);
    r["start"] = time_text(start);
    r["end"] = time_text(end);
    r["program"] = QJsonObject{
        {"name", QFileInfo(QCoreApplication::applicationFilePath()).fileName()},
        {"version", QString(app_version)}};
    r["operator"] = history_operator();
    r["command"] = command.isEmpty() ? plan_command(plan) : command;

    const QJsonObject system_after = !after.isEmpty() ? after : before;
    QJsonObject device;
    if (!serial.isEmpty())
        device["usb_serial"] = serial;
    bool network = false;
    for (const Job &job : plan)
        network = network || network_job(job_kind(job.first));
    if (network && !host.isEmpty())
        device["address"] = host;
    else if (!aimed_host.isEmpty() && (plan.isEmpty() || network))
        device["address"] = aimed_host;
    if (usb_devices > 1)
        device["usb_devices"] = usb_devices;
    // The device's own software says what it is; else what was written into it.
    const QJsonObject known = before["state"].toString() == "read" ? before : system_after;
    if (known["state"].toString() == "read") {
        device["device_type"] = known["device_type"];
        device["modification"] = known["modification"];
        if (known.contains("device_name"))
            device["device_name"] = known["device_name"];
    }
    r["device"] = device;
    if (!before.isEmpty())
        r["before"] = QJsonObject{{"system", before}};
    if (!system_after.isEmpty())
        r["after"] = QJsonObject{{"system", system_after}};

    if (!package.isEmpty()) {
        QJsonObject p{{"name", QFileInfo(package).fileName()},
                      {"path", QFileInfo(package).absoluteFilePath()}};
        // A file that could not be read (not found) has no checksum to name.
        if (!package_sha256.isEmpty())
            p["sha256"] = package_sha256;
        r["package"] = p;
    }
    r["parts"] = QJsonArray::fromStringList(plan_parts(plan));

    QJsonArray backups;
    for (const QString &archive : outcome.archives)
        backups.append(QJsonObject{{"path", archive},
                                   {"name", QFileInfo(archive).fileName()},
                                   {"sha256", file_sha256(archive)}});
    r["backups"] = backups;
    if (outcome.flash_only)
        r["flash_only"] = true;

    QJsonArray jobs;
    for (const Entry &e : entries) {
        QJsonObject j{{"command", e.job.first},
                      {"title", job_title(e.job)},
                      {"result", e.result == "running" ? QString("failed") : e.result}};
        if (!e.job.second.isEmpty())
            j["file"] = e.job.second;
        if (e.attempts > 1)
            j["attempts"] = e.attempts;
        jobs.append(j);
    }
    r["jobs"] = jobs;
    r["outcome"] = run_end_name(outcome.end);
    if (!outcome.failed.isEmpty())
        r["failed"] = QJsonArray::fromStringList(outcome.failed);
    if (outcome.unanswered)
        r["unanswered"] = outcome.unanswered_text;
    r["last_line"] = outcome.last_line;
    return r;
}

bool RunRecorder::write(const QJsonObject &record, QString *error) const
{
    if (history_file.isEmpty())
        return true;
    return append_history_record(history_file, record, error);
}

bool RunRecorder::finish(const RunOutcome &outcome, QJsonObject *record, QString *error)
{
    if (!active)
        return true;
    *record = build(outcome);
    active = false;
    command.clear();
    return write(*record, error);
}

bool RunRecorder::refused(const JobList &refused_plan, const QString &run_host,
                          const RunOutcome &outcome, QJsonObject *record, QString *error,
                          bool probed)
{
    begin(refused_plan, run_host);
    if (probed)
        note_serial();
    for (const Job &job : refused_plan)
        if (!internal_job(job_kind(job.first)))
            entries << Entry{job, "not_run", 0};
    return finish(outcome, record, error);
}

bool record_refused_run(const QString &history_file, const RefusedRun &run, QString *error)
{
    RunRecorder recorder;
    recorder.setHistoryFile(history_file);
    recorder.setCommand(run.command);
    recorder.setPackageArchive(run.file);
    recorder.setRefused(run.file, run.host, run.usb_devices);
    RunOutcome outcome;
    outcome.end = run.end;
    outcome.failed = run.reasons;
    outcome.last_line = run.reasons.isEmpty() ? QString() : run.reasons.last();
    QJsonObject record;
    return recorder.refused(run.plan, run.host, outcome, &record, error, true);
}
