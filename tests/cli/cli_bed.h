#pragma once

// tovra-fwu run as a user runs it, against the sample controller on the simulated USB bus and
// on the network stand-in. The program is another process: it inherits the test's private
// home and the USB stand-in's preload.

#include "cli_run.h"
#include "file_trees.h"
#include "ftp_servers.h"
#include "sample_controller.h"
#include "settings_fixture.h"

#include <usbsim/presets.h>
#include <usbsim/testbed.h>

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

namespace cli_bed {

namespace sc = sample_controller;

constexpr uint32_t flash_size = 64 * 1024;
const char *const device_address = "127.0.0.2";

inline QString read_text(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

inline bool write_text(const QString &path, const QByteArray &text)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(text) == text.size();
}

// A password file as its owner keeps it: readable by the owner alone (the tool refuses one
// that others may read).
inline bool write_secret(const QString &path, const QByteArray &text)
{
    return write_text(path, text) &&
           QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
}

// Everything in the data folder's log files.
inline QString all_logs(const QString &data)
{
    QString all;
    for (const QString &n : QDir(data + "/log").entryList(QDir::Files))
        all += read_text(data + "/log/" + n);
    return all;
}

inline QStringList zips_in(const QString &folder)
{
    QStringList out;
    for (const QString &n : QDir(folder).entryList({"*.zip"}, QDir::Files))
        out << folder + "/" + n;
    return out;
}

// The device's tree below resources/, its settings where a package keeps them, and its flash
// (empty: a backup of the files alone).
inline Files backup_of(const Files &device_tree, const QByteArray &flash)
{
    Files want;
    for (auto it = device_tree.cbegin(); it != device_tree.cend(); ++it)
        if (!it.key().endsWith('/'))
            want["resources/" + it.key()] = it.value();
    want["resources/upload/settings1.bin"] = device_tree["settings1.bin"];
    want["resources/upload/settings2.bin"] = device_tree["settings2.bin"];
    if (!flash.isEmpty())
        want["firmware/system_app/backup_system_app.bin"] = flash;
    return want;
}

// The sample controller: its application runs, on the network and (with a run-time DFU
// interface) on USB, so that the tool can put it into its boot loader itself.
class Controller
{
public:
    usbsim::SimDevice *usb = nullptr;
    std::unique_ptr<DeviceSimProcess> net;
    QTemporaryDir dir;
    bool slow = false; // erases and writes take as long as an STM32F4 may take (x8)
    std::optional<usbsim::TimingProfile> timing; // another timing of the device, when set

    QString modeFile() const { return dir.path() + "/device.mode"; }
    QString mode() const { return read_text(modeFile()).trimmed(); }

    // extra: more options of the network stand-in (another FTP user, ...).
    bool start(usbsim::Testbed *bed, const char *address = device_address,
               const QStringList &extra = {})
    {
        if (bed) {
            usbsim::Identity app;
            app.product = 0xA3C5;
            app.productName = "Controller";
            usbsim::DeviceSpec devdef = usbsim::withRuntime(usbsim::stm32f4(flash_size / 1024), app);
            devdef.label = "controller";
            devdef.modeFile = modeFile().toStdString();
            devdef.startMode = usbsim::Mode::Application;
            if (slow)
                devdef.timing = usbsim::TimingProfile::stm32f4Max(true);
            if (timing)
                devdef.timing = *timing;
            usb = &bed->add(devdef);
            const QByteArray flash = sc::flash_image(flash_size);
            usb->write(sc::flash_base, std::vector<uint8_t>(flash.begin(), flash.end()));
        } else if (!write_text(modeFile(), "application\n")) {
            return false;
        }
        net = std::make_unique<DeviceSimProcess>();
        if (!net->start(address,
                        QStringList{"--mode-file", modeFile(), "--reboot-down-ms", "1500"} + extra,
                        false)) {
            qWarning("devicesim: %s", qPrintable(net->error));
            return false;
        }
        return sc::write_tree(net->root(), sc::ftp_tree());
    }

    QByteArray flash() const { return bytes(usb->read(sc::flash_base, flash_size)); }
};

// What the tool's test classes share: the USB bus, the controller of the current test and the
// data folder (set by initTestCase).
struct ToolBed
{
    usbsim::Testbed usb;
    std::unique_ptr<Controller> controller;
    QString data;

    static void use_settings(const QString &host = device_address)
    {
        settings_fixture::store_stand_in_settings(host);
    }

    static QString settings_file()
    {
        return qEnvironmentVariable("XDG_CONFIG_HOME") + "/bervana/TovraFirmwareUpgrade.conf";
    }

    // Before a test: no backups of earlier tests, the stand-in's settings, a new controller
    // (not started).
    void fresh()
    {
        QDir(data + "/backup").removeRecursively();
        use_settings();
        controller = std::make_unique<Controller>();
    }

    // After a test: the bus empty again, the controller and its stand-in gone.
    void clear()
    {
        for (usbsim::SimDevice *d : usb.devices())
            usb.remove(*d);
        controller.reset();
    }
};

} // namespace cli_bed
