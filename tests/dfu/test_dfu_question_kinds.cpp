// What the engine's questions and log lines are, as values beside their words: every question
// of the compatibility check arrives with its kind, every log line with what it is for.
#include "capture.h"
#include "dfu_service_log.h"
#include "engine_callbacks.h"
#include "fw_compat.h"
#include "fw_images.h"
#include "fw_info.h"
#include "test_main.h"

#include <QtTest>

// Checks the numeric kind that goes with each question of the compatibility check and each log
// line, so that a receiver need not interpret the wording. Synthetic firmware images go into
// check_image_against_device, EngineUser answers from a prepared queue and records the kinds, and
// the recorded order is compared. Log lines pass through a callback that asks for the current kind
// while it runs. The callbacks are globals, so each test installs those it needs before calling
// the engine.
Q_DECLARE_METATYPE(Bytes)
Q_DECLARE_METATYPE(std::vector<int>)

namespace {

// Lies 0x20000 bytes above 0x08000000, right behind the first region described in the information
// block.
const uint32_t app_start = 0x08020000;

// The information block sits behind 600 bytes of filler, so the check has to search for it and
// cannot expect it at a fixed offset.
Bytes system_software(uint32_t version)
{
    return concat({filler(600),
                   fwinfoBlock(version, 0x1234, 1700000000,
                               {{0x10, 0x08000000, 0x20000}, {0x21, app_start, 0x60000}}),
                   filler(300)});
}

// The length counts bytes including the terminating zero, not letters, which matters for the
// Cyrillic names. The cast only satisfies the field's type; the literals must not be written to.
st_device_name entry(int id, const char *name)
{
    return {id, const_cast<char *>(name), int(strlen(name)) + 1};
}

// The ids match the first number given to versionWord in the rows below. The calls pass the number
// of entries as a literal 2, which has to follow any change here.
const st_device_name catalog[] = {entry(5, "Контроллер ТВ-5"), entry(6, "Контроллер ТВ-6")};

// The log line kinds each callback saw.
std::vector<int> seen_kinds;
// The kind is not among the parameters; it has to be asked for during the call, because it is
// reset afterwards.
void record_kind(const char *, int)
{
    seen_kinds.push_back(dfu_log_line_kind());
}

} // namespace

class TstDfuQuestionKinds : public QObject
{
    Q_OBJECT

private slots:
    // Every question of the check, answered yes throughout: the kinds in the order asked.
    void compatibilityQuestionKinds_data()
    {
        QTest::addColumn<Bytes>("image");
        QTest::addColumn<int>("suffix");
        QTest::addColumn<Bytes>("device");
        QTest::addColumn<std::vector<int>>("kinds");
        const Bytes v123 = system_software(versionWord(5, 1, 2, 3));
        // This row and the next differ only in the address to be erased, and that alone decides
        // which question is asked.
        QTest::newRow("erase of the system software")
            << eraseImage(0x08000000) << 16 << v123 << std::vector<int>{DFU_QUESTION_ERASE_SYSTEM};
        QTest::newRow("erase of the application")
            << eraseImage(app_start) << 16 << v123
            << std::vector<int>{DFU_QUESTION_ERASE_APPLICATION};
        QTest::newRow("image without information")
            << filler(2048) << 0 << v123 << std::vector<int>{DFU_QUESTION_IMAGE_WITHOUT_INFO};
        QTest::newRow("blank device")
            << v123 << 0 << Bytes(4096, 0xFF) << std::vector<int>{DFU_QUESTION_DEVICE_BLANK};
        // The device starts with 64 blank bytes although a complete information block follows, so
        // a blank start takes precedence over a usable block.
        QTest::newRow("write broken off on the device")
            << v123 << 0 << concat({Bytes(64, 0xFF), v123})
            << std::vector<int>{DFU_QUESTION_DEVICE_INCOMPLETE};
        QTest::newRow("device without information")
            << v123 << 0 << filler(4096) << std::vector<int>{DFU_QUESTION_DEVICE_WITHOUT_INFO};
        QTest::newRow("same software")
            << v123 << 0 << v123 << std::vector<int>{DFU_QUESTION_COMPARISON};
        QTest::newRow("other type")
            << system_software(versionWord(6, 1, 2, 3)) << 0 << v123
            << std::vector<int>{DFU_QUESTION_COMPARISON, DFU_QUESTION_OTHER_TYPE};
        QTest::newRow("other modification")
            << system_software(versionWord(5, 2, 2, 3)) << 0 << v123
            << std::vector<int>{DFU_QUESTION_COMPARISON, DFU_QUESTION_OTHER_MODIFICATION};
        QTest::newRow("older version")
            << system_software(versionWord(5, 1, 2, 2)) << 0 << v123
            << std::vector<int>{DFU_QUESTION_COMPARISON, DFU_QUESTION_DOWNGRADE};
        // The order is fixed: the comparison first, then type, modification and version. Going
        // from 1.2.3 to 2.1.0 within the word raises both of the last two.
        QTest::newRow("everything differs")
            << system_software(versionWord(6, 2, 1, 0)) << 0 << v123
            << std::vector<int>{DFU_QUESTION_COMPARISON, DFU_QUESTION_OTHER_TYPE,
                                DFU_QUESTION_OTHER_MODIFICATION, DFU_QUESTION_DOWNGRADE};
    }

