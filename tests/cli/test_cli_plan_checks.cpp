// What tovra-fwu refuses before it touches the device: params.json modifiers that would turn
// the write of a bare image into something else, an image bound for another place than its own,
// a package with a name the device cannot take. And what it takes: force and leave beside a bare
// image (still read back), an application at its own address, a package made by Info-ZIP's zip.

#include "cli_bed.h"
#include "data_paths.h"
#include "settings_fixture.h"
#include "test_main.h"

#include <QCoreApplication>
#include <QStandardPaths>
#include <QtTest>

using namespace cli_bed;

namespace {

QByteArray ff(int length) { return QByteArray(length, char(0xFF)); }

QByteArray params_json(const QString &command)
{
    return QString(R"({"upload_config": {"index_command": "%1"}})").arg(command).toUtf8();
}

// Nothing but the presence monitor's reads of descriptors: no DFU request, no detach.
bool no_class_requests(const usbsim::SimDevice &dev, QString *first)
{
    for (const usbsim::LoggedRequest &req : dev.requests())
        if (req.kind == usbsim::LoggedRequest::Kind::Control &&
            (req.setup.bmRequestType & 0x60) == 0x20) {
            *first = QString::fromStdString(usbsim::describe(req));
            return false;
        }
    return true;
}

// The written data read back: uploads after the last data block of the write.
bool read_back_after_write(const usbsim::SimDevice &dev)
{
    const auto &requests = dev.requests();
    int last_block = -1;
    for (int i = 0; i < int(requests.size()); ++i) {
        const usbsim::Setup &s = requests[size_t(i)].setup;
        if (s.bmRequestType == 0x21 && s.bRequest == usbsim::DFU_DNLOAD && s.wValue >= 2 &&
            s.wLength > 0)
            last_block = i;
    }
    for (int i = last_block + 1; last_block >= 0 && i < int(requests.size()); ++i) {
        const usbsim::Setup &s = requests[size_t(i)].setup;
        if (s.bmRequestType == 0xA1 && s.bRequest == usbsim::DFU_UPLOAD)
            return true;
    }
    return false;
}

// The package's entries below a folder, with more, packed by Info-ZIP's zip as it packs on Linux:
// names in UTF-8 without the archive's UTF-8 flag.
bool info_zip_package(const QString &archive, const QString &tree, const sc::Entries &more)
{
    const QString zip = QStandardPaths::findExecutable("zip");
    if (zip.isEmpty() || !sc::write_tree(tree, sc::package() + more))
        return false;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("LC_ALL", "C.UTF-8");
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(tree);
    p.start(zip, {"-q", "-r", archive, "firmware", "resources"});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit &&
           p.exitCode() == 0;
}

} // namespace

class TestCliPlanChecks : public QObject, ToolBed
{
    Q_OBJECT

    QTemporaryDir files;

    // A bare image in a folder of its own, with params.json when `params` is given.
    QString bare_image(const QString &name, const QByteArray &content, const QString &params)
    {
        const QString folder = files.path() + "/" + QString::number(++images);
        if (!QDir().mkpath(folder) || !write_text(folder + "/" + name, content) ||
            (!params.isNull() && !write_text(folder + "/params.json", params_json(params))))
            return QString();
        return folder + "/" + name;
    }
    int images = 0;

    // Refused with a line that ends in `reason`, the device as it was, nothing asked of it.
    void checkRefused(const Run &r, const QString &reason, const QByteArray &flash_before,
                      const Files &device_before)
    {
        QVERIFY2(r.code == 3, qPrintable(r.out + r.err));
        bool said = false;
        for (const QString &line : r.lines())
            said = said || line.endsWith(reason);
        QVERIFY2(said, qPrintable(r.out));
        QCOMPARE(r.lines().last(), QString("Установка не начата: устройство не затронуто."));
        QString request;
        QVERIFY2(no_class_requests(*controller->usb, &request), qPrintable(request));
        QCOMPARE(controller->flash(), flash_before);
        QCOMPARE(read_tree(controller->net->root()), device_before);
        QVERIFY2(controller->net->ftpLog().isEmpty(),
                 qPrintable(controller->net->ftpLog().join('\n')));
        QVERIFY(zips_in(data + "/backup").isEmpty());
        QCOMPARE(controller->usb->mode(), usbsim::Mode::Application);
    }

private slots:
    void initTestCase()
    {
        QVERIFY2(usbsim::Testbed::underWrapper(), "run under umockdev-wrapper");
        data = app_data_path();
    }

    void init()
    {
        fresh();
        QVERIFY(controller->start(&usb));
        controller->usb->clearRequests();
    }

    void cleanup() { clear(); }

