#pragma once

#include <QMutex>
#include <QString>
#include <QThread>
#include <QWaitCondition>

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
    void leave_dfu();
    void setAskUserResult(int result);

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
    // The written image is being read back and compared.
    void verifyStarted();

protected:
    void run() override;

private:
    void startCommand();
    void toLogStr(const char *msg, int success);
    void progressBarChangeStep(int step);
    int askUser(const char *msg, bool alert);
    void alertUser(const char *msg, bool alert);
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
};
