// The tool's answers by the kind of a question alone: every kind asked in words that would
// mislead a reader of the words (the comparison's "Продолжить?" for a downgrade, the
// configuration question's words for an erase), under the command lines that answer it and
// those that do not; the flag that answers each kind; the exit status of each way a run ends.

#include "cli_answerer.h"
#include "cli_options.h"
#include "test_main.h"

#include <QtTest>

// Puts CliAnswerer, answering_flag and exit_status to the test directly, in this process, without
// starting the tool. Each _data slot fills a table that Qt Test feeds row by row to the slot of
// the same name. For the answers, that slot parses the row's command line with options_of, builds
// an answerer from it and asks one kind of question in each misleading wording, expecting the same
// answer throughout. The tables fix which answer is right, while everyKindIgnoresItsWords only
// checks that the answer stays put. The metatype declarations let the question kind, the reply and
// the run's end be used as table columns.
Q_DECLARE_METATYPE(QuestionKind)
Q_DECLARE_METATYPE(Reply)
Q_DECLARE_METATYPE(RunEnd)

namespace {

// Written out by hand: a new kind is covered by everyKindIgnoresItsWords only once it is listed
// here.
const QList<QuestionKind> all_kinds = {
    QuestionKind::EraseSystem,
    QuestionKind::EraseApplication,
    QuestionKind::ImageWithoutInformation,
    QuestionKind::DeviceWithoutSoftware,
    QuestionKind::DeviceSoftwareIncomplete,
    QuestionKind::DeviceWithoutInformation,
    QuestionKind::SystemSoftwareComparison,
    QuestionKind::OtherDeviceType,
    QuestionKind::OtherModification,
    QuestionKind::Downgrade,
    QuestionKind::RetryNotInBootloader,
    QuestionKind::RetryNotOnNetwork,
    QuestionKind::RetryFailedStep,
    QuestionKind::ContinueAfterMissingImage,
    QuestionKind::ContinueAfterFailedBackup,
    QuestionKind::ConfigurationDiffers,
    QuestionKind::WriteEditedConfiguration,
    QuestionKind::OverwriteUneditedConfiguration,
    QuestionKind::StartFromBootloader,
    QuestionKind::SeveralDevices,
};

// Words that a reader of words would answer otherwise.
const char *const misleading[] = {
    "<h4>Продолжить?<h4>",
    "Файлы настройки network.cfg имеют отличия.",
    "Вы стираете системное ПО, продолжить?",
    "Вы пытаетесь установить системное ПО более ранней версии, продолжить?",
    "Несоответствие типа устройства, продолжить?",
    "Переведите устройство в режим обновления ПО и нажмите кнопку 'Повторить'.",
};

// Splits on single spaces, so an argument in a table row cannot itself contain a space, and a
// doubled space would hand the parser an empty argument.
CliOptions options_of(const QString &line)
{
    const CliParse parsed = parse_cli(line.split(' '));
    // A line that does not parse is a mistake in the table, not a result to compare, so it ends
    // the whole test program. QVERIFY would not compile here, as it returns without a value.
    if (!parsed.error.isEmpty())
        qFatal("%s: %s", qPrintable(line), qPrintable(parsed.error));
    return parsed.options;
}

// In both lists the button marked true is the last one, index 2, and the tests pass that same 2 as
// the last argument of choose(). Adding or moving a button means changing both together.
const QList<AnswerButton> retry_buttons = {{"Повторить"}, {"Пропустить"}, {"Отмена", true}};
const QList<AnswerButton> configuration_buttons = {
    {"Перезаписать"}, {"Редактировать"}, {"Пропустить", true}};

} // namespace

