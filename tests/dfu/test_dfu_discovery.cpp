// Discovery against simulated devices: DFU-mode rules, criteria, quirks,
// strings, functional-descriptor fallbacks, path text and list order.
#include "capture.h"
#include "dfu_discovery.h"
#include "engine_callbacks.h"
#include "quirks.h"
#include "sim_session.h"
#include "test_main.h"

#include <QRegularExpression>
#include <QtTest>

using namespace usbsim;

// Lists the records from p onwards as "alt:name", in list order, so that a comparison checks the
// order along with the content. A null p gives an empty list.
static QStringList altNames(const dfu_if *p)
{
    QStringList names;
    for (; p; p = p->next)
        names << QString("%1:%2").arg(p->alt_setting).arg(p->alt_setting_name);
    return names;
}

// Most tests follow one path: describe a device, add it to a Testbed, create a SimSession, set the
// global match criteria, probe, then read the records linked from dfu_root. The criteria have to
// be set before probe(), because they decide which interfaces become records.
class TstDfuDiscovery : public QObject
{
    Q_OBJECT

private slots:
    // When this check fails, QtTest runs none of the tests, so a run outside the wrapper gives one
    // clear message instead of a failure in each test.
    void initTestCase() { QVERIFY2(Testbed::underWrapper(), "run under umockdev-wrapper"); }
    // QtTest calls this before each data row too, so a criterion set by one row does not narrow
    // the probe of the next.
    void init() { resetCriteria(); }

    void dfuModeRules_data()
    {
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::addColumn<int>("protocol");
        QTest::addColumn<int>("bcdDfu");
        QTest::addColumn<int>("interfaces");
        QTest::addColumn<bool>("dfuMode");
        // Protocol 2 is enough by itself: neither the old version 0x0100 nor the two further
        // interfaces change the answer.
        QTest::newRow("protocol 2") << 0x0483 << 0xDF11 << 2 << 0x0100 << 3 << true;
        QTest::newRow("protocol 1") << 0x0483 << 0xDF11 << 1 << 0x011A << 1 << false;
        // With protocol 0 the version decides for this device: 0x011A counts as DFU mode, 0x0110
        // in the next row does not.
        QTest::newRow("protocol 0, DfuSe") << 0x0483 << 0xDF11 << 0 << 0x011A << 2 << true;
        QTest::newRow("protocol 0, DFU 1.1") << 0x0483 << 0xDF11 << 0 << 0x0110 << 1 << false;
        // Here protocol 1 is accepted as DFU mode because of the identity. The next row differs
        // only in the product, 000D for 000C, and is refused, so the vendor alone is not enough.
        QTest::newRow("1fc9:000c protocol 1") << 0x1FC9 << 0x000C << 1 << 0x0100 << 2 << true;
        QTest::newRow("1fc9:000d protocol 1") << 0x1FC9 << 0x000D << 1 << 0x0100 << 2 << false;
        // For vendor 0B0E the interface count decides: the same protocol 0 and version 0x0100 pass
        // with one interface and fail with two.
        QTest::newRow("0b0e alone") << 0x0B0E << 0x1234 << 0 << 0x0100 << 1 << true;
        QTest::newRow("0b0e with others") << 0x0B0E << 0x1234 << 0 << 0x0100 << 2 << false;
    }

    void dfuModeRules()
    {
        QFETCH(int, vendor);
        QFETCH(int, product);
        QFETCH(int, protocol);
        QFETCH(int, bcdDfu);
        QFETCH(int, interfaces);
        QFETCH(bool, dfuMode);
        QCOMPARE(dfu_interface_in_dfu_mode(uint16_t(vendor), uint16_t(product), uint8_t(protocol),
                                           uint16_t(bcdDfu), interfaces),
                 dfuMode);
    }

    // The same rules through real discovery: the protocol, version and interface count as a
    // device describes them.
    void dfuModeRulesOnTheBus_data() { dfuModeRules_data(); }

