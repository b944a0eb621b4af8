// The compatibility procedure with its questions, on images in memory (the firmware information
// readers: test_dfu_info_readers.cpp; the allow-list reader: test_dfu_allow_list.cpp).
#include "capture.h"
#include "dfu_service_log.h"
#include "engine_callbacks.h"
#include "fw_compat.h"
#include "fw_images.h"
#include "fw_info.h"
#include "test_main.h"

#include <QtTest>
#include <cstdio>
#include <unistd.h>

// Runs the compatibility decision on pairs of byte images, one to install and one as read from a
// device, and compares the questions, warnings and result with what a row expects. The builders
// below wrap information blocks in filler, so a row differs from its neighbours in just the
// version, type or area it is about. EngineUser supplies the scripted answers and records what it
// was asked; the engine reaches it through global callback pointers, which a test sets before the
// call. Further tests use the image reader, the misfit check and the comparison text directly.
// Bytes is registered as a metatype because the data tables have columns of that type.
Q_DECLARE_METATYPE(Bytes)

static const char *const Q_ERASE_SYSTEM = "1 Вы стираете системное ПО, продолжить?";
// The digit and the space in front are not part of the message: the comparison text begins with
// "<h4>", and the recorded question with "0 <h4>". A changed digit therefore fails a row just as a
// changed text does.
static const char *const Q_ERASE_APP = "1 Вы стираете прикладное ПО, продолжить?";
static const char *const Q_NO_FILE_INFO =
    "0 В файле отсутствует информация об устройстве, продолжить?";
static const char *const Q_BLANK = "0 В текущем устройстве отсутствует системное ПО, информация об "
                                   "устройстве недоступна, продолжить?";
static const char *const Q_NO_DEVICE_INFO =
    "0 Недоступна информация об устройстве в текущем системном ПО, продолжить?";
// The type and modification questions name both sides.
static const char *const Q_TYPE = "1 Несоответствие типа устройства (в системном ПО: неизвестный "
                                  "тип устройства, 6; в устройстве: Контроллер ТВ-5, 5), продолжить?";
// The numbers belong to the rows that use the text: modification 2 in the image against 1 on the
// device.
static const char *const Q_MOD =
    "1 Несоответствие модификации устройства (в системном ПО: 2, в устройстве: 1), продолжить?";
static const char *const Q_OLDER =
    "1 Вы пытаетесь установить системное ПО более ранней версии, продолжить?";
static const char *const COMPARISON = "COMPARISON"; // stands for the comparison question

// Directly behind the system software's own area: 0x08000000 + 0x20000.
static const uint32_t APP_START = 0x08020000;
// The application's area ends before 0x08080000. A size of exactly 0x60000 still fits, and 0x60001
// does not.
static const uint32_t APP_LENGTH = 0x60000;

// System software: the block somewhere inside, as a build puts it.
static Bytes systemSoftware(uint32_t version, uint32_t revision = 0x1234)
{
    // The block starts at offset 600, a number the cut-short image further down relies on.
    // 1700000000 is the build time, 14.11.2023 22:13:20 in UTC. The entry with APP_START and
    // APP_LENGTH is what an application's address and size are checked against.
    return concat({filler(600),
                   fwinfoBlock(version, revision, 1700000000,
                               {{0x10, 0x08000000, 0x20000}, {0x21, APP_START, APP_LENGTH}}),
                   filler(300)});
}

// The filler keeps the marker well away from both ends, since a marker that touches an end is a
// case of its own in the table.
static Bytes applicationSoftware(uint32_t address, uint32_t size, uint8_t type, uint8_t mod)
{
    return concat({filler(200), mgwdMarker(address, size, type, mod), filler(200)});
}

// Types 6, 77 and 132 are used by rows below and have no entry here, which is how the texts for an
// unknown type are reached. The calls pass the number of entries as a plain 2, so a new entry
// needs those calls changed as well.
static const st_device_name kCatalog[] = {catalogEntry(5, "Контроллер ТВ-5"),
                                          catalogEntry(32, "Контроллер ТВ-32")};

