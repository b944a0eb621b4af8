#include "ipcheckworker.h"
#include "queued_spy.h"
#include "test_main.h"

#include <QTcpServer>
#include <QThread>
#include <QtConcurrent>

#include <atomic>

class TestIpCheckWorker : public QObject
{
    Q_OBJECT

private slots:
    void threeEqualProbesInARowChangeTheState()
    {
        ReachabilityFilter f;
        QList<bool> changes;
        for (bool probe : {true, true, true, true, false, false, true, false, false, false})
            changes << f.feed(probe);
        QCOMPARE(changes, QList<bool>({false, false, true, false, false, false, false, false,
                                       false, true}));
        QVERIFY(!f.state);
    }

    void everyOtherAnswerNeverChangesTheState()
    {
        for (bool start : {false, true}) {
            ReachabilityFilter f;
            f.state = start;
            for (int i = 0; i < 50; ++i)
                QVERIFY(!f.feed(i % 2 == 0));
            QCOMPARE(f.state, start);
        }
    }

    void probeConnectsToTheFtpPort()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress("127.0.0.41"), 0));
        IpCheckWorker worker;
        worker.port = server.serverPort();
        worker.set_host("127.0.0.41");
        QTcpSocket socket;
        QVERIFY(worker.getHostStatusSocket(&socket));
        server.close();
        QVERIFY(!worker.getHostStatusSocket(&socket));
    }

    // The loop, a host change and the stop handshake, against a real listening port.
    void loopReportsChangesAndStopsPromptly()
    {
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress("127.0.0.42"), 0));
        auto *worker = new IpCheckWorker;
        // Whatever fails below, the loop must end, or the thread pool would wait for it.
        auto stop = qScopeGuard([worker] { worker->abort_process(); });
        worker->port = server.serverPort();
        worker->set_host("127.0.0.43"); // nothing listens there
        QueuedSpy states(worker, &IpCheckWorker::sendIpStateRes);
        QueuedSpy ended(worker, &IpCheckWorker::complited);
        QFuture<void> loop = QtConcurrent::run(worker, &IpCheckWorker::process);
        QTRY_COMPARE_WITH_TIMEOUT(states.count(), 1, 5000);
        QCOMPARE(states[0][0].toBool(), false); // the first probe is reported at once

        worker->set_host("127.0.0.42");
        QTRY_COMPARE_WITH_TIMEOUT(states.count(), 2, 5000);
        QCOMPARE(states[1][0].toBool(), true);

        worker->turn_off();
        QVERIFY(!worker->isWorking());
        // Connections of the last probe may still sit in the listening socket's queue: a
        // listening socket of its own on the same port starts with an empty one.
        const quint16 port = server.serverPort();
        server.close();
        QVERIFY(server.listen(QHostAddress("127.0.0.42"), port));
        QTest::qWait(500); // while switched off no probe reaches the server
        QVERIFY(!server.hasPendingConnections());

        worker->turn_on();
        QVERIFY(server.waitForNewConnection(3000));

        stop.dismiss();
        worker->abort_process();
        loop.waitForFinished();
        QTRY_COMPARE(ended.count(), 1);
        worker->turn_off(); // returns at once once the loop has ended
        delete worker;
    }

    // The stop request closes the gate for good: switching on again (as the window does after
    // a DFU command) cannot reopen it, no cycle starts, and the window can wait for the end.
    void stopClosesTheGateForGood()
    {
        MonitorGate gate;
        QVERIFY(gate.enter_cycle());
        gate.leave_cycle();
        gate.close();
        gate.turn_on();
        QVERIFY(!gate.is_enabled());
        QVERIFY(!gate.enter_cycle());
        std::atomic<bool> ended{false};
        QFuture<void> loop = QtConcurrent::run([&gate, &ended] {
            QThread::msleep(100);
            ended = true;
            gate.loop_ended();
        });
        gate.wait_loop_end();
        QVERIFY(ended);
        loop.waitForFinished();
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestIpCheckWorker)
#include "test_ipcheckworker.moc"