    void dfuModeRulesOnTheBus()
    {
        QFETCH(int, interfaces);
        QFETCH(bool, dfuMode);
        DeviceSpec devdef = stm32f4(64);
        devdef.dfu.vendor = uint16_t(QFETCH_REF(int, vendor));
        devdef.dfu.product = uint16_t(QFETCH_REF(int, product));
        devdef.dfuInterfaceProtocol = uint8_t(QFETCH_REF(int, protocol));
        devdef.functional.dfuVersion = uint16_t(QFETCH_REF(int, bcdDfu));
        // Adds interfaces of class 0xFF in front until the count is right. For 3 interfaces they
        // get the numbers 0 and 1, and the DFU interface becomes number 2.
        for (int i = 0; i + 1 < interfaces; i++)
            devdef.otherInterfaces.push_back(OtherInterface{uint8_t(i), 0xFF, 0, 0, ""});
        devdef.interfaceNumber = uint8_t(interfaces - 1);
        Testbed bed;
        bed.add(devdef);
        SimSession s;
        OutputCapture cap;
        s.probe();
        cap.stop();
        QCOMPARE(cap.err(), std::string());
        // No criterion is set, so the four alternate settings of the preset are listed whether or
        // not the interface is in DFU mode.
        QCOMPARE(s.count(), 4);
        for (dfu_if *p = dfu_root; p; p = p->next) {
            // The whole flags value is compared, so an unexpected further bit fails the test as
            // well.
            QCOMPARE(p->flags, uint8_t(dfuMode ? IF_DFU_MODE : 0));
            QCOMPARE(int(p->interface_number), interfaces - 1);
            QCOMPARE(int(p->func_desc.bcdDFUVersion), QFETCH_REF(int, bcdDfu));
        }
        // Only DFU-mode interfaces are filtered by alternate setting.
        s.close();
        SimSession again;
        match_iface_alt_index = 2;
        again.probe();
        // Alternate setting 2 is one of the four, so a DFU-mode device keeps one record while a
        // run-time one keeps its four.
        QCOMPARE(again.count(), dfuMode ? 1 : 4);
    }

    void interfaceIndex_data()
    {
        QTest::addColumn<int>("iface");
        QTest::addColumn<int>("alt");
        QTest::addColumn<QStringList>("found");
        // Expected records are written "interface:alternate setting:name", the form the test
        // builds from the list.
        const QString flash = "1:0:" + QString::fromStdString(stm32f4FlashLayout(64));
        const QString runtime = "0:0:DFU runtime";
        // -1 leaves a criterion open. The records found last come first, so the run-time
        // interface, at position 0, stands at the end.
        QTest::newRow("any") << -1 << -1
                             << QStringList{"1:3:@Device Feature/0xFFFF0000/01*004 e",
                                            "1:2:@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                                            "1:1:@Option Bytes  /0x1FFFC000/01*016 e", flash,
                                            runtime};
        QTest::newRow("position 0") << 0 << -1 << QStringList{runtime};
        QTest::newRow("position 0, alt 0") << 0 << 0 << QStringList{runtime};
        QTest::newRow("position 1, alt 0") << 1 << 0 << QStringList{flash};
        // Both interfaces have an alternate setting 0, so without a position both are found.
        QTest::newRow("any position, alt 0") << -1 << 0 << QStringList{flash, runtime};
        // The device has positions 0 and 1 only, so a position past the end finds nothing and is
        // no error.
        QTest::newRow("position 2") << 2 << -1 << QStringList{};
    }

