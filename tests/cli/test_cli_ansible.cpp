// The Ansible examples run as a plant runs them: ansible-playbook on this machine with the
// local connection, tovra-fwu for each controller of the inventory, every controller a network
// stand-in of its own. Ansible keeps everything it writes in the test's folder.

#include "cli_bed.h"
#include "data_paths.h"
#include "settings_adapter.h"
#include "settings_fixture.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QDate>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

using namespace cli_bed;

namespace {

const QString examples = QStringLiteral(TOVRA_SOURCE_DIR "/examples/ansible");
const QByteArray ftp_password = "4862"; // the stand-in's

} // namespace

class TestCliAnsible : public QObject
{
    Q_OBJECT

    QString home;
    QTemporaryDir work;
    QString package;

    // ansible-playbook with its configuration, home and temporary files in the test's folder.
    Run playbook(const QStringList &args, const QJsonObject &extra)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString ansible = work.path() + "/ansible";
        env.insert("ANSIBLE_CONFIG", ansible + "/ansible.cfg");
        env.insert("ANSIBLE_HOME", ansible);
        env.insert("ANSIBLE_LOCAL_TEMP", ansible + "/tmp");
        env.insert("ANSIBLE_REMOTE_TEMP", ansible + "/remote-tmp");
        env.insert("ANSIBLE_NOCOLOR", "1");
        env.insert("ANSIBLE_RETRY_FILES_ENABLED", "false");
        env.insert("LC_ALL", "C.UTF-8");
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(work.path());
        QStringList all = args;
        all << "-e" << QString::fromUtf8(QJsonDocument(extra).toJson(QJsonDocument::Compact));
        p.start(ANSIBLE_PLAYBOOK, all);
        return finish_fwu(p, 240000);
    }

    QString inventory(const QString &name, const QString &text)
    {
        const QString path = work.path() + "/" + name;
        return write_text(path, text.toUtf8()) ? path : QString();
    }

    QString secret_file(const QString &name, const QByteArray &password)
    {
        const QString path = work.path() + "/" + name;
        return write_secret(path, password + "\n") ? path : QString();
    }

    // The stored password is wrong: a run that did not pass the inventory's file fails.
    static void store_wrong_password()
    {
        settings_fixture::store_stand_in_settings("127.0.0.9");
        SettingsAdapter s;
        s.FTP_password = "stored-not-this";
        s.save_settings();
    }

    static QStringList folders_in(const QString &path)
    {
        return QDir(path).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    }

