#pragma once

#include "stage_progress.h"
#include "transfer_progress.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// What a question asks, whatever its words. Whoever answers for the user (the command-line
// tool, a test) answers by the kind; the text is for display only and may be reworded freely.
enum class QuestionKind
{
    // The compatibility check of a write, asked by the DFU engine (dfu_question).
    EraseSystem,              // "Вы стираете системное ПО, продолжить?"
    EraseApplication,         // "Вы стираете прикладное ПО, продолжить?"
    ImageWithoutInformation,  // the image carries no information block
    DeviceWithoutSoftware,    // the device's flash is blank
    DeviceSoftwareIncomplete, // its system software is missing or its write was broken off
    DeviceWithoutInformation, // the device's software carries no information block
    SystemSoftwareComparison, // the new and the current system software side by side
    OtherDeviceType,          // "Несоответствие типа устройства ..."
    OtherModification,        // "Несоответствие модификации устройства ..."
    Downgrade,                // "... системное ПО более ранней версии ..."
    // The run's retry question ("Повторить / Пропустить / Отмена", RetryButton), by what
    // failed: the device was not found in its boot loader, it did not come up on the network,
    // or any other step failed.
    RetryNotInBootloader,
    RetryNotOnNetwork,
    RetryFailedStep,
    // The run's continue question ("... Продолжить загруку компонентов?"): a component's
    // folder or image is missing from the package, or the backup before an installation was
    // not written.
    ContinueAfterMissingImage,
    ContinueAfterFailedBackup,
    // The configuration-file step: the device's copy differs (ConfigurationButton); then, after
    // the merge program, whether to write its result, or the package's copy after all.
    ConfigurationDiffers,
    WriteEditedConfiguration,
    OverwriteUneditedConfiguration,
    // Asked by the window before a run: the device was found in its boot loader and off the
    // network (a run cut off there), so the writes over USB would come first; and several
    // devices on USB. The command-line tool decides these by its flags without asking.
    StartFromBootloader,
    SeveralDevices,
};

// The retry questions, the device missing or not.
bool is_retry(QuestionKind kind);
bool is_device_missing(QuestionKind kind);

// The buttons of the retry question, by index.
enum RetryButton
{
    RetryAgain = 0,  // "Повторить"
    RetrySkip = 1,   // "Пропустить"
    RetryCancel = 2, // "Отмена", also its escape
};

// The buttons of the configuration question, by index.
enum ConfigurationButton
{
    ConfigurationOverwrite = 0, // "Перезаписать"
    ConfigurationEdit = 1,      // "Редактировать"
    ConfigurationKeep = 2,      // "Пропустить", also its escape
};

// A button of a question, in the order shown. A rejecting button is what closing the question
// may press; one with a warning icon carries the style's warning sign; the default one is what
// Enter presses (without one, the style decides).
struct AnswerButton
{
    QString text;
    bool rejects = false;
    bool warning_icon = false;
    bool is_default = false;
};

// The answer to a yes/no question.
enum class Reply
{
    Yes,
    No,
    NoOneToAsk, // nobody was there to answer: taken as "Нет", and the run stops after it
};

// What choose() returns when nobody was there to answer: the asker takes the escape button's
// way, and the run stops after it.
constexpr int no_one_to_ask = -2;

// The questions of a run. The window asks them with its message boxes; a test or the
// command-line tool answers them itself, by their kind. Asked on the thread of the job run.
class JobRunQuestions
{
public:
    virtual ~JobRunQuestions() = default;