    void compatibilityQuestionKinds()
    {
        QFETCH(Bytes, image);
        QFETCH(int, suffix);
        QFETCH(Bytes, device);
        QFETCH(std::vector<int>, kinds);
        // Eight times yes is more than the four questions of the longest row, so the answers
        // cannot run out.
        EngineUser &user = EngineUser::reset(std::deque<int>(8, 1));
        _askUserCallBack = EngineUser::ask;
        _alertMessage = EngineUser::alert;
        OutputCapture quiet;
        QCOMPARE(check_image_against_device(image.data(), image.size(), suffix, device.data(),
                                            device.size(), catalog, 2),
                 1);
        quiet.stop();
        QCOMPARE(user.kinds, kinds);
        QCOMPARE(size_t(user.questions.size()), kinds.size());
    }

    // A "no" to any of them stops the check there, whatever it asked.
    void noStopsAtTheQuestionOfItsKind()
    {
        // The third answer is no. The downgrade question would come fourth, so it must be missing
        // from the kinds although an answer for it is waiting.
        EngineUser &user = EngineUser::reset({1, 1, 0, 1});
        _askUserCallBack = EngineUser::ask;
        const Bytes image = system_software(versionWord(6, 2, 1, 0));
        const Bytes device = system_software(versionWord(5, 1, 2, 3));
        OutputCapture quiet;
        QCOMPARE(check_image_against_device(image.data(), image.size(), 0, device.data(),
                                            device.size(), catalog, 2),
                 0);
        quiet.stop();
        QCOMPARE(user.kinds, (std::vector<int>{DFU_QUESTION_COMPARISON, DFU_QUESTION_OTHER_TYPE,
                                               DFU_QUESTION_OTHER_MODIFICATION}));
    }

    // The log channel says what each line is while the callback has it, and only then.
    void logLineKinds()
    {
        seen_kinds.clear();
        logCallBack = record_kind;
        dfu_log(1, "%s", "state = dfuIDLE");
        dfu_log_as(DFU_LINE_NOTICE, 1, "%s", "Информация: ...");
        dfu_log_as(DFU_LINE_VERIFY_STARTED, 1, "%s", "Проверка записи...");
        // The text contains the word of a notice but is logged without a kind, so it must stay
        // diagnostic: the wording does not decide.
        dfu_log(0, "%s", "Информация in a path: /home/Информация/image.dfu");
        dfu_log_internal_error(7);
        QCOMPARE(seen_kinds,
                 (std::vector<int>{DFU_LINE_DIAGNOSTIC, DFU_LINE_NOTICE, DFU_LINE_VERIFY_STARTED,
                                   DFU_LINE_DIAGNOSTIC, DFU_LINE_DIAGNOSTIC}));
        QCOMPARE(dfu_log_line_kind(), int(DFU_LINE_DIAGNOSTIC));
        logCallBack = nullptr;
        // Without a callback the kind must not stick either, or the next plain line would be taken
        // for a notice.
        dfu_log_as(DFU_LINE_NOTICE, 1, "%s", "nobody listens");
        QCOMPARE(dfu_log_line_kind(), int(DFU_LINE_DIAGNOSTIC));
    }
};

TOVRA_TEST_CLASS_RUNNER(TstDfuQuestionKinds)
#include "test_dfu_question_kinds.moc"