// A question that is answered with 0 ends the check, and so does a warning.
class TstDfuServiceInfo : public QObject
{
    Q_OBJECT

private slots:
    // The expected build times are written in UTC. Without a fixed zone the same block would show
    // another hour on a machine set to local time; tzset makes the C library take up the new
    // value.
    void initTestCase()
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }

    void comparisonText()
    {
        // Zeroed structures matter here: cur never gets a device name before the first call, and
        // that null name is what yields the text for an unknown type.
        system_app_info next = {}, cur = {};
        OutputCapture quiet;
        apply_version_rule(&next, versionWord(5, 1, 2, 3));
        // The decimal form of a version. Read from the right, 502010 gives 10, then 20, then the
        // single digit 0, then 5, and is shown as 5.0.20.10.
        apply_version_rule(&cur, 502010);
        next.revision = 0xABC;
        strcpy(next.build_time_text, "01.02.2024 03:04:05");
        strcpy(cur.build_time_text, "02.01.2023 00:00:00");
        // This name is heap memory owned by the test. It is freed before the pointer is set to the
        // data of a QByteArray, which must not be passed to free.
        next.device_name = strdup("Контроллер ТВ-5");
        char text[ASK_MSG_SIZE];
        size_t n = format_comparison_text(text, sizeof(text), &next, &cur);
        QString shown = QString::fromUtf8(text);
        // The returned length does not count the terminating zero.
        QCOMPARE(size_t(strlen(text)), n);
        QVERIFY(shown.startsWith("<h4>Информация в устанавливаемом системном ПО:</h4>Тип "
                                 "устройства:&nbsp;Контроллер ТВ-5<br/>Версия системного ПО: "
                                 "&nbsp;5.1.2.3<br/>Ревизия системного ПО: &nbsp;0xabc<br/>"));
        QVERIFY(shown.contains("Тип устройства: &nbsp;неизвестный тип устройства<br/>Версия "
                               "системного ПО: &nbsp;5.0.20.10<br/>"));
        QVERIFY(shown.contains(" Время компиляции системного ПО: &nbsp;02.01.2023 00:00:00"));
        QVERIFY(shown.endsWith("<br/><br/><h4>Продолжить?<h4>"));
        free(next.device_name);

        // Names too long for the buffer are shortened; the question stays whole.
        QString longName = QString("Контроллер-").repeated(40);
        // "Контроллер-" takes 21 bytes in UTF-8, ten letters of two bytes and a hyphen, so forty
        // of them make 840 bytes. The second name has one letter more. Both arrays must outlive
        // the call, because the structures hold bare pointers into them.
        QByteArray a = longName.toUtf8(), b = ("Б" + longName).toUtf8();
        next.device_name = a.data();
        cur.device_name = b.data();
        // The function is told ASK_MSG_SIZE, while 16 more bytes of 0x5A lie behind it. A write
        // past the stated size changes one of them.
        char guarded[ASK_MSG_SIZE + 16];
        memset(guarded, 0x5A, sizeof(guarded));
        n = format_comparison_text(guarded, ASK_MSG_SIZE, &next, &cur);
        QVERIFY(n < ASK_MSG_SIZE);
        for (size_t i = ASK_MSG_SIZE; i < sizeof(guarded); i++)
            QCOMPARE(int(guarded[i]), 0x5A);
        shown = QString::fromUtf8(guarded);
        // A replacement character would mean that a name was cut in the middle of a two-byte
        // letter.
        QVERIFY(!shown.contains(QChar::ReplacementCharacter));
        QVERIFY(shown.endsWith("<h4>Продолжить?<h4>"));
        QVERIFY(shown.contains("Тип устройства:&nbsp;Контроллер-"));
        QVERIFY(shown.contains("..."));
        // Shortened only as far as needed.
        QVERIFY2(n > ASK_MSG_SIZE - 40, qPrintable(QString::number(n)));
    }

    // The suffix column is the number of bytes at the end of the image that are DFU suffix and not
    // firmware. The answers are used in the order of the questions, and a row whose answer is 0
    // expects no question after it.
    void compatibility_data()
    {
        QTest::addColumn<Bytes>("image");
        QTest::addColumn<int>("suffix");
        QTest::addColumn<Bytes>("device");
        QTest::addColumn<QList<int>>("answers");
        QTest::addColumn<QStringList>("questions");
        QTest::addColumn<QStringList>("warnings");
        QTest::addColumn<int>("result");

        const Bytes v123 = systemSoftware(versionWord(5, 1, 2, 3));
        const Bytes v124 = systemSoftware(versionWord(5, 1, 2, 4));
        const Bytes otherType = systemSoftware(versionWord(6, 1, 2, 2));
        // Only the modification differs here; the rest, 2.3, is equal, so no question about an
        // older version may follow.
        const Bytes otherMod = systemSoftware(versionWord(5, 2, 2, 3));
        // Erased flash reads as 0xFF. The filler in noInfo stands for a device that holds
        // something without an information block, and the two cases are asked about in different
        // words.
        const Bytes blank(4096, 0xFF);
        const Bytes noInfo = filler(4096);
        const QStringList none;
        const Bytes eraseSys = eraseImage(0x08000000);
        const Bytes eraseApp = eraseImage(APP_START);
        const int sfx = 16;

        QTest::newRow("same version: comparison only")
            << v123 << 0 << v123 << QList<int>{1} << QStringList{COMPARISON} << none << 1;
        QTest::newRow("newer version")
            << v124 << 0 << v123 << QList<int>{1} << QStringList{COMPARISON} << none << 1;
        QTest::newRow("comparison answered no")
            << v123 << 0 << v123 << QList<int>{0} << QStringList{COMPARISON} << none << 0;
        QTest::newRow("older version, yes") << v123 << 0 << v124 << QList<int>{1, 1}
                                            << QStringList{COMPARISON, Q_OLDER} << none << 1;
        QTest::newRow("older version, no") << v123 << 0 << v124 << QList<int>{1, 0}
                                           << QStringList{COMPARISON, Q_OLDER} << none << 0;
        QTest::newRow("type, then older version")
            << otherType << 0 << v123 << QList<int>{1, 1, 0}
            << QStringList{COMPARISON, Q_TYPE, Q_OLDER} << none << 0;
        QTest::newRow("type answered no") << otherType << 0 << v123 << QList<int>{1, 0}
                                          << QStringList{COMPARISON, Q_TYPE} << none << 0;
        QTest::newRow("modification") << otherMod << 0 << v123 << QList<int>{1, 1}
                                      << QStringList{COMPARISON, Q_MOD} << none << 1;
        // 5.1.10.0 in the decimal form compares by the whole word: newer than 5.1.2.3.
        QTest::newRow("decimal form on the device")
            << v123 << 0 << systemSoftware(511000) << QList<int>{1, 1}
            << QStringList{COMPARISON, Q_OLDER} << none << 1;
        // The marker names type 9 and modification 9, which would not match the device. That no
        // warning comes shows that the system block decides and the marker is left out of the
        // check.
        QTest::newRow("both blocks: a system image")
            << concat({v123, mgwdMarker(1, 2, 9, 9)}) << 0 << v123 << QList<int>{1}
            << QStringList{COMPARISON} << none << 1;
        // An erase image carries no version, so no comparison is shown even though the device has
        // its information.
        QTest::newRow("erase system software, device with information")
            << eraseSys << sfx << v123 << QList<int>{1} << QStringList{Q_ERASE_SYSTEM} << none << 1;
        QTest::newRow("erase system software, no")
            << eraseSys << sfx << v123 << QList<int>{0} << QStringList{Q_ERASE_SYSTEM} << none << 0;
        // The address in the image selects the question: APP_START asks about application
        // software, 0x08000000 about system software. The state of the device is still looked at
        // after a yes, hence the second question.
        QTest::newRow("erase application software, blank device")
            << eraseApp << sfx << blank << QList<int>{1, 1} << QStringList{Q_ERASE_APP, Q_BLANK}
            << none << 1;
        // The image is recognised by its contents, 512 bytes of 0xFF in a DfuSe container, and not
        // by having a suffix.
        QTest::newRow("erase image without suffix")
            << dfuseContainer({{0, "", {{0x08000000, Bytes(512, 0xFF)}}}}) << 0 << noInfo
            << QList<int>{1, 1} << QStringList{Q_ERASE_SYSTEM, Q_NO_DEVICE_INFO} << none << 1;
        QTest::newRow("image without information") << filler(2048) << 0 << v123 << QList<int>{1}
                                                   << QStringList{Q_NO_FILE_INFO} << none << 1;
        QTest::newRow("image without information, no") << filler(2048) << 0 << v123 << QList<int>{0}
                                                       << QStringList{Q_NO_FILE_INFO} << none << 0;
        QTest::newRow("short file of 0xFF is no erase image")
            << Bytes(292, 0xFF) << 0 << v123 << QList<int>{1} << QStringList{Q_NO_FILE_INFO} << none
            << 1;
        // The image is 116 bytes long, 100 of data and 16 of suffix.
        QTest::newRow("short file with suffix")
            << withSuffix(Bytes(100, 0xFF)) << 16 << v123 << QList<int>{1}
            << QStringList{Q_NO_FILE_INFO} << none << 1;
        // With nothing on the device to compare against, the single question replaces the
        // comparison.
        QTest::newRow("blank device lets a system image through")
            << v123 << 0 << blank << QList<int>{1} << QStringList{Q_BLANK} << none << 1;
        QTest::newRow("blank device, no")
            << v123 << 0 << blank << QList<int>{0} << QStringList{Q_BLANK} << none << 0;
        QTest::newRow("device without information block")
            << v123 << 0 << noInfo << QList<int>{1} << QStringList{Q_NO_DEVICE_INFO} << none << 1;
        // The block claims more bytes than the buffer has left. It is treated like a device
        // without a block, not read as far as it goes.
        QTest::newRow("device block running past the end")
            << v123 << 0 << concat({noInfo, fwinfoBlock(1, 1, 1, {}, 1000)}) << QList<int>{1}
            << QStringList{Q_NO_DEVICE_INFO} << none << 1;
        QTest::newRow("image block running past the end")
            << concat({filler(100), fwinfoBlock(1, 1, 1, {}, 7)}) << 0 << v123 << QList<int>{1}
            << QStringList{Q_NO_FILE_INFO} << none << 1;
        Bytes markerAtStart = mgwdMarker(APP_START, 16, 5, 1);
        // Without its first 4 bytes the marker would begin before the image does. It has to count
        // as no information, not be completed from memory in front of the buffer.
        markerAtStart.erase(markerAtStart.begin(), markerAtStart.begin() + 4);
        QTest::newRow("marker too close to the start")
            << concat({markerAtStart, filler(50)}) << 0 << v123 << QList<int>{1}
            << QStringList{Q_NO_FILE_INFO} << none << 1;
        Bytes markerAtEnd = concat({filler(50), mgwdMarker(APP_START, 16, 5, 1)});
        // The same at the other end: the last 3 bytes of the marker are gone.
        markerAtEnd.resize(markerAtEnd.size() - 3);
        QTest::newRow("marker too close to the end") << markerAtEnd << 0 << v123 << QList<int>{1}
                                                     << QStringList{Q_NO_FILE_INFO} << none << 1;

        // An application that matches is let through without a word: its facts are compared by the
        // program, and the user has nothing to decide.
        QTest::newRow("application fits") << applicationSoftware(APP_START, APP_LENGTH, 5, 1) << 0
                                          << v123 << QList<int>{} << none << none << 1;
        QTest::newRow("application 132 on system 32")
            << applicationSoftware(APP_START, 100, 132, 1) << 0
            << systemSoftware(versionWord(32, 1, 0, 1)) << QList<int>{} << none << none << 1;
        // A byte-form version whose last part is 0 (32.1.2.0) still names type 32.
        QTest::newRow("application 132 on system 32.1.2.0")
            << applicationSoftware(APP_START, 100, 132, 1) << 0
            << systemSoftware(versionWord(32, 1, 2, 0)) << QList<int>{} << none << none << 1;
        // The match works in one direction. An application for 132 is accepted on system 32, but
        // one for 32 is refused on system 132.
        QTest::newRow("application 32 on system 132")
            << applicationSoftware(APP_START, 100, 32, 1) << 0
            << systemSoftware(versionWord(132, 1, 0, 1)) << QList<int>{} << none
            << QStringList{"1 Тип устройства прикладного ПО не соответствует системному ПО: "
                           "(Системное ПО: неизвестный тип устройства (132), прикладное ПО: "
                           "Контроллер ТВ-32 (32))"}
            << 0;
        QTest::newRow("application modification")
            << applicationSoftware(APP_START, 100, 5, 3) << 0 << v123 << QList<int>{} << none
            << QStringList{"1 Модификация устройства прикладного ПО не соответствует системному "
                           "ПО: (Системное ПО: 1, прикладное ПО: 3)"}
            << 0;
        // Addresses in the warnings are hexadecimal without a prefix or leading zero, so
        // 0x08040000 appears as 8040000.
        QTest::newRow("application address")
            << applicationSoftware(0x08040000, 100, 5, 1) << 0 << v123 << QList<int>{} << none
            << QStringList{"1 Прикладное ПО не соответствует системному ПО: ошибка адреса "
                           "(Системное ПО: 8020000, прикладное ПО: 8040000)"}
            << 0;
        // One byte too many: the area holds 65535 bytes, FFFF in the text, and the application has
        // 65536, which is 10000. The area entry has the kind 0x22 here instead of 0x21 and is used
        // in the same way.
        QTest::newRow("application size")
            << applicationSoftware(APP_START, 65536, 5, 1) << 0
            << concat({filler(64),
                       fwinfoBlock(versionWord(5, 1, 2, 3), 1, 1, {{0x22, APP_START, 65535}})})
            << QList<int>{} << none
            << QStringList{"1 Прикладное ПО не соответствует системному ПО: ошибка размера "
                           "прикладного ПО (Системное ПО: FFFF, прикладное ПО: 10000)"}
            << 0;
        // Type 77 would fit no system software in this table. On a blank device there is nothing
        // to check it against, so the user's answer decides.
        QTest::newRow("application on a blank device")
            << applicationSoftware(APP_START, 100, 77, 1) << 0 << blank << QList<int>{1}
            << QStringList{Q_BLANK} << none << 1;
    }

    void compatibility()
    {
        QFETCH(Bytes, image);
        QFETCH(Bytes, device);
        QFETCH(QList<int>, answers);
        QFETCH(QStringList, questions);
        EngineUser &user = EngineUser::reset(std::deque<int>(answers.begin(), answers.end()));
        _askUserCallBack = EngineUser::ask;
        _alertMessage = EngineUser::alert;
        ExactBuffer img(image), dev(device);
        OutputCapture capture;
        int result = check_image_against_device(img.get(), img.size, QFETCH_REF(int, suffix),
                                                dev.get(), dev.size, kCatalog, 2);
        capture.stop();
        // The number is compared first because the loop indexes the recorded questions by the
        // expected ones. QCOMPARE leaves the function on a mismatch, so the loop cannot run past
        // the end of a shorter list.
        QCOMPARE(user.questions.size(), questions.size());
        for (int i = 0; i < questions.size(); i++) {
            // The comparison text holds the details of both images, so the rows check how it
            // begins; its contents are covered by the tests of the text itself.
            if (questions[i] == COMPARISON)
                QVERIFY2(user.questions[i].startsWith("0 <h4>Информация в устанавливаемом"),
                         qPrintable(user.questions[i]));
            else
                QCOMPARE(user.questions[i], questions[i]);
        }
        QCOMPARE(user.warnings, QFETCH_REF(QStringList, warnings));
        QCOMPARE(result, QFETCH_REF(int, result));
        // Whatever the outcome, the decision on two images in memory writes nothing to the user's
        // log.
        QVERIFY(user.logs.isEmpty());
        if (result)
            QVERIFY(capture.errHas("tag\n"));
    }

    void comparisonShowsBothSides()
    {
        Bytes image = systemSoftware(versionWord(5, 1, 2, 4), 0x77);
        Bytes device = systemSoftware(versionWord(32, 0, 9, 1), 0x66);
        // One answer for each of the four questions: comparison, type, modification and older
        // version.
        EngineUser &user = EngineUser::reset({1, 1, 1, 1});
        _askUserCallBack = EngineUser::ask;
        OutputCapture quiet;
        QCOMPARE(check_image_against_device(image.data(), image.size(), 0, device.data(),
                                            device.size(), kCatalog, 2),
                 1);
        // Guards the access to the first element below.
        QVERIFY(user.questions.size() >= 1);
        const QString &text = user.questions[0];
        QVERIFY(text.contains("Тип устройства:&nbsp;Контроллер ТВ-5<br/>Версия системного ПО: "
                              "&nbsp;5.1.2.4<br/>Ревизия системного ПО: &nbsp;0x77<br/>"));
        QVERIFY(text.contains("Тип устройства: &nbsp;Контроллер ТВ-32<br/>Версия системного ПО: "
                              "&nbsp;32.0.9.1<br/>Ревизия системного ПО: &nbsp;0x66<br/>"));
        // The build time 1700000000 given to both blocks, shown in the zone that initTestCase has
        // set.
        QVERIFY(text.contains("&nbsp;14.11.2023 22:13:20<br/>"));
        // Type and modification differ; the version (2.4 against 9.1) is older.
        QCOMPARE(user.questions.mid(1),
                 (QStringList{"1 Несоответствие типа устройства (в системном ПО: Контроллер ТВ-5, 5; "
                              "в устройстве: Контроллер ТВ-32, 32), продолжить?",
                              "1 Несоответствие модификации устройства (в системном ПО: 1, в "
                              "устройстве: 0), продолжить?",
                              Q_OLDER}));
    }

    // The image's block read on its own, as a plan is checked before the device is reached:
    // the kind the check would find, the catalog name, and not a question asked.
    void imageInfoWithoutTheDevice_data()
    {
        QTest::addColumn<Bytes>("image");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("name"); // empty: no catalog entry
        const Bytes app32 = applicationSoftware(APP_START, 0x1000, 32, 1);
        QTest::newRow("system software") << systemSoftware(versionWord(5, 1, 2, 3))
                                         << int(IMAGE_SYSTEM) << 5 << "Контроллер ТВ-5";
        QTest::newRow("system software of an unknown type")
            << systemSoftware(versionWord(6, 1, 2, 3)) << int(IMAGE_SYSTEM) << 6 << "";
        QTest::newRow("application") << app32 << int(IMAGE_APPLICATION) << 32 << "Контроллер ТВ-32";
        // Here the application comes first, while the compatibility table has the system block
        // first. The system block wins in either order.
        QTest::newRow("both blocks: system software")
            << concat({app32, systemSoftware(versionWord(5, 1, 2, 3))}) << int(IMAGE_SYSTEM) << 5
            << "Контроллер ТВ-5";
        QTest::newRow("erase image, its data all 0xFF")
            << eraseImage(0x08000000) << int(IMAGE_NONE) << 0 << "";
        QTest::newRow("no block") << filler(4096) << int(IMAGE_NONE) << 0 << "";
        Bytes cut = systemSoftware(versionWord(5, 1, 2, 3));
        // The block starts at 600, so 30 bytes of it are left. A block that is cut off gives no
        // partial information; the image counts as having none.
        cut.resize(600 + 30); // the block runs past the end
        QTest::newRow("block cut short") << cut << int(IMAGE_NONE) << 0 << "";
    }

    void imageInfoWithoutTheDevice()
    {
        QFETCH(Bytes, image);
        QFETCH(int, kind);
        QFETCH(QString, name);
        // No answers are prepared, as reading an image must not ask anything.
        EngineUser &user = EngineUser::reset({});
        _askUserCallBack = EngineUser::ask;
        _alertMessage = EngineUser::alert;
        ExactBuffer img(image);
        OutputCapture quiet;
        image_info info;
        read_image_info(img.get(), img.size, 0, kCatalog, 2, &info);
        quiet.stop();
        QCOMPARE(info.kind, kind);
        // The kind says which half of the structure may be read. With IMAGE_NONE neither is
        // touched, and the type 0 and the null name match what those rows expect.
        const int type = kind == IMAGE_SYSTEM        ? info.system.device_type
                         : kind == IMAGE_APPLICATION ? info.app.device_type
                                                     : 0;
        const char *found = kind == IMAGE_SYSTEM        ? info.system.device_name
                            : kind == IMAGE_APPLICATION ? info.app.device_name
                                                        : nullptr;
        QCOMPARE(type, QFETCH_REF(int, type));
        // A null name becomes an empty string, which is how the rows write a type that the catalog
        // does not know.
        QCOMPARE(found ? QString::fromUtf8(found) : QString(), name);
        QVERIFY(user.questions.isEmpty());
        QVERIFY(user.warnings.isEmpty());
        // Comes last because found points to a name reached through info.
        clear_image_info(&info);
    }

    // The warning an application gets on system software, the same text the check shows.
    void applicationMisfit_data()
    {
        QTest::addColumn<Bytes>("app");
        QTest::addColumn<QString>("message"); // empty: it fits
        // Exactly the whole area is still a fit; the last row adds one byte to the same size.
        QTest::newRow("fits") << applicationSoftware(APP_START, APP_LENGTH, 32, 1) << "";
        QTest::newRow("132 on 32") << applicationSoftware(APP_START, 0x1000, 132, 1) << "";
        QTest::newRow("other type")
            << applicationSoftware(APP_START, 0x1000, 5, 1)
            << "Тип устройства прикладного ПО не соответствует системному ПО: (Системное ПО: "
               "Контроллер ТВ-32 (32), прикладное ПО: Контроллер ТВ-5 (5))";
        QTest::newRow("other modification")
            << applicationSoftware(APP_START, 0x1000, 32, 2)
            << "Модификация устройства прикладного ПО не соответствует системному ПО: "
               "(Системное ПО: 1, прикладное ПО: 2)";
        // The address has to be equal, not just inside the area: 0x1000 bytes at 0x08020100 would
        // have room there and are refused all the same.
        QTest::newRow("other address")
            << applicationSoftware(APP_START + 0x100, 0x1000, 32, 1)
            << "Прикладное ПО не соответствует системному ПО: ошибка адреса (Системное ПО: "
               "8020000, прикладное ПО: 8020100)";
        QTest::newRow("one byte too large")
            << applicationSoftware(APP_START, APP_LENGTH + 1, 32, 1)
            << "Прикладное ПО не соответствует системному ПО: ошибка размера прикладного ПО "
               "(Системное ПО: 60000, прикладное ПО: 60001)";
    }

    // The texts have no digit in front here, since they come straight from application_misfit and
    // not through the recorded callback.
    void applicationMisfit()
    {
        QFETCH(Bytes, app);
        QFETCH(QString, message);
        OutputCapture quiet;
        image_info system, application;
        // The system side is the same for all rows: type 32, modification 1, with the application
        // area at APP_START.
        const Bytes sys = systemSoftware(versionWord(32, 1, 2, 3));
        read_image_info(sys.data(), sys.size(), 0, kCatalog, 2, &system);
        read_image_info(app.data(), app.size(), 0, kCatalog, 2, &application);
        quiet.stop();
        // Both kinds are settled before the halves that belong to them are handed to the misfit
        // check.
        QCOMPARE(system.kind, int(IMAGE_SYSTEM));
        QCOMPARE(application.kind, int(IMAGE_APPLICATION));
        char text[ASK_MSG_SIZE] = "";
        const int misfit = application_misfit(&system.system, &application.app, text, sizeof(text));
        QCOMPARE(misfit, message.isEmpty() ? 0 : 1);
        // The text is looked at only after a misfit; for an application that fits, the result 0 is
        // the whole answer.
        QCOMPARE(QString::fromUtf8(misfit ? text : ""), message);
        clear_image_info(&system);
        clear_image_info(&application);
    }

    // An image file that cannot be read ends the check with 0 and a line in the log. The two
    // prepared yes answers would let a wrongly asked question pass, so the empty list of questions
    // is checked as well.
    void unreadableImageStops()
    {
        EngineUser &user = EngineUser::reset({1, 1});
        logCallBack = EngineUser::log;
        _askUserCallBack = EngineUser::ask;
        // This content would count as a blank device and bring up its question. That none is asked
        // shows that the image is read before the device contents are judged.
        Bytes device(64, 0xFF);
        OutputCapture quiet;
        QCOMPARE(check_firmware_compatibility("/nonexistent/image.dfu", device.data(),
                                              device.size(), kCatalog, 2),
                 0);
        QVERIFY(user.questions.isEmpty());
        QCOMPARE(user.logs, QStringList{"0 Не удалось прочитать файл /nonexistent/image.dfu"});
    }
};

// The runners are defined in other sources of the same program, so their signatures are repeated
// here and must stay the same as there. A further test class needs both a declaration here and its
// name in the list of the macro below.
int run_TstDfuInfoReaders(int argc, char **argv);   // test_dfu_info_readers.cpp
int run_TstDfuAllowList(int argc, char **argv);     // test_dfu_allow_list.cpp
int run_TstDfuQuestionKinds(int argc, char **argv); // test_dfu_question_kinds.cpp
TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuServiceInfo, run_TstDfuInfoReaders,
                run_TstDfuAllowList, run_TstDfuQuestionKinds)
#include "test_dfu_service_info.moc"
