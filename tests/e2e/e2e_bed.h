#pragma once

// The bed of the whole-program tests: the sample controller on the simulated USB bus and on the
// network stand-in, sharing one mode file, and the program's window wired to both.

#include "file_log.h"
#include "file_trees.h"
#include "ftp_servers.h"
#include "mainwindow.h"
#include "modal_helper.h"
#include "sample_controller.h"
#include "settings_adapter.h"
#include "tool_run.h"
#include "uploadqueue.h"
#include "window_log.h"

#include <usbsim/presets.h>
#include <usbsim/testbed.h>

#include <quazip.h>
#include <quazipfile.h>

#include <QApplication>
#include <QDirIterator>
#include <QFileDialog>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTextBlock>
#include <QTextEdit>
#include <QtTest>

#include <memory>
#include <optional>

namespace e2e {

constexpr uint32_t flash_size = 64 * 1024;
const char *const device_address = "127.0.0.2";
const char *const in_dfu_mode = "Устройство переведено в режим обновления ПО";
const char *const not_in_dfu_mode = "Устройство не переведено в режим обновления ПО";
const char *const put_in_dfu_mode =
    "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.";
const char *const connect_device = "Подключите устройство и нажмите кнопку 'Повторить'.";

inline std::vector<uint8_t> vec(const QByteArray &b)
{
    return std::vector<uint8_t>(b.begin(), b.end());
}

// Entry names as IBM866 bytes, written out here so that the check does not lean on the codec
// that the program uses.
inline QByteArray cp866(const QString &name)
{
    QByteArray out;
    for (const QChar c : name) {
        const ushort u = c.unicode();
        if (u < 0x80)
            out += char(u);
        else if (u >= 0x0410 && u <= 0x042f)
            out += char(0x80 + (u - 0x0410));
        else if (u >= 0x0430 && u <= 0x043f)
            out += char(0xa0 + (u - 0x0430));
        else if (u >= 0x0440 && u <= 0x044f)
            out += char(0xe0 + (u - 0x0440));
        else if (u == 0x0401)
            out += char(0xf0);
        else if (u == 0x0451)
            out += char(0xf1);
        else
            out += '?';
    }
    return out;
}

inline QString data_folder()
{
    return qEnvironmentVariable("XDG_DATA_HOME") + "/bervana/TovraFirmwareUpgrade";
}

// Each case starts without the backups and leftovers of the one before.
inline void remove_backups_and_leftovers()
{
    QDir(data_folder() + "/backup").removeRecursively();
    QDir(data_folder() + "/temp").removeRecursively();
}

inline QStringList backup_archives()
{
    QStringList out;
    for (const QString &n : QDir(data_folder() + "/backup").entryList({"*.zip"}, QDir::Files))
        out << data_folder() + "/backup/" + n;
    return out;
}

// Reads an archive with QuaZip and with Info-ZIP, and tests it with 7-Zip; compares names
// (Cyrillic ones as IBM866 bytes), sizes and contents with what it must hold, exactly.
inline void verify_archive(const QString &zip, const Files &want)
{
    QuaZip reader(zip);
    reader.setFileNameCodec("IBM866");
    QVERIFY2(reader.open(QuaZip::mdUnzip), qPrintable(zip));
    Files got;
    for (const QuaZipFileInfo64 &info : reader.getFileInfoList64()) {
        QVERIFY(reader.setCurrentFile(info.name));
        QuaZipFile entry(&reader);
        QVERIFY(entry.open(QIODevice::ReadOnly));
        got[info.name] = entry.readAll();
        QCOMPARE(qint64(info.uncompressedSize), qint64(got[info.name].size()));
    }
    reader.close();
    Files files_only;
    for (auto it = want.cbegin(); it != want.cend(); ++it)
        if (!it.key().endsWith('/')) // folders get no entries of their own
            files_only[it.key()] = it.value();
    QVERIFY2(got == files_only, qPrintable("QuaZip: " + tree_difference(got, files_only)));

    const QString unzip = QStandardPaths::findExecutable("unzip");
    QVERIFY2(!unzip.isEmpty(), "unzip is missing (./do deps installs it)");
    QCOMPARE(run_tool(unzip, {"-tq", zip}).exit_code, 0);
    // The names are stored as IBM866 bytes, as the program and older readers expect ...
    QuaZip bytes_reader(zip);
    bytes_reader.setFileNameCodec("ISO-8859-1");
    QVERIFY(bytes_reader.open(QuaZip::mdUnzip));
    QStringList stored = bytes_reader.getFileNameList();
    bytes_reader.close();
    QStringList want_stored;
    for (const QString &name : files_only.keys())
        want_stored << QString::fromLatin1(cp866(name));
    stored.sort();
    want_stored.sort();
    QCOMPARE(stored, want_stored);
    // ... and Info-ZIP and 7-Zip show them as they are, through the Unicode Path field.
    const ToolRun listing = run_tool(unzip, {"-Z1", zip});
    QCOMPARE(listing.exit_code, 0);
    QList<QByteArray> raw = listing.out.split('\n');
    raw.removeAll(QByteArray());
    QCOMPARE(raw.size(), files_only.size());
    QByteArray concatenated;
    for (const QByteArray &r : raw) {
        QVERIFY2(files_only.contains(QString::fromUtf8(r)), r.constData());
        concatenated += files_only[QString::fromUtf8(r)];
    }
    const ToolRun long_listing = run_tool(unzip, {"-l", zip});
    const ToolRun all = run_tool(unzip, {"-p", zip});
    QCOMPARE(all.exit_code, 0);
    QVERIFY2(all.out == concatenated, "unzip -p gives other contents");

    const QString seven = QStandardPaths::findExecutable("7z");
    QVERIFY2(!seven.isEmpty(), "7z is missing (./do deps installs it)");
    QCOMPARE(run_tool(seven, {"t", zip}).exit_code, 0);
    const ToolRun seven_listing = run_tool(seven, {"l", "-slt", zip});
    QStringList seven_names;
    for (const QByteArray &line : seven_listing.out.split('\n'))
        if (line.startsWith("Path = ") && line != "Path = " + zip.toUtf8())
            seven_names << QString::fromUtf8(line.mid(7));
    seven_names.sort();
    QCOMPARE(seven_names, files_only.keys());
    for (const QString &name : files_only.keys())
        QVERIFY2(long_listing.out.contains(name.toUtf8()), qPrintable("unzip -l: " + name));
}

// Sends the reboot command to the device by hand, as another client on the network would.
inline bool reboot_device_by_hand(const QString &address)
{
    QTcpSocket s;
    s.connectToHost(address, 80);
    if (!s.waitForConnected(2000))
        return false;
    s.write("GET /set_od_data.form?0x2002_1=0x746f6f62 HTTP/1.0\r\n\r\n");
    s.waitForBytesWritten(2000);
    QByteArray reply;
    while (!reply.contains("\r\n") && s.waitForReadyRead(2000))
        reply += s.readAll();
    return reply.startsWith("HTTP/1.0 200") || reply.startsWith("HTTP/1.1 200");
}

class Bed
{
public:
    usbsim::Testbed usb;
    std::unique_ptr<QTemporaryDir> dir;
    std::unique_ptr<DeviceSimProcess> net;
    std::unique_ptr<MainWindow> window;
    usbsim::SimDevice *device = nullptr;
    // Another timing of the controller's boot loader, when set (its reappearance kept).
    std::optional<usbsim::TimingProfile> timing;

