/*
 * Drives the job queue of a real MainWindow and checks what comes out of it: dialogs, log lines
 * and HTTP requests. A test queues jobs, scripts the dialog answers on ModalHelper beforehand,
 * starts the run with uploadQueueNext and then reads the results. Where a device has to be
 * reachable, a listener on port 21 and an HttpRecorder on port 80 share one loopback address,
 * which is saved in the settings before the window is built. Such tests wait for the connected
 * label before they start the run.
 */
#include "file_log.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "uploadqueue.h"
#include "window_log.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextEdit>

// A device's HTTP command endpoint: records the request line of every GET it receives.
class HttpRecorder : public QObject
{
    Q_OBJECT
public:
    QStringList requests;
    QTcpServer server;
    // Milliseconds the reply to a 0x00060000 request is held back; 0 answers at once. It is read
    // when the request arrives, so it has to be set before the run starts.
    int takeover_reply_delay_ms = 0;
    // Becomes true when the reply to the take-over is written, not when the request arrives, so
    // that a reboot sent in between can be told apart.
    bool takeover_answered = false;
    // Stays true once a 0x746f6f62 request has arrived with no take-over reply written before it,
    // which includes the case of no take-over request at all.
    bool reboot_before_takeover_answered = false;

    // The port is fixed at 80, so two recorders in one test need different addresses. Returns
    // false when the address cannot be bound, for instance because the port is taken or the system
    // reserves low ports.
    bool listen(const QString &address)
    {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting sockets, so the queue is
            // drained in a loop.
            while (QTcpSocket *s = server.nextPendingConnection()) {
                connect(s, &QTcpSocket::readyRead, s, [this, s] {
                    // The request line may arrive in pieces. Nothing is read until its newline is
                    // there, and the bytes stay buffered for the next readyRead.
                    if (!s->canReadLine())
                        return;
                    const QString line = QString::fromLatin1(s->readLine()).trimmed();
                    requests << line;
                    const bool takeover = line.contains("0x00060000");
                    if (line.contains("0x746f6f62") && !takeover_answered)
                        reboot_before_takeover_answered = true;
                    // May run long after this handler has returned, so the socket pointer and the
                    // take-over flag are captured by value.
                    auto answer = [this, s, takeover] {
                        s->write("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n");
                        // Closes after the pending bytes are sent, so the reply written just
                        // before is not cut off.
                        s->disconnectFromHost();
                        if (takeover)
                            takeover_answered = true;
                    };
                    // The socket is the timer's context: if the client hangs up first, the socket
                    // is deleted, the late answer is dropped with it and takeover_answered stays
                    // false.
                    if (takeover && takeover_reply_delay_ms > 0)
                        QTimer::singleShot(takeover_reply_delay_ms, s, answer);
                    else
                        answer();
                });
                connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        return server.listen(QHostAddress(address), 80);
    }
};

class TestExecutor : public QObject
{
    Q_OBJECT

    static void use_device_address(const QString &host, int tcp_wait_ms = 5000)
    {
        // A newly made SettingsAdapter reads the saved host back, so the address has to be saved
        // before the window under test is built.
        SettingsAdapter s;
        s.FTP_host = host;
        s.TCP_connect_time = tcp_wait_ms;
        s.save_settings();
    }

    // Finds the button by object name. The name has to stay btnUpload, because findChild returns
    // null for an unknown name and the result is dereferenced here.
    static bool upload_enabled(MainWindow &w)
    {
        return w.findChild<QPushButton *>("btnUpload")->isEnabled();
    }

private slots:
    // Qt Test calls this before each test function and data row, so an address saved by one test
    // does not carry over to the next. No listener in these tests is bound to this one.
    void init() { use_device_address("127.0.0.50"); }

