#pragma once

#include <QObject>
#include <QPair>
#include <QQueue>
#include <QString>

// The jobs of one run: (command word, file name) pairs, executed from the front.
// The front job stays queued while it runs; done() reports the queue empty, as often as asked.
class UploadQueue : public QObject
{
    Q_OBJECT

public:
    explicit UploadQueue(QObject *parent = nullptr);

public slots:
    void add(QString command, QString file_name = QString(""));
    void add_first(QString command, QString file_name = QString(""));
    QPair<QString, QString> next();
    void dequeue();
    bool isEmpty() const;
    // Every job, front first.
    QList<QPair<QString, QString>> all() const { return jobs; }
    void clear();
    void emptyCheck();

signals:
    void done();

private:
    QQueue<QPair<QString, QString>> jobs;
};