// Qt Test pairs a slot with its table by name alone, so a slot and its _data partner have to be
// renamed together, or QFETCH finds no data.
class TestCliAnswers : public QObject
{
    Q_OBJECT

private slots:
    // The yes/no questions.
    void yesNoByKind_data()
    {
        // The column names and types must match the QFETCH lines of yesNoByKind, and the values of
        // a row must be streamed in this same order.
        QTest::addColumn<QuestionKind>("kind");
        QTest::addColumn<QString>("line");
        QTest::addColumn<Reply>("reply");
        const QString install = "install package.zip";
        const Reply yes = Reply::Yes, none = Reply::NoOneToAsk;
        // The typed parameters make every value arrive in its column's exact type, which Qt Test
        // insists on.
        auto row = [](const char *name, QuestionKind kind, const QString &line, Reply reply) {
            QTest::newRow(name) << kind << line << reply;
        };
        // The general --yes does not cover a downgrade; only the flag made for it does.
        row("downgrade, --yes", QuestionKind::Downgrade, install + " --yes", none);
        row("downgrade, --allow-downgrade", QuestionKind::Downgrade, install + " --allow-downgrade",
            yes);
        // Flags do not add up: --yes together with the flag of another danger still leaves the
        // downgrade unanswered.
        row("downgrade, --allow-other-type", QuestionKind::Downgrade,
            install + " --yes --allow-other-type", none);
        row("other type, --yes", QuestionKind::OtherDeviceType, install + " --yes", none);
        row("other type, --allow-other-type", QuestionKind::OtherDeviceType,
            install + " --allow-other-type", yes);
        row("other type, --allow-downgrade", QuestionKind::OtherDeviceType,
            install + " --yes --allow-downgrade", none);
        // A different modification shares its flag with a different device type; there is no
        // separate one.
        row("other modification, --yes", QuestionKind::OtherModification, install + " --yes", none);
        row("other modification, --allow-other-type", QuestionKind::OtherModification,
            install + " --allow-other-type", yes);
        row("erase of the system, install --yes", QuestionKind::EraseSystem, install + " --yes",
            yes);
        row("erase of the system, install", QuestionKind::EraseSystem, install, none);
        // The erase command is its own consent: the same question that needs --yes during an
        // install is answered here without any flag.
        row("erase of the system, erase", QuestionKind::EraseSystem, "erase system package.zip",
            yes);
        row("erase of the application, erase", QuestionKind::EraseApplication,
            "erase app package.zip", yes);
        row("erase of the application, install", QuestionKind::EraseApplication,
            install + " --allow-downgrade --allow-other-type", none);
        // Each of these kinds gets two rows: --yes alone answers it, and the other answering flags
        // together, without --yes, do not.
        for (QuestionKind kind :
             {QuestionKind::ImageWithoutInformation, QuestionKind::DeviceWithoutSoftware,
              QuestionKind::DeviceSoftwareIncomplete, QuestionKind::DeviceWithoutInformation,
              QuestionKind::SystemSoftwareComparison}) {
            const QByteArray k = QByteArray::number(int(kind));
            // newRow copies the name, so the temporary byte array only has to live until the end
            // of this statement.
            row(("check " + k + ", --yes").constData(), kind, install + " --yes", yes);
            row(("check " + k + ", none").constData(), kind,
                install + " --allow-downgrade --allow-other-type --config overwrite", none);
        }
        // Going on without the backup or a component, or the merge program's questions: no
        // flag answers them.
        for (QuestionKind kind :
             {QuestionKind::ContinueAfterMissingImage, QuestionKind::ContinueAfterFailedBackup,
              QuestionKind::WriteEditedConfiguration, QuestionKind::OverwriteUneditedConfiguration,
              QuestionKind::StartFromBootloader, QuestionKind::SeveralDevices}) {
            const QByteArray k = QByteArray::number(int(kind));
            // The last two kinds do have a flag in flagOfEachKind, yet the answerer itself still
            // replies NoOneToAsk to them with those flags given.
            row(("other " + k).constData(), kind,
                install + " --yes --allow-downgrade --allow-other-type --config overwrite "
                          "--allow-several-devices",
                none);
        }
    }