    void skippedJobsAndUnknownWordsEndTheRunOnce()
    {
        MainWindow w;
        w.jobs()->add("leave_dfu"); // no device in DFU mode: skipped
        // Placed between two known jobs to show that an unknown word neither stops the run nor
        // ends it early.
        w.jobs()->add("no_such_job", "x");
        w.jobs()->add("leave_dfu");
        // Refreshes the buttons while jobs are waiting, which has to disable upload. No such call
        // follows the run, so the run has to enable the button again by itself.
        w.setEnableUploadDownloadButtons();
        QVERIFY(!upload_enabled(w));
        w.uploadQueueNext();
        // Checked without waiting: with nothing to connect to or ask about, the whole run finishes
        // inside uploadQueueNext.
        QVERIFY(w.jobs()->isEmpty());
        // The full stop belongs to the plain end line. A run with failures continues with "с
        // ошибками" instead and would not match.
        QCOMPARE(window_log_lines(w).filter("Загрузка завершена.").size(), 1);
        QVERIFY(upload_enabled(w));
    }

    void continueQuestionForAMissingComponentFolder_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<bool>("next_job_runs");
        QTest::newRow("Да") << "Да" << true;
        QTest::newRow("Нет") << "Нет" << false;
        // An empty answer stands for closing the dialog without pressing a button, which has to
        // count as "Нет".
        QTest::newRow("closed") << "" << false;
    }

