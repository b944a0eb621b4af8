#pragma once

#include <QElapsedTimer>
#include <QList>
#include <QObject>
#include <QVariant>
#include <QtTest>

// Records a signal's arguments on the test's own thread. QSignalSpy appends on the thread that
// emits, which races with the test reading it when a worker thread emits.
class QueuedSpy : public QObject
{
public:
    template <typename Sender, typename... Args>
    QueuedSpy(Sender *sender, void (Sender::*signal)(Args...))
    {
        connect(
            sender, signal, this,
            [this](Args... args) { calls << QVariantList{QVariant::fromValue(args)...}; },
            Qt::QueuedConnection);
    }

    int count() const { return calls.size(); }
    const QVariantList &operator[](int i) const { return calls[i]; }

    // Waits until one more call has arrived.
    bool wait(int ms = 5000)
    {
        const int before = calls.size();
        QElapsedTimer t;
        t.start();
        while (calls.size() == before && t.elapsed() < ms)
            QTest::qWait(10);
        return calls.size() > before;
    }

    QList<QVariantList> calls;
};
