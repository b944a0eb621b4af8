/*
 * Subscribes to one FtpClient's signals at construction and appends each report to lists that
 * tests inspect later. The events list interleaves starts, finishes, listing entries and done
 * results, so order across signals can be checked there. Nothing is cleared between commands, so
 * results accumulate over the recorder's life.
 */
#pragma once

#include "ftpclient.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QStringList>
#include <QTest>

// Writes down everything a client reports, in order.
class ClientRecorder : public QObject
{
    Q_OBJECT
public:
    explicit ClientRecorder(FtpClient *c) : client(c)
    {
        connect(c, &FtpClient::commandStarted, this, [this](int id) {
            events << QStringLiteral("start %1").arg(id);
            started << id;
        });
        connect(c, &FtpClient::commandFinished, this, [this](int id, bool err) {
            events << QStringLiteral("finish %1 %2").arg(id).arg(err ? "error" : "ok");
            finished << qMakePair(id, err);
            // The error text is taken while the finish is being reported, so each failed id keeps
            // the text current at that moment.
            if (err)
                errors[id] = client->errorString();
        });
        connect(c, &FtpClient::done, this, [this](bool err) {
            events << QStringLiteral("done %1").arg(err ? "error" : "ok");
            doneResults << err;
        });
        connect(c, &FtpClient::stateChanged, this, [this](int s) { states << s; });
        connect(c, &FtpClient::listInfo, this, [this](const FtpUrlInfo &i) {
            events << "entry " + i.name();
            entries << i;
        });
        connect(c, &FtpClient::dataTransferProgress, this,
                [this](qint64 d, qint64 t) { lastProgress = qMakePair(d, t); });
    }

    // Waits for the next done(); true when it came in time.
    bool waitDone(int ms = 15000)
    {
        // A done recorded before this call doesn't count: with two results already stored, only a
        // third satisfies it.
        const int before = doneResults.size();
        QSignalSpy spy(client, &FtpClient::done);
        if (doneResults.size() > before)
            return true;
        return spy.wait(ms);
    }

    // False also for a command that hasn't finished, so a negative answer here doesn't prove
    // failure.
    bool finishedOk(int id) const { return finished.contains(qMakePair(id, false)); }
    bool finishedWithError(int id) const { return finished.contains(qMakePair(id, true)); }
    QStringList entryNames() const
    {
        QStringList n;
        for (const FtpUrlInfo &i : entries)
            n << i.name();
        return n;
    }

    FtpClient *client;
    QStringList events;
    QList<int> started;
    QList<QPair<int, bool>> finished;
    QMap<int, QString> errors;
    QList<bool> doneResults;
    QList<int> states;
    QList<FtpUrlInfo> entries;
    // Stays at -1, -1 until the first progress report; each report overwrites the last.
    QPair<qint64, qint64> lastProgress{-1, -1};
};
