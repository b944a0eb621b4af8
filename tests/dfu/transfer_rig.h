// One simulated device opened for a transfer test, with the engine's progress reports recorded.
#pragma once

#include "dfu_file.h"
#include "sim_session.h"

#include <ctime>
#include <functional>
#include <vector>

// Progress steps the engine reported during the current rig's life.
inline std::vector<int> progress;
inline void recordProgress(int step)
{
    progress.push_back(step);
}
// A new second at every report: each report reaches the callback.
inline time_t progressTick()
{
    static time_t t = 0;
    return ++t;
}

struct TransferRig
{
    usbsim::Testbed bed;
    usbsim::SimDevice *dev = nullptr;
    SimSession session;
    dfu_if *dif = nullptr;

    // `before_open` sets match criteria for the probe, if the test needs any.
    explicit TransferRig(const usbsim::DeviceSpec &devdef,
                         const std::function<void()> &before_open = {})
    {
        dev = &bed.add(devdef);
        if (before_open)
            before_open();
        if (session.open())
            dif = session.dif;
        dev->clearRequests();
        progress.clear();
        pbarCallBack = recordProgress;
        dfu_progress_clock = progressTick;
    }
    ~TransferRig()
    {
        pbarCallBack = nullptr;
        dfu_progress_clock = nullptr;
    }
};
