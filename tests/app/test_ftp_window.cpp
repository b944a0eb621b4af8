/*
 * Runs FTP download jobs from a real MainWindow against a simulated device process and two kinds
 * of scripted server. A test starts its device, saves the matching settings, builds the window and
 * waits until the monitor reports the device as connected. It then scripts the dialog answers, if
 * it expects any, and calls run_jobs, which keeps the event loop turning until the log shows an
 * end line. The results are read from the dialogs, the window log, the file log and the scratch
 * folder.
 */
#include "file_log.h"
#include "ftp_servers.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "scripted_ftp_server.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadqueue.h"
#include "window_log.h"

#include <QLabel>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextEdit>

#include <functional>
#include <memory>

// A control connection that answers by a script: enough to make a device that never greets or
// that drops the connection in the middle of a session.
class ScriptedControl : public QObject
{
    Q_OBJECT
public:
    QTcpServer server;
    QString greeting; // empty: never greets
    // Receives each command line without its line ending. It has to be set whenever greeting is,
    // because calling an empty std::function throws.
    std::function<void(QTcpSocket *, const QByteArray &)> onCommand;

    bool listen(const QString &address)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                // Connected before the greeting check, so that connections left without a greeting
                // are freed as well.
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
                // The connection stays open and unanswered, which leaves the client to run into
                // its own timeout.
                if (greeting.isEmpty())
                    continue; // also what the network monitor's probes get
                s->write(greeting.toLatin1() + "\r\n");
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // One readyRead can carry several commands. Deletion is deferred to the event
                    // loop, so the socket pointer stays valid here even if onCommand closes the
                    // connection.
                    while (s->canReadLine())
                        onCommand(s, s->readLine().trimmed());
                });
            }
        });
        return server.listen(QHostAddress(address), 21);
    }
};

class TestFtpWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<MainWindow> window;

    // Has to run before the window is built. connect_ms limits the wait for the FTP session and is
    // shortened where a test means to let it run out.
    static void use_device(const QString &host, const QString &password, int connect_ms = 10000)
    {
        SettingsAdapter s;
        s.FTP_host = host;
        s.FTP_password = password;
        s.FTP_connect_time = connect_ms;
        s.TCP_connect_time = 5000;
        s.save_settings();
    }

    // Polls by hand because the QTRY macros leave the function with a plain return, which does not
    // fit one that returns bool. QTest::qWait keeps the event loop running, without which the
    // label could not change.
    bool wait_reachable()
    {
        auto *label = window->findChild<QLabel *>("ip_status_L");
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < 10000 && label->text() != "Устройство подключено")
            QTest::qWait(20);
        return label->text() == "Устройство подключено";
    }

    // Returns true when the run has ended, whether well or with errors, and false on timeout. The
    // searched text has no full stop, so it matches both kinds of end line.
    bool run_jobs(const QList<QPair<QString, QString>> &jobs, int timeout_ms = 30000)
    {
        // Counted before the start, because a run may already write its end line inside
        // uploadQueueNext.
        const int before = window_log_lines(*window).filter("Загрузка завершена").size();
        for (const auto &job : jobs)
            window->jobs()->add(job.first, job.second);
        window->uploadQueueNext();
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < timeout_ms) {
            if (window_log_lines(*window).filter("Загрузка завершена").size() > before)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    // The window's own scratch folder.
    QString temp_folder() const { return window->scratchFolder(); }

private slots:
    // Qt Test calls this after each test function, also when a failed check returned early. The
    // test's local device object is gone by then, so the window has to cope with outliving its
    // device.
    void cleanup() { window.reset(); }

    void aFileComesFromTheDevice()
    {
        DeviceSimProcess device;
        QVERIFY2(device.start("127.0.0.81", {"--password", "Qz7-device-pass"}), qPrintable(device.error));
        // An unusual password makes the later search of the file log meaningful; a short common
        // string could turn up there for other reasons.
        use_device("127.0.0.81", "Qz7-device-pass");
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_reachable());
        QVERIFY(run_jobs({{"download_file_temp", "modbus_mappings.cfg"}}));
        // Downloads land in the device folder below the scratch folder, under the name they have
        // on the device. The bytes are compared with the simulator's own file.
        QFile copy(temp_folder() + "device/modbus_mappings.cfg");
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QFile original(device.root() + "/modbus_mappings.cfg");
        QVERIFY(original.open(QIODevice::ReadOnly));
        QCOMPARE(copy.readAll(), original.readAll());
        QVERIFY(window_log_lines(*window).contains("Выгрузка файла по FTP..."));
        QVERIFY(!window_log_lines(*window)
                     .filter(QRegularExpression("^\\d+\\. Подключено\\. Хост: 127\\.0\\.0\\.81$"))
                     .isEmpty());
        // The closing line of the session is already in the log here, so the password check below
        // covers the session from login to close.
        QVERIFY(file_log_text().contains("ftp closed"));
        QVERIFY(!file_log_text().contains("Qz7-device-pass"));
        QVERIFY(window->jobs()->isEmpty());
    }

    void wrongPasswordAsksToRetry()
    {
        DeviceSimProcess device;
        QVERIFY2(device.start("127.0.0.82", {"--password", "right-one"}), qPrintable(device.error));
        use_device("127.0.0.82", "Qz7-wrong-pass");
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_reachable());
        ModalHelper modal;
        modal.press("Отмена");
        // The second job is there to be dropped: if cancelling let the run go on, its restart line
        // would appear in the window log.
        QVERIFY(run_jobs({{"download_file_temp", "modbus_mappings.cfg"}, {"restart_device", ""}}));
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        // With the server's own reason.
        const QString failure =
            "Ошибка авторизации по логину: admin. Ответ сервера: 530 Authentication failed.";
        // The dialog and the window log have to carry the same text, including the server's reply
        // code.
        QCOMPARE(modal.seen()[0].text, failure);
        QVERIFY(window_log_lines(*window).contains(failure));
        QVERIFY(window_log_lines(*window).contains("Отмена операции пользователем."));
        QVERIFY(!window_log_lines(*window).contains(
            "Перезагрузка устройства.")); // the run was cancelled
        QVERIFY(!file_log_text().contains("Qz7-wrong-pass"));
    }

    void silentDeviceTimesOutAndRetries()
    {
        ScriptedControl device; // accepts connections, never greets
        QVERIFY(device.listen("127.0.0.83"));
        // Two attempts time out here, so 300 ms each adds up to about 0.6 s. The default of 10000
        // ms would use 20 s of the 30 s that run_jobs allows.
        use_device("127.0.0.83", "x", 300);
        window = std::make_unique<MainWindow>();
        // Accepting the connection is enough for the monitor, so a device that sends no greeting
        // still counts as connected.
        QVERIFY(wait_reachable());
        ModalHelper modal;
        modal.press("Повторить"); // a fresh session for the same job
        modal.press("Отмена");
        const bool ended = run_jobs({{"download_file_temp", "modbus_mappings.cfg"}});
        QVERIFY2(ended, qPrintable(window_log_lines(*window).join(" | ") + " || " +
                                   file_log_text().right(3000)));
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 2);
        for (const auto &seen : modal.seen())
            QCOMPARE(seen.text, QString("Ошибка подключения по FTP. Вышло время ожидания."));
        // The start of a session may be logged with either wording. Two starts in total show that
        // the retry opened a second session and that the cancel opened no third.
        QCOMPARE(window_log_lines(*window).filter("Загрузка по FTP...").size() +
                     window_log_lines(*window).filter("Выгрузка файла по FTP...").size(),
                 2);
    }

    void droppedConnectionAsksToRetry()
    {
        ScriptedControl device;
        device.greeting = "220 controller";
        // Login succeeds and the first command after it closes the socket, so the failure is a
        // lost connection and not a refused login or a timeout.
        device.onCommand = [](QTcpSocket *s, const QByteArray &cmd) {
            if (cmd.startsWith("USER"))
                s->write("331 password\r\n");
            else if (cmd.startsWith("PASS"))
                s->write("230 logged in\r\n");
            else
                s->close(); // the cable is pulled in the middle of the session
        };
        QVERIFY(device.listen("127.0.0.84"));
        use_device("127.0.0.84", "x");
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_reachable());
        ModalHelper modal;
        // No job follows, so skipping this one also ends the run and lets run_jobs return.
        modal.press("Пропустить");
        QVERIFY(run_jobs({{"download_file_temp", "modbus_mappings.cfg"}}));
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        const QString lost = "Подключения по FTP разъединилось. Проверьте соединение с устройством "
                             "и попробуйте повторить.";
        QCOMPARE(modal.seen()[0].text, lost);
        QVERIFY(window_log_lines(*window).contains(lost));
        QVERIFY(window_log_lines(*window).contains("Пропуск операции пользователем."));
    }

    // One file the device refuses: it is named in red, and the job's question says what is
    // missing instead of the run going on as if the file had come.
    void aRefusedFileIsNamedAndTheJobFails()
    {
        ScriptedFtpServer device;
        // Captures the server by reference, which is fine because the handler is stored in that
        // same object and does not outlive it.
        device.onCommand = [&device](const QByteArray &cmd) {
            if (cmd.startsWith("USER"))
                device.reply("331 password");
            else if (cmd.startsWith("PASS"))
                device.reply("230 in");
            else if (cmd.startsWith("CWD") || cmd.startsWith("TYPE"))
                device.reply("250 ok");
            else if (cmd.startsWith("PASV"))
                device.replyPasv();
            else if (cmd.startsWith("LIST"))
                device.withData([&device]() {
                    // The order of an FTP transfer: 150 announces it, the data follows, closing
                    // the data connection marks the end of the listing and 226 confirms it.
                    device.reply("150 go");
                    // The listing offers the requested file, so the failure comes from the refused
                    // RETR and not from a file that is missing on the device.
                    device.sendData("-rw-r--r-- 1 u g 4 Jun 10  2020 modbus_mappings.cfg\r\n");
                    device.closeData();
                    device.reply("226 done");
                });
            else if (cmd.startsWith("RETR"))
                device.reply("550 Permission denied.");
            else if (cmd.startsWith("QUIT"))
                device.reply("221 bye");
        };
        QVERIFY(device.listen(QHostAddress("127.0.0.85"), 21));
        use_device("127.0.0.85", "x");
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_reachable());
        ModalHelper modal;
        modal.press("Пропустить");
        QVERIFY(run_jobs({{"download_file_temp", "modbus_mappings.cfg"}}));
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        // The question gives the number of files not copied and their names, here one file without
        // its leading slash; the log line below uses the full device path.
        QCOMPARE(modal.seen()[0].text,
                 QString("Ошибка FTP: не скопировано файлов: 1 (modbus_mappings.cfg)."));
        // The device's file and the server's reason, not the local temporary file.
        QVERIFY2(window_log_lines(*window).contains("Ошибка записи/чтения файла: "
                                                    "/modbus_mappings.cfg. Ответ сервера: 550 "
                                                    "Permission denied."),
                 qPrintable(window_log_lines(*window).join(" | ")));
        // A refused download must not leave an empty or partial file behind that a later step
        // could take for the device's copy.
        QVERIFY(!QFile::exists(temp_folder() + "device/modbus_mappings.cfg"));
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestFtpWindow)
#include "test_ftp_window.moc"