    // A device with a run-time DFU interface at position 0 and its DFU-mode interface at
    // position 1: the interface criterion counts positions.
    void interfaceIndex()
    {
        DeviceSpec devdef = stm32f4(64);
        // Interface 0 carries class 0xFE, subclass 1, protocol 1, the USB codes of a run-time DFU
        // interface. The preset's own DFU interface moves to number 1, so the two numbers do not
        // collide.
        devdef.otherInterfaces = {OtherInterface{0, 0xFE, 1, 1, "DFU runtime"}};
        devdef.interfaceNumber = 1;
        Testbed bed;
        SimDevice &dev = bed.add(devdef);
        SimSession s;
        match_iface_index = QFETCH_REF(int, iface);
        match_iface_alt_index = QFETCH_REF(int, alt);
        // Holds back what the probe prints; the text is not checked in this test.
        OutputCapture quiet;
        s.probe();
        QStringList found;
        for (dfu_if *p = dfu_root; p; p = p->next) {
            found << QString("%1:%2:%3")
                         .arg(p->interface_number)
                         .arg(p->alt_setting)
                         .arg(p->alt_setting_name);
            QCOMPARE(p->flags, uint8_t(p->interface_number == 1 ? IF_DFU_MODE : 0));
        }
        QCOMPARE(found, QFETCH_REF(QStringList, found));
        // An interface that is filtered out is not opened for its strings.
        if (found.isEmpty())
            QCOMPARE(dev.requests().size(), size_t(0));
        else
            QVERIFY(dev.requests().size() > 0);
    }

    void recordsAndOrder()
    {
        Testbed bed;
        SimDevice &dev = bed.add(stm32f4(64));
        SimSession s;
        OutputCapture cap;
        s.probe();
        cap.stop();
        // An ordinary device must be probed without a single warning or error line.
        QCOMPARE(cap.err(), std::string());
        // The last alternate setting found stands first.
        QCOMPARE(altNames(dfu_root),
                 (QStringList{"3:@Device Feature/0xFFFF0000/01*004 e",
                              "2:@OTP Memory /0x1FFF7800/01*512 e,01*016 e",
                              "1:@Option Bytes  /0x1FFFC000/01*016 e",
                              "0:" + QString::fromStdString(stm32f4FlashLayout(64))}));
        // Alternate setting 0 is found first and so is the fourth record. The comparison above
        // ends the test unless there are exactly four, so these three steps cannot meet a null
        // pointer.
        dfu_if *alt0 = dfu_root->next->next->next;
        QCOMPARE(alt0->vendor_id, uint16_t(0x0483));
        QCOMPARE(alt0->product_id, uint16_t(0xDF11));
        QCOMPARE(alt0->bcd_device, uint16_t(0x2200));
        QCOMPARE(alt0->config_value, uint8_t(1));
        QCOMPARE(alt0->interface_number, uint8_t(0));
        QCOMPARE(alt0->flags, uint8_t(IF_DFU_MODE));
        QCOMPARE(alt0->max_packet_size0, uint8_t(64));
        QCOMPARE(alt0->quirks, uint16_t(0));
        QCOMPARE(int(alt0->device_address), dev.deviceAddress());
        // 9 is the full length of the functional descriptor, with the DFU version in its last two
        // bytes; shorter ones are covered in functionalDescriptor().
        QCOMPARE(alt0->func_desc.bLength, uint8_t(9));
        QCOMPARE(alt0->func_desc.wTransferSize, uint16_t(2048));
        QCOMPARE(alt0->func_desc.bcdDFUVersion, uint16_t(0x011A));
        // 0x0B is 0x08 + 0x02 + 0x01: the device detaches by itself and can upload and download.
        // Bit 0x04, manifestation tolerant, is clear.
        QCOMPARE(alt0->func_desc.bmAttributes, uint8_t(0x0B));
        QCOMPARE(QString(alt0->serial_text), QString("3276387E3436"));
        // A record only describes the interface after the probe: no device handle is held and no
        // memory layout has been parsed yet.
        QVERIFY(alt0->usb_handle == nullptr);
        QVERIFY(alt0->memory_layout == nullptr);

        // The path is the bus number, a dash and the port numbers joined by dots, such as 1-2 or
        // 1-2.3.
        const char *path = public_get_path(alt0->usb_device);
        QVERIFY2(QRegularExpression("^1-\\d+(\\.\\d+)*$").match(path).hasMatch(), path);
        // A capture of its own, started after the probe, so that it holds nothing but the listing.
        OutputCapture list;
        list_dfu_interfaces();
        list.stop();
        QStringList lines = QString::fromStdString(list.out()).split('\n', Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 4);
        // The listing follows the list order, so its last line belongs to alternate setting 0. The
        // device number and path vary from run to run and are taken from the device itself.
        QCOMPARE(lines.last(),
                 QString::asprintf("Found DFU: [0483:df11] ver=2200, devnum=%d, cfg=1, intf=0, "
                                   "path=\"%s\", alt=0, name=\"%s\", serial=\"3276387E3436\"",
                                   dev.deviceAddress(), path, stm32f4FlashLayout(64).c_str()));
    }

