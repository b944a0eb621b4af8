/*
 * Checks a log class on real files: the file name and line layout, a second writer appending,
 * several threads writing at once, and a folder that can't be created. Before each test init()
 * picks a new path, which the test hands to File_Log, and cleanup() removes that folder
 * afterwards. The tests then read the file back and compare its lines with what was written.
 */
#include "file_log.h"
#include "test_main.h"

#include <QDateTime>
#include <QRegularExpression>
#include <QThread>

#include <unistd.h>

#include <vector>

class TestFileLog : public QObject
{
    Q_OBJECT

    QString folder;

    // Gives an empty list if the file can't be opened. Dropping empty parts removes the rest after
    // the last line end, so the size equals the number of lines written.
    static QStringList lines_of(const QString &file_name)
    {
        QFile f(file_name);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        const QByteArray all = f.readAll();
        return QString::fromUtf8(all).split('\n', Qt::SkipEmptyParts);
    }

private slots:
    void init()
    {
        static int n = 0;
        // The process id keeps parallel runs apart and the counter keeps tests apart. The nested
        // folders don't exist yet, so File_Log has to create the whole path.
        folder = QDir::tempPath() + QString("/tovra-log-%1-%2/a/b/log/").arg(getpid()).arg(++n);
    }

    void cleanup() { QDir(folder).removeRecursively(); }

    void nameFolderAndLineFormat()
    {
        // The name holds the minute, which may turn while the log is being made. Taking the time
        // on both sides allows for either name, for example 1259 or 1300.
        const QString before = QDateTime::currentDateTime().toString("yyyy-MM-dd_hhmm");
        File_Log log(folder, QString());
        const QString after = QDateTime::currentDateTime().toString("yyyy-MM-dd_hhmm");
        QVERIFY(QDir(folder).exists());
        QCOMPARE(log.get_file_path(), folder);
        const QString name = QFileInfo(log.file_name()).fileName();
        QVERIFY2(name == "firmware_upgrade__" + before + ".log" ||
                     name == "firmware_upgrade__" + after + ".log",
                 qPrintable(name));

        log.write("Файл не выбран.");
        log.write("");
        // Percent signs and place markers must reach the file unchanged, not be treated as a
        // format.
        log.write("100% %1 готово");

        // Read directly because lines_of() would drop the empty rest after the last line end,
        // which is counted below.
        QFile raw(log.file_name());
        QVERIFY(raw.open(QIODevice::ReadOnly));
        const QByteArray bytes = raw.readAll();
        QVERIFY(!bytes.startsWith("\xEF\xBB\xBF"));
        QVERIFY(!bytes.contains('\r'));
        const QStringList lines = QString::fromUtf8(bytes).split('\n');
        QCOMPARE(lines.size(), 4); // three lines and the empty rest after the last line end
        const QRegularExpression stamp("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} ");
        QVERIFY(stamp.match(lines[0]).hasMatch());
        // The stamp takes 24 characters: 10 for the date, a blank, 12 for the time with
        // milliseconds, and a blank.
        QCOMPARE(lines[0].mid(24), QString("Файл не выбран."));
        QCOMPARE(lines[1].size(), 24); // an empty message leaves only the stamp and its blank
        QCOMPARE(lines[2].mid(24), QString("100% %1 готово"));
        QCOMPARE(lines[3], QString());
    }

    void secondWriterInTheSameMinuteAppends()
    {
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto first = std::make_unique<File_Log>(folder, QString());
            first->write("first start");
            // Destroyed before the second log is made, so the two writers follow each other and
            // are never open together.
            first.reset();
            File_Log second(folder, QString());
            second.write("second start");
            const QStringList lines = lines_of(second.file_name());
            if (lines.size() == 1 && attempt == 0)
                continue; // the minute turned between the two starts
            QCOMPARE(lines.size(), 2);
            QVERIFY(lines[0].endsWith(" first start"));
            QVERIFY(lines[1].endsWith(" second start"));
            return;
        }
    }

    void linesFromManyThreadsNeverInterleave()
    {
        File_Log log(folder, QString());
        const int threads = 4, per_thread = 300;
        const QString payload(200, QChar(0x0416)); // long Cyrillic lines to provoke tearing
        std::vector<QThread *> workers;
        for (int t = 0; t < threads; ++t) {
            // The log and payload are shared by reference and outlive the threads, which are
            // joined below. The loop variable t is copied because it changes while the threads
            // run.
            workers.push_back(QThread::create([&log, &payload, t] {
                for (int i = 0; i < per_thread; ++i)
                    log.write(QString("t%1 %2 %3").arg(t).arg(i).arg(payload));
            }));
            workers.back()->start();
        }
        // Each thread must end before it is deleted, since destroying a running QThread aborts the
        // program, and before the file is read back.
        for (QThread *w : workers) {
            w->wait();
            delete w;
        }
        const QStringList lines = lines_of(log.file_name());
        QCOMPARE(lines.size(), threads * per_thread);
        // Anchored at both ends, so a line cut short or mixed with another one doesn't match.
        const QRegularExpression whole("^\\S+ \\S+ t\\d (\\d+) " + payload + "$");
        std::vector<int> next(threads, 0);
        for (const QString &line : lines) {
            const auto m = whole.match(line);
            QVERIFY2(m.hasMatch(), qPrintable(line.left(60)));
            // Position 24 holds the letter t and position 25 the thread number; one digit is
            // enough for threads 0 to 3.
            const int t = line.mid(25, 1).toInt();
            // Thread 2 must show 0, 1, 2 and so on, whatever other threads' lines fall between.
            // With the total of 1200 checked above, no line is lost or doubled.
            QCOMPARE(m.captured(1).toInt(), next[t]++); // each writer's lines keep their order
        }
    }

    void unopenableFolderLosesLinesQuietly()
    {
        // Without its final slash the path names the folder itself, so path() gives the parent:
        // for a/b/log/ that is a/b. Only the parent is created, leaving the last name free for the
        // blocking file.
        QDir().mkpath(QFileInfo(folder.chopped(1)).path());
        QFile blocker(folder.chopped(1));
        QVERIFY(blocker.open(QIODevice::WriteOnly)); // a file where the folder should be
        blocker.close();
        File_Log log(folder, QString());
        log.write("lost");
        QVERIFY(!QFile::exists(log.file_name()));
        // Removed here because cleanup() deletes a directory and would leave a plain file in its
        // place.
        QFile::remove(folder.chopped(1));
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestFileLog)
#include "test_file_log.moc"
