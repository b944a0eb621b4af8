#include "dfuthread.h"

#include "callback.h"
#include "device_catalog.h"
#include "dfu_lib.h"
#include "dfu_ops.h"
#include "dfucheckworker.h"
#include "fw_compat.h"
#include "image_check.h"

#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMutexLocker>

#include <cstring>
#include <optional>
#include <vector>

namespace {

using LogCb = Callback<void(const char *, int), 0, DfuThread>;
using ProgressCb = Callback<void(int), 2, DfuThread>;
using AskCb = Callback<int(const char *, int, int), 3, DfuThread>;
using AlertCb = Callback<void(const char *, int), 4, DfuThread>;
using WaitCb = Callback<void(uint32_t, uint32_t), 5, DfuThread>;
using BytesCb = Callback<void(int, uint64_t, uint64_t), 6, DfuThread>;

// The bytes a plain DFU file writes: the file without its DFU suffix; -1 when unreadable.
qint64 plain_payload(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray b = f.readAll();
    const int n = b.size();
    if (n >= 16 && b.mid(n - 8, 3) == "UFD") {
        const int length = uint8_t(b[n - 5]);
        if (length >= 16 && length <= n)
            return n - length;
    }
    return n;
}

// What a question of the engine's check asks; none for a kind this program does not know.
std::optional<QuestionKind> question_kind(int engine_kind)
{
    switch (engine_kind) {
    case DFU_QUESTION_ERASE_SYSTEM:
        return QuestionKind::EraseSystem;
    case DFU_QUESTION_ERASE_APPLICATION:
        return QuestionKind::EraseApplication;
    case DFU_QUESTION_IMAGE_WITHOUT_INFO:
        return QuestionKind::ImageWithoutInformation;
    case DFU_QUESTION_DEVICE_BLANK:
        return QuestionKind::DeviceWithoutSoftware;
    case DFU_QUESTION_DEVICE_INCOMPLETE:
        return QuestionKind::DeviceSoftwareIncomplete;
    case DFU_QUESTION_DEVICE_WITHOUT_INFO:
        return QuestionKind::DeviceWithoutInformation;
    case DFU_QUESTION_COMPARISON:
        return QuestionKind::SystemSoftwareComparison;
    case DFU_QUESTION_OTHER_TYPE:
        return QuestionKind::OtherDeviceType;
    case DFU_QUESTION_OTHER_MODIFICATION:
        return QuestionKind::OtherModification;
    case DFU_QUESTION_DOWNGRADE:
        return QuestionKind::Downgrade;
    default:
        return std::nullopt;
    }
}

} // namespace

DfuThread::DfuThread() { qRegisterMetaType<DfuThread::DfuCommand>("DfuThread::DfuCommand"); }

DfuThread::~DfuThread()
{
    // A worker waiting for an answer that will never come must not hold the window up.
    cancel();
    requestInterruption();
    quit();
    wait();
    // Pairs with the end of run(): what the worker did is seen by whoever deletes it.
    run_left.load(std::memory_order_acquire);
}

bool DfuThread::refusedWhileRunning()
{
    // Checked before any field is written: the running command still reads them.
    if (!isRunning())
        return false;
    emit logSignal("Процесс уже запущен", false);
    emit processEnded(true);
    return true;
}

void DfuThread::download(QString file_name)
{
    if (refusedWhileRunning())
        return;
    fileName = file_name;
    command = Download;
    startCommand();
}

void DfuThread::upload(QString file_name, QString image_address)
{
    if (refusedWhileRunning())
        return;
    address = image_address;
    fileName = file_name;
    command = Upload;
    startCommand();
}

void DfuThread::leave_dfu(bool no_software, bool in_bootloader)
{
    if (refusedWhileRunning())
        return;
    leaveWithoutSoftware = no_software;
    leaveExpectsBootloader = in_bootloader;
    command = LeaveDfu;
    startCommand();
}

void DfuThread::startCommand() { start(InheritPriority); }

void DfuThread::setAskUserResult(int result)
{
    QMutexLocker lock(&askMutex);
    if (!asking || answered)
        return;
    askResult = result;
    answered = true;
    askCondition.wakeAll();
}

void DfuThread::setAskUnanswered()
{
    QMutexLocker lock(&askMutex);
    if (!asking || answered)
        return;
    askResult = 0;
    declinedUnanswered = true;
    answered = true;
    askCondition.wakeAll();
}

QuestionKind DfuThread::openQuestionKind()
{
    QMutexLocker lock(&askMutex);
    return askKind;
}

