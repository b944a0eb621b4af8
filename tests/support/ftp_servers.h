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

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#ifndef TOVRA_SOURCE_DIR
#error "TOVRA_SOURCE_DIR must name the source tree"
#endif

// Ends a server: asked first, killed when it does not go.
inline void stop_server_process(QProcess &proc)
{
    if (proc.state() == QProcess::NotRunning)
        return;
    proc.terminate();
    if (!proc.waitForFinished(5000)) {
        proc.kill();
        proc.waitForFinished(2000);
    }
}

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

    void stop() { stop_server_process(m_proc); }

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

#ifndef TOVRA_FTP_SERVERS_DIR
#error "TOVRA_FTP_SERVERS_DIR must name the unpacked FTP servers"
#endif

// A real FTP server unpacked from its Debian package into the build tree, started with a
// configuration of the test's own, as the user who runs the test. `skipReason` says why a server
// cannot run here at all (then start() fails and the test skips).
class UnpackedFtpServer
{
public:
    virtual ~UnpackedFtpServer()
    {
        stop();
        // Names written as raw CP1251 bytes are no valid UTF-8, which QDir cannot remove.
        QProcess::execute("/bin/rm", {"-rf", "--", m_dir.path()});
    }
    virtual QString name() const = 0;
    virtual bool start(const QString &address) = 0;

    void stop() { stop_server_process(m_proc); }

    QString root() const { return m_root; }
    QString address() const { return m_address; }
    QString user() const { return m_user; }
    QString password() const { return m_password; }
    QString error;
    QString skipReason;
    // Set before start(): the server may not pass over file modes even as root (no
    // CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH), so a mode-000 folder is refused as on a device.
    bool keepFileModes = false;

protected:
    static QString unpacked(const QString &path) { return TOVRA_FTP_SERVERS_DIR + path; }
    static QString userName()
    {
        const struct passwd *pw = ::getpwuid(::geteuid());
        return pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(::geteuid());
    }
    static QString groupName()
    {
        const struct group *gr = ::getgrgid(::getegid());
        return gr ? QString::fromLocal8Bit(gr->gr_name) : QString::number(::getegid());
    }
    // True inside a user namespace of an ordinary user: only uid 0 there, and no setgroups.
    static bool inUserNamespace()
    {
        QFile map("/proc/self/uid_map");
        if (!map.open(QIODevice::ReadOnly))
            return false;
        const QStringList f = QString::fromLatin1(map.readAll()).simplified().split(' ');
        return !(f.size() == 3 && f[0] == "0" && f[1] == "0" && f[2] == "4294967295");
    }
    bool writeFile(const QString &path, const QByteArray &text)
    {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) {
            error = "cannot write " + path;
            return false;
        }
        f.write(text);
        return true;
    }
    // Starts the program (ended with this test even when the test is killed) and waits until
    // the port answers: these servers say nothing when they listen.
    bool run(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        if (!QFile::exists(program)) {
            error = program + " is missing (configure unpacks it: tests/fetch-ftp-servers)";
            return false;
        }
        m_proc.setProcessChannelMode(QProcess::MergedChannels);
        // The libraries they need come unpacked beside them, not installed.
        QProcessEnvironment withLibs = env;
        withLibs.insert("LD_LIBRARY_PATH", unpacked("/usr/lib/x86_64-linux-gnu"));
        m_proc.setProcessEnvironment(withLibs);
        QStringList setpriv{"--pdeathsig", "TERM"};
        if (keepFileModes)
            setpriv << "--bounding-set=-dac_override,-dac_read_search";
        m_proc.start("/usr/bin/setpriv", setpriv + QStringList{program} + args);
        if (!m_proc.waitForStarted(5000)) {
            error = "cannot start " + program;
            return false;
        }
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000) {
            QTcpSocket probe;
            probe.connectToHost(m_address, 21);
            if (probe.waitForConnected(500))
                return true;
            if (m_proc.state() != QProcess::Running) {
                error = name() + " ended: " + QString::fromUtf8(m_proc.readAll());
                return false;
            }
            QTest::qWait(20);
        }
        error = name() + " does not listen on " + m_address;
        return false;
    }

    QTemporaryDir m_dir;
    QString m_root;
    QString m_address;
    QString m_user = "admin";
    QString m_password = "Ftp-Test-7";
    // SHA-512 crypt of that password, as proftpd's and pure-ftpd's user files want it.
    static constexpr const char *kPasswordHash =
        "$6$tovratest$m1JTVUYpyslHgBJFNdfeldIrqILz4RuXaFKhphCzh2JoZz0QrkJpqCtOVX40371WlC50UGjrU8fv.IQ0q.9Es/";
    QProcess m_proc;
};

