// Writes a sample controller into a folder, for `./do demo`:
//   flash.bin        the device's flash (usbsim's flashFile)
//   ftp-root/        the device's FTP tree (devicesim's --root)
//   packages/        a firmware package for it, and a raw application image with params.json
#include "sample_controller.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 2 || args.size() > 3) {
        std::fprintf(stderr, "usage: sample-controller FOLDER [FLASH_KIB]\n");
        return 2;
    }
    const QString folder = args[1];
    const uint32_t flash_kib = args.size() == 3 ? args[2].toUInt() : 1024;
    if (flash_kib < 64) {
        std::fprintf(stderr, "sample-controller: the flash needs at least 64 KiB\n");
        return 2;
    }
    using namespace sample_controller;
    const QString packages = folder + "/packages";
    bool ok = QDir().mkpath(packages);
    // The flash file is kept: what was written in an earlier demo stays on the device.
    QFile flash(folder + "/flash.bin");
    if (ok && !flash.exists()) {
        ok = flash.open(QIODevice::WriteOnly);
        const QByteArray image = flash_image(flash_kib * 1024);
        ok = ok && flash.write(image) == image.size();
        flash.close();
    }
    if (ok && !QDir(folder + "/ftp-root").exists())
        ok = write_tree(folder + "/ftp-root", ftp_tree());
    ok = ok && write_zip(packages + "/tovra-plc32-1.1.3.zip", package());
    ok = ok &&
         write_tree(packages + "/application-build3",
                    {{"user_app.bin", application_software(3)},
                     {"params.json", R"({"upload_config": {"index_command": "0x08008000"}})"}});
    if (!ok) {
        std::fprintf(stderr, "sample-controller: cannot write %s\n", qPrintable(folder));
        return 1;
    }
    std::printf("%s\n", qPrintable(QDir(packages).absolutePath()));
    return 0;
}