void DfuThread::cancel()
{
    QMutexLocker lock(&askMutex);
    cancelled = true;
    askCondition.wakeAll();
}

bool DfuThread::isCancelled()
{
    QMutexLocker lock(&askMutex);
    return cancelled;
}

void DfuThread::toLogStr(const char *msg, int success)
{
    const QString text = engine_line(msg);
    // The engine says what a line is: most are its account for the diagnostic log.
    const int line = dfu_log_line_kind();
    if (line == DFU_LINE_VERIFY_STARTED)
        emit verifyStarted();
    if (line == DFU_LINE_NOTICE)
        emit logSignal(text, success != 0);
    else
        emit logToFileSignal(text);
}

void DfuThread::progressBarChangeStep(int step) { emit progressBarStepSignal(step); }

int DfuThread::askUser(const char *msg, bool alert, int engine_kind)
{
    const std::optional<QuestionKind> kind = question_kind(engine_kind);
    if (!kind) {
        // Nobody could answer a question without knowing what it asks: nothing is risked.
        emit logToFileSignal(QString("Engine question of unknown kind %1 answered no: %2")
                                 .arg(engine_kind)
                                 .arg(msg));
        return 0;
    }
    QMutexLocker lock(&askMutex);
    if (cancelled)
        return 0;
    askKind = *kind;
    asking = true;
    answered = false;
    askResult = 0;
    emit askUserSignal(QString::fromUtf8(msg), alert);
    // Woken only by this question's answer or by a cancel; anything else waits on.
    while (!answered && !cancelled)
        askCondition.wait(&askMutex);
    const int result = answered ? askResult : 0;
    asking = false;
    answered = false;
    return result;
}

void DfuThread::alertUser(const char *msg, bool alert)
{
    emit alertUserSignal(QString::fromUtf8(msg), alert);
}

QString DfuThread::failureReason(Dfu_lib &dfu)
{
    switch (dfu.last_failure()) {
    case DFU_FAILURE_READ_PROTECTED:
        return QString::fromUtf8(read_protected_text);
    case DFU_FAILURE_REFUSED:
        // Refused before anything was erased or written: the reason is the user's to see.
        return QString::fromUtf8(dfu.refusal_text());
    case DFU_FAILURE_DEVICE_STUCK:
        return QString::fromUtf8(dfu.busy_text());
    case DFU_FAILURE_TRANSFER:
        return QString::fromUtf8(dfu.failure_text());
    default:
        return QString();
    }
}

void DfuThread::sayCause(Dfu_lib &dfu)
{
    const QString cause = QString::fromUtf8(dfu.failure_text());
    if (!cause.isEmpty())
        emit logSignal(cause, false);
}

void DfuThread::fail(const QString &text)
{
    emit logSignal(text, false);
    emit processEnded(false);
}