    void continueQuestionForAMissingComponentFolder()
    {
        QFETCH(QString, answer);
        QFETCH(bool, next_job_runs);
        MainWindow w;
        ModalHelper modal;
        if (answer.isEmpty())
            modal.closeWindow();
        else
            modal.press(answer);
        // An earlier row may have logged the same marker command, so only text added after this
        // position is searched.
        const int log_before = file_log_text().size();
        w.jobs()->add("upload_dfu_dir", "system_app");
        // The file log names a command even when its word is unknown, so this job shows whether
        // the run went on after the question.
        w.jobs()->add("no_such_job_marker");
        w.uploadQueueNext();
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].title, QString("Ошибка установки."));
        // Holds for each answer: after "Нет" the marker job is not run, but it must not stay
        // queued either.
        QVERIFY(w.jobs()->isEmpty());
        // A component that was not installed is named in the red end line.
        QCOMPARE(window_log_lines(w).filter("Загрузка завершена").size(), 1);
        const QString missing = "Папка: /firmware/system_app/ в архиве не обнаружена";
        // A string list's contains compares whole entries, so the line must match to its end: "Да"
        // gives "... не обнаружена." and the other two answers give "... не обнаружена; установка
        // прервана пользователем."
        QVERIFY2(window_log_lines(w).contains(
                     "Загрузка завершена с ошибками: " + missing +
                     (next_job_runs ? "." : "; установка прервана пользователем.")),
                 qPrintable(window_log_lines(w).join("\n")));
        QCOMPARE(file_log_text().mid(log_before).contains("command: no_such_job_marker, file_name: "),
                 next_job_runs);
    }

    void continueUploadOnTheLastJobShowsAPlainBox()
    {
        MainWindow w;
        ModalHelper modal;
        // With no job left there is nothing to continue with, so the same missing folder brings a
        // box with OK instead of a question.
        modal.press("OK");
        w.jobs()->add("upload_dfu_dir", "user_app");
        w.uploadQueueNext();
        QVERIFY(modal.unexpected().isEmpty());
        QCOMPARE(modal.seen().size(), 1);
        QCOMPARE(modal.seen()[0].text, QString("Папка: /firmware/user_app/ в архиве не обнаружена."));
        QVERIFY(w.jobs()->isEmpty());
    }

    // A DFU job while no device is in DFU mode raises the retry question.
    void retryQuestionAnswers()
    {
        const QString not_in_dfu =
            "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.";
        {
            MainWindow w;
            ModalHelper modal;
            modal.press("Пропустить");
            w.jobs()->add("upload_dfu_file", "/nonexistent/image.dfu");
            w.jobs()->add("leave_dfu");
            w.uploadQueueNext();
            QVERIFY(modal.unexpected().isEmpty());
            QCOMPARE(modal.seen().size(), 1);
            QCOMPARE(modal.seen()[0].title, QString("Выбор действия."));
            QCOMPARE(modal.seen()[0].text, not_in_dfu);
            QVERIFY(window_log_lines(w).contains("Пропуск операции пользователем."));
            QVERIFY(w.jobs()->isEmpty()); // the leave job after it ran (and was skipped)
            // The file is named without its folder, /nonexistent/image.dfu becoming image.dfu. The
            // leave_dfu job that was skipped for want of a device is not listed as an error.
            QVERIFY(window_log_lines(w).contains(
                "Загрузка завершена с ошибками: запись файла image.dfu (пропущено)."));
        }
        {
            MainWindow w;
            ModalHelper modal;
            // The answers are used up in order, one per dialog: the first repeats the job and the
            // second ends the run.
            modal.press("Повторить");
            modal.press("Отмена");
            w.jobs()->add("download_dfu", "/nonexistent/folder/");
            w.jobs()->add("leave_dfu");
            w.uploadQueueNext();
            QVERIFY(modal.unexpected().isEmpty());
            QCOMPARE(modal.seen().size(), 2); // the same job asked again after "Повторить"
            QVERIFY(window_log_lines(w).contains("Повторная попытка операции пользователем."));
            QVERIFY(window_log_lines(w).contains("Отмена операции пользователем."));
            // Cancelling also drops the leave_dfu job still waiting, where skipping let it run.
            QVERIFY(w.jobs()->isEmpty());
            QCOMPARE(window_log_lines(w).filter("Загрузка завершена").size(), 1);
            QVERIFY(window_log_lines(w).contains(
                "Загрузка завершена с ошибками: чтение системного ПО (отменено пользователем)."));
            // Compares whole entries, so this rules out the plain end line without tripping over
            // the error line that begins with the same words.
            QVERIFY(!window_log_lines(w).contains("Загрузка завершена."));
        }
    }

    void unreachableDeviceWaitsThenAsks()
    {
        use_device_address("127.0.0.51", 0); // nothing listens there; the wait ends at once
        MainWindow w;
        ModalHelper modal;
        modal.press("Отмена");
        w.jobs()->add("restart_device");
        w.uploadQueueNext();
        // The question comes from the event loop after the wait has run out, not from inside
        // uploadQueueNext, so it has to be polled for.
        QTRY_COMPARE_WITH_TIMEOUT(modal.seen().size(), 1, 5000);
        QCOMPARE(modal.seen()[0].text, QString("Подключите устройство и нажмите кнопку 'Повторить'."));
        QTRY_VERIFY(w.jobs()->isEmpty());
    }

    void deviceCommandsAreSentOneAfterTheOther()
    {
        QTcpServer ftp_port; // makes the device reachable for the network monitor
        QVERIFY(ftp_port.listen(QHostAddress("127.0.0.52"), 21));
        HttpRecorder http;
        QVERIFY(http.listen("127.0.0.52"));
        use_device_address("127.000.000.052"); // leading zeros, as the address mask gives them
        MainWindow w;
        // Starting before the monitor has seen the device would put the run into the connection
        // wait that the previous test covers.
        QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QLabel *>("ip_status_L")->text(),
                                  QString("Устройство подключено"), 5000);
        w.jobs()->add("upload_settings");
        w.jobs()->add("restart_device");
        w.uploadQueueNext();
        // Arrival at this recorder also shows that the padded address was read as decimal: 052
        // taken as octal would be 42, and the requests would go to 127.0.0.42.
        QTRY_COMPARE_WITH_TIMEOUT(http.requests.size(), 2, 5000);
        QTRY_VERIFY(w.jobs()->isEmpty()); // the reply of the reboot is not waited for
        QCOMPARE(http.requests[0], QString("GET /set_od_data.form?0x2002_1=0x00060000 HTTP/1.1"));
        QCOMPARE(http.requests[1], QString("GET /set_od_data.form?0x2002_1=0x746f6f62 HTTP/1.1"));
        const QStringList lines = window_log_lines(w);
        QVERIFY(lines.indexOf("Запрос на перезапись настроек устройства.") <
                lines.indexOf("Перезагрузка устройства."));
    }

    // An address typed into the field but not taken with "→" is not where the run goes: its
    // HTTP commands go to the device its FTP jobs and the monitor talk to.
    void deviceCommandsGoToTheAddressTheRunStartedWith()
    {
        QTcpServer ftp_port;
        QVERIFY(ftp_port.listen(QHostAddress("127.0.0.55"), 21));
        HttpRecorder device;
        QVERIFY(device.listen("127.0.0.55"));
        HttpRecorder other;
        QVERIFY(other.listen("127.0.0.56"));
        use_device_address("127.0.0.55");
        MainWindow w;
        QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QLabel *>("ip_status_L")->text(),
                                  QString("Устройство подключено"), 5000);
        w.findChild<QLineEdit *>("ip_address_EL")->setText("127.000.000.056");
        w.jobs()->add("upload_settings");
        w.jobs()->add("restart_device");
        w.uploadQueueNext();
        QTRY_COMPARE_WITH_TIMEOUT(device.requests.size(), 2, 5000);
        // A request that should not come cannot be waited for, so a stray one gets 300 ms to reach
        // the other recorder before it is checked.
        QTest::qWait(300);
        QVERIFY(other.requests.isEmpty());
        QCOMPARE(SettingsAdapter().FTP_host, QString("127.0.0.55"));
    }

    // The reboot must not overtake the settings take-over: it waits for its answer.
    void rebootWaitsForTheSettingsTakeOver()
    {
        QTcpServer ftp_port;
        QVERIFY(ftp_port.listen(QHostAddress("127.0.0.53"), 21));
        HttpRecorder http;
        // Long enough that a reboot sent without waiting would arrive before the answer, and well
        // below the default 5000 ms wait, so the answer ends the wait and not the timeout.
        http.takeover_reply_delay_ms = 700;
        QVERIFY(http.listen("127.0.0.53"));
        use_device_address("127.0.0.53");
        MainWindow w;
        QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QLabel *>("ip_status_L")->text(),
                                  QString("Устройство подключено"), 5000);
        w.jobs()->add("upload_settings");
        w.jobs()->add("restart_device");
        w.uploadQueueNext();
        QTRY_COMPARE_WITH_TIMEOUT(http.requests.size(), 2, 5000);
        QVERIFY(http.requests[0].contains("0x2002_1=0x00060000"));
        QVERIFY(http.requests[1].contains("0x2002_1=0x746f6f62"));
        // Both requests arriving in order is not enough: the second must also come after the first
        // was answered.
        QVERIFY(!http.reboot_before_takeover_answered);
        QTRY_VERIFY(w.jobs()->isEmpty());
    }

    // A take-over that is never answered holds the reboot back only for the wait's length.
    void rebootGoesOutWhenTheTakeOverIsNeverAnswered()
    {
        QTcpServer ftp_port;
        QVERIFY(ftp_port.listen(QHostAddress("127.0.0.54"), 21));
        HttpRecorder http;
        // Far beyond both the 500 ms wait set below and the 5000 ms polling limit, so no answer
        // can arrive while the test runs.
        http.takeover_reply_delay_ms = 60000;
        QVERIFY(http.listen("127.0.0.54"));
        use_device_address("127.0.0.54", 500);
        MainWindow w;
        QTRY_COMPARE_WITH_TIMEOUT(w.findChild<QLabel *>("ip_status_L")->text(),
                                  QString("Устройство подключено"), 5000);
        w.jobs()->add("upload_settings");
        w.jobs()->add("restart_device");
        w.uploadQueueNext();
        // The reboot should follow the take-over after about 500 ms, which leaves ample room
        // within the 5000 ms limit.
        QTRY_COMPARE_WITH_TIMEOUT(http.requests.size(), 2, 5000);
        QVERIFY(http.requests[1].contains("0x2002_1=0x746f6f62"));
        QTRY_VERIFY(w.jobs()->isEmpty());
    }
};

TOVRA_TEST_MAIN(QApplication, PrivateHomeRussianQt, TestExecutor)
#include "test_executor.moc"
