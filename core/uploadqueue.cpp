/*
 * Keeps a first-in, first-out job list in which next() only looks at the front job and dequeue()
 * drops it.
 */
#include "uploadqueue.h"

UploadQueue::UploadQueue(QObject *parent) : QObject(parent) {}

void UploadQueue::add(QString command, QString file_name)
{
    // A null name is stored as an empty, non-null string.
    jobs.enqueue({command, file_name.isNull() ? QString("") : file_name});
}

void UploadQueue::add_first(QString command, QString file_name)
{
    jobs.prepend({command, file_name.isNull() ? QString("") : file_name});
}

QPair<QString, QString> UploadQueue::next()
{
    QPair<QString, QString> front("empty", "empty");
    if (!jobs.isEmpty())
        front = jobs.head();
    // On an empty queue, directly connected slots of done() run before the caller receives the
    // ("empty", "empty") pair.
    emptyCheck();
    return front;
}

void UploadQueue::dequeue()
{
    if (!jobs.isEmpty())
        jobs.dequeue();
    emptyCheck();
}

bool UploadQueue::isEmpty() const { return jobs.isEmpty(); }

void UploadQueue::clear()
{
    jobs.clear();
    emptyCheck();
}

void UploadQueue::emptyCheck()
{
    if (jobs.isEmpty())
        emit done();
}