void DfuThread::run()
{
    struct Left
    {
        std::atomic<bool> &flag;
        ~Left() { flag.store(true, std::memory_order_release); }
    } left{run_left}; // the last thing this thread does here
    using namespace std::placeholders;
    // The trampolines are process-wide: they are pointed at this worker under the engine's
    // lock, before each visit.
    Dfu_lib dfu([this] {
        LogCb::getCallback(std::bind(&DfuThread::toLogStr, this, _1, _2));
        ProgressCb::getCallback(std::bind(&DfuThread::progressBarChangeStep, this, _1));
        AskCb::getCallback([this](const char *msg, int alert, int kind) {
            return askUser(msg, alert != 0, kind);
        });
        AlertCb::getCallback([this](const char *msg, int flag) { alertUser(msg, flag != 0); });
        WaitCb::getCallback([this](uint32_t rest, uint32_t limit) { detachWait(rest, limit); });
        BytesCb::getCallback([this](int stage, uint64_t done, uint64_t total) {
            emit stageBytes(stage, qint64(done), qint64(total));
        });
    });
    dfu.set_detach_wait_hook(&WaitCb::callback);
    dfu.set_stage_bytes_hook(&BytesCb::callback);
    outCallBack log = &LogCb::callback;
    progressCallBack progress = &ProgressCb::callback;
    const unsigned detached_before = dfu.detached_count();

    // A damaged file or one with nothing for the device is refused before any request.
    std::string reason;
    if (command == Upload && dfu.check_image_file(fileName.toLocal8Bit().constData(), 0, reason)) {
        fail(QString::fromStdString(reason));
        return;
    }

    // The leave judges the device's mode itself, at the time of the step.
    if (command == LeaveDfu) {
        leave();
        return;
    }

    const int state = dfu.check_state(log);
    if (state == DFU_PRESENCE_NONE) {
        fail("Устройство не переведено в режим программирования.");
        return;
    }
    if (state >= DFU_PRESENCE_SEVERAL) {
        fail("Подключено более одного устройства в режиме программирования.");
        return;
    }

    switch (command) {
    case LeaveDfu:
        return;
    case Upload: {
        const int size = int(QFileInfo(fileName).size());
        if (size == 0) {
            fail("Выбранный пустой файл.");
            return;
        }
        // What the device takes is its own to say (DfuSe or plain DFU, its identity): a file it
        // cannot take is refused before anything is asked of it, or, for a device that still
        // runs its application, once it is in its boot loader, before it is read back.
        int judged = judgeTransfer(&dfu, log);
        if (judged == DFU_TRANSFER_REFUSED)
            return;
        int plain = 0;
        flashLength = dfu.get_upload_length(log, &plain);
        if (dfu.detached_count() != detached_before)
            emit deviceDetached();
        if (judged == DFU_TRANSFER_UNKNOWN && judgeTransfer(&dfu, log) == DFU_TRANSFER_REFUSED)
            return;
        // A DFU 1.1 device names no memory layout: its size is checked after the read below.
        // What it cannot take (a raw image, a DfuSe file) the judgement above has refused.
        if (!plain) {
            if (flashLength == 0) {
                sayCause(dfu);
                fail("Неудалось определить размер памяти устройства.");
                return;
            }
            emit flashLengthKnown(flashLength);
            if (qint64(flashLength) + 500 < qint64(size)) {
                fail("Превышен допустимый размер файла.");
                return;
            }
        }
        if (dfu.check_image_file(fileName.toLocal8Bit().constData(), flashLength, reason)) {
            fail(QString::fromStdString(reason));
            return;
        }
        if (device_types.empty()) {
            emit logSignal("Отсутсттвуют конфигурации устройств.", false);
        } else {
            EngineCatalog catalog(device_types);
            const QByteArray path = fileName.toLocal8Bit();
            if (dfu.check_info(path.constData(), log, &AskCb::callback, &AlertCb::callback,
                               catalog.data(), catalog.count()) == DFU_CHECK_STOP) {
                if (dfu.last_failure() == DFU_FAILURE_LOST_DURING_CHECK)
                    emit deviceFellOff();
                if (dfu.last_failure() == DFU_FAILURE_CHECK_READ ||
                    dfu.last_failure() == DFU_FAILURE_LOST_DURING_CHECK)
                    sayCause(dfu);
                fail(checkStopText(dfu));
                return;
            }
        }
        if (plain) {
            // Its size is known only from the check's read of its firmware area, which the
            // device ends where the area ends.
            const int area = device_types.empty() ? 0 : dfu.plain_area_size();
            if (area <= 0) {
                emit logSignal("Устройство DFU 1.1 не сообщает размер памяти: проверка размера "
                               "файла пропущена.",
                               true);
            } else if (const qint64 payload = plain_payload(fileName); payload > area) {
                fail(QString("Файл больше памяти устройства: %1 байт, память устройства %2 "
                             "байт. Запись не начата, устройство не затронуто.")
                         .arg(payload)
                         .arg(area));
                return;
            } else {
                emit logToFileSignal(
                    QString("Память устройства DFU 1.1: %1 байт (по чтению её содержимого).")
                        .arg(area));
            }
        }
        if (isCancelled()) {
            fail("Запись отменена: окно программы закрыто.");
            return;
        }
        file_download_process(rawImage() ? 1 : 0, &dfu, log, progress);
        return;
    }
    case Download: {
        const bool ok = file_upload_process(&dfu, log, progress);
        if (dfu.detached_count() != detached_before)
            emit deviceDetached();
        emit processEnded(ok);
        return;
    }
    }
}

void DfuThread::detachWait(uint32_t left_ms, uint32_t limit_ms)
{
    // Told in tenths of a second: enough for a countdown, few enough signals.
    const int tenths = int((left_ms + 99) / 100);
    if (limit_ms != 0 && tenths == lastWaitTenths)
        return;
    lastWaitTenths = limit_ms == 0 ? -1 : tenths;
    emit deviceWait(int(left_ms), int(limit_ms));
}

