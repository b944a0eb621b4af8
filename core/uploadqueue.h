#pragma once

#include <QObject>
#include <QPair>
#include <QQueue>
#include <QString>

// The jobs of one run: (command word, file name) pairs, executed from the front.
// The front job stays queued while it runs. Reading it changes nothing; a change that leaves
// the queue empty (and emptyCheck()) reports done(), also when it was empty already.
class UploadQueue : public QObject
{
    Q_OBJECT

public:
    explicit UploadQueue(QObject *parent = nullptr);

public slots:
    void add(QString command, QString file_name = QString(""));
    void add_first(QString command, QString file_name = QString(""));
    // The front job, or ("empty", "empty") when there is none.
    QPair<QString, QString> next() const;
    void dequeue();
    bool isEmpty() const;
    // Every job, front first.
    QList<QPair<QString, QString>> all() const { return jobs; }
    void clear();
    void emptyCheck();

signals:
    void done();
    // The front job left the queue (before done()); the queue was emptied of these jobs.
    void dequeued(QPair<QString, QString> job);
    void cleared(QList<QPair<QString, QString>> jobs);

private:
    QQueue<QPair<QString, QString>> jobs;
};
