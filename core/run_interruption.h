#pragma once

#include "job_planner.h"

#include <QStringList>

// What a run that is stopped after its current step does with the jobs still to come: the
// local steps that keep what has been read from the device (the copy of its settings into the
// backup, the backup's archive) still run; the rest is dropped and named in words for the run's
// last line ("не установлено: прикладное ПО, Web интерфейс, настройки").
struct InterruptedPlan
{
    JobList kept;
    QStringList not_done;
};

// rest: the queue from its front job (not done, or stopped halfway) on. something_read: the
// backup's staging folder holds files read from the device. changed_on_network: the run has
// written to the device over FTP or sent it a command, so that its planned reboot matters.
// stays_in_bootloader: the device is in its boot loader and the run's end will not send it back
// (it was there when the run began), so that a leave dropped is one not done.
InterruptedPlan interrupted_plan(const JobList &rest, bool something_read,
                                 bool changed_on_network, bool stays_in_bootloader);