QString DfuThread::checkStopText(Dfu_lib &dfu) const
{
    switch (dfu.last_failure()) {
    case DFU_FAILURE_READ_PROTECTED:
        return QString::fromUtf8(read_protected_text);
    case DFU_FAILURE_LOST_DURING_CHECK:
        return "Устройство отключилось во время чтения его памяти для проверки совместимости: "
               "ничего не записано. Переведите устройство в режим обновления ПО и повторите "
               "установку.";
    case DFU_FAILURE_CHECK_READ:
        return "Не удалось прочитать память устройства для проверки совместимости: ничего не "
               "записано.";
    case DFU_FAILURE_DEVICE_STUCK:
        return QString::fromUtf8(dfu.busy_text()) + " Ничего не записано.";
    default:
        if (!dfu.check_declined())
            return "Файл не соответствует конфигурации устройства";
        return declinedUnanswered ? "Установка не выполнена: на вопрос проверки совместимости "
                                    "некому ответить."
                                  : "Установка отменена пользователем.";
    }
}

void DfuThread::leave()
{
    Dfu_lib dfu([this] {
        using namespace std::placeholders;
        LogCb::getCallback(std::bind(&DfuThread::toLogStr, this, _1, _2));
    });
    outCallBack log = &LogCb::callback;
    // What the presence monitor last reported may be older than the step before this one
    // (the device may have left its boot loader moments ago): the mode is asked here.
    int mode = dfu.device_mode(log);
    if (mode == DFU_MODE_NONE && leaveExpectsBootloader) {
        // It fell off the bus and nothing has sent it out of its boot loader since: one that
        // re-enumerates is back within seconds, in its boot loader still.
        emit logToFileSignal("Устройство отключилось от USB в режиме обновления ПО: ожидание его "
                             "возвращения.");
        mode = waitForReturn(dfu, log);
        if (mode == DFU_MODE_NONE) {
            fail("Выход из режима обновления ПО не выполнен: устройство отключилось от USB и не "
                 "вернулось. Подключите устройство к USB; если оно осталось в режиме обновления "
                 "ПО, повторите установку или резервное копирование.");
            return;
        }
    }
    emit deviceModeFound(mode);
    switch (mode) {
    case DFU_MODE_APPLICATION:
        // Its application runs already: a leave request would only reboot it.
        emit logToFileSignal("Устройство работает в режиме приложения: выход из режима "
                             "обновления ПО не требуется.");
        emit processEnded(true);
        return;
    case DFU_MODE_NONE:
        // Not found in its boot loader: nothing to leave. (A device that cannot be opened is
        // not found either, by the presence monitor too.)
        emit logToFileSignal("Устройство в режиме обновления ПО не найдено: выход из "
                             "режима обновления ПО не требуется.");
        emit processEnded(true);
        return;
    case DFU_MODE_SEVERAL:
        fail("Подключено более одного устройства в режиме программирования.");
        return;
    default:
        break;
    }
    emit logSignal("Выход из режима обновления ПО...", true);
    emit logSignal("Перезагрузка устройства.", true);
    emit leaving();
    const int left = dfu.leave_state(log);
    if (left == DFU_LEAVE_DONE)
        emit deviceLeft();
    if (left == DFU_LEAVE_ALREADY_APP) {
        emit logToFileSignal("Устройство работает в режиме приложения.");
    } else if (left == DFU_LEAVE_FAILED && (dfu.last_failure() == DFU_FAILURE_NO_SYSTEM ||
                                            dfu.last_failure() == DFU_FAILURE_SYSTEM_INCOMPLETE)) {
        // Not asked: there is nothing whole to start.
        if (leaveWithoutSoftware) {
            emit logSignal("Системное ПО стёрто: устройство осталось в режиме обновления ПО.",
                           true);
            emit processEnded(true);
            return;
        }
        fail(QString::fromUtf8(dfu.last_failure() == DFU_FAILURE_NO_SYSTEM
                                   ? leave_no_system_text
                                   : leave_incomplete_text));
        return;
    } else if (left == DFU_LEAVE_FAILED && dfu.last_failure() == DFU_FAILURE_LOST_DURING_LEAVE) {
        emit deviceFellOff();
        fail("Устройство отключилось перед запуском системного ПО: запуск не выполнен. "
             "Переведите устройство в режим обновления ПО и повторите.");
        return;
    } else if (left == DFU_LEAVE_FAILED && dfu.last_failure() == DFU_FAILURE_NOT_STARTED) {
        if (leaveWithoutSoftware) {
            emit logSignal("Системное ПО стёрто: устройство осталось в режиме обновления ПО.", true);
            emit processEnded(true);
            return;
        }
        fail(QString::fromUtf8(leave_failed_text));
        return;
    } else if (left == DFU_LEAVE_FAILED) {
        // Found in its boot loader a moment ago, yet not opened for the request: it is still
        // there, and the step has not been done.
        sayCause(dfu);
        fail("Выход из режима обновления ПО не выполнен: устройство не удалось открыть, оно "
             "осталось в режиме обновления ПО.");
        return;
    }
    emit processEnded(true);
}