    void criteria_data()
    {
        QTest::addColumn<QString>("criterion");
        QTest::addColumn<int>("value");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("found");
        const QString flash = "0:" + QString::fromStdString(stm32f4FlashLayout(64));
        // A row uses either value or text: the name and serial criteria read text, the others read
        // value.
        QTest::newRow("alt index 0") << "alt" << 0 << "" << QStringList{flash};
        QTest::newRow("alt index 9") << "alt" << 9 << "" << QStringList{};
        QTest::newRow("alt name") << "altname" << -1 << "@Option Bytes  /0x1FFFC000/01*016 e"
                                  << QStringList{"1:@Option Bytes  /0x1FFFC000/01*016 e"};
        // "*4" stands for the four alternate settings of the preset; then only the count is
        // checked, not the names.
        QTest::newRow("dfu vendor") << "vendor_dfu" << 0x0483 << "" << QStringList{"*4"};
        QTest::newRow("other dfu vendor") << "vendor_dfu" << 0x1234 << "" << QStringList{};
        QTest::newRow("other dfu product") << "product_dfu" << 0xDF12 << "" << QStringList{};
        // 0x10000 fits no 16-bit vendor, yet the four records stay, because a DFU-mode interface
        // is measured against the separate DFU vendor criterion.
        QTest::newRow("run-time vendor only") << "vendor" << 0x10000 << "" << QStringList{"*4"};
        QTest::newRow("config value 1") << "config" << 1 << "" << QStringList{"*4"};
        QTest::newRow("config value 2") << "config" << 2 << "" << QStringList{};
        // The preset has one interface, at position 0, so position 1 matches nothing.
        QTest::newRow("interface 1") << "iface" << 1 << "" << QStringList{};
        QTest::newRow("dfu serial") << "serial_dfu" << -1 << "3276387E3436" << QStringList{"*4"};
        QTest::newRow("other dfu serial") << "serial_dfu" << -1 << "X" << QStringList{};
        QTest::newRow("run-time serial only") << "serial" << -1 << "X" << QStringList{"*4"};
    }

    void criteria()
    {
        QFETCH(QString, criterion);
        QFETCH(int, value);
        QFETCH(QString, text);
        QFETCH(QStringList, found);
        Testbed bed;
        bed.add(stm32f4(64));
        // The name and serial criteria keep a bare pointer into this string, so it is declared
        // before the session and outlives the probe.
        std::string t = text.toStdString();
        SimSession s;
        // Exactly one criterion is set for a row. A name without a branch here would set none, and
        // the probe would keep the four records.
        if (criterion == "alt")
            match_iface_alt_index = value;
        else if (criterion == "altname")
            match_iface_alt_name = t.c_str();
        else if (criterion == "vendor_dfu")
            match_vendor_dfu = value;
        else if (criterion == "product_dfu")
            match_product_dfu = value;
        else if (criterion == "vendor")
            match_vendor = value;
        else if (criterion == "config")
            match_config_index = value;
        else if (criterion == "iface")
            match_iface_index = value;
        else if (criterion == "serial_dfu")
            match_serial_dfu = t.c_str();
        else if (criterion == "serial")
            match_serial = t.c_str();
        s.probe();
        if (found == QStringList{"*4"})
            QCOMPARE(s.count(), 4);
        else
            QCOMPARE(altNames(dfu_root), found);
    }

