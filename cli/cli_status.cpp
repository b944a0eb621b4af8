// tovra-fwu status: what is on USB and on the network, and the system software of a device in
// its boot loader. It changes nothing on the device.
#include "cli_session.h"

#include "address_validator.h"
#include "device_catalog.h"
#include "dfu_codes.h"
#include "dfu_lib.h"
#include "file_log.h"
#include "settings_adapter.h"
#include "usb_lock.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTcpSocket>

namespace {

// The engine's second argument is not used; each message goes to the log and not to the tool's
// output.
void engine_log_to_file(const char *msg, int)
{
    if (global_log)
        global_log->write(QString::fromUtf8(msg).trimmed());
}

} // namespace

// Looks at USB first and then at the network, and decides the exit status only at the end, so a
// problem on one side does not hide what was found on the other. The answers are gathered in st
// and written as one object before the result.
int CliSession::status()
{
    const auto pairs = read_allowed_pairs(vid_pid_path);
    QJsonArray devices;
    const int count = count_allowed_devices(pairs, [&devices](uint vendor, uint product) {
        devices.append(QString("%1:%2")
                           .arg(vendor, 4, 16, QChar('0'))
                           .arg(product, 4, 16, QChar('0')));
    });
    QJsonObject st{{"type", "status"}, {"usb_devices", count}, {"usb_identities", devices}};
    // Set only when a device in its boot loader could not be read; a running device that is not
    // read is no failure.
    bool usb_failed = false;
    if (count == 0) {
        out.line("USB: устройство не подключено.", false);
    } else if (count > 1) {
        out.line(QString("USB: подключено более одного устройства: %1.").arg(count), false);
    } else {
        int flash = 0;
        // The engine object lives for this statement alone, so it is gone before
        // systemSoftwareStatus makes its own.
        const int mode = Dfu_lib().device_mode(engine_log_to_file, &flash);
        const QString mode_name = mode == DFU_MODE_BOOTLOADER    ? "bootloader"
                                  : mode == DFU_MODE_APPLICATION ? "application"
                                                                 : "unknown";
        st["mode"] = mode_name;
        QString line = QString("USB: устройство %1, ").arg(devices[0].toString());
        if (mode == DFU_MODE_BOOTLOADER) {
            st["flash_size"] = flash;
            line += "в режиме обновления ПО";
            // The size is in bytes and shown in KiB: 262144 is shown as 256. When it is not known
            // to be above 0, it is left out of the line but still stands in the object.
            if (flash > 0)
                line += QString(", память %1 КиБ").arg(flash / 1024);
        } else if (mode == DFU_MODE_APPLICATION) {
            line += "работает (не в режиме обновления ПО)";
        } else {
            line += "режим не определён";
        }
        out.line(line + ".", true);
        if (mode == DFU_MODE_BOOTLOADER)
            usb_failed = !systemSoftwareStatus(&st);
        else if (mode == DFU_MODE_APPLICATION) {
            // Reading it would need the boot loader; a status changes nothing on the device.
            st["system_info"] = "not_read";
            out.line("Системное ПО: версия не считана: она читается только в режиме обновления "
                     "ПО, а status не переводит устройство в этот режим.",
                     true);
        }
    }

    const QString host = SettingsAdapter().FTP_host;
    QTcpSocket probe;
    // Port 21 is FTP, over which the device's files are reached. Only the connection is tried, for
    // two seconds at most, without logging in.
    probe.connectToHost(host_for_connection(host), 21);
    const bool up = probe.waitForConnected(2000);
    // Drops the connection at once, without waiting for an orderly close.
    probe.abort();
    st["host"] = host;
    st["network"] = up;
    out.line(up ? QString("Сеть: устройство %1 отвечает.").arg(host)
                : QString("Сеть: устройство %1 не отвечает.").arg(host),
             up);
    out.object(st);
    // A device found on either side is enough. With nothing on USB but an answer from the network,
    // the status is ExitDone.
    if (count == 0 && !up)
        return finish(ExitNoDevice, "устройство не найдено");
    // A failed read decides the status even when the device answers in the network.
    if (usb_failed)
        return finish(ExitFailed, usb_busy ? "USB занят другим процессом: системное ПО не считано"
                                           : "системное ПО не считано");
    return finish(ExitDone, QString());
}