    // Modifiers in params.json beside a bare image: what keeps it a verified write of the image
    // is taken, the rest refused by name before the device is touched.
    void bareImageModifiers_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<QString>("refused"); // empty: written
        const QString tail = ". Образ записывается только по адресу и с проверкой записи; из "
                             "параметров допустимы force и leave.";
        QTest::newRow("read unprotect") << "0x08000000:unprotect:force" << "unprotect" + tail;
        QTest::newRow("will-reset") << "0x08000000:will-reset" << "will-reset" + tail;
        QTest::newRow("mass erase") << "0x08000000:force:mass-erase" << "mass-erase" + tail;
        QTest::newRow("force") << "0x08000000:force" << "";
        QTest::newRow("leave") << "0x08000000:leave" << "";
    }

    void bareImageModifiers()
    {
        QFETCH(QString, command);
        QFETCH(QString, refused);
        const QByteArray system = sc::package_system_software();
        const QString image = bare_image("system.bin", system, command);
        QVERIFY(!image.isEmpty());
        const QByteArray flash_before = controller->flash();
        const Files device_before = read_tree(controller->net->root());

        const Run r = fwu({"install", image, "--yes", "--no-backup"});
        if (!refused.isEmpty()) {
            checkRefused(r, "/params.json задаёт недопустимые параметры записи: " + refused,
                         flash_before, device_before);
            return;
        }
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.lines().last(), QString("Загрузка завершена."));
        // The first sector holds the image, the rest of the flash is as it was.
        QCOMPARE(controller->flash(),
                 system + ff(0x4000 - system.size()) + flash_before.mid(0x4000));
        QVERIFY(read_back_after_write(*controller->usb));
        QTRY_COMPARE_WITH_TIMEOUT(controller->usb->mode(), usbsim::Mode::Application, 5000);
    }

    // An image goes where its information block says it belongs and within the flash;
    // anything else is refused before the device is touched.
    void imagePlacement_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("command"); // null: no params.json
        QTest::addColumn<QString>("reason");  // empty: written
        const QByteArray app = sc::application_software(2);
        const QByteArray system = sc::package_system_software();
        QTest::newRow("application over the system software")
            << "app.bin" << app << "0x08000000"
            << "Файл app.bin содержит прикладное ПО для адреса 0x08008000, а указан адрес "
               "0x08000000.";
        QTest::newRow("application without params.json")
            << "app.bin" << app << QString()
            << "Файл app.bin содержит прикладное ПО для адреса 0x08008000, а указан адрес "
               "0x08000000.";
        QTest::newRow("system software at the application's place")
            << "system.bin" << system << "0x08008000"
            << "Файл system.bin содержит системное ПО: оно записывается с адреса 0x08000000, а "
               "указан адрес 0x08008000.";
        QTest::newRow("into RAM") << "data.bin" << QByteArray(4096, '\x5A') << "0x20000000"
                                  << "Файл data.bin записывается вне флеш-памяти: адреса "
                                     "0x20000000-0x20000FFF, флеш-память начинается с адреса "
                                     "0x08000000.";
        QTest::newRow("address wider than 32 bits")
            << "data.bin" << QByteArray(4096, '\x5A') << "0xFFFFFFFFFF"
            << "/params.json неверный адрес записи: \"0xFFFFFFFFFF\".";
        QTest::newRow("leave into the application")
            << "app.bin" << app << "0x08008000:leave"
            << "/params.json задаёт параметр записи leave для адреса 0x08008000: устройство "
               "запускается только с адреса 0x08000000, leave допустим только при записи с него.";
        QTest::newRow("application at its own address") << "app.bin" << app << "0x08008000" << "";
    }

    void imagePlacement()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, content);
        QFETCH(QString, command);
        QFETCH(QString, reason);
        const QString image = bare_image(name, content, command);
        QVERIFY(!image.isEmpty());
        const QByteArray flash_before = controller->flash();
        const Files device_before = read_tree(controller->net->root());

        const Run r = fwu({"install", image, "--yes", "--no-backup"});
        if (!reason.isEmpty()) {
            checkRefused(r, reason, flash_before, device_before);
            return;
        }
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.lines().last(), QString("Загрузка завершена."));
        const int at = int(sc::user_app_start - sc::flash_base);
        QCOMPARE(controller->flash(), flash_before.left(at) + content +
                                          ff(int(sc::user_app_length) - content.size()) +
                                          flash_before.mid(at + int(sc::user_app_length)));
        QVERIFY(read_back_after_write(*controller->usb));
    }

    // A package whose resources hold a name the device cannot take (no CP1251 form) is refused
    // whole before anything runs: no backup, no write, no file deleted on the device.
    void packageNameWithoutDeviceForm()
    {
        const QString package = files.path() + "/chinese-name.zip";
        QVERIFY(info_zip_package(package, files.path() + "/tree-chinese",
                                 {{"resources/www/文件.txt", "text"}}));
        const QByteArray flash_before = controller->flash();
        const Files device_before = read_tree(controller->net->root());

        const Run r = fwu({"install", package, "--yes", "--config", "overwrite"});
        checkRefused(r,
                     "Имя в пакете нельзя записать на устройство (нет в кодировке CP1251): "
                     "resources/www/文件.txt",
                     flash_before, device_before);
    }

    // Info-ZIP's zip on Linux keeps UTF-8 names without the UTF-8 flag: they are read as UTF-8
    // and reach the device under their own names.
    void infoZipCyrillicNames()
    {
        const QString package = files.path() + "/cyrillic-name.zip";
        const QByteArray page = "<p>Справка по контроллеру</p>\n";
        QVERIFY(info_zip_package(package, files.path() + "/tree-cyrillic",
                                 {{"resources/www/Справка/Описание.html", page}}));

        const Run r =
            fwu({"install", package, "--only", "web", "--yes", "--config", "overwrite",
                 "--no-backup"});
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        QCOMPARE(r.lines().last(), QString("Загрузка завершена."));
        const Files after = read_tree(controller->net->root());
        QCOMPARE(after.value("www/Справка/Описание.html"), page);
        QCOMPARE(after.value("www/index.html"), as_files(sc::package())["resources/www/index.html"]);
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHome, TestCliPlanChecks)

#include "test_cli_plan_checks.moc"
