/*
 * Checks the order of a queue of job pairs and when it reports that it is empty. next() only looks
 * at the front job, add() appends, add_first() goes before the rest and dequeue() drops the front.
 * The done signal comes from dequeue(), clear() or emptyCheck() when the queue is then empty, even
 * if it was empty before.
 */
#include "test_main.h"
#include "uploadqueue.h"

using Job = QPair<QString, QString>;

class TestUploadQueue : public QObject
{
    Q_OBJECT

private slots:
    void emptyQueueYieldsPseudoJobAndReportsDoneEveryTime()
    {
        UploadQueue q;
        QSignalSpy done(&q, &UploadQueue::done);
        // Reading is no change: it reports nothing, however often it is done.
        QCOMPARE(q.next(), Job("empty", "empty"));
        QCOMPARE(q.next(), Job("empty", "empty"));
        QCOMPARE(done.count(), 0);
        // Dequeuing from an empty queue is allowed and still reports done.
        q.dequeue();
        QCOMPARE(done.count(), 1);
        q.clear();
        QCOMPARE(done.count(), 2);
        q.emptyCheck();
        QCOMPARE(done.count(), 3);
        QVERIFY(q.isEmpty());
    }

    void orderFrontInsertionAndDefaults()
    {
        UploadQueue q;
        QSignalSpy done(&q, &UploadQueue::done);
        q.add("download_ftp_dir");
        q.add("upload_dfu_dir", "system_app");
        QCOMPARE(q.next(), Job("download_ftp_dir", ""));
        QVERIFY(!q.next().second.isNull()); // an empty name is a text, not a missing value
        // The job goes ahead of the current front without replacing it: one dequeue later,
        // download_ftp_dir is back.
        q.add_first("upload_FTP", "modbus_mappings.cfg");
        QCOMPARE(q.next(), Job("upload_FTP", "modbus_mappings.cfg"));
        QCOMPARE(done.count(), 0);
        q.dequeue();
        QCOMPARE(q.next(), Job("download_ftp_dir", ""));
        q.dequeue();
        QCOMPARE(q.next(), Job("upload_dfu_dir", "system_app"));
        QCOMPARE(done.count(), 0);
    }

    void removingTheLastJobReportsDoneBeforeTheCallerGoesOn()
    {
        UploadQueue q;
        // The step at which the signal arrives is recorded: -1 would mean not at all, 0 during
        // add(), and 1 inside dequeue(), before the caller's next statement.
        int done_seen_at = -1, step = 0;
        connect(&q, &UploadQueue::done, [&] { done_seen_at = step; });
        q.add("leave_dfu");
        step = 1;
        q.dequeue();
        step = 2;
        QCOMPARE(done_seen_at, 1);
    }

    void clearEmptiesAFilledQueue()
    {
        UploadQueue q;
        QSignalSpy done(&q, &UploadQueue::done);
        for (const char *c : {"download_ftp_dir", "save_settings", "download_dfu", "zip_backup"})
            q.add(c);
        // Four jobs go at once but done is reported once, not per job.
        q.clear();
        QVERIFY(q.isEmpty());
        QCOMPARE(done.count(), 1);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestUploadQueue)
#include "test_uploadqueue.moc"
