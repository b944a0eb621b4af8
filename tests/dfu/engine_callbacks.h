// The engine's callbacks as a test answers them: log lines and progress
// steps recorded, questions answered from a script, warnings recorded.
#pragma once

#include "dfu_service_log.h"

#include <QString>
#include <QStringList>
#include <QtTest>
#include <deque>
#include <type_traits>
#include <vector>

// A value of the current data row, read in place (QFETCH without a local).
#define QFETCH_REF(Type, name)                                                                     \
    (*static_cast<Type *>(                                                                         \
        QTest::qData(#name, ::qMetaTypeId<typename std::remove_cv<Type>::type>())))

struct EngineUser
{
    // "1 text" / "0 text": the success or alert flag, then the text.
    QStringList logs;
    std::vector<int> line_kinds; // what the engine said each log line is (dfu_log_line)
    QStringList questions;
    std::vector<int> kinds; // the dfu_question of each question, in order
    QStringList warnings;
    std::vector<int> steps;
    std::deque<int> answers; // a question beyond the script is answered no

    static EngineUser &current()
    {
        static EngineUser user;
        return user;
    }
    static EngineUser &reset(std::deque<int> script = {})
    {
        current() = EngineUser();
        current().answers = std::move(script);
        return current();
    }

    static void log(const char *msg, int success)
    {
        current().logs << QString::number(success) + " " + QString::fromUtf8(msg);
        current().line_kinds.push_back(dfu_log_line_kind());
    }
    static void progress(int step) { current().steps.push_back(step); }
    static int ask(const char *msg, int alert, int kind)
    {
        EngineUser &u = current();
        u.questions << QString::number(alert) + " " + QString::fromUtf8(msg);
        u.kinds.push_back(kind);
        if (u.answers.empty())
            return 0;
        int a = u.answers.front();
        u.answers.pop_front();
        return a;
    }
    static void alert(const char *msg, int alert)
    {
        current().warnings << QString::number(alert) + " " + QString::fromUtf8(msg);
    }

    bool logged(const QString &line) const { return logs.contains(line); }
    // The kind of the first log line that reads so (with its flag), -1 when none does.
    int line_kind(const QString &line) const
    {
        const int at = int(logs.indexOf(line));
        return at < 0 ? -1 : line_kinds[size_t(at)];
    }
    // Log lines without their flags, for order checks.
    QStringList texts() const
    {
        QStringList t;
        for (const QString &l : logs)
            t << l.mid(2);
        return t;
    }
};
