/*
 * Carries out one device command per thread start. The public calls store the file name, address
 * and command, then startCommand() starts run(), which checks the file and the device before it
 * branches. Engine callbacks arrive on the worker thread and leave as signals; askUser() also
 * blocks that thread until setAskUserResult() delivers an answer. A started command finishes with
 * either processEnded or retryAsked, and the receiver has to handle both.
 */
#include "dfuthread.h"

#include "callback.h"
#include "device_catalog.h"
#include "dfu_lib.h"
#include "dfu_ops.h"
#include "image_check.h"

#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstring>
#include <vector>

namespace {

using LogCb = Callback<void(const char *, int), 0, DfuThread>;
using ProgressCb = Callback<void(int), 2, DfuThread>;
using AskCb = Callback<int(const char *, int), 3, DfuThread>;
using AlertCb = Callback<void(const char *, int), 4, DfuThread>;

// The catalog as the engine takes it; the names are owned here and released with it.
class EngineCatalog
{
public:
    // Each row is read as name, then decimal id. A missing name becomes an empty string, and a
    // missing or unreadable id becomes 0.
    explicit EngineCatalog(const std::vector<std::vector<QString>> &types)
    {
        for (const auto &type : types) {
            const QByteArray name = type.size() > 0 ? type[0].toUtf8() : QByteArray();
            const QString id_text = type.size() > 1 ? type[1] : QString();
            st_device_name entry{};
            bool ok = false;
            const uint id = id_text.toUInt(&ok, 10);
            entry.id = ok ? int(id) : 0;
            // The extra byte is the terminating zero that QByteArray keeps after its data: "AB"
            // gives size 3.
            entry.size = name.size() + 1;
            entry.name = new char[size_t(entry.size)];
            std::memcpy(entry.name, name.constData(), size_t(entry.size));
            entries.push_back(entry);
        }
    }
    ~EngineCatalog()
    {
        for (auto &e : entries)
            delete[] e.name;
    }
    // A copy would hold the same name pointers, and both destructors would delete them.
    EngineCatalog(const EngineCatalog &) = delete;
    EngineCatalog &operator=(const EngineCatalog &) = delete;

    st_device_name *data() { return entries.data(); }
    int count() const { return int(entries.size()); }

private:
    std::vector<st_device_name> entries;
};

} // namespace

DfuThread::DfuThread() { qRegisterMetaType<DfuThread::DfuCommand>("DfuThread::DfuCommand"); }

// A run() blocked in askUser() could not return, and wait() would then block too, so a waiting
// question is released first.
DfuThread::~DfuThread()
{
    {
        QMutexLocker lock(&askMutex);
        askCondition.wakeAll();
    }
    requestInterruption();
    quit();
    wait();
}

void DfuThread::download(QString file_name)
{
    fileName = file_name;
    command = Download;
    startCommand();
}

void DfuThread::upload(QString file_name, QString image_address)
{
    address = image_address;
    fileName = file_name;
    command = Upload;
    startCommand();
}

void DfuThread::leave_dfu()
{
    command = LeaveDfu;
    startCommand();
}

void DfuThread::startCommand()
{
    // A request made during a run is dropped, not queued; the signal tells the caller not to wait
    // for it.
    if (isRunning()) {
        emit logSignal("Процесс уже запущен", false);
        emit processEnded(true);
        return;
    }
    start(InheritPriority);
}

void DfuThread::setAskUserResult(int result)
{
    QMutexLocker lock(&askMutex);
    askResult = result;
    askCondition.wakeOne();
}

void DfuThread::toLogStr(const char *msg, int success)
{
    // The text is taken as UTF-8. The read-back message raises verifyStarted and is still logged
    // below; text with "Информация" goes to logSignal, the rest to the file log.
    const QString text = QString::asprintf("%s", msg);
    if (text == "Проверка записи...")
        emit verifyStarted();
    if (text.contains("Информация"))
        emit logSignal(text, success != 0);
    else
        emit logToFileSignal(text);
}

void DfuThread::progressBarChangeStep(int step) { emit progressBarStepSignal(step); }

int DfuThread::askUser(const char *msg, bool alert)
{
    // The mutex is held from before the signal until wait() releases it, so a quick answer cannot
    // slip in between and be lost. The answer must come from another thread: setAskUserResult()
    // called directly from a slot on this one would deadlock.
    QMutexLocker lock(&askMutex);
    emit askUserSignal(QString::fromUtf8(msg), alert);
    askCondition.wait(&askMutex);
    return askResult;
}

void DfuThread::alertUser(const char *msg, bool alert)
{
    emit alertUserSignal(QString::fromUtf8(msg), alert);
}

// Logs the reason before reporting the end. It does not stop run(), so callers return right after
// it.
void DfuThread::fail(const QString &text)
{
    emit logSignal(text, false);
    emit processEnded(false);
}

