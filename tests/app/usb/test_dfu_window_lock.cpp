// The window and the USB lock it shares with the command-line tool (one program with
// test_dfu_window.cpp).
#include "dfu_window_bed.h"
#include "device_catalog.h"
#include "modal_helper.h"
#include "settings_adapter.h"
#include "test_main.h"
#include "usb_lock.h"

#include <QProcess>
#include <QProgressBar>
#include <QTextBlock>
#include <QTextEdit>
#include <QTimer>

#include <unistd.h>

using namespace dfu_window;

namespace {

QString lock_file()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade/usb.lock";
}

bool is_class_request(const usbsim::LoggedRequest &r)
{
    return r.kind == usbsim::LoggedRequest::Kind::Control && (r.setup.bmRequestType & 0x60) == 0x20;
}

} // namespace

class TestDfuWindowLock : public QObject, private DfuWindowBed
{
    Q_OBJECT

private slots:
    void initTestCase() { clear_pending_quit(); }

    void init() { start_case(); }
    void cleanup() { end_case(); }

    // Another process holds the lock (as the command-line tool does, its PID in the file): the
    // run says who holds it and ends at once, no question asked and nothing sent to the boot
    // loader; once the other process has let go, the write goes, holding the lock while it
    // writes and letting it go after.
    void writeWaitsForTheLockOfAnotherProcess()
    {
        usbsim::SimDevice &dev = add_device(3);
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear(); // no catalog: written without compatibility questions
        const QByteArray image = random_bytes(20000, 9);
        const QString path = write_file("locked/system_app.bin", image);
        const std::vector<uint8_t> flash_before = dev.read(flash_base, flash_size);

        QProcess holder;
        holder.start("flock", {lock_file(), "sh", "-c", "echo $$ > \"$0\"; echo $$; read x",
                               lock_file()});
        QVERIFY(holder.waitForReadyRead(10000));
        const qint64 holder_pid = holder.readLine().trimmed().toLongLong();
        QVERIFY(holder_pid > 0);
        const QString refused = QString("USB занят другим процессом (PID %1): устройство не "
                                        "затронуто.")
                                    .arg(holder_pid);
        dev.clearRequests();

        ModalHelper modal;
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        QVERIFY2(modal.unexpected().isEmpty(), qPrintable(modal.unexpected().join("; ")));
        QVERIFY(modal.seen().isEmpty());
        QCOMPARE(colour_of_line(w(), refused + " Повторите, когда другой процесс завершит работу "
                                               "с USB."),
                 QColor("red"));
        QCOMPARE(window_log_lines(w()).last(),
                 "Загрузка завершена с ошибками: " + refused);
        QVERIFY(dev.read(flash_base, flash_size) == flash_before);
        for (const usbsim::LoggedRequest &r : dev.requests())
            QVERIFY2(!is_class_request(r), usbsim::describe(r).c_str());

        holder.closeWriteChannel(); // the other process ends and lets go
        QVERIFY(holder.waitForFinished(10000));
        bool held_while_writing = false;
        connect(w().findChild<QProgressBar *>("progressBar"), &QProgressBar::valueChanged, this,
                [&held_while_writing] {
                    UsbLock probe(lock_file());
                    held_while_writing = held_while_writing ||
                                         (!probe.tryLock() && probe.holder() == ::getpid());
                });
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        QVERIFY(modal.seen().isEmpty());
        QVERIFY(window_log_lines(w()).contains("Обновление ПО успешно завершено."));
        QVERIFY(dev.read(flash_base, size_t(image.size())) == as_vector(image));
        QVERIFY(held_while_writing);
        UsbLock after(lock_file());
        QVERIFY(after.tryLock());
    }
};

TOVRA_TEST_CLASS_RUNNER(TestDfuWindowLock)
#include "test_dfu_window_lock.moc"
