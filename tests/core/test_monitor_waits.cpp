// The presence monitors report at once when started and end at once when stopped: neither
// waits out a polling period. Periods far longer than the bounds below make a monitor that
// sleeps its period first, or finishes a pause before it stops, fail them.
#include "dfucheckworker.h"
#include "ipcheckworker.h"
#include "queued_spy.h"
#include "test_main.h"

#include <QTcpServer>
#include <QtConcurrent>

namespace {
constexpr int long_period_ms = 60000;
constexpr int bound_ms = 10000;
} // namespace

class TestMonitorWaits : public QObject
{
    Q_OBJECT

private slots:
    void dfuMonitorReportsAtOnceAndStopsAtOnce()
    {
        auto *worker = new DfuCheckWorker;
        worker->period_ms = long_period_ms;
        QueuedSpy states(worker, &DfuCheckWorker::sendStateRes);
        QueuedSpy ended(worker, &DfuCheckWorker::finished);
        QFuture<void> loop = QtConcurrent::run(worker, &DfuCheckWorker::process);
        auto stop = qScopeGuard([&] {
            worker->abort_process();
            loop.waitForFinished();
            delete worker;
        });
        // Nothing on USB: the first poll says so, long before the first period is over.
        QVERIFY(states.wait(bound_ms));
        QCOMPARE(states[0][0].toInt(), int(DFU_PRESENCE_NONE));
        // Now in its pause: the stop ends it.
        worker->abort_process();
        QTRY_VERIFY_WITH_TIMEOUT(loop.isFinished(), bound_ms);
        QTRY_COMPARE(ended.count(), 1);
        QCOMPARE(states.count(), 1);
    }

    // Switched off, the monitor polls nothing; switched on, it polls at once again, and a stop
    // while it is switched off ends it too.
    void dfuMonitorSwitchedOffStopsAtOnce()
    {
        auto *worker = new DfuCheckWorker;
        worker->period_ms = 1;
        QFuture<void> loop = QtConcurrent::run(worker, &DfuCheckWorker::process);
        auto stop = qScopeGuard([&] {
            worker->abort_process();
            loop.waitForFinished();
            delete worker;
        });
        worker->turn_off();
        QVERIFY(!worker->isWorking());
        worker->abort_process();
        QTRY_VERIFY_WITH_TIMEOUT(loop.isFinished(), bound_ms);
    }

    void networkMonitorStopsWithoutWaitingOutItsPause()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress("127.0.0.44"), 0));
        auto *worker = new IpCheckWorker;
        worker->port = server.serverPort();
        worker->set_host("127.0.0.44");
        worker->period_ms = long_period_ms;
        QueuedSpy states(worker, &IpCheckWorker::sendIpStateRes);
        QFuture<void> loop = QtConcurrent::run(worker, &IpCheckWorker::process);
        auto stop = qScopeGuard([&] {
            worker->abort_process();
            loop.waitForFinished();
            delete worker;
        });
        QVERIFY(states.wait(bound_ms));
        QCOMPARE(states[0][0].toBool(), true);
        worker->abort_process();
        QTRY_VERIFY_WITH_TIMEOUT(loop.isFinished(), bound_ms);
    }

    // A device that restarts: the monitor forgets what it saw, says so at once, and reports the
    // device on the network again only after three answers from then on.
    void networkMonitorForgetsWhatItSawWhenTheDeviceRestarts()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress("127.0.0.45"), 0));
        auto *worker = new IpCheckWorker;
        worker->port = server.serverPort();
        worker->set_host("127.0.0.45");
        worker->period_ms = 10;
        QueuedSpy states(worker, &IpCheckWorker::sendIpStateRes);
        QFuture<void> loop = QtConcurrent::run(worker, &IpCheckWorker::process);
        auto stop = qScopeGuard([&] {
            worker->abort_process();
            loop.waitForFinished();
            delete worker;
        });
        QVERIFY(states.wait(bound_ms));
        QCOMPARE(states[0][0].toBool(), true);
        worker->assume_down();
        QTRY_COMPARE_WITH_TIMEOUT(states.count(), 3, bound_ms);
        QCOMPARE(states[1][0].toBool(), false);
        QCOMPARE(states[2][0].toBool(), true);
    }

    // The gate's pause ends when the gate closes, and a switched-off loop wakes when switched
    // on or closed.
    void gatePauseEndsWhenClosed()
    {
        MonitorGate gate;
        QFuture<bool> paused = QtConcurrent::run([&gate] { return gate.pause(long_period_ms); });
        QTest::qWait(50);
        QVERIFY(!paused.isFinished());
        gate.close();
        QTRY_VERIFY_WITH_TIMEOUT(paused.isFinished(), bound_ms);
        QVERIFY(!paused.result());

        MonitorGate off;
        off.turn_off_and_wait();
        QFuture<bool> waiting = QtConcurrent::run([&off] { return off.wait_enabled(); });
        QTest::qWait(50);
        QVERIFY(!waiting.isFinished());
        off.turn_on();
        QTRY_VERIFY_WITH_TIMEOUT(waiting.isFinished(), bound_ms);
        QVERIFY(waiting.result());
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestMonitorWaits)
#include "test_monitor_waits.moc"
