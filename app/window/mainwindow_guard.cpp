/*
 * Stops USB work from going ahead unasked when several matching devices are attached.
 * check_usb_device_count() has is_only_one_usb_device() run through QtConcurrent; that reads the
 * allowed vendor and product pairs from a file and counts the attached devices that match. On a
 * false answer the user decides whether to cancel, count again or go on anyway.
 */
#include "mainwindow.h"

#include "device_catalog.h"
#include "questions.h"

#include <QCoreApplication>
#include <QtConcurrent>

#include <exception>

void MainWindow::getDeviceTypes(std::vector<std::vector<QString>> &types)
{
    const QString file =
        QCoreApplication::applicationDirPath() + "/ConfigurationData/controllers_dfu.xml";
    if (!read_device_types(file, types))
        toLog("Ошибка открытия файла controllers_dfu.xml.");
}

QList<QPair<uint, uint>> MainWindow::load_config_devices(QString file_name)
{
    return read_allowed_pairs(file_name);
}

bool MainWindow::is_only_one_usb_device(QString configuration_file_name)
{
    const auto pairs = load_config_devices(configuration_file_name);
    if (pairs.isEmpty()) {
        toLog(QString("Не удалось считать конфигурацию из файла: %1").arg(configuration_file_name));
        return false;
    }
    const int count = count_allowed_devices(pairs, [this](uint vendor, uint product) {
        // Both numbers are padded to four hex digits, so a vendor of 0x483 is logged as 0483.
        testLog(QString("Найдено устройство: %1:%2")
                    .arg(vendor, 4, 16, QChar('0'))
                    .arg(product, 4, 16, QChar('0')));
    });
    // No device at all passes as well: counts 0 and 1 give true, and 2 is the first that is
    // refused.
    if (count < 2)
        return true;
    toLog(QString("Подключено более одного устройства: %1").arg(count));
    return false;
}

bool MainWindow::check_usb_device_count()
{
    QString error;
    // The lambda writes to the local error by reference, which holds only because
    // waitForFinished() keeps this call alive until the lambda is over.
    QFuture<bool> check = QtConcurrent::run([this, &error] {
        try {
            return is_only_one_usb_device(vid_pid_config_path);
        } catch (const std::exception &e) {
            error = QString::fromUtf8(e.what());
            return false;
        }
    });
    check.waitForFinished();
    const bool only_one = check.result();
    if (!error.isNull())
        toLog(QString("error: %1").arg(error));
    if (only_one)
        return true;

    const QString question = "Подключено более одного устройства. Для корректной работы программы "
                             "отключите все, кроме одного.";
    testLog(QString("Выбор действия: %1").arg(question));
    // The values follow the order of the buttons in the list below, so the two have to be changed
    // together.
    enum { Cancel, Retry, Anyway };
    switch (MessageBoxQuestions().choose(
        QuestionKind::SeveralDevices, "Выбор действия.", question,
        {{"Отмена", true}, {"Повторить"}, {"Все равно продолжить", true, true}},
        Cancel)) { // closing the box means "Отмена"
    case Cancel:
        toLog("Отмена операции пользователем.");
        return false;
    case Anyway:
        toLog("Пропуск проверки пользователем.");
        return true;
    case Retry:
        toLog("Повторная попытка операции пользователем.", true);
        // The count starts afresh in a nested call, and the answer of the last try is what the
        // first caller gets.
        return check_usb_device_count();
    }
    return false;
}
