#pragma once

#include "cli_answerer.h"
#include "cli_options.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class CliInterrupt;
class JobRun;
class RunMonitors;
class TempFolderHold;
class UsbLock;
struct VerifyReport;

// One start of the tool: its log file, data folders, output and answerer, and the run of its
// command with the presence monitors wired to it.
class CliSession
{
public:
    explicit CliSession(const CliOptions &options);
    ~CliSession();

    int status();
    int backup();
    int install();
    int erase();
    int leave();
    int verify(); // cli_verify.cpp

private:
    // Several allowed devices on USB: refused unless allowed. Returns an exit status to end
    // with, or -1 to go on.
    int checkUsbDevices();
    // Several devices on USB, allowed by --allow-several-devices: a plan that reads or writes
    // over USB (or the leave) is refused, for the engine cannot tell which device is meant.
    // Returns an exit status to end with, or -1 to go on.
    int refuseUsbWithSeveral();
    // Takes the USB lock for status, waiting for another process up to wait_s seconds; false
    // with the line that says who holds it, or why it cannot be had (open_failed: a whole
    // sentence of its own). The runs take it at their first DFU command.
    bool waitForUsbLock(QString *busy_line, bool *open_failed, int wait_s);
    // The version of the system software on the device in its boot loader, read under the USB
    // lock, into the status; false when it could not be read at all.
    bool systemSoftwareStatus(QJsonObject *st);
    void startRun(const QString &backup_path);
    // Waits until both monitors have reported once.
    bool waitForMonitors(int ms);
    // Runs the queued plan to its end; returns the exit status and the run's last line.
    int runPlan(QString *last_line);
    int finish(int status, const QString &text);
    // A run that does not begin: its reason said (red), its record in the service history
    // (refused, or no device), the end with this status and result text.
    int refuse(int status, const QString &reason, const QString &text,
               RunEnd end = RunEnd::Refused);
    // The record alone, of a run refused or stopped before its first job, for reasons already
    // said; the plan queued so far is dropped.
    void recordNotStarted(const QStringList &reasons, RunEnd end, int usb_devices = 0);
    // The file install or erase names: there, and a package (or, to install, an image). Its
    // absolute path into path; returns an exit status to end with, or -1 to go on.
    int checkChosenFile(const QString &file, bool erase, QString *path);
    // The package or image (checked) into the run's plan, as the options dialog would plan it
    // with what the command line chose; returns an exit status to end with, or -1 to go on.
    int planPackage(const QString &path, bool erase);
    // A device found in its boot loader and not on the network: the planned installation as it
    // can go on from there (bootloader_first_jobs), only with --yes. Returns an exit status to
    // end with, or -1 to go on.
    int planFromBootloader();
    // The differences found by verify, said and summed up; the exit status (0 or 5).
    int verifyReport(const VerifyReport &report, const QString &expected_name, bool backup);

    CliOptions options;
    CliOutput out;
    CliAnswerer answerer;
    QString data;
    QString temp_path;
    QString vid_pid_path;
    QString archive;
    int usb_device_count = 0; // allowed devices on USB, when --allow-several-devices let them be
    bool flash_only_backup = false;            // the backup reads the system software alone
    bool usb_busy = false;                     // status: another process held the boot loader
    std::unique_ptr<TempFolderHold> temp_hold; // the window leaves a held folder alone
    std::unique_ptr<CliInterrupt> interrupt;
    std::unique_ptr<UsbLock> usb_lock; // status only
    std::unique_ptr<JobRun> run;
    std::unique_ptr<RunMonitors> monitors;
};
