/*
 * Keeps the jobs of a run in order and signals each removal. Listeners get the removed jobs first
 * and done() afterwards, if the queue is then empty.
 */
#include "uploadqueue.h"

#include "job_command.h"

UploadQueue::UploadQueue(QObject *parent) : QObject(parent) {}

void UploadQueue::add(QString command, QString file_name)
{
    jobs.enqueue({command, file_name.isNull() ? QString("") : file_name});
}

void UploadQueue::add_first(QString command, QString file_name)
{
    jobs.prepend({command, file_name.isNull() ? QString("") : file_name});
}

QPair<QString, QString> UploadQueue::next() const
{
    if (jobs.isEmpty())
        return {JobCommand::Empty, JobCommand::Empty};
    return jobs.head();
}

void UploadQueue::dequeue()
{
    if (!jobs.isEmpty())
        emit dequeued(jobs.dequeue());
    emptyCheck();
}

bool UploadQueue::isEmpty() const { return jobs.isEmpty(); }

void UploadQueue::clear()
{
    if (!jobs.isEmpty()) {
        // Copied and cleared before the signal, so a directly connected slot sees an empty queue;
        // if it adds a job, done() is not sent.
        const QList<QPair<QString, QString>> all = jobs;
        jobs.clear();
        emit cleared(all);
    }
    emptyCheck();
}

void UploadQueue::emptyCheck()
{
    if (jobs.isEmpty())
        emit done();
}
