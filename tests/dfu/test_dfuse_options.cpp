// DfuSe option texts: address, length and modifiers.
#include "capture.h"
#include "dfuse.h"
#include "test_main.h"

#include <QtTest>

// Feeds option texts to the DfuSe option parser and compares the resulting settings and the error
// output with a table of expected values. QtTest calls each _data slot first and then the slot of
// the same name once per row. The parser keeps its results in state that outlives a call, and a
// further text adds to it, so the tests clear that state before they parse.
// dfuse_image_options_refusal is checked against the same state: it judges a text and must leave
// the stored settings as they were.
class TstDfuseOptions : public QObject
{
    Q_OBJECT

private slots:
    void parse_data()
    {
        // The values streamed into a row are matched to the columns by position and type, so a new
        // column needs a value in every row, and an address needs the u suffix to be a uint.
        QTest::addColumn<QString>("text");
        QTest::addColumn<uint>("address");
        QTest::addColumn<int>("present");
        QTest::addColumn<int>("length");
        QTest::addColumn<int>("force");
        QTest::addColumn<int>("leave");
        QTest::addColumn<int>("unprotect");
        QTest::addColumn<int>("massErase");
        QTest::addColumn<int>("willReset");
        QTest::addColumn<QString>("err");
        // clang-format off
        QTest::newRow("empty") << "" << 0u << 1 << 0 << 0 << 0 << 0 << 0 << 0 << "";
        QTest::newRow("address leave") << "0x08000000:leave" << 0x08000000u << 1 << 0 << 0 << 1 << 0 << 0 << 0 << "";
        // A text that starts with the colon carries no address, so present stays 0. The empty text
        // above differs: it counts as address 0 with present 1.
        QTest::newRow("leave only") << ":leave" << 0u << 0 << 0 << 0 << 1 << 0 << 0 << 0 << "";
        QTest::newRow("length") << "0x08000000:16384" << 0x08000000u << 1 << 16384 << 0 << 0 << 0 << 0 << 0 << "";
        QTest::newRow("hex length") << "0x08000000:0x100000" << 0x08000000u << 1 << 0x100000 << 0 << 0 << 0 << 0 << 0 << "";
        // force is a counter, not a flag: two mentions give 2.
        QTest::newRow("force twice") << "0x08000000:force:force" << 0x08000000u << 1 << 0 << 2 << 0 << 0 << 0 << 0 << "";
        QTest::newRow("all modifiers") << "0x08000000:force:mass-erase:unprotect:will-reset:leave"
            << 0x08000000u << 1 << 0 << 1 << 1 << 1 << 1 << 1 << "";
        QTest::newRow("decimal address") << "134217728" << 0x08000000u << 1 << 0 << 0 << 0 << 0 << 0 << 0 << "";
        // A leading zero selects base 8, so "010" is 8 and not 10.
        QTest::newRow("octal address") << "010" << 8u << 1 << 0 << 0 << 0 << 0 << 0 << 0 << "";
        QTest::newRow("invalid address") << "0x8000000x" << 0u << 0 << 0 << 0 << 0 << 0 << 0 << 0
            << "Invalid dfuse address: 0x8000000x\n";
        // Once the address fails, the rest is not looked at: leave stays 0 and the message quotes
        // the whole text.
        QTest::newRow("invalid address keeps modifiers out") << "0x8000000x:leave" << 0u << 0 << 0 << 0 << 0 << 0 << 0 << 0
            << "Invalid dfuse address: 0x8000000x:leave\n";
        QTest::newRow("invalid modifier") << "0x08000000:bogus" << 0x08000000u << 1 << 0 << 0 << 0 << 0 << 0 << 0
            << "Invalid dfuse modifier: bogus\n";
        // Parsing stops at the first bad modifier. What came before it is kept (leave is 1), what
        // follows is dropped (force is 0), and the message shows the remaining text from the bad
        // word on.
        QTest::newRow("modifier before bad one") << "0x08000000:leave:bogus:force" << 0x08000000u << 1 << 0 << 0 << 1 << 0 << 0 << 0
            << "Invalid dfuse modifier: bogus:force\n";
        QTest::newRow("keyword with tail") << "0x08000000:forcex" << 0x08000000u << 1 << 0 << 0 << 0 << 0 << 0 << 0
            << "Invalid dfuse modifier: forcex\n";
        // An abbreviation selects its keyword and never reads past the text.
        QTest::newRow("abbreviation at end") << "0x08000000:f" << 0x08000000u << 1 << 0 << 1 << 0 << 0 << 0 << 0 << "";
        // The number after an abbreviated keyword is still read as the length: "l" sets leave,
        // then "16" sets length 16.
        QTest::newRow("abbreviation then more") << "0x08000000:l:16" << 0x08000000u << 1 << 16 << 0 << 1 << 0 << 0 << 0 << "";
        QTest::newRow("negative length") << "0x08000000:-5" << 0x08000000u << 1 << 0 << 0 << 0 << 0 << 0 << 0
            << "Invalid dfuse modifier: -5\n";
        // 0x100000000 needs 33 bits. It is refused instead of being cut down to address 0.
        QTest::newRow("address too wide") << "0x100000000" << 0u << 0 << 0 << 0 << 0 << 0 << 0 << 0
            << "Invalid dfuse address: 0x100000000\n";
        // clang-format on
    }