    MainWindow &w() { return *window; }

    QString mode_file() const { return dir->path() + "/device.mode"; }

    // Settings the way the user leaves them for this device: its address, short waits.
    static void use_settings(int tcp_wait_ms, bool do_backup)
    {
        SettingsAdapter s;
        s.FTP_host = device_address;
        s.FTP_user_name = "admin";
        s.FTP_password = "4862";
        s.TCP_connect_time = tcp_wait_ms;
        s.FTP_connect_time = 3000;
        s.do_backup = do_backup;
        s.save_settings();
    }

    // The controller, running its application (network up, not on USB) or in its boot loader
    // (on USB, network down).
    // With a run-time DFU interface (as the demo's controller) the application is on USB too,
    // as 0483:a3c5, and the program can switch it into its boot loader itself.
    bool start_controller(usbsim::Mode mode, const QStringList &net_options = {},
                          bool runtime_interface = false)
    {
        dir = std::make_unique<QTemporaryDir>();
        usbsim::DeviceSpec devdef = usbsim::stm32f4(flash_size / 1024);
        if (runtime_interface) {
            usbsim::Identity app;
            app.product = 0xa3c5;
            app.manufacturer = "Tovra";
            app.productName = "Controller";
            devdef = usbsim::withRuntime(devdef, app, true);
            devdef.timing.reappearMs = 200;
        }
        if (timing) {
            const uint32_t reappear = devdef.timing.reappearMs;
            devdef.timing = *timing;
            devdef.timing.reappearMs = reappear;
        }
        devdef.label = "controller";
        devdef.modeFile = mode_file().toStdString();
        devdef.startMode = mode;
        device = &usb.add(devdef);
        device->write(sample_controller::flash_base,
                      vec(sample_controller::flash_image(flash_size)));
        net = std::make_unique<DeviceSimProcess>();
        if (!net->start(device_address,
                        QStringList{"--mode-file", mode_file(), "--reboot-down-ms", "1500"} +
                            net_options,
                        false)) {
            qWarning("devicesim: %s", qPrintable(net->error));
            return false;
        }
        return sample_controller::write_tree(net->root(), sample_controller::ftp_tree());
    }

    void open_window()
    {
        window = std::make_unique<MainWindow>();
        window->show();
    }