    void runtimeInterfaces()
    {
        Testbed bed;
        Identity app;
        app.vendor = 0x0483;
        app.product = 0x5740;
        app.serial = "APP1";
        // The first device shows itself as 0483:5740 with serial APP1, its run-time identity. The
        // second, 0483:df12, is in DFU mode from the start, so one probe meets both kinds.
        bed.add(withRuntime(stm32f4(64), app));
        DeviceSpec other = stm32f4(64);
        other.dfu.product = 0xDF12;
        other.dfu.serial = "OTHER";
        bed.add(other);

        {
            // The alternate-setting criterion does not apply to run-time interfaces.
            SimSession s;
            match_iface_alt_index = 0;
            s.probe();
            int runtime = 0;
            for (dfu_if *p = dfu_root; p; p = p->next) {
                if (!(p->flags & IF_DFU_MODE)) {
                    runtime++;
                    QCOMPARE(p->product_id, uint16_t(0x5740));
                    QCOMPARE(QString(p->serial_text), QString("APP1"));
                    QCOMPARE(QString(p->alt_setting_name), QString("UNKNOWN"));
                }
            }
            QCOMPARE(runtime, 1);
            // The run-time interface and alternate setting 0 of the other device; its three
            // further settings are filtered out.
            QCOMPARE(s.count(), 2);
        }
        {
            // 0x10000 matches no 16-bit identity: run-time interfaces are gone, DFU ones stay.
            SimSession s;
            match_vendor = 0x10000;
            match_product = 0x10000;
            s.probe();
            // These are the four alternate settings of the second device, as no alternate setting
            // is asked for here.
            QCOMPARE(s.count(), 4);
            for (dfu_if *p = dfu_root; p; p = p->next)
                QCOMPARE(p->flags, uint8_t(IF_DFU_MODE));
        }
        {
            // Each serial criterion rejects the device of its own mode: APP2 does not match APP1,
            // and NONE does not match OTHER. Setting just one of them would leave records in the
            // list.
            SimSession s;
            match_serial = "APP2";
            match_serial_dfu = "NONE";
            s.probe();
            QCOMPARE(s.count(), 0);
        }
    }

    void strings_data()
    {
        QTest::addColumn<int>("vendor");
        QTest::addColumn<int>("product");
        QTest::addColumn<QString>("serial");
        QTest::addColumn<bool>("rawSerial");
        QTest::addColumn<QString>("altName");
        QTest::addColumn<QByteArray>("expectSerial");
        QTest::addColumn<QString>("expectName");
        QTest::newRow("ascii") << 0x0483 << 0xDF11 << "SN12" << false << "@Flash/0x08000000/4*1Kg"
                               << QByteArray("SN12") << "@Flash/0x08000000/4*1Kg";
        // A missing serial or name is replaced by the text UNKNOWN, so the record's strings can be
        // read without a null check.
        QTest::newRow("no strings")
            << 0x0483 << 0xDF11 << "" << false << "" << QByteArray("UNKNOWN") << "UNKNOWN";
        // U+0416 and U+20AC lie above 0xFF and turn into "?", while the b between them stays:
        // "?b?". In the name only U+0436 is replaced.
        QTest::newRow("non-ascii folded") << 0x0483 << 0xDF11 << "\u0416b\u20AC" << false
                                          << "Fl\u0436sh" << QByteArray("?b?") << "Fl?sh";
        // The serial goes out as plain UTF-8 bytes, 33 C3 84 42 4A, and for this identity it must
        // come back byte for byte, without folding. The expected literal is split after \x84
        // because the B that follows would otherwise be read as a further hex digit.
        QTest::newRow("raw serial with quirk") << 0x28E9 << 0x0189 << "3\u00C4BJ" << true << "Flash"
                                               << QByteArray("3\xC3\x84"
                                                             "BJ")
                                               << "Flash";
    }

