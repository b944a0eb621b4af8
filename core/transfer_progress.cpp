/*
 * Words the progress of a file transfer and works out its percentage, with sizes in units of 1024
 * and a decimal comma. Until the totals are final the text says so and no percentage is given.
 */
#include "transfer_progress.h"

QString size_text(qint64 bytes)
{
    if (bytes < 1024)
        return QString("%1 байт").arg(bytes);
    const char *const units[] = {"КБ", "МБ", "ГБ"};
    double value = double(bytes) / 1024;
    int unit = 0;
    // Stops at the last unit, so larger sizes stay in "ГБ".
    while (value >= 1024 && unit < 2) {
        value /= 1024;
        ++unit;
    }
    return QString("%1 %2").arg(QString::number(value, 'f', 1).replace('.', ','), units[unit]);
}

QString transfer_progress_text(const TransferProgress &p)
{
    if (p.totals_final)
        return QString("Файлы: %1 из %2, %3 из %4")
            .arg(p.files_done)
            .arg(p.files_total)
            .arg(size_text(p.bytes_done), size_text(p.bytes_total));
    return QString("Файлы: %1 из %2 найденных пока, %3 из %4")
        .arg(p.files_done)
        .arg(p.files_total)
        .arg(size_text(p.bytes_done), size_text(p.bytes_total));
}

int transfer_percent(const TransferProgress &p)
{
    if (!p.totals_final)
        return -1;
    if (p.bytes_total > 0)
        return int(qBound<qint64>(0, p.bytes_done * 100 / p.bytes_total, 100));
    // Reached when there are no bytes to move, as with empty files only; with no files either, the
    // work counts as complete.
    if (p.files_total > 0)
        return qBound(0, p.files_done * 100 / p.files_total, 100);
    return 100;
}
