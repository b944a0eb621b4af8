#pragma once

// One FTP_Facade session as the main window would watch it, and the files around it.

#include "file_log.h"
#include "ftp_facade.h"
#include "settings_adapter.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

const char *const kPassword = "Pw-Secret-31";

inline void use_device(const QString &host, const QString &user = "admin",
                const QString &password = kPassword)
{
    SettingsAdapter s;
    s.FTP_host = host;
    s.FTP_user_name = user;
    s.FTP_password = password;
    s.TCP_connect_time = 1000;
    s.save_settings();
}

inline void write_file(const QString &path, const QByteArray &data)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly), qPrintable(path));
    f.write(data);
}

inline QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

// Relative path -> content of every file below `root`.
inline QMap<QString, QByteArray> tree(const QString &root)
{
    QMap<QString, QByteArray> out;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        out[QDir(root).relativeFilePath(path)] = read_file(path);
    }
    return out;
}

// One session as the main window would watch it: the finishes, their texts, and the end.
struct Session
{
    FTP_Facade facade;
    QList<int> kinds;            // command kind at each start, as the client reports it
    QStringList log;             // "%1. %2" lines of successful commands with a recorded text
    QList<QStringList> finishes; // id, error, error text, file text
    QStringList aborts;
    QStringList redLines;
    bool ended = false; // a failed close: the normal end of a session
    QString endText;

    Session()
    {
        QObject::connect(&facade, &FTP_Facade::commandStarted, &facade,
                         [this](int) { kinds << facade.currentCommand(); });
        QObject::connect(
            &facade, &FTP_Facade::commandFinished, &facade,
            [this](int id, bool error, QString text, QString file) {
                finishes << QStringList{QString::number(id), error ? "1" : "0", text, file};
                if (!error && !facade.get_message(id).isEmpty())
                    log << QString("%1. %2").arg(id).arg(facade.get_message(id));
                if (error && facade.currentCommand() == FtpClient::Close) {
                    ended = true;
                    endText = text;
                }
            });
        QObject::connect(&facade, &FTP_Facade::aborted, &facade,
                         [this](QString text) { aborts << text; });
        QObject::connect(&facade, &FTP_Facade::logMessage, &facade, [this](QString text, bool ok) {
            if (!ok)
                redLines << text;
        });
    }

    bool waitEnd(int ms = 20000)
    {
        QElapsedTimer t;
        t.start();
        while (!ended && aborts.isEmpty() && t.elapsed() < ms)
            QTest::qWait(10);
        return ended || !aborts.isEmpty();
    }

    // Connects and downloads the device's whole tree into `folder`; true once the run ended.
    bool downloadTree(const QString &folder)
    {
        facade.connect_to_host();
        facade.FTP_download(folder);
        return waitEnd();
    }
    QStringList errors() const
    {
        QStringList e;
        for (const QStringList &f : finishes)
            if (f[1] == "1")
                e << f.join(" | ");
        return e;
    }
};

// Server commands without the plumbing of each transfer (TYPE, PASV, SIZE).
inline QStringList walk(const QStringList &serverLog, int from = 0)
{
    QStringList out;
    for (int i = from; i < serverLog.size(); ++i) {
        const QString &l = serverLog[i];
        if (!l.startsWith("TYPE") && !l.startsWith("PASV") && !l.startsWith("SIZE"))
            out << l;
    }
    return out;
}

inline bool copy_tree(const QString &from, const QString &to)
{
    QDirIterator it(from, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    QDir().mkpath(to);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString target = to + "/" + QDir(from).relativeFilePath(path);
        if (it.fileInfo().isDir()) {
            if (!QDir().mkpath(target))
                return false;
        } else if (!QFile::copy(path, target)) {
            return false;
        }
    }
    return true;
}

inline QString log_file_text()
{
    return QString::fromUtf8(read_file(global_log->file_name()));
}

