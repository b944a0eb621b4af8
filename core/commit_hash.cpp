#include "commit_hash.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>

CommitHashQuery::CommitHashQuery(std::function<void(const QString &)> done, const QString &program,
                                 int timeout_ms)
{
    // The folder of this moment: the caller may change it before git starts.
    const QString folder = QDir::currentPath();
    thread = std::thread([this, done = std::move(done), program, timeout_ms, folder] {
        QString hash;
        {
            QProcess git;
            git.setWorkingDirectory(folder);
            git.start(program, {"rev-parse", "HEAD"}, QIODevice::ReadOnly);
            const QDeadlineTimer deadline(timeout_ms);
            // Short waits, so that a stop is seen soon.
            while (git.state() != QProcess::NotRunning && !stop && !deadline.hasExpired())
                git.waitForFinished(50);
            if (git.state() != QProcess::NotRunning) {
                git.kill();
                git.waitForFinished(1000);
            } else {
                hash = QString::fromUtf8(git.readAllStandardOutput()).trimmed();
            }
        }
        done(hash);
    });
}

CommitHashQuery::~CommitHashQuery()
{
    stop = true;
    thread.join();
}
