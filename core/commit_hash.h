#pragma once

#include <QString>

#include <atomic>
#include <functional>
#include <thread>

// Asks git for the commit of the folder the program was started in, on a thread of its own, so
// that no caller waits for it (a slow folder can take git up to the time-out). The answer, empty
// when there is none, goes to `done` on that thread, exactly once: destroyed before git has
// answered, the query stops git and hands over an empty answer before it is gone.
class CommitHashQuery
{
public:
    explicit CommitHashQuery(std::function<void(const QString &)> done,
                             const QString &program = "git", int timeout_ms = 30000);
    ~CommitHashQuery();

    CommitHashQuery(const CommitHashQuery &) = delete;
    CommitHashQuery &operator=(const CommitHashQuery &) = delete;

private:
    std::atomic<bool> stop{false};
    std::thread thread; // joined, so that its end is ordered before the destructor's return
};