    void parse()
    {
        QFETCH(QString, text);
        QFETCH(uint, address);
        QFETCH(int, present);
        QFETCH(int, length);
        QFETCH(int, force);
        QFETCH(int, leave);
        QFETCH(int, unprotect);
        QFETCH(int, massErase);
        QFETCH(int, willReset);
        QFETCH(QString, err);
        // Without this the rows would add up: after "force twice" the next row would find force at
        // 3 instead of 1.
        public_dfuse_clear_options();
        std::string t = text.toStdString();
        OutputCapture cap;
        dfuse_parse_options(t.c_str());
        cap.stop();
        struct dfuse_options o = dfuse_get_options();
        QCOMPARE(o.address, uint32_t(address));
        QCOMPARE(o.address_present, present);
        QCOMPARE(o.length, length);
        QCOMPARE(get_dfuse_length(), length);
        QCOMPARE(o.force, force);
        QCOMPARE(get_dfuse_force(), force);
        QCOMPARE(o.leave, leave);
        QCOMPARE(o.unprotect, unprotect);
        QCOMPARE(o.mass_erase, massErase);
        QCOMPARE(o.will_reset, willReset);
        // An exact comparison, so a row with an empty err also demands that nothing was printed.
        QCOMPARE(cap.err(), err.toStdString());
    }

    // What an image write takes from an option text: an address, a length, force and leave;
    // read unprotect, mass erase and will-reset are named and refused, as is a text that
    // cannot be read.
    void imageOptions_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("reason"); // empty: taken
        const QString only = ". Образ записывается только по адресу и с проверкой записи.";
        QTest::newRow("address") << "0x08000000" << "";
        QTest::newRow("address and length") << "0x08008000:4096" << "";
        QTest::newRow("force and leave") << "0x08000000:force:leave" << "";
        QTest::newRow("abbreviated force") << "0x08000000:fo" << "";
        QTest::newRow("read unprotect")
            << "0x08000000:unprotect:force"
            << "Недопустимые параметры записи образа: unprotect" + only;
        // The refusal spells the keywords out and lists them in its own order, not in the order w,
        // m, u of the text.
        QTest::newRow("all three, abbreviated")
            << "0x08000000:w:m:u"
            << "Недопустимые параметры записи образа: unprotect, mass-erase, will-reset" + only;
        QTest::newRow("will-reset") << ":will-reset"
                                    << "Недопустимые параметры записи образа: will-reset" + only;
        QTest::newRow("address too wide")
            << "0xFFFFFFFFFF" << "Неверные параметры записи \"0xFFFFFFFFFF\": адрес или модификатор не распознан. "
               "Файл не записан.";
        QTest::newRow("bad modifier")
            << "0x08000000:bogus" << "Неверные параметры записи \"0x08000000:bogus\": адрес или модификатор не распознан. "
               "Файл не записан.";
    }

    void imageOptions()
    {
        QFETCH(QString, text);
        QFETCH(QString, reason);
        public_dfuse_clear_options();
        // Leaves a known address and leave flag behind, both different from what the rows would
        // set, so that any trace of the checked text shows up below.
        dfuse_parse_options("0x08004000:leave");
        const std::string t = text.toStdString();
        std::string got;
        OutputCapture cap;
        const int result = dfuse_image_options_refusal(t.c_str(), got);
        cap.stop();
        QCOMPARE(result, reason.isEmpty() ? 0 : -1);
        QCOMPARE(QString::fromStdString(got), reason);
        // Read on its own: the options set stay as they were, and nothing is printed.
        struct dfuse_options o = dfuse_get_options();
        QCOMPARE(o.address, 0x08004000u);
        QCOMPARE(o.leave, 1);
        QCOMPARE(o.unprotect + o.mass_erase + o.will_reset + o.force, 0);
        QCOMPARE(cap.err(), std::string());
    }

    void optionsAddUpUntilCleared()
    {
        public_dfuse_clear_options();
        // The second text has no address and must not wipe the first one's; force is counted
        // across both calls, 1 + 1 = 2.
        dfuse_parse_options("0x08000000:force");
        dfuse_parse_options(":leave:force");
        struct dfuse_options o = dfuse_get_options();
        QCOMPARE(o.address, 0x08000000u);
        QCOMPARE(o.force, 2);
        QCOMPARE(o.leave, 1);
        public_dfuse_clear_options();
        o = dfuse_get_options();
        QCOMPARE(o.address_present, 0);
        QCOMPARE(o.force, 0);
        QCOMPARE(o.leave, 0);
    }
};

// The moc output is included below because the Q_OBJECT class is defined in this source file;
// without it the class has no meta-object through which QtTest finds its slots.
TOVRA_TEST_MAIN(NoApplication, NoSetup, TstDfuseOptions)
#include "test_dfuse_options.moc"
