#pragma once

#include <QFuture>
#include <QObject>
#include <QPointer>
#include <QString>

class DfuCheckWorker;
class IpCheckWorker;
class JobRun;

// The two presence monitors of a run on the thread pool, wired to it: what they see goes to
// the run at once, then out through the signals. Stopped and waited for when destroyed.
class RunMonitors : public QObject
{
    Q_OBJECT

public:
    RunMonitors(JobRun *run, const QString &host, QObject *parent = nullptr);
    ~RunMonitors() override;

    DfuCheckWorker *dfu() const { return dfu_worker; }
    IpCheckWorker *ip() const { return ip_worker; }
    // What they last reported: a DFU_PRESENCE_... code (-1 before the first poll), and
    // whether the device answers on the network.
    int dfuPresence() const { return dfu_presence; }
    bool ipUp() const { return ip_up; }
    bool ipReported() const { return ip_reported; }

    // Ends both loops and waits for them (done by the destructor too).
    void stop();

signals:
    void dfuPresenceChanged(int presence);
    void ipPresenceChanged(bool up);

private:
    void onDfuState(int state);

    QPointer<JobRun> run;
    DfuCheckWorker *dfu_worker = nullptr;
    IpCheckWorker *ip_worker = nullptr;
    QFuture<void> dfu_loop;
    QFuture<void> ip_loop;
    int dfu_presence = -1;
    bool ip_up = false;
    bool ip_reported = false;
};