    void tear_down()
    {
        timing.reset();
        window.reset();
        for (usbsim::SimDevice *d : usb.devices())
            usb.remove(*d);
        device = nullptr;
        net.reset();
        dir.reset();
    }

    QStringList window_lines() { return window_log_lines(w()); }

    QString label(const char *name) { return w().findChild<QLabel *>(name)->text(); }

    bool wait_for_label(const char *name, const QString &text, int ms = 10000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (label(name) == text)
                return true;
            QTest::qWait(20);
        }
        return false;
    }

    bool wait_network(bool up)
    {
        return wait_for_label("ip_status_L",
                              up ? "Устройство подключено" : "Устройство не подключено");
    }

    // The user presses the device's boot button; the window notices it.
    bool put_device_in_dfu_mode()
    {
        device->plug(usbsim::Mode::Bootloader);
        return wait_for_label("dfu_status_L", in_dfu_mode);
    }

    // Waits until a run has ended: "Загрузка завершена." once more, every queued answer used
    // and no dialog open.
    bool wait_run_end(ModalHelper &modal, int finished_before, int ms = 60000)
    {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            if (window_lines().filter("Загрузка завершена").size() > finished_before &&
                modal.allAnswered() && !QApplication::activeModalWidget() && w().jobs()->isEmpty())
                return true;
            QTest::qWait(20);
        }
        // Where it stopped, for the failure's reader.
        QWidget *open = QApplication::activeModalWidget();
        qWarning("run did not end: answers left %s, open dialog \"%s\", jobs left %d; log:\n%s",
                 modal.allAnswered() ? "no" : "yes", open ? qPrintable(open->windowTitle()) : "",
                 int(w().jobs()->all().size()),
                 qPrintable(window_lines().mid(window_lines().size() - 60).join("\n")));
        return false;
    }

    // A backup through the window's download button: when the program asks for the boot loader,
    // the user presses the boot button, then "Повторить". True once the run has ended.
    bool backup_through_the_download_button(ModalHelper &modal)
    {
        modal.act([this](QWidget *) { QVERIFY(put_device_in_dfu_mode()); });
        modal.press("Повторить");
        const int before = finished_count();
        w().findChild<QPushButton *>("btnDownload")->click();
        return wait_run_end(modal, before);
    }

    // The colour of the last line of the window's log ("blue" or "red").
    QString last_line_colour()
    {
        QTextCursor c(w().findChild<QTextEdit *>("teLog")->document()->lastBlock());
        c.movePosition(QTextCursor::EndOfBlock);
        const QColor colour = c.charFormat().foreground().color();
        return colour == QColor("red") ? "red" : colour == QColor("blue") ? "blue" : colour.name();
    }

    QString last_line()
    {
        const QStringList lines = window_lines();
        return lines.isEmpty() ? QString() : lines.last();
    }

    // The mode the controller says it is in, as the network stand-in reads it.
    QString mode_file_text()
    {
        QFile f(mode_file());
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString();
    }

    // DFU DETACH requests the device got: each one a reboot into its boot loader.
    int detach_requests()
    {
        int n = 0;
        for (const usbsim::LoggedRequest &r : device->requests())
            if (r.kind == usbsim::LoggedRequest::Kind::Control && r.setup.bmRequestType == 0x21 &&
                r.setup.bRequest == 0)
                ++n;
        return n;
    }

    // DFU downloads (writes, erases, leave requests) the device got.
    int dnload_requests()
    {
        int n = 0;
        for (const usbsim::LoggedRequest &r : device->requests())
            if (r.kind == usbsim::LoggedRequest::Kind::Control && r.setup.bmRequestType == 0x21 &&
                r.setup.bRequest == 1)
                ++n;
        return n;
    }

    int finished_count() { return window_lines().filter("Загрузка завершена").size(); }

    QList<QJsonObject> http_record()
    {
        QList<QJsonObject> out;
        QFile f(net->recordPath());
        if (!f.open(QIODevice::ReadOnly))
            return out;
        for (const QByteArray &line : f.readAll().split('\n'))
            if (!line.trimmed().isEmpty())
                out << QJsonDocument::fromJson(line).object();
        return out;
    }
};

// Answers the file dialog of the upload button with `file`.
inline void choose_file(ModalHelper &modal, const QString &file)
{
    modal.act([file](QWidget *w) {
        auto *fd = qobject_cast<QFileDialog *>(w);
        if (!fd)
            return;
        fd->selectFile(file);
        static_cast<QDialog *>(fd)->accept();
    });
}

// Answers a yes/no question of the DFU side, keeping its informative text.
inline void answer_question(ModalHelper &modal, QStringList *texts, const QString &button)
{
    modal.act([texts](QWidget *w) {
        if (auto *box = qobject_cast<QMessageBox *>(w))
            *texts << box->informativeText();
    });
    modal.press(button);
}

} // namespace e2e
