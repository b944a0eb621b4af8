#pragma once

#include <QString>

#include <functional>

// A scratch folder below temp/ that a running process works in (the command-line tool's
// temp/cli-<PID>/): the folder itself is flocked for as long as the object lives, and whoever
// cleans up temp/ leaves a held folder alone. A lock rather than the PID in its name: PIDs are
// reused, and the lock goes with the process however it ends.
class TempFolderHold
{
public:
    // Creates the folder (private, with its parents) and holds it.
    explicit TempFolderHold(const QString &folder);
    ~TempFolderHold();
    TempFolderHold(const TempFolderHold &) = delete;
    TempFolderHold &operator=(const TempFolderHold &) = delete;

    bool held() const { return fd >= 0; }

private:
    int fd = -1;
};

enum class TempRemoval
{
    Removed,
    Held, // another process works in it: left alone
    Failed,
};

// The scratch folder of a window of this process below temp_root (with a final '/'):
// "window-<PID>/", and "window-<PID>-<n>/" for each further window open at the same time.
// Each window holds its own (TempFolderHold), as the command-line tool holds "cli-<PID>/".
QString window_scratch_folder(const QString &temp_root);

// Removes folder with `remove` (true when all of it went), unless a TempFolderHold of another
// process holds it. It stays locked while it is removed, so a process that takes it meanwhile
// makes it anew.
TempRemoval remove_unless_held(const QString &folder,
                               const std::function<bool(const QString &)> &remove);