// True means that the question was answered, even if the answer is that there is no system
// software. False means a lock that was not had or a read that failed, and status then ends with
// ExitFailed.
bool CliSession::systemSoftwareStatus(QJsonObject *st)
{
    QString busy;
    bool open_failed = false;
    // A look does not wait for another run's use of the boot loader, unless asked to: that
    // run may take minutes, and leave the device elsewhere.
    if (!waitForUsbLock(&busy, &open_failed, options.has_usb_wait ? options.usb_wait_s : 0)) {
        (*st)["system_info"] = "busy";
        // A failed opening already gives a whole sentence; the line saying who holds the lock
        // still needs its ending.
        out.line(open_failed ? busy : busy + ": версия системного ПО не считана.", false);
        // Lets status say that USB is in use by another process, and not do so when the lock
        // itself could not be opened.
        usb_busy = !open_failed;
        return false;
    }
    EngineCatalog catalog(device_types);
    system_app_info info = {};
    Dfu_lib lib;
    const int read = lib.system_info(engine_log_to_file, catalog.data(), catalog.count(), &info);
    // Released as soon as the read is over, so that another process need not wait while the answer
    // is only being worded.
    usb_lock.reset();
    bool sound = true;
    switch (read) {
    case DFU_SYSTEM_INFO_READ: {
        const QString version = QString("%1.%2.%3.%4")
                                    .arg(info.device_type)
                                    .arg(info.modification)
                                    .arg(info.version_major)
                                    .arg(info.version_minor);
        // The name may be null; the numeric type is still put into the object, so the device can
        // be told from that.
        const QString name = info.device_name ? QString::fromUtf8(info.device_name)
                                              : QString("неизвестный тип устройства");
        (*st)["system_info"] = "read";
        (*st)["system_version"] = version;
        (*st)["system_revision"] = QString("0x%1").arg(info.revision, 0, 16);
        (*st)["system_build_time"] = QString::fromUtf8(info.build_time_text);
        (*st)["device_type"] = info.device_type;
        (*st)["device_name"] = name;
        (*st)["modification"] = info.modification;
        out.line(QString("Системное ПО: версия %1, ревизия 0x%2, время компиляции %3; тип "
                         "устройства: %4.")
                     .arg(version)
                     .arg(info.revision, 0, 16)
                     .arg(QString::fromUtf8(info.build_time_text), name),
                 true);
        break;
    }
    // Blank, incomplete and missing are findings and not failed reads: sound stays true for all
    // three.
    case DFU_SYSTEM_INFO_BLANK:
        (*st)["system_info"] = "blank";
        out.line("Системное ПО: версия неизвестна: память устройства пуста, системное ПО "
                 "отсутствует.",
                 false);
        break;
    case DFU_SYSTEM_INFO_INCOMPLETE:
        (*st)["system_info"] = "incomplete";
        out.line("Системное ПО: отсутствует или записано не полностью: начало образа в памяти "
                 "устройства не записано (запись была прервана). Повторите установку системного "
                 "ПО.",
                 false);
        break;
    case DFU_SYSTEM_INFO_MISSING:
        (*st)["system_info"] = "missing";
        out.line("Системное ПО: версия неизвестна: в памяти устройства нет информации о "
                 "системном ПО.",
                 false);
        break;
    default:
        (*st)["system_info"] = "failed";
        // The engine's own cause, when it gives one, is said before the general line.
        if (const QString cause = QString::fromUtf8(lib.failure_text()); !cause.isEmpty())
            out.line(cause, false);
        // Read protection gets a line of its own, since the memory itself is then what refuses the
        // read.
        out.line(lib.last_failure() == DFU_FAILURE_READ_PROTECTED
                     ? QString("Системное ПО: версия не считана: память устройства защищена от "
                               "чтения.")
                     : QString("Системное ПО: версия не считана: не удалось прочитать память "
                               "устройства."),
                 false);
        sound = false;
        break;
    }
    // Reached from each case, after the texts have been copied into QStrings. info starts zeroed,
    // so its fields hold defined values even when the read failed.
    clear_app_info_data(&info, nullptr, nullptr);
    return sound;
}
