// DFU write and read of a 1 MiB image through the engine's facade against the USB stand-in with
// STM32F4 timing. Write: our wall time over the busy time the device model reports (erase and
// programming), so 1.00 is a host that costs nothing. Read: the device is never busy on UPLOAD,
// so the reference is a bare libusb loop sending the same UPLOAD requests to the same stand-in.
// Runs under umockdev-wrapper; the allow-list lies beside the executable.
#include "bench_util.h"
#include "dfu_lib.h"

#include <libusb.h>
#include <usbsim/presets.h>
#include <usbsim/testbed.h>

#include <QCoreApplication>

namespace {

constexpr int kImageSize = 1024 * 1024;
int g_failures = 0;
QString g_lastFailure;

void engine_log(const char *msg, int success)
{
    if (!success) {
        ++g_failures;
        g_lastFailure = QString::fromUtf8(msg).trimmed();
    }
}
void engine_progress(int) {}

// The least a host must do to read the flash: open, claim, SET_ADDRESS and its two status
// polls, back to dfuIDLE, then one UPLOAD per 2 KiB block.
QByteArray bare_libusb_read(int size)
{
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        bench::fail("libusb_init");
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x0483, 0xDF11);
    if (!h)
        bench::fail("bare read: cannot open 0483:df11");
    QByteArray out;
    out.reserve(size);
    if (libusb_claim_interface(h, 0) != 0 || libusb_set_interface_alt_setting(h, 0, 0) != 0)
        bench::fail("bare read: claim / set interface");
    const uint32_t a = usbsim::kFlashBase;
    unsigned char cmd[5] = {0x21, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16), uint8_t(a >> 24)};
    unsigned char status[6];
    if (libusb_control_transfer(h, 0x21, 1, 0, 0, cmd, 5, 5000) != 5)
        bench::fail("bare read: SET_ADDRESS");
    for (int i = 0; i < 2; ++i)
        if (libusb_control_transfer(h, 0xA1, 3, 0, 0, status, 6, 5000) != 6)
            bench::fail("bare read: GETSTATUS");
    if (libusb_control_transfer(h, 0x21, 6, 0, 0, nullptr, 0, 5000) != 0) // ABORT to dfuIDLE
        bench::fail("bare read: ABORT");
    const int block = 2048;
    QByteArray buf(block, '\0');
    for (int n = 0; n < size / block; ++n) {
        const int got =
            libusb_control_transfer(h, 0xA1, 2, uint16_t(2 + n), 0,
                                    reinterpret_cast<unsigned char *>(buf.data()), block, 5000);
        if (got != block)
            bench::fail(QString("bare read: UPLOAD %1 gave %2").arg(2 + n).arg(got));
        out += buf;
    }
    libusb_control_transfer(h, 0x21, 6, 0, 0, nullptr, 0, 5000);
    libusb_release_interface(h, 0);
    libusb_close(h);
    libusb_exit(ctx);
    return out;
}

// BENCH_TRAFFIC=folder: the device's request log of each transfer, for looking into a figure.
void dump_traffic(const usbsim::SimDevice &dev, const char *name)
{
    const QString folder = qEnvironmentVariable("BENCH_TRAFFIC");
    if (folder.isEmpty())
        return;
    QFile f(folder + "/dfu-" + name + ".log");
    if (!f.open(QIODevice::WriteOnly))
        return;
    for (const usbsim::LoggedRequest &r : dev.requests())
        f.write(QByteArray::number(qulonglong(r.timeUs)) + " " + usbsim::describe(r).c_str() +
                "\n");
}

QByteArray read_file(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (!usbsim::Testbed::underWrapper())
        bench::fail("run under umockdev-wrapper");
    QTemporaryDir dir;
    const QString engineOut = dir.path() + "/engine-stdout.txt";

    usbsim::Testbed bed;
    usbsim::DeviceSpec devdef = usbsim::stm32f4(kImageSize / 1024);
    devdef.timing = usbsim::TimingProfile::stm32f4();
    usbsim::SimDevice &dev = bed.add(devdef);

    std::mt19937 gen(1);
    const QByteArray image = bench::random_bytes(kImageSize, gen);
    const QString imagePath = dir.path() + "/system_app.bin";
    if (!bench::write_file(imagePath, image))
        bench::fail("cannot write the image");

    // Write.
    {
        Dfu_lib lib;
        dev.clearRequests();
        const uint64_t busyBefore = dev.busyTotalUs();
        QElapsedTimer t;
        t.start();
        int rc;
        {
            bench::QuietStdout quiet(engineOut);
            rc = lib.download(imagePath.toLocal8Bit().constData(), "0x08000000", 1, engine_log,
                              engine_progress);
        }
        const double wall = bench::seconds(t);
        const double busy = double(dev.busyTotalUs() - busyBefore) / 1e6;
        if (rc != 0)
            bench::fail("DFU write failed: " + g_lastFailure);
        const std::vector<uint8_t> flash = dev.read(usbsim::kFlashBase, size_t(kImageSize));
        if (QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())) != image)
            bench::fail("DFU write: flash differs from the image");
        const size_t requests = dev.requests().size();
        dump_traffic(dev, "write");
        bench::figure("dfu write 1 MiB (vs device busy)", wall, busy, "s",
                      qPrintable(QString("%1 requests, host %2 ms per request")
                                     .arg(requests)
                                     .arg((wall - busy) * 1000 / double(requests), 0, 'f', 3)));
    }

    // Read: the engine's whole-flash read into a new file and the bare loop, five rounds each,
    // the median of each.
    {
        std::vector<double> ours, bare;
        size_t requests = 0;
        double busy = 0;
        for (int round = 0; round < 5; ++round) {
            // Alternating which goes first, so that neither always meets a warm cache.
            auto bareRead = [&] {
                QElapsedTimer tb;
                tb.start();
                const QByteArray bytes = bare_libusb_read(kImageSize);
                bare.push_back(bench::seconds(tb));
                if (bytes != image)
                    bench::fail("bare read: data differs from the flash");
            };
            if (round % 2)
                bareRead();
            Dfu_lib lib;
            const QString out = dir.path() + QString("/backup_system_app_%1.bin").arg(round);
            dev.clearRequests();
            const uint64_t busyBefore = dev.busyTotalUs();
            QElapsedTimer t;
            t.start();
            int rc;
            {
                bench::QuietStdout quiet(engineOut);
                rc = lib.upload(out.toLocal8Bit().constData(), "0", engine_log, engine_progress);
            }
            ours.push_back(bench::seconds(t));
            busy = double(dev.busyTotalUs() - busyBefore) / 1e6;
            if (rc != 0)
                bench::fail("DFU read failed: " + g_lastFailure);
            if (read_file(out) != image)
                bench::fail("DFU read: the file differs from the flash");
            requests = dev.requests().size();
            if (round == 0)
                dump_traffic(dev, "read");
            if (round % 2 == 0)
                bareRead();
        }
        bench::figure(
            "dfu read 1 MiB (vs bare libusb)", bench::median(ours), bench::median(bare), "s",
            qPrintable(
                QString("%1 requests, device busy %2 s").arg(requests).arg(busy, 0, 'f', 3)));
    }
    return 0;
}
