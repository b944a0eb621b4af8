#pragma once

#include "job_run_answerer.h"

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

#include <atomic>

class Dfu_lib;

// Runs one DFU command of the window on a thread of its own and turns the engine's callbacks
// into signals. "Upload" here is PC to device, "download" device to PC.
class DfuThread : public QThread
{
    Q_OBJECT

public:
    enum DfuCommand { Download = 0, Upload = 1, LeaveDfu = 2 };
    Q_ENUM(DfuCommand)

    DfuThread();
    ~DfuThread() override;

    void download(QString fileName);
    void upload(QString fileName, QString address);
    // no_software: the system software was erased on purpose, so the boot loader coming back
    // is the expected end of the leave, not a failure. in_bootloader: the device fell off the
    // bus in its boot loader (deviceFellOff) and has not been seen since; not found, it is
    // waited for while it re-enumerates.
    void leave_dfu(bool no_software = false, bool in_bootloader = false);
    // How long a device that should be in its boot loader is waited for by the leave.
    static constexpr int return_wait_ms = 5000;
    // The answer to the question that is open; ignored when none is.
    void setAskUserResult(int result);
    // The question that is open went without an answer (nobody was there to give one): "no",
    // and the check's refusal says so instead of naming the user.
    void setAskUnanswered();
    // What the question that is open asks.
    QuestionKind openQuestionKind();
    // Ends an open question with "no" and makes the run stop before it writes anything
    // more. Final.
    void cancel();

signals:
    void logSignal(QString msg, bool success);
    void logToFileSignal(QString strMsg);
    void progressBarStepSignal(int value);
    // Texts are handed over as copies: the engine reuses its buffers at once.
    void askUserSignal(QString msg, bool alert);
    void alertUserSignal(QString msg, bool alert);
    void processEnded(bool res);
    // The write failed in a way another try can mend (the read-back differs, the device
    // left the bus): the command has ended, the window asks whether to write again.
    void retryAsked(QString message);
    void fileProcessChanged();
    // The size of the device's memory, as the size query of a write found it.
    void flashLengthKnown(int bytes);
    // The DfuSe layout text of the memory whose whole flash was just read ("" for none).
    void memoryLayoutKnown(QString layout);
    // This command switched a device that ran its application into its boot loader.
    void deviceDetached();
    // While the command waits for that device to be back in its boot loader: what is left of
    // the longest wait and its length, in milliseconds; (0, 0) once it is over.
    void deviceWait(int left_ms, int limit_ms);
    // The leave found the device in this mode (a DFU_MODE_... code) before it sent anything.
    void deviceModeFound(int mode);
    // The leave request was answered by the device leaving the bus, and it stayed away.
    void deviceLeft();
    // The device fell off the bus during this command (the engine says so): it is not where
    // anything sent it.
    void deviceFellOff();
    // The written image is being read back and compared.
    void verifyStarted();
    // The bytes done of a stage of the transfer (dfu_stage, dfu_stage_bytes.h) and its total
    // (0: not known).
    void stageBytes(int stage, qint64 done, qint64 total);
    // The leave request is about to be sent.
    void leaving();
    // The device left the bus while the image was read back: all of it was written, none of it
    // checked (retryAsked follows).
    void writeUnverified();

protected:
    void run() override;

private:
    bool refusedWhileRunning();
    bool isCancelled();
    void leave();
    // The device's mode once it is back on the bus, or DFU_MODE_NONE when it is not back
    // within return_wait_ms (or the command is cancelled).
    int waitForReturn(Dfu_lib &dfu, void (*log)(const char *, int));
    // Why a compatibility check stopped, for the window and the tool.
    QString checkStopText(Dfu_lib &dfu) const;
    // The line that says why a transfer failed, as the engine named it; empty when it did not.
    static QString failureReason(Dfu_lib &dfu);
    // The engine's cause of the last failure as a red line, when it kept one.
    void sayCause(Dfu_lib &dfu);
    void startCommand();
    void toLogStr(const char *msg, int success);
    void progressBarChangeStep(int step);
    void detachWait(uint32_t left_ms, uint32_t limit_ms);
    int askUser(const char *msg, bool alert, int kind);
    void alertUser(const char *msg, bool alert);
    // The image is written as a raw image at the address (a ".bin" file).
    bool rawImage() const;
    // Whether the device takes the image, seen from its descriptors (DFU_TRANSFER_...); a
    // refusal is said and ends the command.
    int judgeTransfer(Dfu_lib *dfu, void (*log)(const char *, int));
    void file_download_process(int binary, Dfu_lib *dfu, void (*c)(const char *, int),
                               void (*c2)(int));
    bool file_upload_process(Dfu_lib *dfu, void (*c)(const char *, int), void (*c2)(int));
    void fail(const QString &text);

    QString fileName;
    QString address;
    DfuCommand command = Download;
    int flashLength = 0;
    QWaitCondition askCondition;
    QMutex askMutex;
    int askResult = 0;
    bool leaveWithoutSoftware = false;
    bool leaveExpectsBootloader = false;
    bool asking = false;   // a question is open
    bool answered = false; // and its answer has come
    QuestionKind askKind = QuestionKind::SystemSoftwareComparison; // what it asks
    bool declinedUnanswered = false; // a "no" of this command came from nobody
    bool cancelled = false;
    std::atomic<bool> run_left{false};
    int lastWaitTenths = -1; // of the wait after a detach, last told
};
