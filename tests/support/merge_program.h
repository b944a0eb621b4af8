#pragma once

// The merge step's tests: a stand-in merge program that records its arguments, in a folder
// whose name holds blanks and text a shell would expand, and what the step reports.

#include "config_merge.h"
#include "settings_adapter.h"
#include "test_files.h"
#include "uploadqueue.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>

namespace merge_test {

struct Captured
{
    QStringList test_lines;
    QStringList errors;
    QStringList infos;
    QStringList boxes;
    // What a box does besides being recorded (a window test shows it).
    std::function<void(const QString &)> show_box;
    MergeOutput out()
    {
        return {[this](const QString &m) { test_lines << m; },
                [this](const QString &m, bool ok) { (ok ? infos : errors) << m; },
                [this](const QString &m) {
                    boxes << m;
                    if (show_box)
                        show_box(m);
                }};
    }
};

using test_files::write_file;

inline QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// The jobs left in the queue, front first, as "command:file".
inline QStringList drain(UploadQueue &queue)
{
    QStringList jobs;
    while (!queue.isEmpty()) {
        const auto job = queue.next();
        jobs << job.first + ":" + job.second;
        queue.dequeue();
    }
    return jobs;
}

// A file name a package could carry that a shell would take apart.
inline const QString nasty_name = "a b \"c\" 'd' $(touch pwned); `e` |&>x $LOCAL.cfg";

struct MergeProgram
{
    QTemporaryDir work;
    QString root;   // holds blanks and text a shell would expand
    QString script; // the stand-in merge program: records its arguments
    QString record;

    QStringList recorded_arguments()
    {
        QStringList args;
        for (const QByteArray &a : read_file(record).split('\0'))
            args << QString::fromUtf8(a);
        if (!args.isEmpty())
            args.removeLast(); // after the last terminator
        return args;
    }

    static void set_merge_settings(bool use_user, const QString &user_command)
    {
        SettingsAdapter s;
        s.merge_user = use_user;
        s.merge_command_user = user_command;
        s.save_settings();
    }

    static QString quoted(const QString &s) { return '"' + s + '"'; }

    // Writes the merge program into a folder whose name a shell would expand.
    void set_up_merge_program()
    {
        root = work.path() + "/tool box $HOME";
        QVERIFY(QDir().mkpath(root));
        script = root + "/merge tool.sh";
        record = work.path() + "/argv.bin";
        // Records each argument NUL-terminated; writes the merge output when asked; exits with
        // the code asked for, or dies of a signal.
        write_file(script, "#!/bin/sh\n"
                           ": > \"$MERGE_RECORD\"\n"
                           "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$MERGE_RECORD\"; done\n"
                           "echo merge-stdout; echo merge-stderr >&2\n"
                           "if [ -n \"$MERGE_WRITE\" ]; then eval \"last=\\${$#}\"; "
                           "printf '%s' \"$MERGE_WRITE\" > \"$last\"; fi\n"
                           "if [ -n \"$MERGE_CRASH\" ]; then kill -SEGV $$; fi\n"
                           "exit ${MERGE_EXIT:-0}\n");
        QVERIFY(
            QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
        qputenv("MERGE_RECORD", record.toUtf8());
    }

    // Each case starts with the program told nothing and no record of a run.
    void reset_merge_program()
    {
        qunsetenv("MERGE_WRITE");
        qunsetenv("MERGE_CRASH");
        qunsetenv("MERGE_EXIT");
        QFile::remove(record);
    }
};

} // namespace merge_test
