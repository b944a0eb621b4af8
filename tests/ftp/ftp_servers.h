#pragma once

// Real FTP servers for the tests, each on its own loopback address so suites run in parallel.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

#ifndef TOVRA_SOURCE_DIR
#error "TOVRA_SOURCE_DIR must name the source tree"
#endif

// The network stand-in of the controller (tools/devicesim), with a fresh root.
class DeviceSimProcess
{
public:
    ~DeviceSimProcess() { stop(); }

    // Starts it and waits for its ready line; on failure `error` holds what it printed.
    bool start(const QString &address, const QStringList &extra = {}, bool seed = true)
    {
        m_address = address;
        m_root = m_dir.path() + "/root";
        QStringList args{QStringLiteral(TOVRA_SOURCE_DIR "/tools/devicesim/devicesim.py"),
                         "--address",
                         address,
                         "--root",
                         m_root,
                         "--record",
                         recordPath(),
                         "--ftp-log",
                         ftpLogPath()};
        if (seed)
            args << "--seed";
        args << extra;
        m_proc.setProcessChannelMode(QProcess::SeparateChannels);
        m_proc.start("/usr/bin/python3", args);
        if (!m_proc.waitForStarted(5000)) {
            error = "cannot start /usr/bin/python3";
            return false;
        }
        return waitForLine("devicesim: ready", 15000);
    }

    // Waits for a stdout line starting with `prefix` (lines seen before count once).
    bool waitForLine(const QString &prefix, int ms)
    {
        QElapsedTimer t;
        t.start();
        for (;;) {
            while (m_proc.canReadLine()) {
                const QString line = QString::fromUtf8(m_proc.readLine()).trimmed();
                m_lines << line;
                if (line.startsWith(prefix))
                    return true;
            }
            if (m_proc.state() != QProcess::Running) {
                error = m_lines.join('\n') + QString::fromUtf8(m_proc.readAllStandardError());
                return false;
            }
            const int left = ms - int(t.elapsed());
            if (left <= 0) {
                error = "no '" + prefix + "' within the time; seen: " + m_lines.join(" | ");
                return false;
            }
            m_proc.waitForReadyRead(left);
        }
    }

    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }

    QString root() const { return m_root; }
    QString address() const { return m_address; }
    QString recordPath() const { return m_dir.path() + "/http.jsonl"; }
    QString ftpLogPath() const { return m_dir.path() + "/ftp.log"; }
    QStringList ftpLog() const
    {
        QFile f(ftpLogPath());
        if (!f.open(QIODevice::ReadOnly))
            return {};
        return QString::fromUtf8(f.readAll()).split('\n', Qt::SkipEmptyParts);
    }
    QString error;

private:
    QTemporaryDir m_dir;
    QString m_root;
    QString m_address;
    QProcess m_proc;
    QStringList m_lines;
};

// Debian's vsftpd with its own configuration, anonymous login, the writable folder "pub", and a
// PASV reply that names another address than its own.
class VsftpdProcess
{
public:
    ~VsftpdProcess()
    {
        stop();
        // Names written as raw CP1251 bytes are no valid UTF-8, which QDir cannot remove.
        QProcess::execute("/bin/rm", {"-rf", "--", m_dir.path()});
    }

    bool start(const QString &address, const QString &pasvAddress)
    {
        m_address = address;
        const QString base = m_dir.path();
        m_root = base + "/root";
        QDir().mkpath(m_root + "/pub");
        // vsftpd serves as user "ftp", which must reach the root but not write it.
        ::chmod(base.toLocal8Bit().constData(), 0755);
        ::chmod(m_root.toLocal8Bit().constData(), 0755);
        if (::chown((m_root + "/pub").toLocal8Bit().constData(), ftpUid(), ftpGid()) != 0) {
            error = "cannot hand the folder pub to user ftp";
            return false;
        }
        QFile conf(base + "/vsftpd.conf");
        if (!conf.open(QIODevice::WriteOnly)) {
            error = "cannot write the configuration";
            return false;
        }
        conf.write(QStringLiteral("listen=YES\nlisten_ipv6=NO\nlisten_address=%1\nlisten_port=21\n"
                                  "background=NO\nanonymous_enable=YES\nno_anon_password=YES\n"
                                  "anon_root=%2\nlocal_enable=NO\nwrite_enable=YES\n"
                                  "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                                  "anon_other_write_enable=YES\nanon_umask=022\nftp_username=ftp\n"
                                  "secure_chroot_dir=/var/run/vsftpd/empty\npasv_enable=YES\n"
                                  "pasv_address=%3\npasv_addr_resolve=NO\nseccomp_sandbox=NO\n"
                                  "isolate=NO\nisolate_network=NO\nxferlog_enable=NO\n"
                                  "vsftpd_log_file=%4/vsftpd.log\nhide_ids=NO\n")
                       .arg(address, m_root, pasvAddress, base)
                       .toUtf8());
        conf.close();
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
        // setpriv ends vsftpd with this test even when the test itself is killed.
        if (QFile::exists("/usr/bin/setpriv"))
            m_proc.start("/usr/bin/setpriv",
                         {"--pdeathsig", "TERM", "/usr/sbin/vsftpd", conf.fileName()});
        else
            m_proc.start("/usr/sbin/vsftpd", {conf.fileName()});
        if (!m_proc.waitForStarted(5000)) {
            error = "cannot start /usr/sbin/vsftpd (package vsftpd)";
            return false;
        }
        // vsftpd says nothing when it listens: probe the port until it answers.
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            QTcpSocket probe;
            probe.connectToHost(address, 21);
            if (probe.waitForConnected(500))
                return true;
            if (m_proc.state() != QProcess::Running) {
                error = QString::fromUtf8(m_proc.readAll());
                return false;
            }
            QTest::qWait(20);
        }
        error = "vsftpd does not listen on " + address;
        return false;
    }

    void stop()
    {
        if (m_proc.state() == QProcess::NotRunning)
            return;
        m_proc.terminate();
        if (!m_proc.waitForFinished(5000)) {
            m_proc.kill();
            m_proc.waitForFinished(2000);
        }
    }

    QString root() const { return m_root; }
    QString address() const { return m_address; }
    QString error;

private:
    static uid_t ftpUid();
    static gid_t ftpGid();
    QTemporaryDir m_dir;
    QString m_root;
    QString m_address;
    QProcess m_proc;
};

#include <pwd.h>

inline uid_t VsftpdProcess::ftpUid()
{
    const struct passwd *pw = ::getpwnam("ftp");
    return pw ? pw->pw_uid : uid_t(-1);
}

inline gid_t VsftpdProcess::ftpGid()
{
    const struct passwd *pw = ::getpwnam("ftp");
    return pw ? pw->pw_gid : gid_t(-1);
}