    void yesNoByKind()
    {
        QFETCH(QuestionKind, kind);
        QFETCH(QString, line);
        QFETCH(Reply, reply);
        const CliOptions options = options_of(line);
        CliOutput out(true);
        // One answerer serves all the wordings of a row, so an earlier question must not change a
        // later answer either.
        CliAnswerer answerer(options, out);
        for (const char *words : misleading) {
            // Both ways of asking a yes/no question must agree for the same kind. The last
            // argument is true here and false in everyKindIgnoresItsWords.
            QCOMPARE(answerer.confirm(kind, "Предупреждение", words, true), reply);
            QCOMPARE(answerer.askYesNo(kind, "Выбор действия", words), reply);
        }
    }

    // The choices: the retry question has no one to answer it; the configuration question is
    // answered by --config.
    void choiceByKind_data()
    {
        QTest::addColumn<QuestionKind>("kind");
        QTest::addColumn<QString>("line");
        // Either the index of the expected button or no_one_to_ask. The column is an int, hence
        // the casts of the configuration constants in the rows.
        QTest::addColumn<int>("index");
        const QString install = "install package.zip --yes";
        QTest::newRow("configuration, keep")
            << QuestionKind::ConfigurationDiffers << install + " --config keep"
            << int(ConfigurationKeep);
        QTest::newRow("configuration, overwrite")
            << QuestionKind::ConfigurationDiffers << install + " --config overwrite"
            << int(ConfigurationOverwrite);
        // The common part of the line already holds --yes, so this row shows that --yes does not
        // choose what happens to the configuration.
        QTest::newRow("configuration, no --config")
            << QuestionKind::ConfigurationDiffers << install << no_one_to_ask;
        // The line carries --config overwrite on purpose: the choice made for the configuration
        // must not be taken as the answer to a retry question.
        for (QuestionKind kind : {QuestionKind::RetryNotInBootloader,
                                  QuestionKind::RetryNotOnNetwork, QuestionKind::RetryFailedStep})
            QTest::newRow(QByteArray("retry " + QByteArray::number(int(kind))).constData())
                << kind << install + " --config overwrite" << no_one_to_ask;
    }

    void choiceByKind()
    {
        QFETCH(QuestionKind, kind);
        QFETCH(QString, line);
        QFETCH(int, index);
        CliOutput out(true);
        CliAnswerer answerer(options_of(line), out);
        const QList<AnswerButton> buttons =
            kind == QuestionKind::ConfigurationDiffers ? configuration_buttons : retry_buttons;
        for (const char *words : misleading)
            QCOMPARE(answerer.choose(kind, "Выбор действия", words, buttons, 2), index);
    }

    // Every kind is answered the same whatever its words.
    void everyKindIgnoresItsWords()
    {
        // A mixed line, so that both answered and unanswered kinds occur: a downgrade gets Yes,
        // while another device type has no flag here and gets NoOneToAsk.
        const CliOptions options =
            options_of("install package.zip --yes --allow-downgrade --config keep");
        CliOutput out(true);
        CliAnswerer answerer(options, out);
        for (QuestionKind kind : all_kinds) {
            const Reply first = answerer.confirm(kind, "Предупреждение", misleading[0], false);
            // Every kind is offered the configuration buttons, even an erase, so the buttons
            // cannot be what tells the kinds apart.
            const int chosen =
                answerer.choose(kind, "Выбор действия", misleading[0], configuration_buttons, 2);
            // Starts again with the first wording, so asking the very same question twice is
            // checked as well.
            for (const char *words : misleading) {
                QCOMPARE(answerer.confirm(kind, "Предупреждение", words, false), first);
                QCOMPARE(answerer.choose(kind, "Выбор действия", words, configuration_buttons, 2),
                         chosen);
            }
        }
    }