int DfuThread::waitForReturn(Dfu_lib &dfu, void (*log)(const char *, int))
{
    QElapsedTimer waited;
    waited.start();
    while (!waited.hasExpired(return_wait_ms) && !isCancelled()) {
        msleep(100);
        const int mode = dfu.device_mode(log);
        if (mode != DFU_MODE_NONE)
            return mode;
    }
    return DFU_MODE_NONE;
}

bool DfuThread::rawImage() const
{
    return QFileInfo(fileName).suffix() == "bin";
}

int DfuThread::judgeTransfer(Dfu_lib *dfu, void (*log)(const char *, int))
{
    std::string reason;
    const QByteArray path = fileName.toLocal8Bit();
    const QByteArray addr = address.toUtf8();
    const int judged =
        dfu->check_transfer(path.constData(), addr.constData(), rawImage() ? 1 : 0, log, reason);
    if (judged == DFU_TRANSFER_REFUSED)
        fail(QString::fromStdString(reason));
    return judged;
}

void DfuThread::file_download_process(int binary, Dfu_lib *dfu, void (*c)(const char *, int),
                                      void (*c2)(int))
{
    emit fileProcessChanged();
    const QByteArray path = fileName.toLocal8Bit();
    const QByteArray addr = address.toUtf8();
    // This worker's upload (into the device) is the engine's download.
    const int result = dfu->download(path.constData(), addr.constData(), binary, c, c2);
    if (result == DFU_RESULT_VERIFY_FAILED) {
        const QString line = QString::fromUtf8(dfu->verify_text());
        emit logSignal(line, false);
        emit retryAsked(line);
        return;
    }
    if (result == DFU_RESULT_DEVICE_LOST) {
        emit deviceFellOff();
        if (dfu->last_failure() == DFU_FAILURE_LOST_DURING_VERIFY)
            emit writeUnverified();
        sayCause(*dfu); // where it broke off
        const QString line =
            dfu->last_failure() == DFU_FAILURE_LOST_DURING_VERIFY
                ? "Устройство отключилось во время проверки записи: ПО записано, но не "
                  "проверено. Не отключайте устройство, переведите его в режим обновления ПО "
                  "и повторите запись."
                : "Устройство отключилось во время записи: ПО записано не полностью. "
                  "Не отключайте устройство, переведите его в режим обновления ПО и "
                  "повторите запись.";
        emit logSignal(line, false);
        emit retryAsked(line);
        return;
    }
    if (result != DFU_RESULT_OK) {
        const QString reason = failureReason(*dfu);
        if (!reason.isEmpty())
            emit logSignal(reason, false);
        fail("Обновление системного ПО завершилось неудачно.");
        return;
    }
    emit processEnded(true);
}

bool DfuThread::file_upload_process(Dfu_lib *dfu, void (*c)(const char *, int), void (*c2)(int))
{
    emit fileProcessChanged();
    const QByteArray path = fileName.toLocal8Bit();
    // The engine's upload (out of the device) is this worker's download.
    if (dfu->upload(path.constData(), "0", c, c2) != DFU_RESULT_OK) {
        // What came before the failure is no copy of the device: nothing may look like one.
        QFile::remove(fileName);
        if (dfu->last_failure() == DFU_FAILURE_LOST_DURING_READ) {
            emit deviceFellOff();
            sayCause(*dfu); // where it broke off
            emit logSignal("Устройство отключилось от USB во время чтения его памяти: копия "
                           "системного ПО не сделана. Подключите устройство и повторите.",
                           false);
        }
        const QString reason = failureReason(*dfu);
        if (!reason.isEmpty())
            emit logSignal(reason, false);
        emit logSignal("Выгрузка копии системного ПО из устройства завершилась неудачно.", false);
        return false;
    }
    emit memoryLayoutKnown(QString::fromStdString(dfu->memory_layout()));
    emit logSignal("Выгрузка копии системного ПО из устройства успешно завершена.", true);
    return true;
}