// vsftpd, anonymous login with uploads, the writable folder "pub", and a PASV reply that names
// another address than its own. Its sessions run as the user who runs the test, chrooted to the
// test's folder; a preloaded shim (vsftpd_shim.c) lets it do that without root.
class VsftpdProcess : public UnpackedFtpServer
{
public:
    QString name() const override { return "vsftpd"; }
    bool start(const QString &address) override { return start(address, address); }
    bool start(const QString &address, const QString &pasvAddress)
    {
        m_address = address;
        m_user = "anonymous";
        m_password.clear();
        const QString base = m_dir.path();
        m_root = base + "/root";
        QDir().mkpath(m_root + "/pub");
        QDir().mkpath(base + "/empty");
        ::chmod(base.toLocal8Bit().constData(), 0755);
        ::chmod((base + "/empty").toLocal8Bit().constData(), 0555);
        const QString conf = base + "/vsftpd.conf";
        if (!writeFile(conf,
                       QStringLiteral(
                           "listen=YES\nlisten_ipv6=NO\nlisten_address=%1\nlisten_port=21\n"
                           "background=NO\nanonymous_enable=YES\nno_anon_password=YES\n"
                           "anon_root=%2\nlocal_enable=NO\nwrite_enable=YES\n"
                           "anon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
                           "anon_other_write_enable=YES\nanon_umask=022\nftp_username=%5\n"
                           "nopriv_user=%5\nallow_writeable_chroot=YES\n"
                           "secure_chroot_dir=%4/empty\npasv_enable=YES\npasv_address=%3\n"
                           "pasv_addr_resolve=NO\nseccomp_sandbox=NO\nisolate=NO\n"
                           "isolate_network=NO\nxferlog_enable=NO\n"
                           "vsftpd_log_file=%4/vsftpd.log\nhide_ids=NO\n")
                           .arg(address, m_root, pasvAddress, base, userName())
                           .toUtf8()))
            return false;
        // Its libwrap comes unpacked beside it (run() points at it): a base system lacks it.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
#ifdef TOVRA_VSFTPD_SHIM
        env.insert("LD_PRELOAD", TOVRA_VSFTPD_SHIM);
        env.insert("TOVRA_VSFTPD_HOME", m_root);
#endif
        return run(unpacked("/usr/sbin/vsftpd"), {conf}, env);
    }
};

// proftpd with a virtual user of the test's own uid (its AuthUserFile), chrooted to the test's
// folder.
class ProftpdProcess : public UnpackedFtpServer
{
public:
    QString name() const override { return "proftpd"; }
    bool start(const QString &address) override
    {
        m_address = address;
        const QString base = m_dir.path();
        m_root = base + "/root";
        QDir().mkpath(m_root);
        const QString uid = QString::number(::geteuid());
        const QString gid = QString::number(::getegid());
        const QByteArray hash = kPasswordHash;
        if (!writeFile(base + "/passwd", m_user.toLatin1() + ":" + hash + ":" + uid.toLatin1() + ":" +
                                             gid.toLatin1() + "::" + m_root.toLocal8Bit() +
                                             ":/bin/sh\n") ||
            !writeFile(base + "/group", groupName().toLocal8Bit() + ":x:" + gid.toLatin1() + ":\n"))
            return false;
        ::chmod((base + "/passwd").toLocal8Bit().constData(), 0600);
        const QString conf = base + "/proftpd.conf";
        if (!writeFile(conf, QStringLiteral(
                                 "ServerType standalone\nDefaultAddress %1\nPort 21\n"
                                 "SocketBindTight on\nUser %2\nGroup %3\nUseIPv6 off\n"
                                 "WtmpLog off\nScoreboardFile %4/scoreboard\nPidFile %4/pid\n"
                                 "DelayTable none\nTransferLog none\nSystemLog %4/system.log\n"
                                 "ControlsEngine off\nUseReverseDNS off\nRootLogin on\n"
                                 "RequireValidShell off\nAuthOrder mod_auth_file.c\n"
                                 "AuthUserFile %4/passwd\nAuthGroupFile %4/group\n"
                                 "DefaultRoot ~\nAllowOverwrite on\nUmask 022\n"
                                 "<Limit SITE_CHMOD>\n  DenyAll\n</Limit>\n")
                                 .arg(address, userName(), groupName(), base)
                                 .toUtf8()))
            return false;
        const QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        return run(unpacked("/usr/sbin/proftpd"), {"-n", "-q", "-c", conf}, env);
    }
};

// pure-ftpd with a virtual user (its PureDB), chrooted to the test's folder. It never lets uid 0
// log in and must switch to the virtual user's uid, so it runs only for a real root (the virtual
// user then gets an unused uid and the folder is opened to it); an ordinary user's namespace has
// no second uid to switch to.
class PureFtpdProcess : public UnpackedFtpServer
{
public:
    QString name() const override { return "pure-ftpd"; }
    bool start(const QString &address) override
    {
        m_address = address;
        if (::geteuid() != 0 || inUserNamespace()) {
            skipReason = "pure-ftpd cannot run unprivileged: it refuses uid 0 and an ordinary "
                         "user's namespace has no other uid to switch to";
            error = skipReason;
            return false;
        }
        const QString base = m_dir.path();
        m_root = base + "/root";
        QDir().mkpath(m_root);
        ::chmod(base.toLocal8Bit().constData(), 0755);
        ::chmod(m_root.toLocal8Bit().constData(), 0777);
        const QByteArray hash = kPasswordHash;
        // Unused uid and gid: the virtual user owns nothing but what it writes here.
        if (!writeFile(base + "/pureftpd.passwd",
                       m_user.toLatin1() + ":" + hash + ":47777:47777::" + m_root.toLocal8Bit() +
                           "/./::::::::::::\n"))
            return false;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PURE_PASSWDFILE", base + "/pureftpd.passwd");
        env.insert("PURE_DBFILE", base + "/pureftpd.pdb");
        QProcess mkdb;
        mkdb.setProcessEnvironment(env);
        mkdb.start(unpacked("/usr/bin/pure-pw"), {"mkdb"});
        if (!mkdb.waitForFinished(10000) || mkdb.exitCode() != 0) {
            error = "pure-pw mkdb failed: " + QString::fromUtf8(mkdb.readAll());
            return false;
        }
        return run(unpacked("/usr/sbin/pure-ftpd"),
                   {"-S", address + ",21", "-l", "puredb:" + base + "/pureftpd.pdb", "-E", "-A",
                    "-H", "-4", "-u", "1000", "-g", base + "/pid"},
                   env);
    }
};