    // A unit above 0xFF becomes "?"; Latin-1 letters keep their low byte.
    void strings()
    {
        QFETCH(int, vendor);
        QFETCH(int, product);
        QFETCH(QString, serial);
        QFETCH(bool, rawSerial);
        QFETCH(QString, altName);
        QFETCH(QByteArray, expectSerial);
        QFETCH(QString, expectName);
        Testbed bed;
        DeviceSpec devdef = stm32f4(64);
        devdef.dfu.vendor = uint16_t(vendor);
        devdef.dfu.product = uint16_t(product);
        devdef.dfu.serial = serial.toStdString();
        devdef.serialEncoding = rawSerial ? StringEncoding::RawBytes : StringEncoding::Utf16;
        devdef.alts = {{altName.toStdString(), "@Flash/0x08000000/4*1Kg"}};
        bed.add(devdef);
        SimSession s;
        OutputCapture cap;
        s.probe();
        cap.stop();
        QCOMPARE(s.count(), 1);
        // Compared as bytes, since the raw serial holds C3 84, which a text conversion could
        // change.
        QCOMPARE(QByteArray(dfu_root->serial_text), expectSerial);
        QCOMPARE(QString::fromLatin1(dfu_root->alt_setting_name), expectName);
    }

    void lyingStringLength()
    {
        Testbed bed;
        DeviceSpec devdef = stm32f4(64);
        devdef.dfu.serial = "ABCDEFGHI"; // 2 + 18 bytes sent
        // The descriptor claims 20 bytes more than it has: 40 instead of 20. The probe must go by
        // the 20 received, keep the nine characters and report the correction.
        devdef.faults.stringLengthLie = 20;
        bed.add(devdef);
        SimSession s;
        match_iface_alt_index = 0;
        OutputCapture cap;
        s.probe();
        cap.stop();
        QCOMPARE(s.count(), 1);
        QCOMPARE(QString(dfu_root->serial_text), QString("ABCDEFGHI"));
        QVERIFY2(cap.errHas("Patching string descriptor 3 length (was 40, received 20)\n"),
                 cap.err().c_str());
    }

    void functionalDescriptor_data()
    {
        QTest::addColumn<int>("length");
        QTest::addColumn<bool>("served");
        QTest::addColumn<int>("bLength");
        QTest::addColumn<int>("version");
        QTest::addColumn<int>("transferSize");
        QTest::addColumn<QString>("out");
        QTest::addColumn<QString>("err");
        // In full length the descriptor ends with the transfer size in bytes 5 and 6 and the
        // version in bytes 7 and 8, which explains what the shorter rows lose.
        QTest::newRow("9 bytes") << 9 << false << 9 << 0x011A << 2048 << ""
                                 << "";
        // Seven bytes still hold the transfer size but no version, so 2048 is kept and version 1.0
        // is deduced from the length.
        QTest::newRow("7 bytes")
            << 7 << false << 7 << 0x0100 << 2048
            << "Deducing device DFU version from functional descriptor length\n"
            << "";
        // Six bytes cut the transfer size in half, so it is reported as 0 and the version is
        // assumed to be 1.0. The record is still made.
        QTest::newRow("6 bytes") << 6 << false << 6 << 0x0100 << 0
                                 << "Error obtaining DFU functional descriptor\n"
                                    "Please report this as a bug!\n"
                                    "Warning: Assuming DFU version 1.0\n"
                                    "Warning: Transfer size can not be detected\n"
                                 << "";
        // The configuration lacks the descriptor but the device hands it out when asked, so the
        // result equals that of the 9-byte row, without a message.
        QTest::newRow("none, served on request") << 0 << true << 9 << 0x011A << 2048 << ""
                                                 << "";
        // With no descriptor to be had, the record gets a length of 7, version 1.0 and transfer
        // size 0. This is the only row that writes to stderr.
        QTest::newRow("none at all")
            << 0 << false << 7 << 0x0100 << 0
            << "Deducing device DFU version from functional descriptor length\n"
            << "Device has DFU interface, but has no DFU functional descriptor\n";
    }