void DfuThread::run()
{
    using namespace std::placeholders;
    Dfu_lib dfu;
    outCallBack log = LogCb::getCallback(std::bind(&DfuThread::toLogStr, this, _1, _2));
    progressCallBack progress =
        ProgressCb::getCallback(std::bind(&DfuThread::progressBarChangeStep, this, _1));
    auto ask = AskCb::getCallback(
        [this](const char *msg, int alert) { return askUser(msg, alert != 0); });
    auto alert = AlertCb::getCallback(
        [this](const char *msg, int flag) { alertUser(msg, flag != 0); });

    // A damaged file or one with nothing for the device is refused before any request.
    std::string reason;
    // The flash size is not known yet, hence the 0; the check is repeated with the real length
    // once the device has reported it.
    if (command == Upload && dfu_check_image_file(fileName.toLocal8Bit().constData(), 0, reason)) {
        fail(QString::fromStdString(reason));
        return;
    }

    // The result works as a device count: 0 and anything from 2 up are refused, 1 goes on.
    const int state = dfu.check_state(log);
    if (state == 0) {
        fail("Устройство не переведено в режим программирования.");
        return;
    }
    if (state >= 2) {
        fail("Подключено более одного устройства в режиме программирования.");
        return;
    }

    switch (command) {
    case LeaveDfu:
        dfu.leave_state(log);
        // Only a leave request that never started counts as a failure; other outcomes end the
        // command as done.
        if (dfu.last_failure() == DFU_FAILURE_NOT_STARTED) {
            fail(QString::fromUtf8(leave_failed_text));
            return;
        }
        emit processEnded(true);
        return;
    case Upload: {
        // QFileInfo reports size 0 for a file that does not exist, so that case is refused here
        // too.
        const int size = int(QFileInfo(fileName).size());
        if (size == 0) {
            fail("Выбранный пустой файл.");
            return;
        }
        flashLength = dfu.get_upload_length(log);
        if (flashLength == 0) {
            fail("Неудалось определить размер памяти устройства.");
            return;
        }
        // The file may exceed the flash length by up to 500 bytes: with 1000 bytes of flash, 1500
        // passes and 1501 is refused. The 64-bit sum cannot overflow.
        if (qint64(flashLength) + 500 < qint64(size)) {
            fail("Превышен допустимый размер файла.");
            return;
        }
        if (dfu_check_image_file(fileName.toLocal8Bit().constData(), flashLength, reason)) {
            fail(QString::fromStdString(reason));
            return;
        }
        // With no configurations loaded there is nothing to compare, so only a message is logged
        // and the write goes on.
        if (device_types.empty()) {
            emit logSignal("Отсутсттвуют конфигурации устройств.", false);
        } else {
            // Owns the names that check_info() reads, so it has to live until that call returns.
            EngineCatalog catalog(device_types);
            const QByteArray path = fileName.toLocal8Bit();
            if (dfu.check_info(path.constData(), log, ask, alert, catalog.data(),
                               catalog.count()) == 0) {
                // check_info() returns 0 both for a mismatch and for a protected device;
                // last_failure() tells which text fits.
                if (dfu.last_failure() == DFU_FAILURE_READ_PROTECTED)
                    fail(QString::fromUtf8(read_protected_text));
                else
                    fail("Файл не соответствует конфигурации устройства");
                return;
            }
        }
        // Only the part after the last dot counts: "fw.1.bin" passes 1, "fw.dfu" passes 0.
        const bool raw_image = QFileInfo(fileName).suffix() == "bin";
        file_download_process(raw_image ? 1 : 0, &dfu, log, progress);
        return;
    }
    // The helpers are named from the device's side, opposite to the commands: Download reads the
    // device through file_upload_process().
    case Download:
        if (file_upload_process(&dfu, log, progress))
            emit processEnded(true);
        else
            emit processEnded(false);
        return;
    }
}

// Reports the end of the command itself, so run() emits nothing after it. A failed comparison or a
// lost device ends with retryAsked in place of processEnded; other failures go through fail().
void DfuThread::file_download_process(int binary, Dfu_lib *dfu, void (*c)(const char *, int),
                                      void (*c2)(int))
{
    emit fileProcessChanged();
    // The converted strings are kept in locals because the engine gets pointers into them for the
    // whole call.
    const QByteArray path = fileName.toLocal8Bit();
    const QByteArray addr = address.toUtf8();
    const int result = dfu->download(path.constData(), addr.constData(), binary, c, c2);
    if (result == DFU_RESULT_VERIFY_FAILED) {
        const QString line = QString::fromUtf8(dfu->verify_text());
        emit logSignal(line, false);
        emit retryAsked(line);
        return;
    }
    if (result == DFU_RESULT_DEVICE_LOST) {
        const QString line = "Устройство отключилось во время записи: ПО записано не полностью. "
                             "Не отключайте устройство, переведите его в режим обновления ПО и "
                             "повторите запись.";
        emit logSignal(line, false);
        emit retryAsked(line);
        return;
    }
    if (result != 0) {
        // Adds the specific cause before the general failure line, so both are logged.
        if (dfu->last_failure() == DFU_FAILURE_READ_PROTECTED)
            emit logSignal(QString::fromUtf8(read_protected_text), false);
        fail("Обновление системного ПО завершилось неудачно.");
        return;
    }
    emit processEnded(true);
}

// Leaves processEnded to run(), which derives it from the returned value.
bool DfuThread::file_upload_process(Dfu_lib *dfu, void (*c)(const char *, int), void (*c2)(int))
{
    emit fileProcessChanged();
    const QByteArray path = fileName.toLocal8Bit();
    if (dfu->upload(path.constData(), "0", c, c2) != 0) {
        // What came before the failure is no copy of the device: nothing may look like one.
        QFile::remove(fileName);
        if (dfu->last_failure() == DFU_FAILURE_READ_PROTECTED)
            emit logSignal(QString::fromUtf8(read_protected_text), false);
        emit logSignal("Выгрузка копии системного ПО из устройства завершилась неудачно.", false);
        return false;
    }
    emit logSignal("Выгрузка копии системного ПО из устройства успешно завершена.", true);
    return true;
}
