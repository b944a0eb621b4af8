// DFU write and read of a 1 MiB image through the engine's facade against the USB stand-in.
// Write (with its read-back check): against a bare libusb replay of the same request sequence
// with the same poll waits, under STM32F4 timing and with zero device time; also our wall time
// over the busy time the device model reports, and the share of the write that the read-back
// check takes. Read: a bare libusb loop sending the same UPLOAD requests to the same stand-in.
// Runs under umockdev-wrapper; the allow-list lies beside the executable.
#include "bench_util.h"
#include "dfu_lib.h"

#include <libusb.h>
#include <usbsim/presets.h>
#include <usbsim/testbed.h>

#include <QCoreApplication>

#include <thread>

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

// The engine's traffic of one write, replayed by a bare libusb host: every control request
// with the same setup and data, the alternate setting selected where the engine selected it,
// and after each GETSTATUS the poll time-out the device asked for (polling again while the
// device is still busy, as any host must). `verifyFrom`: index of the first request of the
// read-back check; the time from there on goes to *verifySeconds.
double bare_replay(const std::vector<usbsim::LoggedRequest> &script, size_t verifyFrom,
                   double *verifySeconds)
{
    libusb_context *ctx = nullptr;
    if (libusb_init(&ctx) != 0)
        bench::fail("libusb_init");
    QElapsedTimer t;
    t.start();
    libusb_device_handle *h = libusb_open_device_with_vid_pid(ctx, 0x0483, 0xDF11);
    if (!h)
        bench::fail("bare replay: cannot open 0483:df11");
    std::vector<unsigned char> buf(65536);
    double verifyStart = -1;
    auto poll_wait = [&](const unsigned char *status) {
        const uint32_t ms = status[1] | (status[2] << 8) | (uint32_t(status[3]) << 16);
        if (ms)
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    };
    for (size_t i = 0; i < script.size(); ++i) {
        const usbsim::LoggedRequest &r = script[i];
        if (i == verifyFrom)
            verifyStart = bench::seconds(t);
        using K = usbsim::LoggedRequest::Kind;
        if (r.kind == K::ClaimInterface) {
            libusb_claim_interface(h, r.setup.wIndex);
            continue;
        }
        if (r.kind == K::ReleaseInterface) {
            libusb_release_interface(h, r.setup.wIndex);
            continue;
        }
        if (r.kind == K::SetInterface) {
            libusb_set_interface_alt_setting(h, r.setup.wIndex, r.setup.wValue);
            continue;
        }
        if (r.kind != K::Control)
            continue;
        const usbsim::Setup &st = r.setup;
        const bool in = st.bmRequestType & 0x80;
        if (!in && !r.data.empty())
            std::copy(r.data.begin(), r.data.end(), buf.begin());
        int rc = libusb_control_transfer(h, st.bmRequestType, st.bRequest, st.wValue, st.wIndex,
                                         st.wLength ? buf.data() : nullptr, st.wLength, 5000);
        const bool getstatus = st.bmRequestType == 0xA1 && st.bRequest == 3;
        if (!getstatus || rc != 6)
            continue;
        poll_wait(buf.data());
        // The engine's next request came after the device was done: so must ours.
        const bool nextIsStatus = i + 1 < script.size() &&
                                  script[i + 1].kind == K::Control &&
                                  script[i + 1].setup.bmRequestType == 0xA1 &&
                                  script[i + 1].setup.bRequest == 3;
        while (!nextIsStatus && (buf[4] == 4 || buf[4] == 3)) { // dfuDNBUSY, dfuDNLOAD-SYNC
            if (libusb_control_transfer(h, 0xA1, 3, 0, st.wIndex, buf.data(), 6, 5000) != 6)
                break;
            poll_wait(buf.data());
        }
    }
    const double total = bench::seconds(t);
    *verifySeconds = verifyStart < 0 ? 0 : total - verifyStart;
    libusb_close(h);
    libusb_exit(ctx);
    return total;
}