    void flagOfEachKind_data()
    {
        QTest::addColumn<QuestionKind>("kind");
        QTest::addColumn<QString>("flag");
        QTest::newRow("downgrade") << QuestionKind::Downgrade << "--allow-downgrade";
        QTest::newRow("other type") << QuestionKind::OtherDeviceType << "--allow-other-type";
        QTest::newRow("other modification")
            << QuestionKind::OtherModification << "--allow-other-type";
        QTest::newRow("configuration")
            << QuestionKind::ConfigurationDiffers << "--config keep|overwrite";
        QTest::newRow("comparison") << QuestionKind::SystemSoftwareComparison << "--yes";
        QTest::newRow("erase") << QuestionKind::EraseSystem << "--yes";
        QTest::newRow("blank device") << QuestionKind::DeviceWithoutSoftware << "--yes";
        QTest::newRow("from the boot loader") << QuestionKind::StartFromBootloader << "--yes";
        QTest::newRow("several devices")
            << QuestionKind::SeveralDevices << "--allow-several-devices";
        // An empty string means that no flag answers the kind, which agrees with the NoOneToAsk
        // and no_one_to_ask rows of the tables above.
        QTest::newRow("failed backup") << QuestionKind::ContinueAfterFailedBackup << "";
        QTest::newRow("missing image") << QuestionKind::ContinueAfterMissingImage << "";
        QTest::newRow("retry") << QuestionKind::RetryFailedStep << "";
    }

    void flagOfEachKind()
    {
        QFETCH(QuestionKind, kind);
        QFETCH(QString, flag);
        QCOMPARE(answering_flag(kind), flag);
    }

    // The exit status by the run's end, never by its words.
    void exitStatus_data()
    {
        QTest::addColumn<RunEnd>("end");
        QTest::addColumn<int>("unanswered"); // a QuestionKind, -1 for none
        QTest::addColumn<int>("status");
        QTest::newRow("done") << RunEnd::Done << -1 << int(ExitDone);
        QTest::newRow("failed") << RunEnd::Failed << -1 << int(ExitFailed);
        QTest::newRow("cancelled") << RunEnd::Cancelled << -1 << int(ExitFailed);
        QTest::newRow("refused") << RunEnd::Refused << -1 << int(ExitRefused);
        // The end decides here although a question is left unanswered too: NoDevice gives
        // ExitNoDevice.
        QTest::newRow("no device")
            << RunEnd::NoDevice << int(QuestionKind::RetryNotInBootloader) << int(ExitNoDevice);
        // With NoOneToAsk the end alone is not enough and the unanswered kind picks the status: a
        // downgrade gives ExitRefused, a failed step that could not be retried gives ExitFailed.
        QTest::newRow("no one to ask the downgrade")
            << RunEnd::NoOneToAsk << int(QuestionKind::Downgrade) << int(ExitRefused);
        QTest::newRow("no one to ask the configuration")
            << RunEnd::NoOneToAsk << int(QuestionKind::ConfigurationDiffers) << int(ExitRefused);
        QTest::newRow("no one to retry a failed step")
            << RunEnd::NoOneToAsk << int(QuestionKind::RetryFailedStep) << int(ExitFailed);
    }

    void exitStatus()
    {
        QFETCH(RunEnd, end);
        QFETCH(int, unanswered);
        QFETCH(int, status);
        RunOutcome o;
        o.end = end;
        // For -1 the field keeps its default. The test is >= 0, not > 0, because a kind may have
        // the value 0.
        if (unanswered >= 0)
            o.unanswered = QuestionKind(unanswered);
        // The words of the last line play no part.
        for (const char *line : {"Загрузка завершена.", "Загрузка завершена с ошибками: x.", ""}) {
            // Only the words change between the rounds. The row "failed", for example, must give
            // ExitFailed even when the last line reports a finished download.
            o.last_line = line;
            QCOMPARE(exit_status(o), status);
        }
    }
};

TOVRA_TEST_MAIN(QCoreApplication, PrivateHomeRussianQt, TestCliAnswers)
#include "test_cli_answers.moc"