private slots:
    void initTestCase()
    {
        home = qEnvironmentVariable("HOME");
        QVERIFY(QDir().mkpath(work.path() + "/ansible"));
        QVERIFY(write_text(work.path() + "/ansible/ansible.cfg", "[defaults]\n"));
        package = work.path() + "/tovra-plc32-1.1.3.zip";
        QVERIFY(sc::write_zip(package, sc::package()));
    }

    void init() { store_wrong_password(); }

    // Ansible wrote nothing into the home folder.
    void cleanup() { QVERIFY(!QFileInfo::exists(home + "/.ansible")); }

    void syntax()
    {
        const Run r = playbook({"--syntax-check", "-i", examples + "/inventory.ini",
                                examples + "/backup.yml", examples + "/install.yml",
                                examples + "/verify.yml"},
                               {});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
    }

    // Three controllers backed up at once, each into its own folder, then collected into the
    // folder of the day: every archive complete and of its own controller.
    void backupPlaybook()
    {
        const QStringList hosts{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        std::vector<std::unique_ptr<Controller>> controllers;
        QMap<QString, Files> before; // by inventory name
        QString text = "[controllers]\n";
        for (const QString &host : hosts) {
            controllers.push_back(std::make_unique<Controller>());
            QVERIFY(controllers.back()->start(nullptr, qPrintable(host)));
            QVERIFY(write_text(controllers.back()->net->root() + "/controller.txt",
                               host.toUtf8()));
            const QString name = "plc-" + host.section('.', 3);
            before[name] = read_tree(controllers.back()->net->root());
            text += QString("%1 controller_address=%2\n").arg(name, host);
        }
        // Relative paths, from the folder ansible-playbook runs in.
        QVERIFY(!secret_file("password", ftp_password).isEmpty());
        text += "[controllers:vars]\ntovra_password_file=password\n";
        const QString root = work.path() + "/backups";

        const QString day_before = QDate::currentDate().toString("yyyy-MM-dd");
        const Run r = playbook({"-i", inventory("backup.ini", text), examples + "/backup.yml"},
                               {{"tovra_fwu", TOVRA_FWU}, {"tovra_backup_root", "backups"}});
        const QString day_after = QDate::currentDate().toString("yyyy-MM-dd");
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));

        QStringList days = folders_in(root);
        days.removeOne("controllers");
        QCOMPARE(days.size(), 1);
        QVERIFY2(days[0] == day_before || days[0] == day_after, qPrintable(days[0]));
        const QString day = root + "/" + days[0];
        QCOMPARE(QDir(day).entryList(QDir::Files), (QStringList{"plc-2.zip", "plc-3.zip",
                                                                "plc-4.zip"}));
        for (auto it = before.cbegin(); it != before.cend(); ++it) {
            const Files got = archive_entries(day + "/" + it.key() + ".zip");
            QCOMPARE(got["resources/controller.txt"], it.value()["controller.txt"]);
            QVERIFY2(got == backup_of(it.value(), QByteArray()),
                     qPrintable(it.key() + ": " + tree_difference(got, backup_of(it.value(), {}))));
            // The controller's own folder keeps the archive as tovra-fwu made it.
            const QStringList own = zips_in(root + "/controllers/" + it.key());
            QCOMPARE(own.size(), 1);
            QCOMPARE(archive_entries(own[0]), got);
        }
    }

    // A rollout stops at the first controller that fails: the next one is not touched, and
    // the failure says which controller and what the exit status means. Run again for the
    // sound controller alone, the package's web interface and settings are installed; the
    // controller keeps its own configuration files; a backup of its files comes first.
    void installPlaybook()
    {
        Controller bad, good;
        QVERIFY(bad.start(nullptr, "127.0.0.3"));
        QVERIFY(good.start(nullptr, "127.0.0.2"));
        const Files good_before = read_tree(good.net->root());
        const Files bad_before = read_tree(bad.net->root());
        const QByteArray wrong = "Wr0ng-7731";
        const QString text =
            QString("[controllers]\n"
                    "plc-bad controller_address=127.0.0.3 tovra_password_file=%1\n"
                    "plc-good controller_address=127.0.0.2\n"
                    "[controllers:vars]\ntovra_password_file=%2\n")
                .arg(secret_file("wrong", wrong), secret_file("password", ftp_password));
        const QString inv = inventory("install.ini", text);
        const QString root = work.path() + "/install-backups";
        const QJsonObject extra{
            {"tovra_fwu", TOVRA_FWU},
            {"tovra_backup_root", root},
            {"tovra_package", QFileInfo(package).fileName()}}; // in the folder it runs in

        // One at a time, and in batches: the sound controller's own batch stops too.
        for (const int batch : {1, 2}) {
            QJsonObject batched = extra;
            batched["tovra_batch"] = batch;
            const Run r = playbook({"-i", inv, examples + "/install.yml"}, batched);
            QVERIFY2(r.code != 0, qPrintable(r.out));
            QVERIFY2(r.out.contains("plc-bad (127.0.0.3): резервная копия: код 1, ошибка "
                                    "выполнения"),
                     qPrintable(r.out));
            QVERIFY2(r.out.contains("Установка не начата."), qPrintable(r.out));
            QVERIFY(!r.out.contains(wrong) && !r.err.contains(wrong));
            QVERIFY2(batch > 1 || !r.out.contains("plc-good"), qPrintable(r.out));
            QCOMPARE(read_tree(good.net->root()), good_before);
            QCOMPARE(read_text(good.net->recordPath()), QString());
            QCOMPARE(read_tree(bad.net->root()), bad_before);
        }
        QDir(root).removeRecursively(); // the sound controller's backup of the batch run

        const Run r = playbook({"-i", inv, "--limit", "plc-good", examples + "/install.yml"}, extra);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const Files pkg = as_files(sc::package());
        const Files after = read_tree(good.net->root());
        QCOMPARE(after["www/index.html"], pkg["resources/www/index.html"]);
        QCOMPARE(after["settings1.bin"], pkg["resources/upload/settings1.bin"]);
        QVERIFY(pkg["resources/network.cfg"] != good_before["network.cfg"]);
        QCOMPARE(after["network.cfg"], good_before["network.cfg"]);
        QStringList commands;
        for (const QString &line : read_text(good.net->recordPath()).split('\n', Qt::SkipEmptyParts))
            commands << QJsonDocument::fromJson(line.toUtf8()).object()["command"].toString();
        QCOMPARE(commands, (QStringList{"apply_settings", "reboot"}));
        const QStringList backups = zips_in(root + "/controllers/plc-good");
        QCOMPARE(backups.size(), 1);
        QVERIFY(archive_entries(backups[0]) == backup_of(good_before, QByteArray()));
    }

    // Three controllers checked against one package side by side, one of them changed on site:
    // the drift report names that one and what differs, the other two as identical, and
    // nothing on any controller changed.
    void verifyPlaybook()
    {
        const QStringList hosts{"127.0.0.2", "127.0.0.3", "127.0.0.4"};
        std::vector<std::unique_ptr<Controller>> controllers;
        QMap<QString, Files> before;
        QString text = "[controllers]\n";
        for (const QString &host : hosts) {
            controllers.push_back(std::make_unique<Controller>());
            Controller &c = *controllers.back();
            QVERIFY(c.start(nullptr, qPrintable(host)));
            // As the package installed it.
            QDir(c.net->root()).removeRecursively();
            for (const sc::Entry &e : sc::package()) {
                if (!e.first.startsWith("resources/"))
                    continue;
                QString path = e.first.mid(10);
                if (path.startsWith("upload/"))
                    path = path.mid(7);
                QVERIFY(sc::write_tree(c.net->root(), {{path, e.second}}));
            }
            text += QString("plc-%1 controller_address=%2\n").arg(host.section('.', 3), host);
        }
        const QString changed = controllers[1]->net->root();
        QVERIFY(write_text(changed + "/www/index.html", "<html>edited on site</html>\n"));
        QVERIFY(write_text(changed + "/www/debug.js", "console.log(1);\n"));
        for (size_t i = 0; i < controllers.size(); ++i)
            before["plc-" + hosts[int(i)].section('.', 3)] = read_tree(controllers[i]->net->root());
        QVERIFY(!secret_file("password", ftp_password).isEmpty());
        text += "[controllers:vars]\ntovra_password_file=password\n";

        const Run r = playbook({"-i", inventory("verify.ini", text), examples + "/verify.yml"},
                               {{"tovra_fwu", TOVRA_FWU},
                                {"tovra_package", package},
                                {"tovra_report_root", "reports"}});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        const QStringList reports = QDir(work.path() + "/reports").entryList({"drift_*.json"});
        QCOMPARE(reports.size(), 1);
        const QJsonObject report =
            QJsonDocument::fromJson(read_text(work.path() + "/reports/" + reports[0]).toUtf8())
                .object();
        QCOMPARE(report["package"].toString(), package);
        QMap<QString, QStringList> drift;
        for (const QJsonValue &v : report["controllers"].toArray()) {
            const QJsonObject c = v.toObject();
            QStringList what;
            for (const QJsonValue &d : c["differences"].toArray())
                what << d.toObject()["kind"].toString() + " " + d.toObject()["path"].toString();
            drift[c["host"].toString()] = what;
            QCOMPARE(c["identical"].toVariant().toString().toLower(),
                     QString(what.isEmpty() ? "true" : "false"));
        }
        QCOMPARE(drift.keys(), (QStringList{"plc-2", "plc-3", "plc-4"}));
        QCOMPARE(drift["plc-2"], QStringList());
        QCOMPARE(drift["plc-4"], QStringList());
        QCOMPARE(drift["plc-3"], (QStringList{"file_extra www/debug.js",
                                              "file_differs www/index.html"}));
        const QString words =
            read_text(work.path() + "/reports/" + QString(reports[0]).replace(".json", ".txt"));
        QVERIFY2(words.contains("plc-2 (127.0.0.2): совпадает с пакетом"), qPrintable(words));
        QVERIFY2(words.contains("plc-3 (127.0.0.3): расхождений 2"), qPrintable(words));
        QVERIFY2(words.contains("www/debug.js: есть только на контроллере"), qPrintable(words));
        QVERIFY2(words.contains("www/index.html: содержимое отличается"), qPrintable(words));
        QVERIFY(!r.out.contains(ftp_password));
        for (size_t i = 0; i < controllers.size(); ++i) {
            const QString name = "plc-" + hosts[int(i)].section('.', 3);
            QCOMPARE(read_tree(controllers[i]->net->root()), before[name]);
            QCOMPARE(read_text(controllers[i]->net->recordPath()), QString());
        }
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliAnsible)

#include "test_cli_ansible.moc"
