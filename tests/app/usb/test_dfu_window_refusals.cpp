// Writes refused before anything is erased or written, as the window shows them: the reason in
// Russian as a red line of the log, not only in the log file (one program with
// test_dfu_window.cpp).
#include "device_catalog.h"
#include "dfu_file.h"
#include "dfu_window_bed.h"
#include "settings_adapter.h"
#include "test_main.h"

#include <QTimer>

using namespace dfu_window;

namespace {

void put_le32(QByteArray &b, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b.append(char((v >> (8 * i)) & 0xFF));
}

// A DfuSe file of one element for alternate setting 0, with its suffix.
QByteArray dfuse_file(uint32_t address, const QByteArray &data)
{
    QByteArray target("Target");
    target.append('\0');
    put_le32(target, 0);
    target += QByteArray(255, '\0');
    put_le32(target, uint32_t(data.size() + 8));
    put_le32(target, 1);
    put_le32(target, address);
    put_le32(target, uint32_t(data.size()));
    target += data;
    QByteArray file("DfuSe");
    file.append(char(1));
    put_le32(file, uint32_t(target.size() + 11));
    file.append(char(1));
    file += target;
    file += QByteArray("\xFF\xFF\x11\xDF\x83\x04\x1A\x01UFD\x10", 12);
    uint32_t crc = 0xFFFFFFFF;
    for (char c : file)
        crc = crc32_byte(crc, uint8_t(c));
    put_le32(file, crc);
    return file;
}

// A request that erases or writes: any DNLOAD but SET_ADDRESS and the zero-length leave.
bool writes(const usbsim::LoggedRequest &r)
{
    if (!is_dnload(r) || r.setup.wLength == 0)
        return false;
    return !(r.setup.wValue == 0 && r.data.size() == 5 && uint8_t(r.data[0]) == 0x21);
}

} // namespace

class TestDfuWindowRefusals : public QObject, private DfuWindowBed
{
    Q_OBJECT

    // The run has ended with the reason as a red line, the write's failure after it, and the
    // device's flash as it was, nothing erased or written.
    void refusedWith(usbsim::SimDevice &dev, const std::vector<uint8_t> &before,
                     const QString &reason)
    {
        const QStringList lines = window_log_lines(w());
        QVERIFY2(lines.contains(reason), qPrintable(lines.join('\n')));
        QCOMPARE(colour_of_line(w(), reason), QColor("red"));
        QVERIFY(lines.indexOf(reason) < lines.indexOf("Процесс обновления системного ПО прерван."));
        for (const usbsim::LoggedRequest &r : dev.requests())
            QVERIFY2(!writes(r), usbsim::describe(r).c_str());
        QCOMPARE(dev.read(flash_base, before.size()), before);
    }

private slots:
    void initTestCase() { clear_pending_quit(); }

    void init() { start_case(); }
    void cleanup() { end_case(); }

    // The boot loader's own layout has a gap inside its 64 KiB: an element across it fits the
    // size, and only the write, which knows the layout, refuses it.
    void elementOutsideTheLayout()
    {
        usbsim::SimDevice &dev =
            add_device(4, "@Internal Flash  /0x08000000/02*016Kg/0x0800C000/02*016Kg");
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear(); // no catalog: written without compatibility questions
        const std::vector<uint8_t> before = dev.read(flash_base, 0x8000);
        const QString path =
            write_file("gap/system_app.dfu", dfuse_file(0x08006000, random_bytes(0x4000, 5)));
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        refusedWith(dev, before,
                    "Элемент 1 образа 1 файла system_app.dfu (0x08006000-0x08009FFF) лежит вне "
                    "записываемой памяти устройства (адрес 0x08008000). Файл не записан.");
        QVERIFY(window_log_lines(w()).contains("Обновление системного ПО завершилось неудачно."));
    }

    // A plain file for the DfuSe boot loader: refused from the device's descriptors, before
    // anything is asked of its DFU interface.
    void plainFileForTheBootLoader()
    {
        usbsim::SimDevice &dev = add_device(5);
        window = std::make_unique<MainWindow>();
        QVERIFY(wait_in_dfu_mode());
        device_types.clear();
        const std::vector<uint8_t> before = dev.read(flash_base, flash_size);
        const QString path = write_file("plain/system_app.dfu", QByteArray("A"));
        dev.clearRequests();
        QVERIFY(run_jobs({{"upload_dfu_file", path}}));
        refusedWith(dev, before,
                    "Файл system_app.dfu — не файл DfuSe, а устройство работает по протоколу "
                    "DfuSe и прочло бы его как команды. Файл не записан: выберите файл DfuSe "
                    "(.dfu) или образ (.bin) с адресом записи.");
        for (const usbsim::LoggedRequest &r : dev.requests())
            QVERIFY2(is_get_descriptor(r), usbsim::describe(r).c_str());
    }
};

TOVRA_TEST_CLASS_RUNNER(TestDfuWindowRefusals)
#include "test_dfu_window_refusals.moc"