    // A choice between buttons: the index of the one pressed, or no_one_to_ask; closing the
    // question presses `escape` (-1: it cannot be closed without a button).
    virtual int choose(QuestionKind kind, const QString &title, const QString &text,
                       const QList<AnswerButton> &buttons, int escape) = 0;
    // The same choice with more to read before choosing (the lines in which two files differ,
    // say). Who answers by the question alone gets the question alone.
    virtual int chooseWithDetails(QuestionKind kind, const QString &title, const QString &text,
                                  const QString & /*details*/, const QList<AnswerButton> &buttons,
                                  int escape)
    {
        return choose(kind, title, text, buttons, escape);
    }
    // The "Внимание!" question with "Да"/"Нет", "Нет" being the default.
    virtual Reply confirm(QuestionKind kind, const QString &title, const QString &question,
                          bool warning) = 0;
    // A plain "Да"/"Нет" question, "Нет" being the default.
    virtual Reply askYesNo(QuestionKind kind, const QString &title, const QString &question) = 0;
    // A message the user acknowledges.
    virtual void inform(const QString &text, bool warning) = 0;
};

// How a run ended.
enum class RunEnd
{
    Done,       // every step done
    Failed,     // steps failed or were skipped (RunOutcome::failed)
    Cancelled,  // the user stopped it: "Отмена" or "Нет" to one of its questions, an interruption
    NoOneToAsk, // a question no one was there to answer (RunOutcome::unanswered) stopped it
    Refused,    // the plan was refused before the device was touched
    NoDevice,   // the device it asked for was not there, and no one was there to bring it
};

// The end's word where it is stored or printed for scripts (the history, the tool's JSON).
const char *run_end_name(RunEnd end);

// A run's end and what it made, told to its answerer at the end (runEnded).
struct RunOutcome
{
    RunEnd end = RunEnd::Done;
    // What failed, was skipped or cancelled, as its last line lists it (display texts).
    QStringList failed;
    QString last_line;
    // The question no one answered, when that stopped the run, and its text without markup.
    std::optional<QuestionKind> unanswered;
    QString unanswered_text;
    // Products: the backup archives written, in order, and the folder they are in; a backup
    // that holds the system software alone (the device was in its boot loader, off the
    // network).
    QStringList archives;
    QString backup_folder;
    bool flash_only = false;
    // A run stopped after its current step (cancelRest): what it left undone, in the words of
    // its last line ("не установлено: прикладное ПО, Web интерфейс, настройки").
    QStringList not_done;
};

// Everything else a run tells its user: log lines and progress. log() and diagnostic() may
// come from any thread (the DFU worker, the archive writer); the rest on the run's thread.
class JobRunAnswerer : public JobRunQuestions
{
public:
    // A line of the operation log: blue when success, red otherwise.
    virtual void log(const QString &line, bool success) = 0;
    // A diagnostic line (shown only on request, always in the log file).
    virtual void diagnostic(const QString &line) = 0;

    // The progress display: a bar with its label.
    virtual void progressBusy() = 0;                      // a bar without end, shown
    virtual void progressStart(const QString &label) = 0; // label and bar at 0, both shown
    virtual void progressLabel(const QString &label) = 0; // new label, bar back at 0
    virtual void progressValue(qint64 value, qint64 maximum) = 0;
    virtual void progressStep(int step) = 0; // a DFU command's steps, 25 at its end
    virtual void progressPercent(const QString &label, int percent) = 0; // both shown
    virtual void progressBarHide() = 0;                                  // the bar only
    virtual void progressHide() = 0;                                     // bar and label
    // An FTP session's files and bytes as it goes, from its start (after progressBusy) to its
    // end (`over`); the per-file calls above come meanwhile too. Not shown: nothing happens.
    virtual void progressTransfer(const TransferProgress &) {}
    // A DFU command's stage by its bytes, each time its per cent changes (the steps of
    // progressStep come meanwhile too). Not shown: nothing happens.
    virtual void progressStage(const StageProgress &) {}

    // The queue of the run has changed (a job started, the run ended).
    virtual void jobsChanged() = 0;
    // The installation of a package has ended: its options may be chosen again.
    virtual void optionsAgain() = 0;
    // The user asked to leave during a run, which was then stopped after its current step; it
    // has ended now, so may the program.
    virtual void leaveNow() = 0;
    // The run has ended, after its last line; or its plan was refused before it began
    // (RunEnd::Refused).
    virtual void runEnded(const RunOutcome &outcome) = 0;
};

// A question's text as a line: without the markup the window shows it with.
QString plain_text(const QString &html);
