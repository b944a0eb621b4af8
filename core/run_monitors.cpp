#include "run_monitors.h"

#include "dfu_codes.h"
#include "dfucheckworker.h"
#include "ipcheckworker.h"
#include "job_run.h"

#include <QThreadPool>
#include <QtConcurrent>

RunMonitors::RunMonitors(JobRun *run_, const QString &host, QObject *parent)
    : QObject(parent), run(run_)
{
    ip_worker = new IpCheckWorker();
    ip_worker->set_host(host);
    connect(ip_worker, &IpCheckWorker::sendIpStateRes, this, [this](bool up) {
        ip_up = up;
        ip_reported = true;
        if (run)
            run->setIpConnected(up);
        emit ipPresenceChanged(up);
    });
    ip_loop = QtConcurrent::run(QThreadPool::globalInstance(), ip_worker, &IpCheckWorker::process);

    dfu_worker = new DfuCheckWorker();
    connect(dfu_worker, &DfuCheckWorker::sendStateRes, this, &RunMonitors::onDfuState);
    // The run may see the device leave before the monitor's next poll does.
    connect(run, &JobRun::dfuPresenceChanged, this, &RunMonitors::onDfuState);
    dfu_loop =
        QtConcurrent::run(QThreadPool::globalInstance(), dfu_worker, &DfuCheckWorker::process);
    run->setMonitors(dfu_worker, ip_worker);
}

RunMonitors::~RunMonitors()
{
    stop();
    // Deleted only now: a monitor deleted when it signals its end could still be inside its
    // loop's last steps on the pool thread.
    delete dfu_worker;
    delete ip_worker;
}

void RunMonitors::stop()
{
    ip_worker->abort_process();
    dfu_worker->abort_process();
    dfu_loop.waitForFinished();
    ip_loop.waitForFinished();
    if (run)
        run->setMonitors(nullptr, nullptr);
}

void RunMonitors::onDfuState(int state)
{
    if (state != DFU_PRESENCE_NONE && state != DFU_PRESENCE_ONE && state != DFU_PRESENCE_SEVERAL)
        return;
    dfu_presence = state;
    if (run)
        run->setDfuConnected(state == DFU_PRESENCE_ONE);
    emit dfuPresenceChanged(state);
}