// Index of the first request of the read-back check: the first UPLOAD after the last data
// block, less the SET_ADDRESS, its status polls and the ABORT before it.
size_t verify_start(const std::vector<usbsim::LoggedRequest> &log)
{
    size_t firstUpload = log.size();
    size_t lastData = 0;
    for (size_t i = 0; i < log.size(); ++i) {
        const usbsim::Setup &s = log[i].setup;
        if (log[i].kind != usbsim::LoggedRequest::Kind::Control)
            continue;
        if (s.bmRequestType == 0x21 && s.bRequest == 1 && s.wValue >= 2 && s.wLength > 0)
            lastData = i;
    }
    for (size_t i = lastData; i < log.size(); ++i) {
        const usbsim::Setup &s = log[i].setup;
        if (log[i].kind == usbsim::LoggedRequest::Kind::Control && s.bmRequestType == 0xA1 &&
            s.bRequest == 2) {
            firstUpload = i;
            break;
        }
    }
    // Back over ABORT, status polls and the SET_ADDRESS that open the check.
    size_t i = firstUpload;
    while (i > lastData + 1) {
        const usbsim::Setup &s = log[i - 1].setup;
        const bool setAddress = s.bmRequestType == 0x21 && s.bRequest == 1 && s.wValue == 0;
        --i;
        if (setAddress)
            break;
    }
    return i;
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

    std::mt19937 gen(1);
    const QByteArray image = bench::random_bytes(kImageSize, gen);
    const QString imagePath = dir.path() + "/system_app.bin";
    if (!bench::write_file(imagePath, image))
        bench::fail("cannot write the image");

    // Write with its read-back check, against the bare replay of the same requests, under
    // STM32F4 timing (3 rounds) and with zero device time (7 rounds), alternating.
    for (const bool stm32Timing : {true, false}) {
        usbsim::DeviceSpec timed = devdef;
        timed.timing = stm32Timing ? usbsim::TimingProfile::stm32f4() : usbsim::TimingProfile::zero();
        usbsim::SimDevice &dev = bed.add(timed);
        const int rounds = stm32Timing ? 3 : 7;
        // The real device: STM32F4 erase and programming times, fixed poll time-outs, NAKs
        // while busy, 1 ms frames on the bus. Zero: none of that.
        const char *profile = stm32Timing ? "real device" : "zero";
        std::vector<double> ours, bare, busyAll, oursVerify, bareVerify;
        std::vector<usbsim::LoggedRequest> script;
        size_t verifyFrom = 0;
        auto ourWrite = [&] {
            Dfu_lib lib;
            dev.write(usbsim::kFlashBase, std::vector<uint8_t>(size_t(kImageSize), 0x00));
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
            ours.push_back(bench::seconds(t));
            busyAll.push_back(double(dev.busyTotalUs() - busyBefore) / 1e6);
            if (rc != 0)
                bench::fail("DFU write failed: " + g_lastFailure);
            const std::vector<uint8_t> flash = dev.read(usbsim::kFlashBase, size_t(kImageSize));
            if (QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())) != image)
                bench::fail("DFU write: flash differs from the image");
            const std::vector<usbsim::LoggedRequest> log = dev.requests();
            const size_t from = verify_start(log);
            if (from >= log.size())
                bench::fail("DFU write: no read-back check in the traffic");
            oursVerify.push_back(double(log.back().timeUs - log[from].timeUs) / 1e6);
            if (script.empty()) {
                script = log;
                verifyFrom = from;
                dump_traffic(dev, stm32Timing ? "write" : "write-zero");
            }
        };
        auto bareWrite = [&] {
            dev.write(usbsim::kFlashBase, std::vector<uint8_t>(size_t(kImageSize), 0x00));
            double verify = 0;
            bare.push_back(bare_replay(script, verifyFrom, &verify));
            bareVerify.push_back(verify);
            const std::vector<uint8_t> flash = dev.read(usbsim::kFlashBase, size_t(kImageSize));
            if (QByteArray(reinterpret_cast<const char *>(flash.data()), int(flash.size())) != image)
                bench::fail("bare replay: flash differs from the image");
        };
        ourWrite(); // gives the replay its script
        for (int round = 0; round < rounds; ++round) {
            if (round % 2) {
                ourWrite();
                bareWrite();
            } else {
                bareWrite();
                ourWrite();
            }
        }
        ours.erase(ours.begin()); // the scripting run is not a round
        oursVerify.erase(oursVerify.begin());
        busyAll.erase(busyAll.begin());
        const double minOurs = *std::min_element(ours.begin(), ours.end());
        const double minBare = *std::min_element(bare.begin(), bare.end());
        bench::figure(qPrintable(QString("dfu write+check 1 MiB %1 (vs bare replay)").arg(profile)),
                      bench::median(ours), bench::median(bare), "s",
                      qPrintable(QString("%1 requests, %2 rounds, min %3 / %4 s")
                                     .arg(script.size())
                                     .arg(rounds)
                                     .arg(minOurs, 0, 'f', 3)
                                     .arg(minBare, 0, 'f', 3)));
        // What the check adds: its time over the time of the write without it.
        const double ov = bench::median(oursVerify), bv = bench::median(bareVerify);
        bench::figure(qPrintable(QString("dfu check share %1 (ours vs bare)").arg(profile)),
                      100.0 * ov / (bench::median(ours) - ov),
                      100.0 * bv / (bench::median(bare) - bv), "%",
                      qPrintable(QString("check %1 s of %2 s; device busy %3 s")
                                     .arg(ov, 0, 'f', 3)
                                     .arg(bench::median(ours), 0, 'f', 3)
                                     .arg(bench::median(busyAll), 0, 'f', 3)));
        if (stm32Timing)
            bench::figure("dfu write 1 MiB (vs device busy)", bench::median(ours),
                          bench::median(busyAll), "s");
        bed.remove(dev);
    }
    // Read: the engine's whole-flash read into a new file and the bare loop, five rounds each,
    // the median of each, on the real device and with zero device time.
    for (const bool realDevice : {true, false}) {
        usbsim::DeviceSpec timed = devdef;
        timed.timing = realDevice ? usbsim::TimingProfile::stm32f4() : usbsim::TimingProfile::zero();
        usbsim::SimDevice &dev = bed.add(timed);
        dev.write(usbsim::kFlashBase, std::vector<uint8_t>(image.begin(), image.end()));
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
            const QString out = dir.path() + QString("/backup_system_app_%1_%2.bin")
                                                 .arg(realDevice ? "real" : "zero")
                                                 .arg(round);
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
                dump_traffic(dev, realDevice ? "read" : "read-zero");
            if (round % 2 == 0)
                bareRead();
        }
        bench::figure(
            qPrintable(QString("dfu read 1 MiB %1 (vs bare libusb)")
                           .arg(realDevice ? "real device" : "zero")),
            bench::median(ours), bench::median(bare), "s",
            qPrintable(QString("%1 requests, device busy %2 s, min %3 / %4 s")
                           .arg(requests)
                           .arg(busy, 0, 'f', 3)
                           .arg(*std::min_element(ours.begin(), ours.end()), 0, 'f', 3)
                           .arg(*std::min_element(bare.begin(), bare.end()), 0, 'f', 3)));
        bed.remove(dev);
    }
    return 0;
}