    void functionalDescriptor()
    {
        QFETCH(int, length);
        QFETCH(bool, served);
        QFETCH(int, bLength);
        QFETCH(int, version);
        QFETCH(int, transferSize);
        QFETCH(QString, out);
        QFETCH(QString, err);
        Testbed bed;
        DeviceSpec devdef = stm32f4(64);
        devdef.functional.length = uint8_t(length);
        devdef.functional.servedOnRequest = served;
        SimDevice &dev = bed.add(devdef);
        SimSession s;
        match_iface_alt_index = 0;
        OutputCapture cap;
        s.probe();
        cap.stop();
        QCOMPARE(s.count(), 1);
        QCOMPARE(int(dfu_root->func_desc.bLength), bLength);
        QCOMPARE(int(dfu_root->func_desc.bcdDFUVersion), version);
        QCOMPARE(int(dfu_root->func_desc.wTransferSize), transferSize);
        // Both streams are compared whole, so an additional or repeated message fails the row too.
        QCOMPARE(cap.out(), out.toStdString());
        QCOMPARE(cap.err(), err.toStdString());
        // Only a configuration without the descriptor makes the probe ask the device.
        bool asked = traffic(dev).contains("STD 80 06 2100 0000 9");
        // The request looked for is GET_DESCRIPTOR for type 0x21, the DFU functional descriptor, 9
        // bytes long. A short descriptor, of 6 or 7 bytes, is used as it stands and does not cause
        // it.
        QCOMPARE(asked, length == 0);
    }

    void openFailure()
    {
        Testbed bed;
        DeviceSpec devdef = stm32f4(64);
        devdef.faults.openFailure = OpenFailure::Io;
        SimDevice &dev = bed.add(devdef);
        SimSession s;
        OutputCapture cap;
        s.probe();
        cap.stop();
        QCOMPARE(s.count(), 0);
        // The text is compared whole: one line for the device, although it has four alternate
        // settings that could each have reported the failure.
        QCOMPARE(cap.err(), QString::asprintf("Cannot open DFU device 0483:df11 found on devnum %d "
                                              "(LIBUSB_ERROR_IO)\n",
                                              dev.deviceAddress())
                                .toStdString());
    }

    void quirksFromIdentity()
    {
        Testbed bed;
        DeviceSpec devdef = stm32f4(64);
        devdef.dfu.vendor = 0x1EAF;
        devdef.dfu.product = 0x0003;
        devdef.dfu.bcdDevice = 0x0200;
        bed.add(devdef);
        SimSession s;
        match_iface_alt_index = 0;
        s.probe();
        QCOMPARE(s.count(), 1);
        QCOMPARE(dfu_root->quirks, uint16_t(QUIRK_REPORT_DFU_1_1));
        // The preset describes itself as 0x011A, as recordsAndOrder() shows; the quirk chosen by
        // vendor, product and device version replaces that with 0x0110 in the record.
        QCOMPARE(dfu_root->func_desc.bcdDFUVersion, uint16_t(0x0110));
    }

    void severalDevices()
    {
        Testbed bed;
        bed.add(stm32f4(64));
        DeviceSpec second = plainDfu(4096);
        bed.add(second);
        SimSession s;
        // Leaves one record for each device, so the count below is the number of devices.
        match_iface_alt_index = 0;
        s.probe();
        QCOMPARE(s.count(), 2);
        // A set, because the order in which two devices are found is not part of what is checked.
        QSet<int> vendors;
        for (dfu_if *p = dfu_root; p; p = p->next)
            vendors << p->vendor_id;
        QCOMPARE(vendors, (QSet<int>{0x0483, 0x1209}));
        disconnect_devices();
        // Disconnecting must also clear the list head, or a later walk from dfu_root would start
        // at a record that is gone.
        QVERIFY(dfu_root == nullptr);
    }
};

TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuDiscovery)
#include "test_dfu_discovery.moc"
